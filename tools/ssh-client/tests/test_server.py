"""gradewell-ssh against a real OpenSSH server on 127.0.0.1 with a test user.

Password login needs sshd running as root, and creating the test user needs
root too, so the whole file is skipped otherwise."""

import os
import pwd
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
        self.known = os.path.join(self.dir, "known_hosts")
        self.operators = operators_known_hosts()

    def tearDown(self):
        self.assertEqual(operators_known_hosts(), self.operators,
                         "the operator's own known_hosts file was changed")
        shutil.rmtree(self.dir, ignore_errors=True)

    def url(self):
        return "ssh://%s@127.0.0.1:%d" % (self.user.name, self.server.port)

    def batch(self, command, password=None):
        env = h.base_env(GRADEWELL_SSH_BATCH=command, TMPDIR=self.dir,
                         GRADEWELL_SSH_KNOWN_HOSTS=self.known)
        return h.run_program(["-newtab", NAME, "-url", self.url()], env,
                             password=password if password is not None else self.user.password)

    def failed_logins(self):
        return self.server.log_text().count("Failed password for %s " % self.user.name)

    def test_batch_login_runs_the_remote_command(self):
        r = self.batch("echo hello-$USER")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, ("hello-%s\n" % self.user.name).encode())
        self.assertNotIn(self.user.password.encode(), r.stdout + r.stderr)

    def test_batch_exit_status_is_the_remote_commands(self):
        r = self.batch("exit 7")
        self.assertEqual(r.returncode, 7, r.stderr)

    def test_wrong_password_fails_cleanly_after_one_attempt(self):
        wrong = h.make_password()
        before = self.failed_logins()
        r = self.batch("echo should-not-run", password=wrong)
        self.assertEqual(r.returncode, 255)
        self.assertNotIn(b"should-not-run", r.stdout)
        self.assertIn(b"Permission denied", r.stderr)
        self.assertNotIn(wrong.encode(), r.stdout + r.stderr)
        deadline = time.monotonic() + 10
        while self.failed_logins() == before and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # a second attempt, were there one, would be logged by now
        self.assertEqual(self.failed_logins() - before, 1)

    def test_new_host_key_goes_into_the_practicals_file_without_a_question(self):
        r = self.batch("echo first")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.known) as f:
            self.assertEqual(f.read().split()[1:3], self.server.host_key_line().split()[1:3])
        r = self.batch("echo second")
        self.assertEqual((r.returncode, r.stdout), (0, b"second\n"), r.stderr)

    def test_changed_host_key_fails_with_one_line_on_how_to_forget_it(self):
        other = os.path.join(self.dir, "other_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other],
                       check=True, timeout=30)
        with open(other + ".pub") as f:
            kind, blob = f.read().split()[:2]
        with open(self.known, "w") as f:
            f.write("[127.0.0.1]:%d %s %s\n" % (self.server.port, kind, blob))
        r = self.batch("echo should-not-run")
        self.assertEqual(r.returncode, 255)
        self.assertNotIn(b"should-not-run", r.stdout)
        err = r.stderr.decode()
        self.assertNotIn("@@@", err)
        self.assertNotIn(self.user.password, err)
        lines = [l for l in err.splitlines() if "ssh-keygen -R" in l]
        self.assertEqual(len(lines), 1, err)
        host = "[127.0.0.1]:%d" % self.server.port
        self.assertIn("host key of %s has changed" % host, lines[0])
        command = "ssh-keygen -R '%s' -f '%s'" % (host, self.known)
        self.assertTrue(lines[0].endswith(command), lines[0])
        # The command it gives does what it says: the next login takes the new key.
        subprocess.run(["sh", "-c", command], check=True, capture_output=True, timeout=30)
        r = self.batch("echo after")
        self.assertEqual((r.returncode, r.stdout), (0, b"after\n"), r.stderr)

    def test_password_is_never_on_a_command_line_or_in_an_environment(self):
        # The remote command lasts a second, so that the poll sees the login and
        # the session under way, not only their end.
        env = h.base_env(GRADEWELL_SSH_BATCH="sleep 1; echo done", TMPDIR=self.dir,
                         GRADEWELL_SSH_KNOWN_HOSTS=self.known)
        proc = h.popen_program(["-newtab", NAME, "-url", self.url()], env, self.user.password,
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
        known = self.known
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
        proc = h.popen_program(["-newtab", NAME, "-url", self.url()], env, self.user.password,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
        leaks, _, _ = watch_for_secret(proc, self.user.password.encode())
        stdout, stderr = proc.communicate(timeout=h.RUN_TIMEOUT)
        self.assertEqual(leaks, [])
        with open(out, "rb") as f:
            return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr), f.read()

    def test_window_session_logs_in_with_a_known_host_key(self):
        # The session lasts a second, so that the poll sees it under way.
        r, shown = self.window(self.server.host_key_line(), "sleep 1\necho hello-$USER\nexit 0\n")
        self.assertEqual(r.returncode, 0, r.stderr + shown)
        self.assertIn(("hello-%s" % self.user.name).encode(), shown)
        self.assertIn(b"ended (status 0)", shown)
        self.assertNotIn(self.user.password.encode(), shown + r.stdout + r.stderr)

    def test_window_session_takes_a_new_host_key_without_asking(self):
        # No terminal to answer on: were the question asked, ssh would refuse.
        r, shown = self.window("", "echo hello-$USER\nexit 0\n")
        self.assertEqual(r.returncode, 0, r.stderr + shown)
        self.assertIn(("hello-%s" % self.user.name).encode(), shown)
        self.assertNotIn(b"continue connecting", shown)
        with open(self.known) as f:
            self.assertIn(self.server.host_key_line().split()[2], f.read())
        self.assertNotIn(self.user.password.encode(), shown + r.stdout + r.stderr)


@unittest.skipUnless(os.geteuid() == 0, "needs root: sshd password login and useradd")
@unittest.skipUnless(os.path.exists("/usr/sbin/sshd") and shutil.which("ssh"),
                     "needs OpenSSH (openssh-server, openssh-client)")
class LoginWithAtSign(unittest.TestCase):
    """A login ID of the user@domain form: the URL splits at its last '@'."""

    def test_login_with_at_sign_logs_in(self):
        user = h.TestUser("@lab")
        user.create()
        self.addCleanup(user.remove)
        server = h.SshServer(user.name)
        server.start()
        self.addCleanup(server.cleanup)
        folder = tempfile.mkdtemp(prefix="gwssh-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        env = h.base_env(GRADEWELL_SSH_BATCH="echo hello-$USER", TMPDIR=folder,
                         GRADEWELL_SSH_KNOWN_HOSTS=os.path.join(folder, "known_hosts"))
        url = "ssh://%s@127.0.0.1:%d" % (user.name, server.port)
        r = h.run_program(["-newtab", NAME, "-url", url], env, password=user.password)
        self.assertEqual((r.returncode, r.stdout), (0, ("hello-%s\n" % user.name).encode()),
                         r.stderr + server.log_text().encode())


def operators_known_hosts():
    """The content of the operator's own known_hosts file (None: there is none)."""
    path = os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".ssh", "known_hosts")
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


if __name__ == "__main__":
    unittest.main()
