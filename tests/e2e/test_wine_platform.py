"""The Win32 platform layer where it meets the system, under Wine: loopback
sockets on ports the system chooses, bounded receives and connects, a long
send, datagrams, the bounded system lookup, threads and the station lock.
tests/wine/wine_platform.exe makes the checks and prints one "ok" or "fail"
line for each.

Runs only for the win32 build (GW_TARGET=win32) in the prefix that
tests/wine/setup-prefix.sh made.
"""

import unittest

import wine
from harness import TARGET


class PlatformLayer(unittest.TestCase):
    def setUp(self):
        if not TARGET.win32:
            self.skipTest("the Win32 platform layer runs only in the win32 build under Wine "
                          "(GW_TARGET=win32)")
        reason = wine.not_ready(TARGET.bin_dir)
        if reason:
            self.fail(reason)

    def test_every_check_holds(self):
        wine.assert_checks_hold(self, TARGET, "wine_platform", 20)

    def test_code_page_949_text(self):
        wine.assert_checks_hold(self, TARGET, "wine_text", 20)

if __name__ == "__main__":
    unittest.main()
