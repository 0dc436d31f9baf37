"""The test accounts that the real-server tests make (as root): named after
the process that made them, so that the next run removes those of a run that
was killed, and never those of a run still going."""

import os
import subprocess
import sys
import unittest

import gwssh_helpers as h


def ended_pid():
    """The ID of a process that has just ended."""
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


class LeftoverAccounts(unittest.TestCase):
    def test_only_accounts_of_ended_runs_are_leftovers(self):
        gone = ended_pid()
        mine = h.TestUser().name
        lines = [
            "gwssh%xx0a1b2c:x:1001:1001::/home/a:/bin/sh" % gone,
            "gwssh%xx0a1b2c@lab:x:1002:1002::/home/b:/bin/sh" % gone,
            mine + ":x:1003:1003::/home/c:/bin/sh",
            "gwssh1x0a1b2c:x:1004:1004::/home/d:/bin/sh",      # init never ends
            "gwsshdeadbeef:x:1005:1005::/home/e:/bin/sh",      # no creator named: kept
            "root:x:0:0:root:/root:/bin/bash",
        ]
        self.assertEqual(h.leftover_accounts(lines),
                         ["gwssh%xx0a1b2c" % gone, "gwssh%xx0a1b2c@lab" % gone])

    def test_a_name_carries_its_creator(self):
        for suffix in ("", "@lab"):
            name = h.TestUser(suffix).name
            m = h.ACCOUNT_NAME.match(name)
            self.assertIsNotNone(m, name)
            self.assertEqual(int(m.group(1), 16), os.getpid())
            self.assertTrue(name.endswith(suffix))
            self.assertLessEqual(len(name), 32, "useradd's longest name")


if __name__ == "__main__":
    unittest.main()
