"""Domain registration ("$1") through the real station and a scripted DNS
registration service: the echo line and prompt, the DNS command on the wire,
the two replies, refusals, missing and extra tokens, tokens longer than their
fields, one registration at a time, and trouble on the DNS link."""

import socket
import struct
import unittest

from harness import (APPROVAL_NOT_ZERO, DEFAULT_TIMEOUT, FakeDns, Station, Student, cp949,
                     tcp_queues, timeout_of, wait_until)

REGISTERED = b"ok: your name is registered in DNS database.\0"
NOT_REGISTERED = b"error: DNS name or IP address is bad. try another value.\0"
DOMAIN = "netlab.example"
WEB_FIRST_END = " --> (IP주소-테스팅시작) "
WEB_SECOND_END = " --> (도메인주소-테스팅시작) "
WEB_VERDICT_PROMPT = "결과: (1)DNS&IP통과, (2)IP통과, (3)DNS통과, (4)실패 ? "
WEB_FALLBACK = cp949("에러. 재시도할 것!!!") + b"\0"
# The station gives up on a silent service after 30 s; this leaves room for it.
SILENT_SERVICE_WAIT = timeout_of(45)


def echo_line(token, name, label, address, domain=DOMAIN):
    """The console's echo of a registration, as code page 949 bytes."""
    return (cp949("(도메인등록)  --> ") + cp949(token) + b" " + cp949(name) + b" "
            + cp949(label) + b"." + cp949(domain) + b" " + cp949(address) + b"\n")


def prompt(command):
    """The approval prompt for a DNS command (bytes, without its zero byte)."""
    return b"sending DNS command=[" + cp949(command) + b"]... (0)ok, (1)error ? "


def too_long_line(what):
    return ("# (domain registration refused: the %s)\n" % what).encode()


def service_line(shown):
    """The added line that shows what the DNS service answered."""
    return b"# DNS service answered: " + shown + b"\n"


def added_lines(text):
    """The lines the station adds ("# " first) that text (bytes) is made of,
    or None when it holds anything else. A line end that closed an open
    prompt line comes first."""
    if text.startswith(b"\n"):
        text = text[1:]
    lines = text.split(b"\n")
    if lines[-1] != b"" and text:
        return None
    lines = lines[:-1]
    return lines if all(line.startswith(b"# ") for line in lines) else None


class TroubleDns(FakeDns):
    """FakeDns that can also break the link the hard way.

    RESET as a script entry answers a command by resetting the link (the
    station's receive then fails); drop() ends an idle link, with a reset (the
    station's next send fails) or an orderly close."""

    RESET = ("reset",)

    def _answer(self, conn, action):
        if action == self.RESET:
            reset(conn)
            return False
        return super()._answer(conn, action)

    def push(self, index, data):
        """Sends data on link index outside any exchange."""
        with self._cond:
            conn = self._socks[index]
        conn.sendall(data)
        local, remote = conn.getsockname()[1], conn.getpeername()[1]

        # At the station's end before the next command: acknowledged by it.
        def acknowledged():
            queues = tcp_queues(local, remote)
            return queues is not None and queues[1] == 0
        if not wait_until(acknowledged, DEFAULT_TIMEOUT):
            raise AssertionError("the station's end did not take the pushed bytes")

    def drop(self, index, hard):
        with self._cond:
            conn = self._socks[index]
        if hard:
            reset(conn)
        else:
            conn.close()
        # The link ends only when the reading thread lets go of the socket
        # (its 0.1 s receive timeout bounds that); it then marks the link closed.
        if not wait_until(lambda: self.closed_by_peer[index], DEFAULT_TIMEOUT):
            raise AssertionError("the fake DNS did not let go of link %d" % index)


def reset(conn):
    """Closes conn so that the peer sees a reset, not an orderly end."""
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    except OSError:
        pass


class Registration:
    """Helpers shared by the test classes below."""

    def start(self, replies=(), env=None):
        self.dns = TroubleDns(self, replies=replies)
        self.station = Station(self, option=1, dns=self.dns, env=env)
        self.dns.wait_connections(1)
        return self.station, self.dns

    def ask(self, student, request, echo, command):
        """Sends request; asserts the console shows exactly the echo line and
        then the approval prompt for command, and nothing else."""
        student.request(request)
        shown = self.station.expect(echo + prompt(command))
        # What the previous dialogue added last (what the service answered).
        self.assertIsNotNone(added_lines(shown), "console output before the echo line: %r"
                             % shown)

    def register(self, student, request, echo, command, answer="0"):
        """A whole dialogue; the reply."""
        self.ask(student, request, echo, command)
        self.station.send_line(answer)
        return student.recv_reply()

    def register_ok(self, student, label="web1", address="10.0.0.7", name="[kim]"):
        """A registration that the operator approves and the service accepts."""
        reply = self.register(student, "$1 %s %s %s" % (name, label, address),
                              echo_line("$1", name, label, address),
                              "%s %s" % (label, address))
        self.assertEqual(reply, REGISTERED, self.station.describe())
        self.station.expect(service_line(b"0 ok"))

    def web_check(self, student):
        """A "$2" that ends on the fallback verdict; the two console lines and
        the arguments of the two launches."""
        launched = len(self.station.launches.launches())
        student.request("$2")
        first = self.station.expect(WEB_FIRST_END)
        self.station.send_line("n")
        second = self.station.expect(WEB_SECOND_END)
        self.station.send_line("n")
        self.station.expect(WEB_VERDICT_PROMPT)
        self.station.send_line("0")
        self.assertEqual(student.recv_reply(), WEB_FALLBACK)
        args = self.station.launches.wait(launched + 2)[launched:]
        return first, second, args


class Exchange(Registration, unittest.TestCase):
    def test_approved_registration_exact_bytes(self):
        station, dns = self.start()
        student = Student(self, station)
        self.ask(student, "$1 [kim] web1 10.0.0.7",
                 cp949("(도메인등록)  --> $1 [kim] web1.netlab.example 10.0.0.7\n"),
                 "web1 10.0.0.7")
        self.assertEqual(dns.chunks(), [], "sent to the service before approval")
        station.send_line("0")
        reply = student.recv_reply()
        self.assertEqual((reply, len(reply)), (REGISTERED, 45))
        chunks = dns.wait_chunks(1)
        self.assertEqual((chunks, len(chunks[0])), ([b"web1 10.0.0.7\0"], 14))
        # The operator sees what the service answered, on a line of its own.
        self.assertEqual(station.expect(service_line(b"0 ok")), b"\n")
        station.assert_quiet(0.3)

    def test_service_reply_decides(self):
        # (the service's reply, the student's reply, what the console shows of it)
        cases = [
            (b"0 ok\0", REGISTERED, b"0 ok"), (b" 0\0", REGISTERED, b" 0"),
            (b"00\0", REGISTERED, b"00"), (b"0 word\0", REGISTERED, b"0 word"),
            (b"0", REGISTERED, b"0"), (b"\t0\n", REGISTERED, b"?0"),
            (b"1\0", NOT_REGISTERED, b"1"), (b"-1\0", NOT_REGISTERED, b"-1"),
            (b"7 word\0", NOT_REGISTERED, b"7 word"), (b"10\0", NOT_REGISTERED, b"10"),
            (b"01\0", NOT_REGISTERED, b"01"),
            # Would read as 0 if the number wrapped around at 32 bits.
            (b"4294967296\0", NOT_REGISTERED, b"4294967296"),
            # Only printable bytes, and one line: the service's own words stay readable.
            (b"2 bad label\r\nsecond line\0", NOT_REGISTERED, b"2 bad label"),
            (b"6 no \x1b[2Janswer\x07\0", NOT_REGISTERED, b"6 no ?[2Janswer?"),
            (b"1 \xb0\xa1\0", NOT_REGISTERED, b"1 ??"),
        ]
        station, dns = self.start()
        student = Student(self, station)
        for n, (answer, want, shown) in enumerate(cases, 1):
            with self.subTest(service_reply=answer):
                dns.set_replies([answer])
                reply = self.register(student, "$1 [kim] web1 10.0.0.7",
                                      echo_line("$1", "[kim]", "web1", "10.0.0.7"),
                                      "web1 10.0.0.7")
                self.assertEqual(reply, want)
                self.assertEqual(station.expect(service_line(shown)), b"\n")
                self.assertEqual(dns.wait_chunks(n)[n - 1], b"web1 10.0.0.7\0")
        self.assertEqual(dns.used_connections(), 1, "the link was dropped on a normal reply")
        station.assert_quiet(0.2)

    def test_slow_but_timely_reply_counts(self):
        station, dns = self.start(replies=[FakeDns.later(timeout_of(1), b"0 ok\0")])
        student = Student(self, station)
        self.register_ok(student)
        self.assertEqual(dns.used_connections(), 1)

    def test_operator_refusal_sends_nothing(self):
        station, dns = self.start()
        student = Student(self, station)
        for answer in ("1", "5", "-1", "word", "n"):
            with self.subTest(answer=answer):
                reply = self.register(student, "$1 [kim] web1 10.0.0.7",
                                      echo_line("$1", "[kim]", "web1", "10.0.0.7"),
                                      "web1 10.0.0.7", answer=answer)
                self.assertEqual(reply, NOT_REGISTERED)
                # Refused by an answer other than the offered 1: said.
                if answer != "1":
                    self.assertEqual(station.expect(APPROVAL_NOT_ZERO), b"\n")
        station.assert_quiet(0.2)
        self.assertEqual(dns.chunks(), [])
        # The link is still there and used by the next approved registration.
        self.register_ok(student)
        self.assertEqual(dns.chunks(), [b"web1 10.0.0.7\0"])
        self.assertEqual(dns.used_connections(), 1)

    def test_domain_setting_shows_in_the_echo_only(self):
        station, dns = self.start(env={"GRADEWELL_DOMAIN": "lab.test"})
        student = Student(self, station)
        reply = self.register(student, "$1 [kim] web1 10.0.0.7",
                              echo_line("$1", "[kim]", "web1", "10.0.0.7", domain="lab.test"),
                              "web1 10.0.0.7")
        self.assertEqual(reply, REGISTERED)
        self.assertEqual(dns.wait_chunks(1), [b"web1 10.0.0.7\0"])


class Tokens(Registration, unittest.TestCase):
    def test_token_forms(self):
        # (request, echo line, DNS command text)
        cases = [
            ("$1", echo_line("$1", "", "", ""), " "),
            ("$1 [kim] web1", echo_line("$1", "[kim]", "web1", ""), "web1 "),
            ("$1 [kim]", echo_line("$1", "[kim]", "", ""), " "),
            ("$1 [kim] web1 10.0.0.7 extra", echo_line("$1", "[kim]", "web1", "10.0.0.7"),
             "web1 10.0.0.7"),
            ("$1 [kim] web1 10.0.0.7 extra more words",
             echo_line("$1", "[kim]", "web1", "10.0.0.7"), "web1 10.0.0.7"),
            ("$1\t[kim]\tweb1\t10.0.0.7", echo_line("$1", "[kim]", "web1", "10.0.0.7"),
             "web1 10.0.0.7"),
            ("  $1   [kim] \t web1  10.0.0.7  \t ",
             echo_line("$1", "[kim]", "web1", "10.0.0.7"), "web1 10.0.0.7"),
            ("$1abc [kim] web1 10.0.0.7", echo_line("$1abc", "[kim]", "web1", "10.0.0.7"),
             "web1 10.0.0.7"),
            ("$1[kim] web1", echo_line("$1[kim]", "web1", "", ""), " "),
            ("$1 [홍길동] web1 10.0.0.7", echo_line("$1", "[홍길동]", "web1", "10.0.0.7"),
             "web1 10.0.0.7"),
            ("$1 [kim] 0 10.0.0.7", echo_line("$1", "[kim]", "0", "10.0.0.7"), "0 10.0.0.7"),
            ("$1 [kim] Web-3-x 10.0.0.7", echo_line("$1", "[kim]", "Web-3-x", "10.0.0.7"),
             "Web-3-x 10.0.0.7"),
            # Shown and sent as they are, never read as a format.
            ("$1 [%s%n] web1 1.2.3.%d", echo_line("$1", "[%s%n]", "web1", "1.2.3.%d"),
             "web1 1.2.3.%d"),
            # The request ends at its first zero byte.
            (b"$1 [kim] web1\0 10.0.0.7", echo_line("$1", "[kim]", "web1", ""), "web1 "),
        ]
        station, dns = self.start()
        student = Student(self, station)
        for n, (request, echo, command) in enumerate(cases, 1):
            with self.subTest(request=request):
                self.assertEqual(self.register(student, request, echo, command), REGISTERED)
                self.station.expect(service_line(b"0 ok"))
                self.assertEqual(dns.wait_chunks(n)[n - 1], cp949(command) + b"\0")
        self.assertEqual(len(dns.chunks()[0]), 2, '"$1" alone: a blank and the zero byte')

    def test_each_registration_rewrites_the_record(self):
        station, _ = self.start()
        student = Student(self, station)
        self.register_ok(student)
        self.assertEqual(self.register(student, "$1 [lee]", echo_line("$1", "[lee]", "", ""),
                                       " ", answer="1"), NOT_REGISTERED)
        first, second, args = self.web_check(student)
        self.assertEqual(first, cp949(" ID(0): 이름:[lee], 서버IP:"))
        self.assertEqual(second, cp949(" ID(0): 이름:[lee], 서버도메인:.netlab.example"))
        self.assertEqual(args, [[b"/wordpress"], [b".netlab.example/wordpress"]])

    def test_refused_registration_keeps_label_and_address(self):
        # Refused by the operator, refused by the service: the record holds the request.
        for how, replies, answer in (("operator", [], "1"), ("service", [b"1\0"], "0")):
            with self.subTest(refused_by=how):
                station, _ = self.start(replies=replies)
                student = Student(self, station)
                reply = self.register(student, "$1 [kim] web1 10.0.0.7",
                                      echo_line("$1", "[kim]", "web1", "10.0.0.7"),
                                      "web1 10.0.0.7", answer=answer)
                self.assertEqual(reply, NOT_REGISTERED)
                if replies:
                    station.expect(service_line(b"1"))
                first, second, args = self.web_check(student)
                self.assertEqual(first, cp949(" ID(0): 이름:[kim], 서버IP:10.0.0.7"))
                self.assertEqual(second,
                                 cp949(" ID(0): 이름:[kim], 서버도메인:web1.netlab.example"))
                self.assertEqual(args, [[b"10.0.0.7/wordpress"],
                                        [b"web1.netlab.example/wordpress"]])


class TooLong(Registration, unittest.TestCase):
    # (field, request, refusal text) with the one long token at its field's limit + 1
    REFUSED = [
        ("name", "$1 [%s] web1 10.0.0.7" % ("k" * 48), "name is longer than 49 bytes"),
        ("label", "$1 [kim] %s 10.0.0.7" % ("w" * 80), "domain label is longer than 79 bytes"),
        ("address", "$1 [kim] web1 %s" % ("1" * 50), "IP address is longer than 49 bytes"),
        ("name, Korean", "$1 [%s] web1 10.0.0.7" % ("가" * 24), "name is longer than 49 bytes"),
        ("name and address", "$1 %s web1 %s" % ("k" * 50, "1" * 40),
         "name is longer than 49 bytes"),
    ] + [
        # A label that is not a DNS label would lead the by-name page's argument:
        # the first opens the page by address where the operator judges DNS.
        ("label " + label, "$1 kim %s 127.0.20.9" % label,
         "domain label is not a DNS label (1 to 63 letters, digits and hyphens, "
         "no hyphen first or last)")
        for label in ("127.0.20.9/wordpress?", "web.1", "w" * 64, "w" * 79, "-web1", "web1-",
                      "/web1", "we_b", "웹1", "%x%n", 'w"e\\b', "a\\")
    ]

    def test_refused_without_asking(self):
        station, dns = self.start()
        student = Student(self, station)
        for field, request, text in self.REFUSED:
            with self.subTest(field=field):
                self.register_ok(student)   # fills the record, to see it emptied
                sent = len(dns.chunks())
                student.request(request)
                self.assertEqual(student.recv_reply(), NOT_REGISTERED)
                shown = station.expect(b"\n")
                self.assertEqual(shown + b"\n", too_long_line(text))
                station.assert_quiet(0.2)
                self.assertEqual(len(dns.chunks()), sent, "sent to the service")
                first, second, args = self.web_check(student)
                self.assertEqual(first, cp949(" ID(0): 이름:, 서버IP:"))
                self.assertEqual(second, cp949(" ID(0): 이름:, 서버도메인:.netlab.example"))
                self.assertEqual(args, [[b"/wordpress"], [b".netlab.example/wordpress"]])

    def test_longest_tokens_that_fit(self):
        # The label field holds 79 bytes, but a DNS label no more than 63.
        name, label, address = "[%s]" % ("k" * 47), "w" * 63, "1" * 49
        cases = [(name, "web1", "10.0.0.7"), ("[kim]", label, "10.0.0.7"),
                 ("[kim]", "web1", address), ("[%s]" % ("가" * 23) + "k", "web1", "10.0.0.7")]
        station, dns = self.start()
        student = Student(self, station)
        for n, (nm, lb, ad) in enumerate(cases, 1):
            with self.subTest(lengths=(len(cp949(nm)), len(lb), len(ad))):
                reply = self.register(student, "$1 %s %s %s" % (nm, lb, ad),
                                      echo_line("$1", nm, lb, ad), "%s %s" % (lb, ad))
                self.assertEqual(reply, REGISTERED)
                self.assertEqual(dns.wait_chunks(n)[n - 1], cp949("%s %s" % (lb, ad)) + b"\0")


class OneAtATime(Registration, unittest.TestCase):
    def test_second_registration_waits_for_the_first_reply(self):
        station, dns = self.start(replies=[FakeDns.later(timeout_of(1), b"0 ok\0")])
        first, second = Student(self, station), Student(self, station)
        self.ask(first, "$1 [kim] web1 10.0.0.7",
                 echo_line("$1", "[kim]", "web1", "10.0.0.7"), "web1 10.0.0.7")
        second.request("$1 [lee] web2 10.0.0.8")
        station.assert_quiet(0.3)
        station.send_line("0")
        self.assertEqual(dns.wait_chunks(1), [b"web1 10.0.0.7\0"])
        # The service has not answered yet: the second dialogue has not begun.
        station.assert_quiet(timeout_of(0.5))
        self.assertEqual(len(dns.chunks()), 1)
        self.assertEqual(first.recv_reply(), REGISTERED)
        shown = station.expect(echo_line("$1", "[lee]", "web2", "10.0.0.8")
                               + prompt("web2 10.0.0.8"))
        self.assertEqual(shown, b"\n" + service_line(b"0 ok"))
        station.send_line("0")
        self.assertEqual(second.recv_reply(), REGISTERED)
        self.assertEqual(dns.connections, [[b"web1 10.0.0.7\0", b"web2 10.0.0.8\0"]])


class LinkTrouble(Registration, unittest.TestCase):
    def approved(self, student, label="web1", address="10.0.0.7"):
        """A registration of label and address that the operator approves; the reply."""
        return self.register(student, "$1 [kim] %s %s" % (label, address),
                             echo_line("$1", "[kim]", label, address),
                             "%s %s" % (label, address))

    def link_lines(self):
        """How many "# DNS link: " lines the console showed after the last
        reply; any other line there must be what the service answered."""
        # Printed before the reply was sent: in the pipe by now.
        self.station.settle_output()
        rest = self.station.pending()
        lines = added_lines(rest)
        self.assertIsNotNone(lines, "not only added lines in %r" % rest)
        for line in lines:
            self.assertTrue(line.startswith((b"# DNS link: ", b"# DNS service answered: ")),
                            rest)
        if rest:
            self.station.expect(rest)
        return len([line for line in lines if line.startswith(b"# DNS link: ")])

    def failed_registration(self, student, link_line=True):
        """An approved registration that the trouble spoils: the error reply,
        then one "# DNS link: " line (link_line None: one or none)."""
        self.assertEqual(self.approved(student), NOT_REGISTERED)
        shown = self.link_lines()
        if link_line is None:
            self.assertIn(shown, (0, 1))
        else:
            self.assertEqual(shown, 1)

    def test_trouble_then_reconnect(self):
        # (what happens, script for the first command, how the idle link is broken first)
        cases = [
            ("service closes the link on the command", [FakeDns.CLOSE], None),
            ("link reset on the command (receive fails)", [TroubleDns.RESET], None),
            ("link reset while idle (send fails)", [], "reset"),
            ("service closed the link while idle", [], "close"),
        ]
        for what, replies, idle in cases:
            with self.subTest(what):
                station, dns = self.start(replies=replies)
                student = Student(self, station)
                # Broken while idle, not in start-up's look at the fresh link.
                student.wait_let_in()
                if idle:
                    dns.drop(0, hard=idle == "reset")
                reply = self.approved(student)
                self.assertEqual(self.link_lines(), 1)
                if idle and reply == REGISTERED:
                    # A station may notice a dead idle link before it sends.
                    self.assertEqual(dns.connections[1], [b"web1 10.0.0.7\0"])
                else:
                    self.assertEqual(reply, NOT_REGISTERED)
                self.assertTrue(station.running(), station.describe())
                self.register_ok(student, label="web2", address="10.0.0.8")
                self.assertEqual(len(dns.connections), 2, "not one new link to the service")
                self.assertEqual(dns.connections[1][-1], b"web2 10.0.0.8\0")
                self.assertEqual(self.link_lines(), 0)

    def test_reply_without_a_number(self):
        replies = [b"ok\0", b"\0", b"-\0", b"+ 0\0", b"x 0\0", b"\xb0\xa1 0\0", b"\xff" * 100]
        station, dns = self.start(replies=replies)
        student = Student(self, station)
        for answer in replies:
            with self.subTest(service_reply=answer):
                self.failed_registration(student, link_line=None)
        # The next registration still reaches the service and counts.
        self.register_ok(student, label="web2", address="10.0.0.8")
        self.assertEqual(dns.chunks()[-1], b"web2 10.0.0.8\0")

    # A reply that does not begin with a number is link trouble like the rest:
    # the error reply and one "# DNS link: " line.
    def test_reply_without_a_number_shows_a_link_line(self):
        station, _ = self.start(replies=[b"ok\0"])
        student = Student(self, station)
        self.failed_registration(student, link_line=True)

    # What the service sends beyond one 100-byte receive must never be read as
    # the reply to the next command: the station drops such a link first.
    def test_long_reply_does_not_answer_the_next_command(self):
        replies = [b"0 " + b"x" * 150 + b"\0", b"0 ok\0", b"1\0"]
        station, dns = self.start(replies=replies)
        student = Student(self, station)
        got = []
        for _ in replies:
            got.append(self.approved(student))
            self.link_lines()
        self.assertEqual(got, [REGISTERED, REGISTERED, NOT_REGISTERED])

    # Bytes that the service sends between two exchanges are no reply.
    def test_data_between_exchanges_is_not_a_reply(self):
        station, dns = self.start(replies=[b"1\0"])
        student = Student(self, station)
        dns.push(0, b"0 ok\0")
        self.assertEqual(self.approved(student), NOT_REGISTERED)

    def test_service_gone_for_good(self):
        station, dns = self.start(replies=[FakeDns.CLOSE])
        student = Student(self, station)
        self.failed_registration(student)
        dns.close()   # nothing listens any more: the reconnection is refused
        for _ in range(2):
            self.failed_registration(student)
        self.assertTrue(station.running(), station.describe())

    def test_silent_service_is_given_up(self):
        # Slow: the station waits 30 s for the reply before it drops the link.
        station, dns = self.start(replies=[FakeDns.SILENT])
        first, second = Student(self, station), Student(self, station)
        self.ask(first, "$1 [kim] web1 10.0.0.7",
                 echo_line("$1", "[kim]", "web1", "10.0.0.7"), "web1 10.0.0.7")
        station.send_line("0")
        dns.wait_chunks(1)
        # Meanwhile another student's registration waits for the station lock.
        second.request("$1 [lee] web2 10.0.0.8")
        self.assertEqual(first.recv_reply(timeout=SILENT_SERVICE_WAIT), NOT_REGISTERED)
        self.assertEqual(station.expect(b"# DNS link: "), b"\n")
        station.expect(b"\n")
        self.assertEqual(station.expect(echo_line("$1", "[lee]", "web2", "10.0.0.8")
                                        + prompt("web2 10.0.0.8")), b"")
        station.send_line("0")
        self.assertEqual(second.recv_reply(), REGISTERED)
        self.assertEqual(dns.connections, [[b"web1 10.0.0.7\0"], [b"web2 10.0.0.8\0"]])


class ConsoleEnd(Registration, unittest.TestCase):
    def test_console_end_at_the_prompt(self):
        station, dns = self.start()
        student = Student(self, station)
        self.ask(student, "$1 [kim] web1 10.0.0.7",
                 echo_line("$1", "[kim]", "web1", "10.0.0.7"), "web1 10.0.0.7")
        station.close_console()
        self.assertEqual(student.recv_reply(), NOT_REGISTERED)
        self.assertEqual(station.wait_exit(), 1)
        self.assertEqual(station.stderr(), b"operator console closed\n")
        self.assertEqual(dns.chunks(), [])


if __name__ == "__main__":
    unittest.main()
