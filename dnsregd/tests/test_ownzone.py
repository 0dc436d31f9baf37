"""dnsregd in its own-zone mode: the station's DNS commands over a raw TCP link,
and the zone's answers to DNS queries over UDP and TCP."""
import socket
import struct
import time
import unittest

from dnsregd_support import (HOST, WAIT, Link, Service, addresses, ask_tcp, ask_udp, dig, make_query,
                             parse_reply, query, reply_number)

ZONE = "netlab.example"

BAD_LABELS = [
    (b"", "empty"),
    (b"a" * 64, "64 characters"),
    (b"-web", "leading hyphen"),
    (b"web-", "trailing hyphen"),
    (b"we_b", "underscore"),
    (b"we.b", "dot inside"),
    (b"w\xc3\xa9b", "non-ASCII (UTF-8)"),
    (b"\xb0\xa1\xb0\xa1", "non-ASCII (code page 949)"),
    (b"web\tx", "tab inside"),
    (b"-", "hyphen alone"),
]

GOOD_LABELS = [b"a", b"a" * 63, b"web-1", b"1st", b"123", b"A-b-C"]

# Leading zeros are refused: inet_aton reads "010" as octal 8, other tools as 10.
BAD_ADDRESSES = [
    (b"256.1.1.1", "number above 255"),
    (b"1.2.3", "three numbers"),
    (b"1.2.3.4.5", "five numbers"),
    (b"+1.2.3.4", "leading sign"),
    (b"-1.2.3.4", "negative"),
    (b" 1.2.3.4", "leading blank"),
    (b"1.2.3.4 ", "trailing blank"),
    (b"01.2.3.4", "leading zero"),
    (b"1.2.3.010", "leading zero, last number"),
    (b"", "empty"),
    (b"1..2.3", "empty number"),
    (b"1.2.3.4.", "trailing dot"),
    (b"1234.1.1.1", "four digits"),
    (b"0x1.2.3.4", "hexadecimal"),
    (b"a.b.c.d", "letters"),
    (b"1.2.3.4\r\n", "line end after it"),
]

GOOD_ADDRESSES = [b"0.0.0.0", b"255.255.255.255", b"10.0.0.5", b"192.168.100.1"]

# The zone's own name server keeps its name, in any spelling.
RESERVED_LABELS = [b"ns", b"NS", b"nS"]

# (command, the whole reply): a label that moves to another address says where it was.
TAKEOVERS = [
    (b"web1 10.0.0.1", b"0 registered\0"),
    (b"web1 10.0.0.2", b"0 registered (was 10.0.0.1)\0"),
    (b"web1 10.0.0.2", b"0 registered\0"),
    (b"WEB1 10.0.0.3", b"0 registered (was 10.0.0.2)\0"),
    (b"web2 10.0.0.3", b"0 registered\0"),
]

# A 200-character domain: (label length, reply number); label, dot and domain may be 253.
LONG_DOMAIN = ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 8])
LONG_NAMES = [(52, 0), (53, 2), (63, 2)]


class OwnZoneCase(unittest.TestCase):
    def setUp(self):
        self.svc = Service(["-q", "0", HOST, "0"])
        self.addCleanup(self.svc.stop)
        self.link = Link(self.svc.link_port)
        self.addCleanup(self.link.close)

    def check_reply(self, reply):
        """Every reply: within one 100-byte receive, a number first, a reason, its zero byte."""
        self.assertLessEqual(len(reply), 100, reply)
        self.assertTrue(reply.endswith(b"\0"), reply)
        self.assertEqual(reply.count(b"\0"), 1, reply)
        self.assertRegex(reply, rb"^\d+ [\x20-\x7e]+\0$")
        return reply_number(reply)

    def register(self, label, address, link=None):
        return self.check_reply((link or self.link).command(label + b" " + address + b"\0"))

    def resolve(self, name, tcp=False):
        return addresses(query(self.svc.dns_port, name, "A", tcp=tcp))

    def assert_alive(self):
        """The service still answers both sides after whatever the test did."""
        self.assertTrue(self.svc.alive(), self.svc.stderr())
        link = Link(self.svc.link_port)
        try:
            self.assertEqual(self.register(b"alive", b"10.9.9.9", link), 0)
        finally:
            link.close()
        self.assertEqual(self.resolve("alive." + ZONE), ["10.9.9.9"])


class RegistrationTest(OwnZoneCase):
    def test_registration_resolves_with_dig(self):
        self.assertEqual(self.register(b"web1", b"10.0.0.5"), 0)
        self.assertEqual(dig(self.svc.dns_port, "web1." + ZONE), ["10.0.0.5"])
        self.assertEqual(dig(self.svc.dns_port, "web1." + ZONE, extra=["+tcp"]), ["10.0.0.5"])

    def test_outcome_is_logged_without_secrets(self):
        self.register(b"logged", b"10.0.0.8")
        self.register(b"bad_one", b"10.0.0.8")
        log = self.svc.stderr()
        self.assertRegex(log, r'"logged 10\.0\.0\.8": 0 ')
        self.assertRegex(log, r'"bad_one 10\.0\.0\.8": [1-9]')

    def test_bad_labels_are_refused(self):
        for label, why in BAD_LABELS:
            with self.subTest(why=why):
                self.assertNotEqual(self.register(label, b"10.0.0.1"), 0)
        self.assertEqual(self.resolve("we-." + ZONE), [])
        self.assert_alive()

    def test_good_labels_are_registered(self):
        for label in GOOD_LABELS:
            with self.subTest(label=label):
                self.assertEqual(self.register(label, b"10.0.0.2"), 0)
                self.assertEqual(self.resolve(label.decode() + "." + ZONE), ["10.0.0.2"])

    def test_bad_addresses_are_refused(self):
        for address, why in BAD_ADDRESSES:
            with self.subTest(why=why):
                self.assertNotEqual(self.register(b"host", address), 0)
        self.assertEqual(self.resolve("host." + ZONE), [])

    def test_good_addresses_are_registered(self):
        for address in GOOD_ADDRESSES:
            with self.subTest(address=address):
                self.assertEqual(self.register(b"host", address), 0)
                self.assertEqual(self.resolve("host." + ZONE), [address.decode()])

    def test_commands_without_two_fields_are_refused(self):
        for command in [b"\0", b" \0", b"web1\0", b"web1  10.0.0.1\0", b"web1 10.0.0.1 x\0"]:
            with self.subTest(command=command):
                self.assertNotEqual(self.check_reply(self.link.command(command)), 0)
        self.assertEqual(self.resolve("web1." + ZONE), [])

    def test_label_is_case_insensitive(self):
        self.assertEqual(self.register(b"MiXeD", b"10.1.1.1"), 0)
        for name in ["mixed." + ZONE, "MIXED." + ZONE.upper(), "mIxEd." + ZONE]:
            with self.subTest(name=name):
                self.assertEqual(self.resolve(name), ["10.1.1.1"])
        self.assertEqual(self.register(b"mixed", b"10.1.1.2"), 0)
        self.assertEqual(self.resolve("MIXED." + ZONE), ["10.1.1.2"])

    def test_reregistration_replaces_the_address(self):
        self.assertEqual(self.register(b"again", b"10.2.2.1"), 0)
        self.assertEqual(self.register(b"again", b"10.2.2.2"), 0)
        self.assertEqual(self.resolve("again." + ZONE), ["10.2.2.2"])
        self.assertEqual(self.resolve("again." + ZONE, tcp=True), ["10.2.2.2"])

    def test_takeover_names_the_old_address(self):
        for command, expected in TAKEOVERS:
            with self.subTest(command=command):
                self.assertEqual(self.link.command(command + b"\0"), expected)
        self.assertEqual(dig(self.svc.dns_port, "web1." + ZONE), ["10.0.0.3"])
        self.assertIn("registered (was 10.0.0.2)", self.svc.stderr())

    def test_name_server_label_is_reserved(self):
        for label in RESERVED_LABELS:
            with self.subTest(label=label):
                reply = self.link.command(label + b" 10.0.0.66\0")
                self.assertEqual(self.check_reply(reply), 2)
                self.assertIn(b"reserved name", reply)
        self.assertEqual(dig(self.svc.dns_port, "ns." + ZONE), [HOST])

    def test_answer_keeps_the_askers_spelling(self):
        self.register(b"spell", b"10.3.3.3")
        reply = query(self.svc.dns_port, "SpElL." + ZONE)
        self.assertEqual(reply["answer"][0][0], "SpElL." + ZONE)


class LongNameTest(unittest.TestCase):
    def test_label_with_domain_over_253_is_refused(self):
        self.assertEqual(len(LONG_DOMAIN), 200)
        svc = Service(["-d", LONG_DOMAIN, "-q", "0", HOST, "0"])
        self.addCleanup(svc.stop)
        link = Link(svc.link_port)
        self.addCleanup(link.close)
        for length, number in LONG_NAMES:
            with self.subTest(length=length):
                label = b"x" * length
                reply = link.command(label + b" 10.0.0.9\0")
                self.assertEqual(reply_number(reply), number, reply)
                if number:
                    self.assertIn(b"longer than 253", reply)
                name = label.decode() + "." + LONG_DOMAIN
                self.assertEqual(dig(svc.dns_port, name), ["10.0.0.9"] if number == 0 else [])


class FramingTest(OwnZoneCase):
    def test_command_split_over_segments(self):
        self.link.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for piece in [b"spl", b"it 10.", b"4.4", b".4"]:
            self.link.send(piece)
            time.sleep(0.1)   # a pause, so that each piece comes in a segment of its own
        self.link.send(b"\0")
        self.assertEqual(self.check_reply(self.link.reply()), 0)
        self.assertEqual(self.resolve("split." + ZONE), ["10.4.4.4"])

    def test_two_commands_in_one_segment_get_two_replies(self):
        self.link.send(b"one 10.5.5.1\0two 10.5.5.2\0")
        self.assertEqual(self.check_reply(self.link.reply()), 0)
        self.assertEqual(self.check_reply(self.link.reply()), 0)
        self.assertEqual(self.resolve("two." + ZONE), ["10.5.5.2"])

    def test_missing_zero_byte_gets_one_refusal(self):
        self.link.send(b"nozero 10.6.6.6")
        self.assertNotEqual(self.check_reply(self.link.reply()), 0)
        self.assertEqual(self.resolve("nozero." + ZONE), [])
        self.assertEqual(self.register(b"next", b"10.6.6.7"), 0)

    def test_missing_zero_byte_at_close_is_dropped(self):
        self.link.send(b"atclose 10.6.6.8")
        self.link.close()
        self.assertEqual(self.resolve("atclose." + ZONE), [])
        self.assert_alive()

    def test_overlong_command_gets_one_refusal(self):
        self.link.send(b"x" * 300 + b" 10.7.7.7\0")
        self.link.send(b"after 10.7.7.8\0")
        self.assertNotEqual(self.check_reply(self.link.reply()), 0)
        self.assertEqual(self.check_reply(self.link.reply()), 0)
        self.assertEqual(self.resolve("after." + ZONE), ["10.7.7.8"])

    def test_longest_station_command_is_taken(self):
        # The station's longest command: a 79-byte label (refused, but read whole) and 49 bytes.
        command = b"l" * 79 + b" " + b"1" * 49 + b"\0"
        self.assertEqual(self.check_reply(self.link.command(command)), 2)
        self.assertEqual(self.register(b"short", b"10.7.7.9"), 0)


class PeerTest(OwnZoneCase):
    def test_vanishing_peer_keeps_registrations(self):
        self.assertEqual(self.register(b"kept", b"10.8.8.1"), 0)
        self.link.send(b"half 10.8")
        self.link.close(reset=True)
        gone = Link(self.svc.link_port)
        gone.send(b"unread 10.8.8.2\0")
        gone.close(reset=True)          # leaves before the reply
        self.assert_alive()
        self.assertEqual(self.resolve("kept." + ZONE), ["10.8.8.1"])

    def test_reconnection_after_close(self):
        self.assertEqual(self.register(b"first", b"10.8.9.1"), 0)
        self.link.close()
        for _ in range(3):
            link = Link(self.svc.link_port)
            self.assertEqual(self.register(b"later", b"10.8.9.2", link), 0)
            link.close()
        self.assertEqual(self.resolve("first." + ZONE), ["10.8.9.1"])

    def test_new_connection_replaces_a_silent_one(self):
        # A station that lost its link without a word opens a new one; the old must not block it.
        newer = Link(self.svc.link_port)
        self.addCleanup(newer.close)
        self.assertEqual(self.register(b"newer", b"10.8.9.3", newer), 0)
        self.assertEqual(self.link.sock.recv(100), b"")

    def test_queries_answered_while_a_command_is_pending(self):
        self.register(b"busy", b"10.8.9.4")
        self.link.send(b"pending 10.")
        self.assertEqual(self.resolve("busy." + ZONE), ["10.8.9.4"])
        self.assertEqual(self.resolve("busy." + ZONE, tcp=True), ["10.8.9.4"])


# (name, type, rcode, answer types, authority types); "web" is registered.
ZONE_ANSWERS = [
    (ZONE, "SOA", "NOERROR", ["SOA"], []),
    (ZONE, "NS", "NOERROR", ["NS"], []),
    (ZONE, "A", "NOERROR", [], ["SOA"]),
    (ZONE, "ANY", "NOERROR", ["SOA", "NS"], []),
    ("web." + ZONE, "A", "NOERROR", ["A"], []),
    ("web." + ZONE, "ANY", "NOERROR", ["A"], []),
    ("web." + ZONE, "MX", "NOERROR", [], ["SOA"]),
    ("web." + ZONE, "AAAA", "NOERROR", [], ["SOA"]),
    ("unknown." + ZONE, "A", "NXDOMAIN", [], ["SOA"]),
    ("deeper.web." + ZONE, "A", "NXDOMAIN", [], ["SOA"]),
    ("ns." + ZONE, "A", "NOERROR", ["A"], []),
    ("NS." + ZONE, "ANY", "NOERROR", ["A"], []),
    ("ns." + ZONE, "AAAA", "NOERROR", [], ["SOA"]),
    ("example.com", "A", "REFUSED", [], []),
    ("x" + ZONE, "A", "REFUSED", [], []),
    (ZONE + ".com", "SOA", "REFUSED", [], []),
    (".", "NS", "REFUSED", [], []),
    # Zone transfers (AXFR 252, IXFR 251) are not given, inside the zone or out.
    (ZONE, 252, "REFUSED", [], []),
    (ZONE, 251, "REFUSED", [], []),
    ("web." + ZONE, 252, "REFUSED", [], []),
    ("example.com", 252, "REFUSED", [], []),
]

OPT_ROOT = b"\0" + struct.pack(">HHIH", 41, 1232, 0, 0)

# (label, additional records after a query for web.<zone> A, rcode): RFC 6891
# allows one OPT record, owned by the root.
OPT_RECORDS = [
    ("one OPT", [OPT_ROOT], "NOERROR"),
    ("two OPT records", [OPT_ROOT, OPT_ROOT], "FORMERR"),
    ("OPT owned by a name", [b"\x03web" + OPT_ROOT], "FORMERR"),
    ("OPT owned by the question's name", [b"\xc0\x0c" + OPT_ROOT[1:]], "FORMERR"),
    # Offset 31 is the zero byte that ends the question's name: the root.
    ("OPT owned by the root through a pointer", [b"\xc0\x1f" + OPT_ROOT[1:]], "NOERROR"),
]


class ZoneTest(OwnZoneCase):
    def setUp(self):
        super().setUp()
        self.assertEqual(self.register(b"web", b"10.10.10.10"), 0)

    def test_answers(self):
        for tcp in (False, True):
            for name, qtype, rcode, answer, authority in ZONE_ANSWERS:
                with self.subTest(name=name, qtype=qtype, tcp=tcp):
                    reply = query(self.svc.dns_port, name, qtype, tcp=tcp)
                    self.assertTrue(reply["qr"])
                    self.assertEqual(reply["id"], 0x1234)
                    self.assertEqual(reply["rcode"], rcode)
                    self.assertEqual([r[1] for r in reply["answer"]], answer)
                    self.assertEqual([r[1] for r in reply["authority"]], authority)
                    self.assertEqual(reply["aa"], rcode != "REFUSED")

    def test_soa_and_ns_with_dig(self):
        soa = dig(self.svc.dns_port, ZONE, "SOA")
        self.assertEqual(soa[:2], ["ns." + ZONE + ".", "hostmaster." + ZONE + "."])
        self.assertEqual(dig(self.svc.dns_port, ZONE, "NS"), ["ns." + ZONE + "."])

    def test_serial_grows_with_each_registration(self):
        def serial():
            return struct.unpack(">I", query(self.svc.dns_port, ZONE, "SOA")["answer"][0][3][-20:-16])[0]
        before = serial()
        self.register(b"another", b"10.10.10.11")
        self.assertGreater(serial(), before)

    def test_name_server_address_is_the_query_address(self):
        reply = query(self.svc.dns_port, "ns." + ZONE)
        self.assertEqual(addresses(reply), [HOST])
        glue = query(self.svc.dns_port, ZONE, "NS")["additional"]
        self.assertEqual([(r[0], r[1], socket.inet_ntoa(r[3])) for r in glue],
                         [("ns." + ZONE, "A", HOST)])

    def test_edns_versions(self):
        # (version, header rcode, OPT record's upper rcode bits, answer): BADVERS is 16.
        for version, rcode, upper, answer in [(0, "NOERROR", 0, ["10.10.10.10"]),
                                              (1, "NOERROR", 1, []), (255, "NOERROR", 1, [])]:
            for tcp in (False, True):
                with self.subTest(version=version, tcp=tcp):
                    msg = make_query("web." + ZONE, "A", edns=True, edns_version=version)
                    reply = parse_reply(ask_tcp(self.svc.dns_port, msg) if tcp else
                                        ask_udp(self.svc.dns_port, msg))
                    self.assertEqual(reply["rcode"], rcode)
                    self.assertEqual(addresses(reply), answer)
                    opt = [r for r in reply["additional"] if r[1] == 41]
                    self.assertEqual(len(opt), 1)
                    self.assertEqual(opt[0][2] >> 24, upper)
                    self.assertEqual((opt[0][2] >> 16) & 0xff, 0)   # the version we speak

    def test_opt_records_beyond_one_at_the_root_are_format_errors(self):
        for label, records, rcode in OPT_RECORDS:
            for tcp in (False, True):
                with self.subTest(label, tcp=tcp):
                    msg = bytearray(make_query("web." + ZONE, "A"))
                    msg[10:12] = struct.pack(">H", len(records))
                    msg = bytes(msg) + b"".join(records)
                    reply = parse_reply(ask_tcp(self.svc.dns_port, msg) if tcp else
                                        ask_udp(self.svc.dns_port, msg))
                    self.assertEqual(reply["rcode"], rcode)
                    self.assertEqual(addresses(reply), ["10.10.10.10"] if rcode == "NOERROR" else [])

    def test_edns_version_1_with_dig(self):
        out = dig(self.svc.dns_port, "web." + ZONE, extra=["+edns=1", "+noednsnegotiation"], short=False)
        self.assertIn("status: BADVERS", out)
        self.assertEqual(dig(self.svc.dns_port, "web." + ZONE, extra=["+edns=0"]), ["10.10.10.10"])

    def test_other_class_is_refused(self):
        reply = parse_reply(ask_udp(self.svc.dns_port, make_query(ZONE, "SOA", qclass=3)))
        self.assertEqual(reply["rcode"], "REFUSED")

    def test_edns_query_is_answered(self):
        reply = parse_reply(ask_udp(self.svc.dns_port, make_query("web." + ZONE, "A", edns=True)))
        self.assertEqual(addresses(reply), ["10.10.10.10"])
        self.assertEqual([r[1] for r in reply["additional"]], [41])

    def test_dnssec_ok_bit_is_copied(self):
        for dnssec_ok in (True, False):
            for tcp in (False, True):
                with self.subTest(dnssec_ok=dnssec_ok, tcp=tcp):
                    msg = make_query("web." + ZONE, "A", edns=True, dnssec_ok=dnssec_ok)
                    raw = ask_tcp(self.svc.dns_port, msg) if tcp else ask_udp(self.svc.dns_port, msg)
                    reply = parse_reply(raw)
                    self.assertEqual(addresses(reply), ["10.10.10.10"])
                    opt = [r for r in reply["additional"] if r[1] == 41]
                    self.assertEqual(len(opt), 1)
                    # The OPT record's TTL field: extended rcode, version, then DO first of the flags.
                    self.assertEqual(bool(opt[0][2] & 0x8000), dnssec_ok)
        # dig's +dnssec sets the bit; its answer shows it echoed.
        out = dig(self.svc.dns_port, "web." + ZONE, extra=["+dnssec"], short=False)
        self.assertRegex(out, r"EDNS: version: 0, flags: do;")

    def test_other_opcode_is_not_implemented(self):
        msg = bytearray(make_query(ZONE, "SOA"))
        msg[2] |= 5 << 3          # UPDATE
        self.assertEqual(parse_reply(ask_udp(self.svc.dns_port, bytes(msg)))["rcode"], "NOTIMP")

    def test_junk_does_not_stop_the_service(self):
        junk = [b"\0", b"\xff" * 11, b"\x12\x34" + b"\0" * 10, b"\x12\x34\x01\x00\x00\x05" + b"\0" * 6,
                make_query("web." + ZONE, "A")[:-3], b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c"]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for message in junk:
                s.sendto(message, (HOST, self.svc.dns_port))
        for message in junk:
            with socket.create_connection((HOST, self.svc.dns_port), timeout=10) as s:
                s.sendall(struct.pack(">H", len(message)) + message)
        with socket.create_connection((HOST, self.svc.dns_port), timeout=10) as s:
            s.sendall(b"\xff\xff\x00")      # announces more than it sends, then leaves
        reply = parse_reply(ask_tcp(self.svc.dns_port, b"\x12\x34" + b"\0" * 10))
        self.assertEqual(reply["rcode"], "FORMERR")
        self.assert_alive()
        self.assertEqual(self.resolve("web." + ZONE, tcp=True), ["10.10.10.10"])


class TcpClientsTest(OwnZoneCase):
    def silent(self, n):
        """n TCP connections to the DNS port that ask nothing."""
        socks = []
        for _ in range(n):
            s = socket.create_connection((HOST, self.svc.dns_port), timeout=WAIT)
            self.addCleanup(s.close)
            socks.append(s)
        return socks

    def test_silent_clients_do_not_stall_others(self):
        self.register(b"tcp", b"10.11.11.11")
        self.silent(15)
        # Served one after another, fifteen silent askers would hold this for 75 s.
        self.assertEqual(self.resolve("tcp." + ZONE, tcp=True), ["10.11.11.11"])
        self.assertEqual(dig(self.svc.dns_port, "tcp." + ZONE, extra=["+tcp"]), ["10.11.11.11"])

    def test_one_connection_asks_many_times(self):
        self.register(b"many", b"10.11.11.12")
        with socket.create_connection((HOST, self.svc.dns_port), timeout=WAIT) as s:
            # Two queries in one segment, then one split in the middle of its prefix.
            q = make_query("many." + ZONE, "A")
            framed = struct.pack(">H", len(q)) + q
            s.sendall(framed + framed)
            s.sendall(framed[:1])
            time.sleep(0.1)   # a pause, so that the rest comes in a later segment
            s.sendall(framed[1:])
            for _ in range(3):
                length = struct.unpack(">H", recv_all(s, 2))[0]
                self.assertEqual(addresses(parse_reply(recv_all(s, length))), ["10.11.11.12"])

    def test_idle_clients_are_closed_and_a_full_house_waits(self):
        self.register(b"full", b"10.11.11.13")
        socks = self.silent(16)
        # All sixteen places are taken; the next asker is served once the idle ones go (5 s).
        self.assertEqual(self.resolve("full." + ZONE, tcp=True), ["10.11.11.13"])
        for s in socks:
            self.assertEqual(s.recv(10), b"")


def recv_all(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError("closed early")
        data += chunk
    return data


if __name__ == "__main__":
    unittest.main()
