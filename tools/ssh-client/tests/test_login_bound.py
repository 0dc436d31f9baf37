"""A session whose login does not go through within 20 s is ended with one
line on the station's console, and the window closes without waiting for
Enter; a session that has logged in lasts as long as it likes. Real ssh, a
stand-in terminal; the stalling server needs no root, the real sshd does."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import gwssh_helpers as h
from test_login_check import StallingServer, own_loopback_address

NAME = "kim".encode()
BOUND_S = 20


class Window:
    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="gwssh-bound-")
        self.term = os.path.join(self.dir, "terminal")
        h.write_script(self.term, h.FAKE_TERMINAL)
        self.out = os.path.join(self.dir, "terminal.out")
        self.feed = os.path.join(self.dir, "input")
        test.addCleanup(shutil.rmtree, self.dir, True)

    def run(self, url, password, session_input=""):
        with open(self.feed, "w") as f:
            f.write(session_input)
        env = h.base_env(GRADEWELL_TERMINAL=self.term,
                         GRADEWELL_SSH_KNOWN_HOSTS=os.path.join(self.dir, "known_hosts"),
                         FAKE_TERM_LOG=os.path.join(self.dir, "terminal.json"),
                         FAKE_TERM_OUT=self.out, FAKE_TERM_INPUT=self.feed, TMPDIR=self.dir)
        start = time.monotonic()
        r = h.run_program(["-newtab", NAME, "-url", url], env, password)
        with open(self.out, "rb") as f:
            return r, f.read(), time.monotonic() - start


@unittest.skipUnless(shutil.which("ssh"), "needs OpenSSH's client")
class StalledLogin(unittest.TestCase):
    def test_a_stalled_key_exchange_ends_the_session_at_20_s_with_one_line(self):
        address = own_loopback_address()
        server = StallingServer(address, 0)
        self.addCleanup(server.close)
        w = Window(self)
        r, shown, took = w.run("ssh://kim@%s:%d" % (address, server.port), "pw")
        self.assertGreaterEqual(took, BOUND_S - 1)
        self.assertLess(took, BOUND_S + 8)
        lines = [l for l in r.stderr.decode().splitlines() if "within 20 s" in l]
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertIn("no login to kim@%s port %d" % (address, server.port), lines[0])
        # The window closed by itself: no Enter asked, no -v chatter shown.
        self.assertNotIn(b"Press Enter", shown)
        self.assertNotIn(b"debug1:", shown)


@unittest.skipUnless(shutil.which("ssh"), "needs OpenSSH's client")
class StalledBatchLogin(unittest.TestCase):
    def test_batch_mode_has_the_same_bound(self):
        address = own_loopback_address()
        server = StallingServer(address, 0)
        self.addCleanup(server.close)
        folder = tempfile.mkdtemp(prefix="gwssh-bound-")
        self.addCleanup(shutil.rmtree, folder, True)
        env = h.base_env(GRADEWELL_SSH_BATCH="true", TMPDIR=folder,
                         GRADEWELL_SSH_KNOWN_HOSTS=os.path.join(folder, "known_hosts"))
        start = time.monotonic()
        r = h.run_program(["-newtab", "kim", "-url", "ssh://kim@%s:%d" % (address, server.port)],
                          env, "pw")
        took = time.monotonic() - start
        self.assertGreaterEqual(took, BOUND_S - 1)
        self.assertLess(took, BOUND_S + 8)
        self.assertEqual(r.returncode, 143)
        self.assertEqual(r.stderr.decode().count("within 20 s"), 1, r.stderr)
        self.assertNotIn(b"debug1:", r.stderr)


@unittest.skipUnless(shutil.which("ssh"), "needs OpenSSH's client")
class StalledInlineLogin(unittest.TestCase):
    def test_an_inline_session_ends_at_20_s_and_gives_the_console_back(self):
        import termios
        address = own_loopback_address()
        server = StallingServer(address, 0)
        self.addCleanup(server.close)
        folder = tempfile.mkdtemp(prefix="gwssh-bound-")
        self.addCleanup(shutil.rmtree, folder, True)
        env = h.base_env(GRADEWELL_SSH_KNOWN_HOSTS=os.path.join(folder, "known_hosts"),
                         TMPDIR=folder)
        script = ("%s -newtab kim -url ssh://kim@%s:%d 3<<'END'\npw\nEND\n"
                  "echo \"after-status $?\"\nread x\n" % (h.PROGRAM, address, server.port))
        run = h.PtyRun(script, env)
        self.addCleanup(run.close)
        modes = run.modes()
        start = time.monotonic()
        self.assertTrue(run.read_until(b"after-status 143", BOUND_S + 30), run.shown)
        self.assertGreaterEqual(time.monotonic() - start, BOUND_S - 1)
        self.assertEqual(run.shown.count(b"within 20 s"), 1, run.shown)
        self.assertNotIn(b"debug1:", run.shown)
        self.assertEqual(run.modes()[3] & termios.ECHO, modes[3] & termios.ECHO)
        self.assertEqual(run.foreground(), run.pid)


@unittest.skipUnless(os.geteuid() == 0, "needs root: sshd password login and useradd")
@unittest.skipUnless(os.path.exists("/usr/sbin/sshd") and shutil.which("ssh"),
                     "needs OpenSSH (openssh-server, openssh-client)")
class LoggedIn(unittest.TestCase):
    def test_a_session_that_logged_in_outlasts_the_bound(self):
        user = h.TestUser()
        user.create()
        self.addCleanup(user.remove)
        server = h.SshServer(user.name)
        server.start()
        self.addCleanup(server.cleanup)
        w = Window(self)
        url = "ssh://%s@127.0.0.1:%d" % (user.name, server.port)
        r, shown, took = w.run(url, user.password, "sleep %d\necho still-here\nexit 0\n" % (BOUND_S + 2))
        self.assertEqual(r.returncode, 0, r.stderr + shown)
        self.assertIn(b"still-here", shown)
        self.assertIn(b"ended (status 0)", shown)
        self.assertNotIn(b"within 20 s", r.stderr)
        self.assertNotIn(b"debug1:", shown + r.stderr)


if __name__ == "__main__":
    unittest.main()
