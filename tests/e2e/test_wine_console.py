"""The Win32 console writes under Wine: the loop that hands text to
WriteConsoleW writes the rest when a call took fewer characters, and stops
when a call takes nothing or fails. tests/wine/wine_console.exe makes the
checks and prints one "ok" or "fail" line for each.

Runs only for the win32 build (GW_TARGET=win32) in the prefix that
tests/wine/setup-prefix.sh made.
"""

import os
import subprocess
import unittest

import wine
from harness import TARGET


class ConsoleWrites(unittest.TestCase):
    def setUp(self):
        if not TARGET.win32:
            self.skipTest("the Win32 console writes run only in the win32 build under Wine "
                          "(GW_TARGET=win32)")
        reason = wine.not_ready(TARGET.bin_dir)
        if reason:
            self.fail(reason)

    def test_every_check_holds(self):
        program = TARGET.program("wine_console")
        if not os.path.exists(program):
            self.fail("%s missing: the win32 build must build tests/wine "
                      "(add_subdirectory(wine) in tests/CMakeLists.txt)" % program)
        done = subprocess.run(wine.command(program, []), env=TARGET.environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        lines = done.stdout.replace(b"\r\n", b"\n").decode("ascii", "replace").splitlines()
        self.assertEqual([line for line in lines if not line.startswith("ok ")], [],
                         done.stderr)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertGreaterEqual(len(lines), 6, lines)


if __name__ == "__main__":
    unittest.main()
