"""Web server check ("$2") through the real station and the recording stand-in
browser: the two console lines and launches, their order, the verdicts on the
wire, the record the check reads, the requesting connection, values that
would reach the browser as an option, and the end of the operator console."""

import os
import tempfile
import unittest

from harness import APPROVAL_END, TARGET, FakeDns, Station, Student, cp949, launch_hint

DOMAIN = "netlab.example"
NOT_REGISTERED = b"error: DNS name or IP address is bad. try another value.\0"
VM_REFUSED = b"\n error:Virtual Machine data is bad. try another value.\n\0"
VERDICT_PROMPT = cp949("결과: (1)DNS&IP통과, (2)IP통과, (3)DNS통과, (4)실패 ? ")
VERDICT_TEXTS = {
    1: cp949("IP테스트, DNS테스트 모두 통과"),
    2: cp949("IP테스트 only 통과"),
    3: cp949("DNS테스트 only 통과"),
    4: cp949("IP테스트/DNS테스트 오류"),
}
FALLBACK = cp949("에러. 재시도할 것!!!")
NO_VERDICT_NOTE = "# no verdict from 1 to 4: the student is told to try again\n"


def first_line(client_id, name, address):
    """The console text before the launch by address (no line end)."""
    return (b" ID(%d): " % client_id + cp949("이름:") + cp949(name) + cp949(", 서버IP:")
            + cp949(address) + cp949(" --> (IP주소-테스팅시작) "))


def second_line(client_id, name, label, domain=DOMAIN):
    """The console text before the launch by host name (no line end)."""
    return (b" ID(%d): " % client_id + cp949("이름:") + cp949(name) + cp949(", 서버도메인:")
            + cp949(label) + b"." + cp949(domain) + cp949(" --> (도메인주소-테스팅시작) "))


def not_started(what, first_char):
    # An added line: the launch line it follows is still open, so a line end first.
    return ('\n# not started: the %s begins with "%s", which the program would take as an '
            'option\n' % (what, first_char)).encode()


class WebCheck:
    """Helpers shared by the test classes below."""

    def start(self, env=None):
        self.dns = FakeDns(self)
        self.station = Station(self, option=1, dns=self.dns, env=env)
        return self.station

    def set_record(self, student, name="[kim]", label="web1", address="10.0.0.7"):
        """Fills the student's record with a "$1" that the operator refuses."""
        student.request("$1 %s %s %s" % (name, label, address))
        self.station.expect(APPROVAL_END)
        self.station.send_line("1")
        self.assertEqual(student.recv_reply(), NOT_REGISTERED)

    def expect_exactly(self, text):
        """The console shows text next, with nothing before it."""
        self.assertEqual(self.station.expect(text), b"",
                         "console output before %r" % text)

    def launches_since(self, before):
        return self.station.launches.launches()[before:]

    def run_check(self, student, lines, pages, verdict="4", request="$2"):
        """One "$2" dialogue. lines: the console texts expected before the
        first n line and before the second, and optionally before the verdict
        prompt (default: nothing). pages: the launch arguments by then.
        Returns the reply."""
        before = len(self.station.launches.launches())
        student.request(request)
        self.expect_exactly(lines[0])
        self.station.send_line("n")
        self.expect_exactly(lines[1])
        self.station.send_line("n")
        self.expect_exactly((lines[2] if len(lines) > 2 else b"") + VERDICT_PROMPT)
        self.assertEqual(self.launches_since(before), [[p] for p in pages])
        self.station.send_line(verdict)
        return student.recv_reply()


class Dialogue(WebCheck, unittest.TestCase):
    def test_console_lines_and_launches_exact(self):
        station = self.start()
        student = Student(self, station)
        self.set_record(student)
        student.request("$2")
        self.expect_exactly(cp949(" ID(0): 이름:[kim], 서버IP:10.0.0.7 --> (IP주소-테스팅시작) "))
        # Lines that do not begin with "n" start nothing; the first is told how to go on.
        for line in ("", "N", " n", "y", "1"):
            station.send_line(line)
        self.expect_exactly(b"\n" + launch_hint("the page by address"))
        station.assert_quiet(0.3)
        self.assertEqual(station.launches.launches(), [])
        station.send_line("n")
        self.assertEqual(station.launches.wait(1), [[b"10.0.0.7/wordpress"]])
        self.expect_exactly(
            cp949(" ID(0): 이름:[kim], 서버도메인:web1.netlab.example --> (도메인주소-테스팅시작) "))
        station.assert_quiet(0.3)
        self.assertEqual(len(station.launches.launches()), 1)
        station.send_line("next")
        self.assertEqual(station.launches.wait(2),
                         [[b"10.0.0.7/wordpress"], [b"web1.netlab.example/wordpress"]])
        self.expect_exactly(cp949("결과: (1)DNS&IP통과, (2)IP통과, (3)DNS통과, (4)실패 ? "))
        station.send_line("1")
        self.assertEqual(student.recv_reply(), cp949("IP테스트, DNS테스트 모두 통과") + b"\0")
        station.assert_quiet(0.3)
        self.assertEqual(len(station.launches.launches()), 2)
        self.assertEqual(self.dns.chunks(), [], "the check used the DNS link")

    def test_next_step_waits_for_the_browser(self):
        station = self.start()
        student = Student(self, station)
        self.set_record(student)
        student.request("$2")
        self.expect_exactly(first_line(0, "[kim]", "10.0.0.7"))
        for count, following in ((1, second_line(0, "[kim]", "web1")), (2, VERDICT_PROMPT)):
            station.launches.hold()
            station.send_line("n")
            station.launches.wait(count)
            # The browser is still open: the dialogue does not go on.
            station.assert_quiet(0.5)
            student.assert_no_reply(0.1)
            station.launches.release()
            self.expect_exactly(following)
        station.send_line("3")
        self.assertEqual(student.recv_reply(), VERDICT_TEXTS[3] + b"\0")

    def test_verdicts(self):
        # (operator's line, reply text); each reply is sent with its zero byte.
        cases = [("1", VERDICT_TEXTS[1]), ("2", VERDICT_TEXTS[2]), ("3", VERDICT_TEXTS[3]),
                 ("4", VERDICT_TEXTS[4]), ("+2", VERDICT_TEXTS[2]), ("04", VERDICT_TEXTS[4]),
                 ("\n3", VERDICT_TEXTS[3]), ("0", FALLBACK), ("5", FALLBACK),
                 ("-1", FALLBACK), ("word", FALLBACK), ("7", FALLBACK),
                 ("4294967297", FALLBACK), ("n", FALLBACK)]
        station = self.start()
        student = Student(self, station)
        self.set_record(student)
        lines = (first_line(0, "[kim]", "10.0.0.7"), second_line(0, "[kim]", "web1"))
        pages = [b"10.0.0.7/wordpress", b"web1.netlab.example/wordpress"]
        for answer, text in cases:
            with self.subTest(answer=answer):
                reply = self.run_check(student, lines, pages, verdict=answer)
                self.assertEqual(reply, text + b"\0")
                if text == FALLBACK:
                    # The operator learns the check is over, on a line of its own.
                    self.assertEqual(station.expect(NO_VERDICT_NOTE), b"\n")
        self.assertEqual([len(t) for t in (VERDICT_TEXTS[1], VERDICT_TEXTS[2], VERDICT_TEXTS[3],
                                           VERDICT_TEXTS[4], FALLBACK)], [29, 18, 19, 23, 20])
        station.assert_quiet(0.2)

    def test_words_after_the_command(self):
        station = self.start()
        student = Student(self, station)
        self.set_record(student)
        lines = (first_line(0, "[kim]", "10.0.0.7"), second_line(0, "[kim]", "web1"))
        pages = [b"10.0.0.7/wordpress", b"web1.netlab.example/wordpress"]
        for request in ("$2 more words", "$2\tx", "  $2", "$2abc", "$2 $1 [lee] web2 10.0.0.8",
                        "$2 " + "x" * 90):
            with self.subTest(request=request):
                reply = self.run_check(student, lines, pages, verdict="2", request=request)
                self.assertEqual(reply, VERDICT_TEXTS[2] + b"\0")

    def test_browser_that_cannot_run(self):
        folder = tempfile.TemporaryDirectory(prefix="gw-e2e-")
        self.addCleanup(folder.cleanup)
        folder = folder.name
        not_a_program = os.path.join(folder, "browser.txt")
        with open(not_a_program, "wb") as f:
            f.write(b"not a program\n")
        # (setting, launches the stand-in records)
        for env, logged in (({"GRADEWELL_BROWSER": TARGET.host_path(not_a_program)}, 0),
                            ({"STANDIN_STATUS": "3"}, 2)):
            with self.subTest(env=env):
                station = self.start(env=env)
                student = Student(self, station)
                self.set_record(student)
                student.request("$2")
                self.expect_exactly(first_line(0, "[kim]", "10.0.0.7"))
                station.send_line("n")
                self.expect_exactly(second_line(0, "[kim]", "web1"))
                station.send_line("n")
                self.expect_exactly(VERDICT_PROMPT)
                station.send_line("1")
                self.assertEqual(student.recv_reply(), VERDICT_TEXTS[1] + b"\0")
                self.assertEqual(len(station.launches.launches()), logged)


class Record(WebCheck, unittest.TestCase):
    def test_after_a_vm_request(self):
        # The virtual machine is another host: refused or graded, its values
        # never take the registered web server's place.
        for approved in (False, True):
            with self.subTest(approved=approved):
                station = self.start()
                student = Student(self, station)
                self.set_record(student, "[lee]", "web2", "127.0.10.2")
                student.request("$3 이민수 127.0.10.20 lee pw")
                station.expect(APPROVAL_END)
                station.send_raw(b"0\nn\nn\n1\n" if approved else b"1\n")
                if approved:
                    station.expect(cp949("(3)SSH-only통과, (4)실패 ? "))
                self.assertEqual(student.recv_reply().startswith(b"\n ok"), approved)
                before = len(station.launches.launches())
                reply = self.run_check(student,
                                       (first_line(0, "[lee]", "127.0.10.2"),
                                        second_line(0, "[lee]", "web2")),
                                       [b"127.0.10.2/wordpress", b"web2.netlab.example/wordpress"])
                self.assertEqual(reply, VERDICT_TEXTS[4] + b"\0")
                self.assertEqual(len(station.launches.launches()) - before, 2)
                row = station.record_rows()[-1]
                self.assertEqual(row[5:8], ["[lee]", "web2.netlab.example", "127.0.10.2"])

    def test_empty_record(self):
        for domain in (None, "lab.test"):
            with self.subTest(domain=domain):
                shown = domain or DOMAIN
                station = self.start(env={"GRADEWELL_DOMAIN": domain})
                student = Student(self, station)
                reply = self.run_check(student,
                                       (first_line(0, "", ""), second_line(0, "", "", shown)),
                                       [b"/wordpress", b"." + shown.encode() + b"/wordpress"])
                self.assertEqual(reply, VERDICT_TEXTS[4] + b"\0")

    def test_values_arrive_unchanged(self):
        # (name, label, address): quotes, backslashes, format characters and
        # code page 949 reach the console and the browser as they are.
        # (A label must be a DNS label: any other is refused at the "$1".)
        cases = [("[%s%n]", "x-n", "1.2.3.%d"),
                 ("[kim]", "web1", '10.0.0.7\\"'),
                 ("[k\"i\\m]", "a", "10.0.0.7\\\\"),
                 ("[홍길동]", "W1", "10.0.0.7")]
        station = self.start()
        student = Student(self, station)
        for name, label, address in cases:
            with self.subTest(name=name, label=label, address=address):
                self.set_record(student, name, label, address)
                reply = self.run_check(student,
                                       (first_line(0, name, address),
                                        second_line(0, name, label)),
                                       [cp949(address + "/wordpress"),
                                        cp949(label + "." + DOMAIN + "/wordpress")])
                self.assertEqual(reply, VERDICT_TEXTS[4] + b"\0")

    def test_domain_setting(self):
        station = self.start(env={"GRADEWELL_DOMAIN": "a-1.b2.c"})
        student = Student(self, station)
        self.set_record(student)
        reply = self.run_check(student,
                               (first_line(0, "[kim]", "10.0.0.7"),
                                second_line(0, "[kim]", "web1", "a-1.b2.c")),
                               [b"10.0.0.7/wordpress", b"web1.a-1.b2.c/wordpress"])
        self.assertEqual(reply, VERDICT_TEXTS[4] + b"\0")


class Connections(WebCheck, unittest.TestCase):
    def check_of(self, student, client_id, n, verdict):
        name, label, address = "[s%d]" % n, "web%d" % n, "10.0.0.%d" % n
        return self.run_check(student,
                              (first_line(client_id, name, address),
                               second_line(client_id, name, label)),
                              [("%s/wordpress" % address).encode(),
                               ("%s.%s/wordpress" % (label, DOMAIN)).encode()],
                              verdict=verdict)

    def test_each_id_its_own_record_and_connection(self):
        station = self.start()
        students = [Student(self, station) for _ in range(3)]
        for n, student in enumerate(students):
            self.set_record(student, "[s%d]" % n, "web%d" % n, "10.0.0.%d" % n)
        for n, verdict in ((2, "1"), (0, "2"), (1, "3")):
            with self.subTest(client_id=n):
                reply = self.check_of(students[n], n, n, verdict)
                self.assertEqual(reply, VERDICT_TEXTS[int(verdict)] + b"\0")
                for other in students:
                    if other is not students[n]:
                        other.assert_no_reply(0.1)

    def test_reply_after_earlier_students_left(self):
        station = self.start()
        students = [Student(self, station) for _ in range(3)]
        for n, student in enumerate(students):
            self.set_record(student, "[s%d]" % n, "web%d" % n, "10.0.0.%d" % n)
        students[0].close()
        students[1].close()
        last = students[2]
        for verdict in ("4", "1"):
            self.assertEqual(self.check_of(last, 2, 2, verdict),
                             VERDICT_TEXTS[int(verdict)] + b"\0")
        self.assertTrue(station.running(), station.describe())

    def test_student_gone_before_a_launch(self):
        station = self.start()
        gone, other = Student(self, station), Student(self, station)
        self.set_record(gone, "[s0]", "web0", "10.0.0.0")
        self.set_record(other, "[s1]", "web1", "10.0.0.1")
        gone.request("$2")
        station.expect(first_line(0, "[s0]", "10.0.0.0"))
        # The second student's request waits for the station lock meanwhile.
        other.request("$2")
        gone.close()
        station.send_line("n")
        # Seen gone before the launch: nothing is started or asked, and the
        # lock goes to the next student.
        self.assertEqual(station.expect("# ID(0) has left during this web server check: "
                                        "nothing more is started or asked\n"), b"\n")
        self.expect_exactly(first_line(1, "[s1]", "10.0.0.1"))
        station.send_line("n")
        self.expect_exactly(second_line(1, "[s1]", "web1"))
        station.send_line("n")
        self.expect_exactly(VERDICT_PROMPT)
        station.send_line("2")
        self.assertEqual(other.recv_reply(), VERDICT_TEXTS[2] + b"\0")
        self.assertEqual(station.launches.launches(),
                         [[b"10.0.0.1/wordpress"], [b"web1.netlab.example/wordpress"]])
        self.assertTrue(station.running(), station.describe())


class OptionLikeValues(WebCheck, unittest.TestCase):
    def test_value_beginning_with_dash_or_slash_is_not_launched(self):
        # (address, label, note after the first n line, note after the second, launches)
        cases = [
            ("-10.0.0.7", "web1", not_started("IP address", "-"), b"",
             [b"web1.netlab.example/wordpress"]),
            ("/10.0.0.7", "web1", not_started("IP address", "/"), b"",
             [b"web1.netlab.example/wordpress"]),
            ("--x", "web1", not_started("IP address", "-"), b"",
             [b"web1.netlab.example/wordpress"]),
            ("10.0.0.7-", "web-1", b"", b"",
             [b"10.0.0.7-/wordpress", b"web-1.netlab.example/wordpress"]),
            # A label never begins so: one that would is refused at the "$1",
            # and the record then holds nothing to launch.
            ("10.0.0.7", "-web1", b"", b"", [b"/wordpress", b".netlab.example/wordpress"]),
            ("10.0.0.7", "/web1", b"", b"", [b"/wordpress", b".netlab.example/wordpress"]),
        ]
        station = self.start()
        student = Student(self, station)
        for address, label, first_note, second_note, pages in cases:
            with self.subTest(address=address, label=label):
                refused = label[0] in "-/"
                if refused:
                    student.request("$1 [kim] %s %s" % (label, address))
                    self.assertEqual(student.recv_reply(), NOT_REGISTERED)
                    station.expect(b" is not a DNS label (1 to 63 letters, digits and hyphens, "
                                   b"no hyphen first or last))\n")
                    name, address, label = "", "", ""
                else:
                    self.set_record(student, label=label, address=address)
                    name = "[kim]"
                reply = self.run_check(student,
                                       (first_line(0, name, address),
                                        first_note + second_line(0, name, label),
                                        second_note),
                                       pages, verdict="2")
                self.assertEqual(reply, VERDICT_TEXTS[2] + b"\0")
                student.assert_no_reply(0.1)


class ConsoleEnd(WebCheck, unittest.TestCase):
    def test_console_end_during_the_check(self):
        # (where the console ends, launches made by then)
        for where, launched in (("first pause", 0), ("second pause", 1), ("verdict", 2)):
            with self.subTest(where=where):
                station = self.start()
                student = Student(self, station)
                self.set_record(student)
                student.request("$2")
                station.expect(first_line(0, "[kim]", "10.0.0.7"))
                if launched >= 1:
                    station.send_line("n")
                    station.expect(second_line(0, "[kim]", "web1"))
                if launched >= 2:
                    station.send_line("n")
                    station.expect(VERDICT_PROMPT)
                station.close_console()
                self.assertEqual(student.recv_reply(), FALLBACK + b"\0")
                self.assertEqual(station.wait_exit(), 1)
                self.assertEqual(station.stderr(), b"operator console closed\n")
                self.assertEqual(len(station.launches.launches()), launched)


if __name__ == "__main__":
    unittest.main()
