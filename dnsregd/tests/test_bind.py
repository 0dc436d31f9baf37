"""dnsregd in real-server mode against a BIND primary started here on loopback:
TSIG-signed updates, the server's refusals, and a server that goes away."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from dnsregd_support import (HOST, Link, Service, addresses, dig, query, reply_number,
                             run_briefly, wait_until)
from real_servers import ZONE, Bind

class BindCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bind = Bind()

    @classmethod
    def tearDownClass(cls):
        cls.bind.remove()

    def serve(self, key="update", extra=()):
        args = ["-s", "%s:%d" % (HOST, self.bind.port), "-k", self.bind.path(key + ".key"),
                "-w", "2"] + list(extra) + [HOST, "0"]
        svc = Service(args)
        self.addCleanup(self.assert_no_secret, svc)
        self.addCleanup(svc.stop)
        link = Link(svc.link_port)
        self.addCleanup(link.close)
        return svc, link

    def assert_no_secret(self, svc):
        for secret in self.bind.secrets.values():
            self.assertNotIn(secret, svc.ready + svc.stderr())

    def in_bind(self, label):
        return addresses(query(self.bind.port, label + "." + ZONE))

    def replied(self, link, command):
        reply = link.command(command)
        self.assertLessEqual(len(reply), 100)
        self.assertRegex(reply, rb"^\d+ [\x20-\x7e]+\0$")
        for secret in self.bind.secrets.values():
            self.assertNotIn(secret.encode(), reply)
        return reply


class UpdateTest(BindCase):
    def test_registration_appears_in_bind(self):
        svc, link = self.serve()
        self.assertEqual(reply_number(self.replied(link, b"web1 10.0.0.5\0")), 0)
        self.assertEqual(dig(self.bind.port, "web1." + ZONE), ["10.0.0.5"])

    def test_reregistration_replaces_the_record(self):
        svc, link = self.serve(extra=["-t", "120"])
        self.assertEqual(reply_number(self.replied(link, b"Twice 10.0.1.1\0")), 0)
        self.assertEqual(reply_number(self.replied(link, b"twice 10.0.1.2\0")), 0)
        reply = query(self.bind.port, "twice." + ZONE)
        self.assertEqual(addresses(reply), ["10.0.1.2"])
        self.assertEqual(reply["answer"][0][2], 120)

    def test_bad_command_is_refused_before_bind(self):
        svc, link = self.serve()
        for command in [b"bad_label 10.0.2.1\0", b"good 10.0.2.01\0", b"nofield\0"]:
            with self.subTest(command=command):
                self.assertNotEqual(reply_number(self.replied(link, command)), 0)
        self.assertEqual(self.in_bind("good"), [])

    def test_refusals_carry_the_servers_reason(self):
        cases = [
            ("wrong", [], "BADSIG", "secret that BIND does not share"),
            ("stranger", [], "BADKEY", "key that BIND does not know"),
            ("update", ["-d", "unknown.example"], "NOTAUTH", "zone BIND does not serve"),
            ("update", ["-d", "closed.example"], "REFUSED", "zone that takes no updates"),
        ]
        for key, extra, reason, why in cases:
            with self.subTest(why=why):
                svc, link = self.serve(key, extra)
                reply = self.replied(link, b"refused 10.0.3.1\0")
                self.assertNotEqual(reply_number(reply), 0)
                self.assertIn(reason.encode(), reply)
                self.assertIn(reason, svc.stderr())
        self.assertEqual(self.in_bind("refused"), [])

    def test_key_chosen_by_name(self):
        with open(self.bind.path("update.key")) as f:
            good = f.read()
        with open(self.bind.path("stranger.key")) as f:
            stranger = f.read()
        with open(self.bind.path("both.key"), "w") as f:
            f.write("# two keys\n" + stranger + "/* the one BIND knows */\n" + good)
        os.chmod(self.bind.path("both.key"), 0o600)
        svc, link = self.serve("both", ["-n", "lab-update"])
        self.assertEqual(reply_number(self.replied(link, b"named 10.0.4.1\0")), 0)
        self.assertEqual(self.in_bind("named"), ["10.0.4.1"])


BAD_KEY_FILES = [
    ('key "k" { algorithm hmac-md5; secret "%s"; };', "hmac-sha256"),
    ('key "k" { algorithm hmac-sha256; secret "not base64 %s!"; };', "base64"),
    ('key "k" { algorithm hmac-sha256; secret "%s"; ', "'}'"),
    ('key "k" { algorithm hmac-sha256; secret "%s; };', "quote"),
    ('options { }; # %s', "no key"),
    ('', "no key"),
]


class KeyFileTest(BindCase):
    def test_bad_key_files_stop_start_up_without_showing_the_secret(self):
        secret = self.bind.secrets["update"]
        for text, reason in BAD_KEY_FILES:
            with self.subTest(reason=reason, text=text):
                path = self.bind.path("bad.key")
                with open(path, "w") as f:
                    f.write(text.replace("%s", secret))
                os.chmod(path, 0o600)
                status, output = run_briefly(["-s", HOST, "-k", path, HOST, "0"])
                self.assertEqual(status, 1)
                self.assertIn(reason, output)
                self.assertNotIn(secret, output)

    def test_unknown_key_name_stops_start_up(self):
        status, output = run_briefly(["-s", HOST, "-k", self.bind.path("update.key"), "-n", "nokey",
                                      HOST, "0"])
        self.assertEqual(status, 1)
        self.assertIn("no key of that name", output)


class PausedServerTest(BindCase):
    """BIND paused (SIGSTOP) past the update's wait takes the update when it
    goes on: the reply must not call a name that resolves a failure."""

    def pause(self):
        os.kill(self.bind.proc.pid, signal.SIGSTOP)
        self.addCleanup(self.resume)

    def resume(self):
        os.kill(self.bind.proc.pid, signal.SIGCONT)

    def test_update_applied_after_the_wait_is_registered(self):
        svc, link = self.serve(extra=["-w", "4"])
        self.assertEqual(reply_number(self.replied(link, b"early 10.0.6.1\0")), 0)
        self.pause()
        link.send(b"late 10.0.6.2\0")
        # The update's wait is over once dnsregd asks whether the name leads there.
        self.assertTrue(wait_until(lambda: "asking the DNS server" in svc.stderr()), svc.stderr())
        self.resume()
        reply = link.reply()
        self.assertEqual(reply_number(reply), 0, reply)
        self.assertIn(b"now gives the address", reply)
        self.assertEqual(self.in_bind("late"), ["10.0.6.2"])

    def test_update_not_yet_applied_says_it_may_still_be(self):
        svc, link = self.serve()
        self.pause()
        reply = self.replied(link, b"paused 10.0.6.3\0")
        self.resume()
        self.assertEqual(reply_number(reply), 6, reply)
        self.assertIn(b"the update may still be applied", reply)
        # As it is, once BIND goes on.
        self.assertTrue(wait_until(lambda: self.in_bind("paused") == ["10.0.6.3"]))


class ServerGoneTest(BindCase):
    def test_bind_stopped_then_back(self):
        svc, link = self.serve()
        self.assertEqual(reply_number(self.replied(link, b"before 10.0.5.1\0")), 0)
        self.bind.stop()
        try:
            reply = self.replied(link, b"during 10.0.5.2\0")
        finally:
            self.bind.start()
        self.assertNotEqual(reply_number(reply), 0)
        self.assertIn(b"no answer", reply)
        self.assertEqual(reply_number(self.replied(link, b"after 10.0.5.3\0")), 0)
        self.assertEqual(self.in_bind("after"), ["10.0.5.3"])
        self.assertEqual(self.in_bind("before"), ["10.0.5.1"])
        self.assertEqual(self.in_bind("during"), [])


if __name__ == "__main__":
    unittest.main()
