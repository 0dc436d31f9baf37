"""What a launched program starts with, through the real station: the
station ignores SIGPIPE for its own sockets, and the programs it starts must
not inherit that. (Where the SSH password travels: test_vmcheck.PasswordPath.)"""

import os
import shutil
import stat
import tempfile
import unittest

from harness import APPROVAL_END, TARGET, Station, Student, wait_until, DEFAULT_TIMEOUT

# A browser that writes down how it found SIGPIPE: the SigIgn mask of its own
# process, then what a pipeline whose reader leaves early makes of its writer
# (141 is death by SIGPIPE, the usual end; 1 is "Broken pipe" under an
# ignored SIGPIPE).
SIGPIPE_BROWSER = """#!/bin/bash
grep '^SigIgn:' /proc/$$/status > "$SIGPIPE_OUT.tmp"
yes | head -n 1 > /dev/null
echo "pipeline ${PIPESTATUS[0]}" >> "$SIGPIPE_OUT.tmp"
mv "$SIGPIPE_OUT.tmp" "$SIGPIPE_OUT"
"""
SIGPIPE_BIT = 1 << (13 - 1)


@unittest.skipIf(TARGET.win32, "SIGPIPE is a POSIX signal")
class Signals(unittest.TestCase):
    def test_browser_starts_with_sigpipe_at_its_default(self):
        folder = tempfile.mkdtemp(prefix="gw-sig-")
        self.addCleanup(shutil.rmtree, folder, True)
        browser = os.path.join(folder, "browser")
        out = os.path.join(folder, "sigpipe")
        with open(browser, "w") as f:
            f.write(SIGPIPE_BROWSER)
        os.chmod(browser, stat.S_IRWXU)
        station = Station(self, option=3, env={"GRADEWELL_BROWSER": browser, "SIGPIPE_OUT": out})
        student = Student(self, station)
        student.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        station.send_line("0")
        station.send_line("n")
        self.assertTrue(wait_until(lambda: os.path.exists(out), DEFAULT_TIMEOUT),
                        "the browser script did not run" + station.describe())
        with open(out) as f:
            ignored_line, pipeline = f.read().splitlines()
        ignored = int(ignored_line.split()[1], 16)
        self.assertEqual(ignored & SIGPIPE_BIT, 0, "SIGPIPE ignored in the browser")
        self.assertEqual(pipeline, "pipeline 141")


if __name__ == "__main__":
    unittest.main()
