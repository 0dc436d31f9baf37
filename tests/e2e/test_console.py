"""The operator console through the real station: the approval prompt, the
launch pause, long lines, the end of console input, and the UTF-8 console."""

import time
import unittest

from harness import (APPROVAL_END, TARGET, FakeDns, Station, Student, cp949, launch_hint, ssh_url)

VM_REQUEST = "$3 kim 10.0.0.7 kim pw"
VM_REFUSED = b"\n error:Virtual Machine data is bad. try another value.\n\0"
VM_OK = b"\n ok: your VM is registered in database.\n"
VM_WEB_LINE_END = "(VM Web Server 테스팅시작) "
VM_SSH_LINE_END = "(VM SSH 접속 테스팅시작) "
VM_VERDICT_PROMPT = "결과: (1)Web&SSH통과, (2)Web-only통과, (3)SSH-only통과, (4)실패 ? "
VM_VERDICT = {1: " Web Server 테스트, SSH테스트 모두 통과", 3: " SSH테스트 only 통과"}
WEB_LAUNCH = [b"10.0.0.7:8080"]
SSH_LAUNCH = [b"-newtab", b"kim", b"-url", ssh_url(b"kim", b"pw", b"10.0.0.7")]

WEB_FIRST_END = " --> (IP주소-테스팅시작) "
WEB_SECOND_END = " --> (도메인주소-테스팅시작) "
WEB_VERDICT_PROMPT = "결과: (1)DNS&IP통과, (2)IP통과, (3)DNS통과, (4)실패 ? "
WEB_FALLBACK = cp949("에러. 재시도할 것!!!") + b"\0"
DNS_REFUSED = b"error: DNS name or IP address is bad. try another value.\0"


def vm_reply(verdict):
    return VM_OK + cp949(VM_VERDICT[verdict]) + b"\0"


class VmDialogue:
    """A "$3" dialogue on a fresh option 3 station, step by step."""

    def begin(self):
        self.station = Station(self, option=3)
        self.student = Student(self, self.station)
        self.student.request(VM_REQUEST)
        self.station.expect(APPROVAL_END)
        return self.station

    def assert_launches(self, expected, within=0.3):
        """Waits for the expected launches and checks that no more came."""
        self.station.launches.wait(len(expected))
        time.sleep(within)
        self.assertEqual(self.station.launches.launches(), expected)

    def finish(self, verdict=1):
        """From the SSH launch line on: both launches done, verdict given."""
        self.station.expect(VM_VERDICT_PROMPT)
        self.station.send_line(str(verdict))
        self.assertEqual(self.student.recv_reply(), vm_reply(verdict))


class Approval(VmDialogue, unittest.TestCase):
    def test_answers(self):
        for answer, approved in (("0", True), ("00", True), ("+0", True), ("-0", True),
                                 ("  0", True), ("1", False), ("2", False), ("-1", False),
                                 ("01", False), ("x", False), ("o", False)):
            with self.subTest(answer=answer):
                station = self.begin()
                station.send_line(answer)
                if not approved:
                    self.assertEqual(self.student.recv_reply(), VM_REFUSED)
                    self.assert_launches([])
                    continue
                station.expect(VM_WEB_LINE_END)
                station.send_line("n")
                station.expect(VM_SSH_LINE_END)
                station.send_line("n")
                self.finish(1)
                self.assertEqual(station.launches.launches(), [WEB_LAUNCH, SSH_LAUNCH])

    def test_empty_lines_do_not_answer(self):
        station = self.begin()
        for line in ("", "", "   ", "\t"):
            station.send_line(line)
        self.student.assert_no_reply(0.3)
        station.assert_quiet(0.1)   # the prompt is not shown again
        station.send_line("1")
        self.assertEqual(self.student.recv_reply(), VM_REFUSED)


class LaunchPause(VmDialogue, unittest.TestCase):
    def test_rest_of_the_answer_line(self):
        # "0n": the n and its line end are still unread, so the pause ends at once.
        station = self.begin()
        station.send_line("0n")
        station.expect(VM_WEB_LINE_END)
        self.assert_launches([WEB_LAUNCH])
        # "0": the pause first passes over the empty rest of the answer line.
        station = self.begin()
        station.send_line("0")
        station.expect(VM_WEB_LINE_END)
        self.assert_launches([])
        station.send_line("n")
        self.assert_launches([WEB_LAUNCH])

    def test_lines_passed_over_and_lines_that_end_it(self):
        station = self.begin()
        station.send_line("0")
        station.expect(VM_WEB_LINE_END)
        for line in ("", "N", " n", "y", "\tn", "Next", "yes n"):
            station.send_line(line)
        # One added line for the pause, however many lines it passes over.
        self.assertEqual(station.expect(launch_hint("the VM web server")), b"\n")
        self.assert_launches([])
        station.assert_quiet(0.2)
        station.send_line("n")
        station.expect(VM_SSH_LINE_END)
        self.assert_launches([WEB_LAUNCH])
        station.send_line("")
        station.send_line("Y")
        self.assert_launches([WEB_LAUNCH])
        station.send_line("next please")
        self.finish(3)
        self.assertEqual(station.launches.launches(), [WEB_LAUNCH, SSH_LAUNCH])

    def test_long_line_is_read_in_pieces(self):
        station = self.begin()
        station.send_line("0")
        station.expect(VM_WEB_LINE_END)
        station.send_line("a" * 150)
        self.assert_launches([])
        # 99 bytes, then a piece of its own that begins with n.
        station.send_line("a" * 99 + "n" + "b" * 50)
        station.expect(VM_SSH_LINE_END)
        self.assert_launches([WEB_LAUNCH])
        station.send_line("b" * 98 + "n" + "c" * 51)
        self.assert_launches([WEB_LAUNCH])
        station.send_line("n" + "d" * 149)
        self.finish(1)

    def test_pause_waits_for_the_program(self):
        station = self.begin()
        station.launches.hold()
        station.send_line("0n")
        station.launches.wait(1)
        station.send_line("n")   # typed ahead while the browser runs
        self.assert_launches([WEB_LAUNCH])
        self.assertNotIn(cp949(VM_SSH_LINE_END), station.stdout())
        station.launches.release()
        station.expect(VM_SSH_LINE_END)
        station.launches.wait(2)   # the typed-ahead n ended the second pause
        station.expect(VM_VERDICT_PROMPT)
        station.send_line("3")
        self.assertEqual(self.student.recv_reply(), vm_reply(3))


class ConsoleEnd(unittest.TestCase):
    """Console input ends in the middle of a dialogue: one reply, then the
    station says so on stderr and ends with status 1."""

    VM = [("$3 at approval", [APPROVAL_END]),
          ("$3 at the first pause", [APPROVAL_END, "0", VM_WEB_LINE_END]),
          ("$3 at the second pause", [APPROVAL_END, "0", VM_WEB_LINE_END, "n",
                                      VM_SSH_LINE_END]),
          ("$3 at the verdict", [APPROVAL_END, "0", VM_WEB_LINE_END, "n", VM_SSH_LINE_END,
                                 "n", VM_VERDICT_PROMPT, "9"])]
    WEB = [("$2 at the first pause", [WEB_FIRST_END]),
           ("$2 at the second pause", [WEB_FIRST_END, "n", WEB_SECOND_END]),
           ("$2 at the verdict", [WEB_FIRST_END, "n", WEB_SECOND_END, "n", WEB_VERDICT_PROMPT])]

    def run_dialogue(self, option, request, steps, reply, dns=None):
        """steps alternate: a text to expect, a line to type, ..."""
        station = Station(self, option=option, dns=dns)
        student = Student(self, station)
        student.request(request)
        for i, step in enumerate(steps):
            if i % 2 == 0:
                station.expect(step)
            else:
                station.send_line(step)
        launched = len(station.launches.launches())
        station.close_console()
        self.assertEqual(student.recv_reply(), reply)
        self.assertTrue(student.closed(), "a second reply, or the link stayed open")
        self.assertEqual(station.wait_exit(), 1, station.describe())
        self.assertEqual(station.stderr(), b"operator console closed\n")
        self.assertEqual(len(station.launches.launches()), launched, "launched after the end")

    def test_end_during_each_dialogue(self):
        for name, steps in self.VM:
            with self.subTest(name):
                self.run_dialogue(3, VM_REQUEST, steps, VM_REFUSED)
        for name, steps in self.WEB:
            with self.subTest(name):
                self.run_dialogue(1, "$2", steps, WEB_FALLBACK, FakeDns(self))
        with self.subTest("$1 at approval"):
            dns = FakeDns(self)
            self.run_dialogue(1, "$1 [kim] web1 10.0.0.7", ["(0)ok, (1)error ? "], DNS_REFUSED,
                              dns)
            self.assertEqual(dns.chunks(), [], "sent to the DNS service after the end")


@unittest.skipIf(TARGET.win32, "a UTF-8 console locale is a POSIX setting")
class Utf8Console(unittest.TestCase):
    def test_console_converts_and_the_wire_does_not(self):
        station = Station(self, option=3, utf8=True)
        student = Student(self, station)
        student.request("$3 홍길동 10.0.0.7 kim pw")
        echo = station.expect(APPROVAL_END)   # expect() encodes str as UTF-8 here
        self.assertIn("이름=홍길동".encode("utf-8"), echo)
        station.send_line("0n")
        station.expect(VM_WEB_LINE_END)
        station.expect(VM_SSH_LINE_END)
        station.send_line("n")
        station.expect(VM_VERDICT_PROMPT)
        station.send_line("1")
        self.assertEqual(student.recv_reply(), vm_reply(1))
        self.assertEqual(station.launches.launches()[1][1], "홍길동".encode("cp949"))

    def test_typed_text_is_converted_and_bad_bytes_are_no_fault(self):
        station = Station(self, option=3, utf8=True)
        student = Student(self, station)
        student.request(VM_REQUEST)
        station.expect(APPROVAL_END)
        station.send_line("0")
        station.expect(VM_WEB_LINE_END)
        for line in ("다음", b"\xff\xfe n", b"\xed\xa0\x80", "😀 n"):
            station.send_line(line)
        time.sleep(0.3)   # a pause: none of these lines may start the next launch
        self.assertEqual(station.launches.launches(), [])
        station.send_line("n다음")
        station.expect(VM_SSH_LINE_END)
        station.send_line("next")
        station.expect(VM_VERDICT_PROMPT)
        station.send_line("1")
        self.assertEqual(student.recv_reply(), vm_reply(1))
        self.assertEqual(station.launches.launches(), [WEB_LAUNCH, SSH_LAUNCH])


if __name__ == "__main__":
    unittest.main()
