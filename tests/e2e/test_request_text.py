"""Requests whose text holds control bytes (other than blank and tab) or is
not well-formed code page 949, through the real station: each is refused as a
value too long for its field is, with its handler's failure text and one added
console line naming what was wrong, before anything of it reaches the console,
a launch or the DNS service. The station then serves the next request."""

import unittest

from harness import (APPROVAL_END, REFUSAL, TARGET, FakeDns, Station, Student, cp949,
                     unfit_request)

NOT_REGISTERED = b"error: DNS name or IP address is bad. try another value.\0"
VM_REFUSED = b"\n error:Virtual Machine data is bad. try another value.\n\0"
WEB_FALLBACK = cp949("에러. 재시도할 것!!!") + b"\0"
CONTROL = b"the request holds a control byte"
NOT_CP949 = b"the request is not well-formed code page 949"
WEB_FIRST_END = cp949(" --> (IP주소-테스팅시작) ")

# Where the bad bytes sit, and what they are: (title, bytes of the request
# with {} standing for the command token's second character, the reason).
CASES = [
    ("backspaces over the address", b"$# kim 6.6.6.6\x08\x08\x08\x08\x08\x08\x0810.0.0.1 kim pw",
     CONTROL),
    ("escape sequence in the name", b"$# \x1b[2Jkim 10.0.0.7 kim pw", CONTROL),
    ("carriage return in a value", b"$# kim\rroot 10.0.0.7 kim pw", CONTROL),
    ("line feed between values", b"$# kim\n10.0.0.7 kim pw", CONTROL),
    ("vertical tab and form feed", b"$# kim\x0b10.0.0.7\x0ckim pw", CONTROL),
    ("delete in the login", b"$# kim 10.0.0.7 k\x7fim pw", CONTROL),
    ("control byte in the command token", b"$#\x08 kim 10.0.0.7 kim pw", CONTROL),
    ("control byte in an extra token", b"$# kim 10.0.0.7 kim pw \x1b[1A", CONTROL),
    ("value ending in a lone lead byte", b"$# x\xb0 10.0.0.7 kim pw", NOT_CP949),
    ("lone lead byte at the very end", b"$# kim 10.0.0.7 kim pw\xc8", NOT_CP949),
    ("byte no character starts with", b"$# kim 10.0.0.7 \xff kim", NOT_CP949),
    ("lead byte before a blank", b"$# kim\xb0 10.0.0.7", NOT_CP949),
    ("unassigned pair in an extra token", b"$# kim 10.0.0.7 kim pw \xa2\xe8", NOT_CP949),
    ("bad code page 949 in the command token", b"$#\xb0 kim 10.0.0.7", NOT_CP949),
]

# Per request kind: its second character and its failure text.
KINDS = [("registration", b"1", NOT_REGISTERED), ("web server check", b"2", WEB_FALLBACK),
         ("virtual machine", b"3", VM_REFUSED)]
NOTE_START = {b"1": b"# domain registration refused: ",
              b"2": b"# web server check refused: ",
              b"3": b"# virtual machine refused: "}


def request(template, kind):
    return template.replace(b"$#", b"$" + kind, 1)


class Refused(unittest.TestCase):
    def start(self, option=1):
        self.dns = FakeDns(self) if option != 3 else None
        self.station = Station(self, option=option, dns=self.dns)
        return self.station

    def assert_refused(self, student, text, kind, failure, reason):
        """text gets failure at once; the console shows the one added line and
        nothing of the text; nothing is launched or sent to the DNS service."""
        station = self.station
        student.request(text)
        self.assertEqual(student.recv_reply(), failure)
        self.assertEqual(station.expect(NOTE_START[kind] + reason + b"\n"), b"")
        station.assert_quiet(0.2)
        self.assertEqual(station.launches.launches(), [])
        if self.dns is not None:
            self.assertEqual(self.dns.chunks(), [])
        self.assertNotIn(b"kim", station.stdout(), "a value of the request was shown")

    def test_table_under_option_1(self):
        self.assertTrue(all(unfit_request(text) for _, text, _ in CASES))
        station = self.start(1)
        student = Student(self, station)
        for title, template, reason in CASES:
            for what, kind, failure in KINDS:
                with self.subTest(title, request=what):
                    self.assert_refused(student, request(template, kind), kind, failure, reason)
        # Still served, on the same connection.
        student.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        station.send_line("1")
        self.assertEqual(student.recv_reply(), VM_REFUSED)

    def test_vm_check_under_option_3(self):
        station = self.start(3)
        student = Student(self, station)
        for title, template, reason in CASES:
            with self.subTest(title):
                self.assert_refused(student, request(template, b"3"), b"3", VM_REFUSED, reason)

    def test_option_3_refusal_and_ignored_chunks_stay_as_they_are(self):
        # Only a request that reaches a handler is looked at.
        station = self.start(3)
        student = Student(self, station)
        for text in (b"$1 kim\x08 10.0.0.7", b"$2\x1b[2J", b"$\x08"):
            with self.subTest(text=text):
                student.request(text)
                self.assertEqual(student.recv_reply(), REFUSAL)
        for text in (b"hello\x08", b"\x1b$3 kim", b"x\xb0"):
            with self.subTest(text=text):
                student.request(text)
                student.assert_no_reply(0.2)
        station.assert_quiet(0.1)

    def test_blanks_and_tabs_are_no_control_bytes(self):
        station = self.start(3)
        student = Student(self, station)
        student.request(b"$3\tkim \t10.0.0.7\t\tkim  pw\t")
        station.expect(APPROVAL_END)
        station.send_line("1")
        self.assertEqual(student.recv_reply(), VM_REFUSED)

    def test_refused_request_leaves_the_fields_empty(self):
        # As with a value too long: the fields that the request would fill are
        # emptied, so a later "$2" opens nothing of the earlier values.
        station = self.start(1)
        student = Student(self, station)
        student.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        station.send_line("1")
        self.assertEqual(student.recv_reply(), VM_REFUSED)
        student.request(b"$3 lee 10.0.0.8\x08 lee pw")
        self.assertEqual(student.recv_reply(), VM_REFUSED)
        station.expect(NOTE_START[b"3"] + CONTROL + b"\n")
        student.request("$2")
        self.assertEqual(station.expect(WEB_FIRST_END), cp949(" ID(0): 이름:, 서버IP:"))
        station.send_line("n")
        self.assertEqual(station.launches.wait(1), [[b"/wordpress"]])
        station.expect("(도메인주소-테스팅시작) ")
        station.send_line("n")
        station.expect("(4)실패 ? ")
        station.send_line("4")
        self.assertEqual(student.recv_reply(), cp949("IP테스트/DNS테스트 오류") + b"\0")


class LoneLeadByte(unittest.TestCase):
    """Under the ANSI conversion of a Windows command line, a value ending in a
    lone lead byte swallowed the blank or quote after it, so "-url" and the URL
    landed inside the name argument. Such a request is never launched now."""

    def test_name_ending_in_a_lead_byte_launches_nothing(self):
        station = Station(self, option=3)
        student = Student(self, station)
        for name in (b"x\xb0", b"\xc8\xab\xb1"):
            with self.subTest(name=name):
                student.request(b"$3 " + name + b" 10.0.0.7 kim pw")
                self.assertEqual(student.recv_reply(), VM_REFUSED)
                self.assertEqual(station.expect(NOTE_START[b"3"] + NOT_CP949 + b"\n"), b"")
        # A whole Korean name still goes through, unchanged.
        student.request(b"$3 " + cp949("홍길동") + b" 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        station.send_line("0")
        station.expect("(VM Web Server 테스팅시작) ")
        station.send_line("n")
        station.expect("(VM SSH 접속 테스팅시작) ")
        station.send_line("n")
        station.expect("(4)실패 ? ")
        station.send_line("1")
        self.assertTrue(student.recv_reply().startswith(b"\n ok"))
        launches = station.launches.wait(2)
        self.assertEqual(launches[1][:3], [b"-newtab", cp949("홍길동"), b"-url"])
        self.assertEqual(len(launches[1]), 4)


if __name__ == "__main__":
    unittest.main()
