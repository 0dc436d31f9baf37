"""The host key look (gradewell-ssh --host-key) and the station's look that
runs it (through ssh_login_probe --host-key): a key exchange that logs in to
nothing. Against real sshd servers on loopback addresses of their own at port
8022 (needs root, as test_server.py), two of them sharing one host key as VMs
copied from one image do; a server that greets and stalls; a port where
nothing listens."""

import os
import shutil
import subprocess
import time
import unittest

import gwssh_helpers as h
from test_login_check import PROBE, Base, StallingServer, fingerprint, own_loopback_address

BOUND_S = 3.0


def key_look(address, env):
    """The station's look: (host key, milliseconds)."""
    r = subprocess.run([PROBE, "--host-key", address], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60, start_new_session=True)
    fields = r.stdout.decode("utf-8", "replace").rstrip("\n").split("\t")
    if len(fields) != 2:
        raise AssertionError("probe printed %r (stderr %r)" % (r.stdout, r.stderr))
    return fields[0], int(fields[1])


class Arguments(unittest.TestCase):
    def test_only_host_and_port_and_never_a_login(self):
        env = h.base_env()
        for args, words in [(["--host-key", "-url", "ssh://kim@10.0.0.7:8022"], "no login ID"),
                            (["--host-key", "-url", "ssh://-oProxyCommand=x:8022"], "-"),
                            (["--host-key", "-url", "ssh://10.0.0.7"], "no port"),
                            (["--host-key", "ssh://10.0.0.7:8022"], "exactly"),
                            (["--host-key", "-url", "http://10.0.0.7:8022"], "ssh://")]:
            with self.subTest(args=args):
                r = subprocess.run([h.PROGRAM] + args, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertIn(words.encode(), r.stderr)


class NoServer(Base):
    def test_nothing_listening_gives_no_key_and_ssh_s_reason(self):
        address = own_loopback_address()
        r = subprocess.run([h.PROGRAM, "--host-key", "-url", "ssh://%s:8022" % address],
                           env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 4, r.stderr)
        word, key, why = r.stdout.decode().rstrip("\n").split("\t")
        self.assertEqual((word, key), ("no-key", ""))
        self.assertIn("Connection refused", why)
        self.assertEqual(key_look(address, self.env())[0], "")

    def test_greeting_then_stall_ends_at_the_bound_with_nothing_left(self):
        address = own_loopback_address()
        server = StallingServer(address, 8022)
        try:
            key, ms = key_look(address, self.env())
        finally:
            server.close()
        self.assertEqual(key, "")
        self.assertLess(ms, BOUND_S * 1000 + 1000)
        self.assertNothingLeft()

    def test_a_client_that_is_not_gradewell_ssh_reads_no_key(self):
        standin = os.path.join(h.BIN_DIR, "standin")
        self.assertEqual(key_look("10.0.0.7", self.env(GRADEWELL_SSH_CLIENT=standin))[0], "")


@unittest.skipUnless(os.geteuid() == 0, "needs root: sshd and useradd")
@unittest.skipUnless(os.path.exists("/usr/sbin/sshd") and shutil.which("ssh"),
                     "needs OpenSSH (openssh-server, openssh-client)")
class RealServers(Base):
    @classmethod
    def setUpClass(cls):
        cls.user = h.TestUser()
        cls.user.create()
        cls.servers = []
        try:
            for _ in range(3):
                cls.servers.append(cls.start_one())
            # The second is a copy of the first's image: the same host key.
            shutil.copy(cls.servers[0].key, cls.servers[1].key)
            shutil.copy(cls.servers[0].key + ".pub", cls.servers[1].key + ".pub")
            cls.servers[1].stop()
            cls.servers[1].start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start_one(cls):
        for _ in range(20):
            server = h.SshServer(cls.user.name, own_loopback_address(), 8022)
            try:
                server.start()
                return server
            except RuntimeError:
                server.cleanup()
        raise RuntimeError("no loopback address took sshd on port 8022")

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.cleanup()
        cls.user.remove()

    def test_the_key_is_the_login_s_and_nothing_is_logged_in(self):
        server = self.servers[0]
        want = fingerprint(server.key + ".pub")
        start = time.monotonic()
        r = subprocess.run([h.PROGRAM, "--host-key", "-url", "ssh://%s:8022" % server.address],
                           env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertLess(time.monotonic() - start, BOUND_S)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), "key\t%s\thost key read\n" % want)
        # The login check reports the same key in the same form.
        url = "ssh://%s@%s:8022" % (self.user.name, server.address)
        check = h.run_program(["--login-check", "-url", url], self.env(),
                              password=self.user.password)
        self.assertEqual(check.stdout.decode().split("\t")[1], want)
        self.assertNothingLeft()

    def test_no_authentication_reaches_the_server(self):
        server = self.servers[2]
        before = server.log_text()
        self.assertNotEqual(key_look(server.address, self.env())[0], "")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "preauth" not in server.log_text()[len(before):]:
            time.sleep(0.05)
        added = server.log_text()[len(before):]
        self.assertIn("Connection from", added)
        for word in ("Accepted", "Failed", "Invalid user", "Postponed", "user ", self.user.name):
            self.assertNotIn(word, added)
        # The known-hosts file of the practical is left alone.
        self.assertFalse(os.path.exists(self.known))

    def test_two_vms_from_one_image_share_a_key_and_others_differ(self):
        keys = [key_look(s.address, self.env()) for s in self.servers]
        for key, ms in keys:
            self.assertRegex(key, r"^ssh-ed25519 SHA256:[A-Za-z0-9+/]{43}$")
            self.assertLess(ms, BOUND_S * 1000)
        self.assertEqual(keys[0][0], keys[1][0])
        self.assertNotEqual(keys[0][0], keys[2][0])
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
