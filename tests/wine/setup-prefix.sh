#!/bin/sh
# Makes the private Wine prefix in which the wine.* end-to-end tests run the
# win32 build, and starts one resident Wine process that keeps the wineserver
# up so that each program start takes milliseconds instead of a second.
#
#   tests/wine/setup-prefix.sh <win32 build folder>     e.g. build/win32
#
# Any earlier prefix there is replaced. Needs wine (32-bit), the locales
# package, and the build's standin.exe and wine_probe.exe. Fails loudly when the
# programs would not see code page 949. tests/wine/stop-prefix.sh ends it all.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 <win32 build folder>" >&2; exit 2; }
bin_dir=$(cd "$1" && pwd)
fail() { echo "setup-prefix: $*" >&2; exit 1; }

# The resident process ends by itself after this long, should nobody stop it.
resident_seconds=7200

for tool in wine wineboot wineserver localedef python3; do
    command -v "$tool" >/dev/null || fail "$tool not found (packages: wine wine32:i386 locales python3)"
done
for exe in standin.exe wine_probe.exe; do
    [ -f "$bin_dir/$exe" ] || fail "$bin_dir/$exe missing: build the win32 preset first (tests/wine must be part of it: add_subdirectory(wine) in tests/CMakeLists.txt)"
done

eval "$(python3 "$here/../e2e/wine.py" shell-env "$bin_dir")"
unset DISPLAY WAYLAND_DISPLAY

# Wine reads its code pages from the Unix locale; without the generated Korean
# locale it silently falls back to code page 1252.
if ! locale -a 2>/dev/null | grep -qix 'ko_KR\.utf-\?8'; then
    localedef -i ko_KR -f UTF-8 ko_KR.UTF-8 || fail "localedef ko_KR.UTF-8 failed"
fi

if [ -d "$WINEPREFIX" ]; then
    timeout 60 wineserver -k 2>/dev/null || true
    timeout 60 wineserver -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"
fi

timeout 300 wineboot -i >/dev/null 2>&1 || fail "wineboot -i failed for $WINEPREFIX"
timeout 300 wineserver -w || fail "the wineserver did not settle after wineboot"

# Drive D: for the SSH client candidates on the second disk.
mkdir -p "$WINEPREFIX/drive_d"
ln -sfn ../drive_d "$WINEPREFIX/dosdevices/d:"

# The resident process, detached from this shell's pipes so that it cannot
# hold a caller's output open.
setsid wine "$bin_dir/wine_probe.exe" stay "$resident_seconds" </dev/null >/dev/null 2>&1 &

pages=$(timeout 120 wine "$bin_dir/wine_probe.exe" acp | tr -d '\r') || fail "wine_probe.exe acp did not run"
[ "$pages" = "949 949" ] || fail "Windows programs see code pages '$pages', not '949 949': is the ko_KR.UTF-8 locale usable?"

date -u +%Y-%m-%dT%H:%M:%SZ > "$WINEPREFIX/gradewell-ready"
echo "setup-prefix: $WINEPREFIX ready (code pages $pages, drive D: mapped, resident process up)"
