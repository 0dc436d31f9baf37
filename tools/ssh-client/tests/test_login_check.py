"""The login check (gradewell-ssh --login-check) and the station's SSH login
look that runs it (through ssh_login_probe), against a real sshd on a loopback
address of its own at port 8022 (needs root, as test_server.py), a server that
sends its greeting and then stalls, and a port where nothing listens."""

import os
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import gwssh_helpers as h

PROBE = os.path.realpath(os.path.join(h.BIN_DIR, "ssh_login_probe"))
BOUND_S = 5.0


def own_loopback_address():
    return "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255),
                             random.randint(2, 254))


class StallingServer:
    """Accepts TCP on address:port, sends an SSH greeting and then nothing,
    as a link that drops large packets looks during the key exchange."""

    def __init__(self, address, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.sendall(b"SSH-2.0-OpenSSH_9.2p1 Stalls\r\n")
            self.conns.append(conn)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def probe(address, login, password, env):
    """The look's result: (outcome, host key, words, milliseconds)."""
    r = subprocess.run([PROBE, address, login], input=password.encode() + b"\n", env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                       start_new_session=True)
    fields = r.stdout.decode("utf-8", "replace").rstrip("\n").split("\t")
    if len(fields) != 4:
        raise AssertionError("probe printed %r (stderr %r)" % (r.stdout, r.stderr))
    return fields[0], fields[1], fields[2], int(fields[3])


def fingerprint(pub_path):
    out = subprocess.run(["ssh-keygen", "-l", "-f", pub_path], stdout=subprocess.PIPE,
                         check=True, timeout=30).stdout.decode().split()
    return "%s %s" % ({"(ED25519)": "ssh-ed25519"}[out[-1]], out[1])


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gwssh-check-")
        self.known = os.path.join(self.dir, "known_hosts")
        self.mark = "check%d" % random.randint(0, 1 << 30)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def env(self, **extra):
        settings = dict(GRADEWELL_SSH_CLIENT=h.PROGRAM, GRADEWELL_SSH_KNOWN_HOSTS=self.known,
                        TMPDIR=self.dir, GWSSH_TEST_MARK=self.mark)
        settings.update(extra)
        return h.base_env(**settings)

    def assertNothingLeft(self):
        deadline = time.monotonic() + 10
        while h.marked_processes(self.mark) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(h.marked_processes(self.mark), [], "a process of the look outlived it")


class NoServer(Base):
    """Needs ssh but no root."""

    def test_greeting_then_stall_ends_at_the_bound_with_nothing_left(self):
        address = own_loopback_address()
        server = StallingServer(address, 8022)
        try:
            outcome, key, why, ms = probe(address, "kim", "pw", self.env())
        finally:
            server.close()
        self.assertEqual(outcome, "no-answer", why)
        self.assertEqual(key, "")
        self.assertLess(ms, BOUND_S * 1000 + 1000)
        self.assertIn("within", why)
        self.assertNothingLeft()

    def test_nothing_listening_is_no_answer_with_ssh_s_reason(self):
        outcome, _, why, ms = probe(own_loopback_address(), "kim", "pw", self.env())
        self.assertEqual(outcome, "no-answer")
        self.assertIn("Connection refused", why)
        self.assertLess(ms, BOUND_S * 1000 + 1000)

    def test_a_client_that_is_not_gradewell_ssh_is_not_checked(self):
        standin = os.path.join(h.BIN_DIR, "standin")
        outcome, _, why, _ = probe("10.0.0.7", "kim", "pw", self.env(GRADEWELL_SSH_CLIENT=standin))
        self.assertEqual(outcome, "not-checked")
        self.assertIn("the login was not checked", why)

    def test_values_that_are_not_looked_at(self):
        for address, login, words in [("10.0.0.07", "kim", "dotted quad"),
                                      ("10.0.0.7", "-oProxyCommand=x", "option"),
                                      ("10.0.0.7", "", "empty")]:
            with self.subTest(address=address, login=login):
                outcome, _, why, _ = probe(address, login, "pw", self.env())
                self.assertEqual(outcome, "not-checked")
                self.assertIn(words, why)

    def test_the_setting_names_the_client(self):
        outcome, _, why, _ = probe("10.0.0.7", "kim", "pw",
                                   self.env(GRADEWELL_SSH_LOGIN=os.path.join(self.dir, "none")))
        self.assertEqual(outcome, "not-checked")
        self.assertIn("GRADEWELL_SSH_LOGIN", why)

    def test_the_standin_accepts_its_password_and_refuses_others(self):
        standin = os.path.join(h.BIN_DIR, "standin")
        log = os.path.join(self.dir, "log")
        env = self.env(GRADEWELL_SSH_LOGIN=standin, STANDIN_LOGIN_LOG=log,
                       STANDIN_LOGIN_PASSWORD=b"pw".hex())
        self.assertEqual(probe("10.0.0.7", "kim", "pw", env)[:2],
                         ("accepted", "ssh-ed25519 SHA256:standin-10.0.0.7"))
        self.assertEqual(probe("10.0.0.7", "kim", "other", env)[0], "refused")
        outcome, _, _, ms = probe("10.0.0.7", "kim", "pw", dict(env, STANDIN_LOGIN="stall"))
        self.assertEqual(outcome, "no-answer")
        self.assertLess(ms, BOUND_S * 1000 + 1000)
        with open(log) as f:
            first = f.readline().split()
        # The password only on descriptor 3, never in the arguments.
        self.assertEqual([bytes.fromhex(a).decode() for a in first[1:4]],
                         ["--login-check", "-url", "ssh://kim@10.0.0.7:8022"])
        self.assertEqual(first[4], "fd3:" + b"pw\n".hex())


@unittest.skipUnless(os.geteuid() == 0, "needs root: sshd password login and useradd")
@unittest.skipUnless(os.path.exists("/usr/sbin/sshd") and shutil.which("ssh"),
                     "needs OpenSSH (openssh-server, openssh-client)")
class RealServer(Base):
    @classmethod
    def setUpClass(cls):
        cls.user = h.TestUser()
        cls.user.create()
        try:
            for _ in range(20):
                try:
                    cls.server = h.SshServer(cls.user.name, own_loopback_address(), 8022)
                    cls.server.start()
                    break
                except RuntimeError:
                    cls.server.cleanup()
            else:
                raise RuntimeError("no loopback address took sshd on port 8022")
        except Exception:
            cls.user.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        cls.user.remove()

    def look(self, password):
        return probe(self.server.address, self.user.name, password, self.env())

    def test_accepted_and_refused_with_the_server_s_host_key(self):
        expect_key = fingerprint(self.server.key + ".pub")
        before = self.server.log_text().count("Failed password for %s " % self.user.name)
        for password, want in [(self.user.password, "accepted"), ("wrong", "refused"),
                               (self.user.password, "accepted")]:
            with self.subTest(want=want):
                outcome, key, why, ms = self.look(password)
                self.assertEqual(outcome, want, why)
                self.assertEqual(key, expect_key)
                self.assertLess(ms, BOUND_S * 1000)
        # One password attempt for the refused look, none for the others.
        after = self.server.log_text().count("Failed password for %s " % self.user.name)
        self.assertEqual(after - before, 1)
        self.assertNothingLeft()

    def test_the_check_s_own_line_and_status(self):
        url = "ssh://%s@%s:8022" % (self.user.name, self.server.address)
        env = self.env()
        for password, word, status in [(self.user.password, "accepted", 0),
                                       ("wrong", "refused", 3)]:
            with self.subTest(word=word):
                r = h.run_program(["--login-check", "-url", url], env, password=password)
                self.assertEqual(r.returncode, status, r.stderr)
                fields = r.stdout.decode().split("\t")
                self.assertEqual(fields[0], word)
                self.assertEqual(r.stdout.count(b"\n"), 1)
                self.assertEqual(r.stderr, b"")

    def test_a_changed_host_key_grades_nothing(self):
        with open(self.known, "w") as f:
            f.write("[%s]:8022 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGh1y2vmbyGJuAHFz1NUuH1kmp"
                    "Cv2KkwAmuYRIRnJ7mJ\n" % self.server.address)
        outcome, _, why, _ = self.look(self.user.password)
        self.assertEqual(outcome, "no-answer")
        self.assertIn("host key has changed", why)

    def test_the_password_is_never_on_a_command_line_or_in_an_environment(self):
        seen = []
        stop = threading.Event()
        needle = self.user.password.encode()

        def watch():
            while not stop.is_set():
                for entry in os.listdir("/proc"):
                    if not entry.isdigit() or int(entry) == os.getpid():
                        continue
                    for what in ("cmdline", "environ"):
                        try:
                            with open("/proc/%s/%s" % (entry, what), "rb") as f:
                                if needle in f.read():
                                    seen.append((entry, what))
                        except OSError:
                            pass
        t = threading.Thread(target=watch)
        t.start()
        try:
            for _ in range(3):
                self.assertEqual(self.look(self.user.password)[0], "accepted")
        finally:
            stop.set()
            t.join()
        self.assertEqual(seen, [])


if __name__ == "__main__":
    unittest.main()
