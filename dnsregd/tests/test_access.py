"""Who may hold the station link: only the allowed station addresses (-a, by
default loopback). Others get one refusal at their first command and never
replace the live link. Loopback has many addresses (127.0.0.2, ...), so peers
from "other machines" are played by connecting from them."""
import socket
import time
import unittest

from dnsregd_support import HOST, WAIT, Link, Service, dig, reply_number

ZONE = "netlab.example"


def refusal(address):
    return b"8 station address not allowed: start dnsregd with -a " + address.encode() + b"\0"


# How a peer that is not allowed sends its first command: each way gets the one refusal.
FIRST_COMMANDS = [
    ([b"web9 10.0.0.9\0"], "whole"),
    ([b"web9 10.", b"0.0.9\0"], "in two pieces"),
    ([b"web9 10.0.0.9"], "without its zero byte"),
    ([b"x" * 300], "overlong"),
    ([b"\0"], "empty"),
]


class AccessCase(unittest.TestCase):
    def serve(self, allowed):
        args = []
        for a in allowed:
            args += ["-a", a]
        svc = Service(args + ["-q", "0", HOST, "0"])
        self.addCleanup(svc.stop)
        return svc

    def link(self, svc, source):
        link = Link(svc.link_port, source=source)
        self.addCleanup(link.close)
        return link

    def assert_closed(self, link):
        self.assertEqual(link.sock.recv(100), b"")


class AllowedTest(AccessCase):
    def test_default_is_loopback_and_shown(self):
        svc = self.serve([])
        self.assertIn("stations allowed from loopback (127.0.0.0/8)", svc.ready)
        for source in ("127.0.0.1", "127.0.0.2", "127.255.0.9"):
            with self.subTest(source=source):
                link = self.link(svc, source)
                self.assertEqual(link.command(b"web1 10.0.0.1\0")[:2], b"0 ")
                link.close()

    def test_given_addresses_are_shown_in_the_ready_line(self):
        svc = self.serve(["127.0.0.2", "10.1.2.3"])
        self.assertIn("stations allowed from 127.0.0.2 10.1.2.3", svc.ready)
        # The parts that scripts read are where they were.
        self.assertRegex(svc.ready, r"^dnsregd: ready: station link on 127\.0\.0\.1:\d+, own zone "
                                    r"netlab\.example, DNS queries on 127\.0\.0\.1:\d+ \(UDP and TCP\), ")

    def test_sixteen_addresses_may_be_given(self):
        svc = self.serve(["127.0.0.%d" % n for n in range(2, 18)])
        self.assertIn("127.0.0.2 127.0.0.3", svc.ready)
        self.assertTrue(svc.ready.rstrip().endswith(" 127.0.0.17"), svc.ready)
        self.assertEqual(self.link(svc, "127.0.0.17").command(b"web1 10.0.0.1\0")[:2], b"0 ")

    def test_allowed_new_link_replaces_the_old(self):
        svc = self.serve(["127.0.0.2", "127.0.0.3"])
        first = self.link(svc, "127.0.0.2")
        self.assertEqual(first.command(b"one 10.0.0.1\0")[:2], b"0 ")
        second = self.link(svc, "127.0.0.3")
        self.assertEqual(second.command(b"two 10.0.0.2\0")[:2], b"0 ")
        self.assert_closed(first)
        self.assertEqual(dig(svc.dns_port, "two." + ZONE), ["10.0.0.2"])


class RefusedTest(AccessCase):
    def setUp(self):
        self.svc = self.serve(["127.0.0.2"])
        self.station = self.link(self.svc, "127.0.0.2")
        self.assertEqual(self.station.command(b"live 10.0.0.1\0")[:2], b"0 ")

    def assert_station_still_served(self):
        self.assertEqual(self.station.command(b"still 10.0.0.2\0")[:2], b"0 ")
        self.assertEqual(dig(self.svc.dns_port, "still." + ZONE), ["10.0.0.2"])

    def test_refusal_at_connect_and_at_the_first_command(self):
        for pieces, how in FIRST_COMMANDS:
            with self.subTest(how=how):
                other = self.link(self.svc, "127.0.0.1")
                # Said at once, before any command: a station sees it at start-up.
                self.assertEqual(other.reply(), refusal("127.0.0.1"))
                for piece in pieces:
                    other.send(piece)
                    time.sleep(0.05)   # a pause, so that each piece comes on its own
                self.assertEqual(other.reply(), refusal("127.0.0.1"))
                self.assert_closed(other)
        self.assertEqual(dig(self.svc.dns_port, "web9." + ZONE), [])
        self.assert_station_still_served()

    def test_refused_peer_never_replaces_the_live_link(self):
        others = [self.link(self.svc, "127.0.0.%d" % n) for n in (1, 4, 5)]
        # The live link is served while they wait, and is never closed for them.
        self.assert_station_still_served()
        for n, other in zip((1, 4, 5), others):
            self.assertEqual(other.reply(), refusal("127.0.0.%d" % n))
            self.assertEqual(other.command(b"take 10.6.6.6\0"), refusal("127.0.0.%d" % n))
        self.assert_station_still_served()
        self.assertEqual(dig(self.svc.dns_port, "take." + ZONE), [])

    def test_refusal_is_logged(self):
        other = self.link(self.svc, "127.0.0.7")
        self.assertEqual(reply_number(other.command(b"web9 10.0.0.9\0")), 8)
        log = self.svc.stderr()
        self.assertIn("127.0.0.7", log)
        self.assertIn("-a 127.0.0.7", log)
        self.assertNotIn('"web9 10.0.0.9": 0', log)

    def test_many_refused_peers_leave_the_service_working(self):
        held = [self.link(self.svc, "127.0.0.1") for _ in range(12)]
        self.assert_station_still_served()
        # The newest are still held and answered; older ones may have been let go.
        self.assertEqual(held[-1].command(b"x 10.0.0.1\0"), refusal("127.0.0.1"))
        for link in held[:-1]:
            try:
                link.send(b"x 10.0.0.1\0")
                data = link.sock.recv(100)
            except OSError:
                data = b""
            # Nothing, or the refusal (once at connect, and again for the command).
            self.assertEqual(data.replace(refusal("127.0.0.1"), b""), b"")
        self.assert_station_still_served()


if __name__ == "__main__":
    unittest.main()
