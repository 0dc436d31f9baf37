"""gradewell-ssh against a real OpenSSH server on 127.0.0.1 with a test user.

Password login needs sshd running as root, and creating the test user needs
root too, so the whole file is skipped otherwise."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import gwssh_helpers as h

NAME = "홍길동".encode("cp949")


def watch_for_secret(proc, secret):
    """Polls every process's command line and environment until proc ends.
    Returns the leaks found, the number of rounds and whether proc was seen
    with a child."""
    leaks, rounds, started = [], 0, False
    deadline = time.monotonic() + h.RUN_TIMEOUT
    while proc.poll() is None and time.monotonic() < deadline:
        procs = snapshot()
        # The station's own hand-off puts the URL on our command line for the
        # instant before main() wipes it; the wipe happens before the first
        # child is started, so from then on it must be gone.
        started = started or any(ppid == proc.pid for _, ppid, _, _ in procs)
        for pid, _, cmdline, environ in procs:
            if pid == proc.pid and not started:
                continue
            if secret in cmdline or secret in environ:
                leaks.append((pid, cmdline[:200]))
        rounds += 1
    return leaks, rounds, started


def snapshot():
    """(pid, ppid, cmdline, environ) of every process that can be read now."""
    procs = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                ppid = int(f.read().rsplit(b")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    environ = f.read()
            except PermissionError:
                environ = b""
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
        procs.append((int(entry), ppid, cmdline, environ))
    return procs


@unittest.skipUnless(os.geteuid() == 0, "needs root: sshd password login and useradd")
@unittest.skipUnless(os.path.exists("/usr/sbin/sshd") and shutil.which("ssh"),
                     "needs OpenSSH (openssh-server, openssh-client)")
class RealServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.user = h.TestUser()
        cls.user.create()
        try:
            cls.server = h.SshServer(cls.user.name)
            cls.server.start()
        except Exception:
            cls.user.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        cls.user.remove()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gwssh-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def url(self, password=None):
        return "ssh://%s:%s@127.0.0.1:%d" % (self.user.name, password or self.user.password,
                                              self.server.port)

    def batch(self, command, password=None):
        env = h.base_env(GRADEWELL_SSH_BATCH=command, TMPDIR=self.dir)
        return h.run_program(["-newtab", NAME, "-url", self.url(password)], env)

    def test_batch_login_runs_the_remote_command(self):
        r = self.batch("echo hello-$USER")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, ("hello-%s\n" % self.user.name).encode())
        self.assertNotIn(self.user.password.encode(), r.stdout + r.stderr)

    def test_batch_exit_status_is_the_remote_commands(self):
        r = self.batch("exit 7")
        self.assertEqual(r.returncode, 7, r.stderr)

    def test_wrong_password_fails_cleanly(self):
        wrong = h.make_password()
        r = self.batch("echo should-not-run", password=wrong)
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn(b"should-not-run", r.stdout)
        self.assertIn(b"Permission denied", r.stderr)
        self.assertNotIn(wrong.encode(), r.stdout + r.stderr)

    def test_password_is_never_on_a_command_line_or_in_an_environment(self):
        env = h.base_env(GRADEWELL_SSH_BATCH="sleep 1; echo done", TMPDIR=self.dir)
        proc = subprocess.Popen([h.PROGRAM, "-newtab", NAME, "-url", self.url()], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        leaks, rounds, started = watch_for_secret(proc, self.user.password.encode())
        out, err = proc.communicate(timeout=h.RUN_TIMEOUT)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, b"done\n")
        self.assertTrue(started and rounds > 5, "the run was not observed")
        self.assertEqual(leaks, [])
        self.assertNotIn(self.user.password.encode(), out + err)

    def window(self, known_hosts_text, session_input):
        known = os.path.join(self.dir, "known_hosts")
        with open(known, "w") as f:
            f.write(known_hosts_text)
        term = os.path.join(self.dir, "terminal")
        h.write_script(term, h.FAKE_TERMINAL)
        feed = os.path.join(self.dir, "input")
        with open(feed, "w") as f:
            f.write(session_input)
        out = os.path.join(self.dir, "terminal.out")
        env = h.base_env(GRADEWELL_TERMINAL=term, GRADEWELL_SSH_KNOWN_HOSTS=known,
                         FAKE_TERM_LOG=os.path.join(self.dir, "terminal.json"),
                         FAKE_TERM_OUT=out, FAKE_TERM_INPUT=feed, TMPDIR=self.dir,
                         LC_ALL="C.UTF-8")
        proc = subprocess.Popen([h.PROGRAM, "-newtab", NAME, "-url", self.url()], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        leaks, _, _ = watch_for_secret(proc, self.user.password.encode())
        stdout, stderr = proc.communicate(timeout=h.RUN_TIMEOUT)
        self.assertEqual(leaks, [])
        with open(out, "rb") as f:
            return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr), f.read()

    def test_window_session_logs_in_with_a_known_host_key(self):
        r, shown = self.window(self.server.host_key_line(), "sleep 1\necho hello-$USER\nexit 0\n")
        self.assertEqual(r.returncode, 0, r.stderr + shown)
        self.assertIn(("hello-%s" % self.user.name).encode(), shown)
        self.assertIn(b"ended (status 0)", shown)
        self.assertNotIn(self.user.password.encode(), shown + r.stdout + r.stderr)

    def test_unknown_host_key_question_never_gets_the_password(self):
        # The question is relayed to the operator's terminal; with none, ssh
        # refuses the host instead of being answered with the password.
        r, shown = self.window("", "echo should-not-run\n")
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn(b"should-not-run", shown)
        self.assertIn(b"Host key verification failed", shown)
        self.assertNotIn(self.user.password.encode(), shown + r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
