"""The Win32 platform layer where it meets the system, under Wine: loopback
sockets on ports the system chooses, bounded receives and connects, a long
send, datagrams, the bounded system lookup, threads and the station lock.
tests/wine/wine_platform.exe makes the checks and prints one "ok" or "fail"
line for each.

Runs only for the win32 build (GW_TARGET=win32) in the prefix that
tests/wine/setup-prefix.sh made.
"""

import subprocess
import unittest

import wine
from harness import TARGET, timeout_of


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

    def test_lock_misuse_ends_the_program_with_one_line(self):
        for how, line in (("take-twice", b"lock misused: taken twice by one thread"),
                          ("give-up-unheld", b"lock misused: given up by a thread that does not hold it"),
                          ("give-up-by-another",
                           b"lock misused: given up by a thread that does not hold it"),
                          ("required", b"lock misused: misuse_lock runs only with the lock held")):
            with self.subTest(how):
                done = subprocess.run(wine.command(TARGET.program("wine_platform"), ["misuse", how]),
                                      env=TARGET.environment(), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=timeout_of(60))
                self.assertEqual(done.returncode, 1, done)
                self.assertEqual(done.stderr.replace(b"\r\n", b"\n"), line + b"\n")

if __name__ == "__main__":
    unittest.main()
