#!/bin/sh
# Ends every Wine process of the private prefix that setup-prefix.sh made (the
# resident one included) and its wineserver. The prefix itself stays for a look
# afterwards; --remove deletes it too.
#
#   tests/wine/stop-prefix.sh [--remove] <win32 build folder>
set -eu

here=$(cd "$(dirname "$0")" && pwd)
remove=no
if [ "${1:-}" = "--remove" ]; then
    remove=yes
    shift
fi
[ $# -eq 1 ] || { echo "usage: $0 [--remove] <win32 build folder>" >&2; exit 2; }
bin_dir=$(cd "$1" && pwd)

eval "$(python3 "$here/../e2e/wine.py" shell-env "$bin_dir")"
[ -d "$WINEPREFIX" ] || exit 0

rm -f "$WINEPREFIX/gradewell-ready"
timeout 60 wineserver -k 2>/dev/null || true
timeout 60 wineserver -w 2>/dev/null || true
if [ "$remove" = yes ]; then
    rm -rf "$WINEPREFIX"
fi
echo "stop-prefix: Wine processes of $WINEPREFIX ended"
