"""dnsregd's update mode against BIND, Knot DNS and PowerDNS, each started
here on loopback: a registration, a name the server keeps from the address (a
CNAME, a delegation), a name with an AAAA record beside it, and each server's
own word for a refusal. The same cases run against each server; where the
servers differ, the table says what each one answers."""
import unittest

from dnsregd_support import HOST, Link, Service, addresses, query, reply_number
from real_servers import CLOSED_ZONE, ZONE, Bind, Knot, PowerDns

# What each server answers, in dnsregd's reply: for an update it refuses by its
# access rules (the zone takes no updates from the key), for a key of the right
# name with another secret, for a key it does not know, for a zone it does not
# serve, and for an A record beside a CNAME (BIND and Knot answer NOERROR and
# change nothing; PowerDNS refuses).
WORDS = {
    "BIND": {"closed": "answered REFUSED", "wrong": "answered NOTAUTH, BADSIG",
             "stranger": "answered NOTAUTH, BADKEY", "unknown": "answered NOTAUTH\0",
             "cname": "not registered: the name is a CNAME, to elsewhere.example"},
    "Knot": {"closed": "answered NOTAUTH, BADKEY", "wrong": "answered NOTAUTH, BADSIG",
             "stranger": "answered NOTAUTH, BADKEY", "unknown": "answered NOTAUTH\0",
             "cname": "not registered: the name is a CNAME, to elsewhere.example"},
    "PowerDNS": {"closed": "answered REFUSED", "wrong": "answered REFUSED",
                 "stranger": "answered REFUSED", "unknown": "answered NOTAUTH\0",
                 "cname": "answered REFUSED"},
}


class Cases:
    """The cases; each subclass names its server."""
    server_class = None

    @classmethod
    def setUpClass(cls):
        cls.server = cls.server_class()
        cls.words = WORDS[cls.server.name]

    @classmethod
    def tearDownClass(cls):
        cls.server.remove()

    def serve(self, key="update", extra=()):
        svc = Service(["-s", "%s:%d" % (HOST, self.server.port), "-k",
                       self.server.path(key + ".key"), "-w", "3"] + list(extra) + [HOST, "0"])
        self.addCleanup(svc.stop)
        link = Link(svc.link_port)
        self.addCleanup(link.close)
        return svc, link

    def replied(self, link, command):
        reply = link.command(command)
        self.assertLessEqual(len(reply), 100)
        self.assertRegex(reply, rb"^\d+ [\x20-\x7e]+\0$")
        for secret in self.server.secrets.values():
            self.assertNotIn(secret.encode(), reply)
        return reply

    def served(self, label, qtype="A"):
        return query(self.server.port, label + "." + ZONE, qtype)

    def test_registration_and_reregistration(self):
        svc, link = self.serve()
        self.assertEqual(self.replied(link, b"web1 10.0.0.5\0"),
                         b"0 registered (DNS server answered NOERROR)\0")
        self.assertEqual(addresses(self.served("web1")), ["10.0.0.5"])
        # The look after the update sees the new address, not the old one.
        self.assertEqual(self.replied(link, b"web1 10.0.0.6\0"),
                         b"0 registered (DNS server answered NOERROR)\0")
        self.assertEqual(addresses(self.served("web1")), ["10.0.0.6"])
        self.assertIn("does web1 now lead to 10.0.0.6? it does", svc.stderr())

    def test_names_the_server_keeps_from_the_address(self):
        cases = [
            (b"alias 10.0.1.1\0", self.words["cname"], "a CNAME at the name"),
            (b"sub 10.0.1.2\0", "not registered: the name is delegated, to ns.other.example",
             "a delegation at the name"),
        ]
        svc, link = self.serve()
        for command, words, why in cases:
            with self.subTest(why=why):
                reply = self.replied(link, command)
                self.assertEqual(reply_number(reply), 5, reply)
                self.assertIn(words.encode(), reply)
        # The CNAME stands; the name still leads where it did.
        self.assertEqual(self.served("alias")["answer"][0][1], "CNAME")

    def test_aaaa_beside_the_address_is_said(self):
        svc, link = self.serve()
        self.assertEqual(self.replied(link, b"both 10.0.2.1\0"),
                         b"0 registered, but the name also has an AAAA record, "
                         b"which browsers may try first\0")
        self.assertEqual(addresses(self.served("both")), ["10.0.2.1"])

    def test_refusals_carry_the_servers_word(self):
        cases = [
            ("update", ["-d", CLOSED_ZONE], "closed", "a zone that takes no updates from the key"),
            ("wrong", [], "wrong", "the key's name with another secret"),
            ("stranger", [], "stranger", "a key the server does not know"),
            ("update", ["-d", "unknown.example"], "unknown", "a zone the server does not serve"),
        ]
        for key, extra, case, why in cases:
            with self.subTest(why=why):
                svc, link = self.serve(key, extra)
                reply = self.replied(link, b"refused 10.0.3.1\0")
                self.assertEqual(reply_number(reply), 5, reply)
                self.assertIn(b"DNS server " + self.words[case].encode(), reply)
        self.assertEqual(addresses(self.served("refused")), [])


class BindTest(Cases, unittest.TestCase):
    server_class = Bind


class KnotTest(Cases, unittest.TestCase):
    server_class = Knot


class PowerDnsTest(Cases, unittest.TestCase):
    server_class = PowerDns

    def test_another_address_beside_the_registered_one(self):
        svc, link = self.serve()
        reply = self.replied(link, b"other 10.0.4.1\0")
        self.assertEqual(reply, b"5 not registered: the DNS server gives 10.9.9.9 for the name too\0")
        self.assertEqual(addresses(self.served("other")), ["10.0.4.1", "10.9.9.9"])


if __name__ == "__main__":
    unittest.main()
