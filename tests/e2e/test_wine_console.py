"""The Win32 console writes under Wine: the loop that hands text to
WriteConsoleW writes the rest when a call took fewer characters, and stops
when a call takes nothing or fails. tests/wine/wine_console.exe makes the
checks and prints one "ok" or "fail" line for each.

Runs only for the win32 build (GW_TARGET=win32) in the prefix that
tests/wine/setup-prefix.sh made.
"""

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
        wine.assert_checks_hold(self, TARGET, "wine_console", 6)

if __name__ == "__main__":
    unittest.main()
