"""The Win32 platform layer where it meets the system, under Wine: loopback
sockets on ports the system chooses, bounded receives and connects, a long
send, datagrams, the bounded system lookup, threads and the station lock.
tests/wine/wine_platform.exe makes the checks and prints one "ok" or "fail"
line for each.

Runs only for the win32 build (GW_TARGET=win32) in the prefix that
tests/wine/setup-prefix.sh made.
"""

import os
import subprocess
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
        program = TARGET.program("wine_platform")
        if not os.path.exists(program):
            self.fail("%s missing: the win32 build must build tests/wine "
                      "(add_subdirectory(wine) in tests/CMakeLists.txt)" % program)
        done = subprocess.run(wine.command(program, []), env=TARGET.environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        lines = done.stdout.replace(b"\r\n", b"\n").decode("ascii", "replace").splitlines()
        self.assertEqual([line for line in lines if not line.startswith("ok ")], [],
                         done.stderr)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertGreaterEqual(len(lines), 20, lines)

    def test_code_page_949_text(self):
        program = TARGET.program("wine_text")
        done = subprocess.run(wine.command(program, []), env=TARGET.environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        lines = done.stdout.replace(b"\r\n", b"\n").decode("ascii", "replace").splitlines()
        self.assertEqual([line for line in lines if not line.startswith("ok ")], [],
                         done.stderr)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertGreaterEqual(len(lines), 20, lines)


if __name__ == "__main__":
    unittest.main()
