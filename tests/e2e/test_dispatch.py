"""Request dispatch through the real station, with raw students: what is
ignored, what is refused under option 3, one dialogue at a time, the limit of
50 students, and client IDs."""

import re
import unittest

from harness import (APPROVAL_END, DEFAULT_TIMEOUT, FakeDns, Station, Student,
                     REFUSAL, cp949, timeout_of, wait_until)

VM_REFUSED = b"\n error:Virtual Machine data is bad. try another value.\n\0"
WEB_FIRST_END = " --> (IP주소-테스팅시작) "
WEB_SECOND_END = " --> (도메인주소-테스팅시작) "
WEB_VERDICT_PROMPT = "결과: (1)DNS&IP통과, (2)IP통과, (3)DNS통과, (4)실패 ? "
WEB_VERDICT_4 = cp949("IP테스트/DNS테스트 오류") + b"\0"


def start(test, option):
    """A station under option, with a fake DNS service for options 1 and 2."""
    dns = FakeDns(test) if option != 3 else None
    return Station(test, option=option, dns=dns)


def refuse_vm_check(test, station, student):
    """One "$3" dialogue refused by the operator: shows the student is served."""
    student.request("$3 kim 10.0.0.7 kim pw")
    station.expect(APPROVAL_END)
    station.send_line("1")
    test.assertEqual(student.recv_reply(), VM_REFUSED)


def web_check_id(test, station, student):
    """Runs one "$2" dialogue to its end; the client ID that the console showed."""
    student.request("$2")
    line = station.expect(WEB_FIRST_END)
    station.send_line("n")
    station.expect(WEB_SECOND_END)
    station.send_line("n")
    station.expect(WEB_VERDICT_PROMPT)
    station.send_line("4")
    test.assertEqual(student.recv_reply(), WEB_VERDICT_4)
    found = re.search(rb" ID\((\d+)\): ", line)
    test.assertIsNotNone(found, "no client ID in %r" % line)
    return int(found.group(1))


class Ignored(unittest.TestCase):
    NOT_REQUESTS = [b"hello world\0", b"   \0", b" \t\r\n\v\f\0", b"\0", b"\0$1 [kim] web1 1.2.3.4\0",
                    b"hello $1 x\0", b"1$\0", b"no zero byte", b"x" * 100]

    def test_chunks_that_are_no_request(self):
        for option in (1, 3):
            with self.subTest(option=option):
                station = start(self, option)
                student = Student(self, station)
                for chunk in self.NOT_REQUESTS:
                    student.send(chunk)
                    student.assert_no_reply(0.2)
                station.assert_quiet(0.1)
                # Still served, on the same connection.
                if option == 3:
                    student.request("$1")
                    self.assertEqual(student.recv_reply(), REFUSAL)
                else:
                    refuse_vm_check(self, station, student)

    def test_dollar_without_a_known_command(self):
        for option in (1, 2, 3):
            with self.subTest(option=option):
                station = start(self, option)
                student = Student(self, station)
                for text in ("$", "$7", "$x", "$$3", "$0", "  $", "\t$9 a b"):
                    student.request(text)
                    if option == 3:
                        reply = student.recv_reply()
                        self.assertEqual((text, reply, len(reply)), (text, REFUSAL, 51))
                    else:
                        student.assert_no_reply(0.2)
                station.assert_quiet(0.1)

    def test_option_3_refuses_every_other_command(self):
        station = start(self, 3)
        student = Student(self, station)
        for text in ("$1", "$2", "$1abc", "  $2", "$2 more words", "\t$1 [kim] web1 10.0.0.7",
                     "$1" + "x" * 97):
            with self.subTest(request=text):
                student.request(text)
                self.assertEqual(student.recv_reply(), REFUSAL)
        station.assert_quiet(0.2)


class CommandToken(unittest.TestCase):
    def test_first_two_characters_select_the_handler(self):
        station = start(self, 1)
        student = Student(self, station)
        self.assertEqual(web_check_id(self, station, student), 0)
        for request, shown in (("  $2 more words", WEB_FIRST_END),
                               ("\t$3abc kim 10.0.0.7 kim pw", "registering Virtual Machine"),
                               ("$1xyz [kim] web1 10.0.0.7", "(도메인등록)  --> $1xyz [kim] web1.")):
            with self.subTest(request=request):
                student.request(request)
                station.expect(shown)
                if shown == WEB_FIRST_END:
                    for answer in ("n", "n", "4"):
                        station.send_line(answer)
                    self.assertEqual(student.recv_reply(), WEB_VERDICT_4)
                else:
                    station.expect(APPROVAL_END)
                    station.send_line("1")
                    self.assertTrue(student.recv_reply().startswith(b"\n error" if "$3" in request
                                                                    else b"error"))


class OneDialogueAtATime(unittest.TestCase):
    def test_connection_during_a_dialogue_is_served_after_it(self):
        station = start(self, 3)
        first = Student(self, station)
        first.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        late = Student(self, station)
        late.request("$1")
        late.assert_no_reply(0.3)
        station.send_line("1")
        self.assertEqual(first.recv_reply(), VM_REFUSED)
        self.assertEqual(late.recv_reply(), REFUSAL)

    def test_refusal_is_not_held_up_by_a_dialogue(self):
        station = start(self, 3)
        first, second, third = (Student(self, station) for _ in range(3))
        # Each student's thread must be running before the dialogue takes the
        # lock: a connection accepted during a dialogue is entered after it.
        for student in (second, third):
            student.request("$2")
            self.assertEqual(student.recv_reply(), REFUSAL)
        first.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        # "$3" of another student waits for the station lock, silently.
        third.request("$3 lee 10.0.0.8 lee pw")
        for text in ("$1 [lee] web2 10.0.0.8", "$2", "$9"):
            second.request(text)
            self.assertEqual(second.recv_reply(), REFUSAL)
        third.assert_no_reply(0.3)
        self.assertEqual(station.pending(), b"", "a refusal or the waiting $3 printed")
        station.send_line("1")
        self.assertEqual(first.recv_reply(), VM_REFUSED)
        # Only now is the waiting request's dialogue shown.
        self.assertIn(b"lee", station.expect(APPROVAL_END))
        station.send_line("1")
        self.assertEqual(third.recv_reply(), VM_REFUSED)


class Capacity(unittest.TestCase):
    LIMIT = 50

    def served(self, student):
        """True when the student's "$1" gets the option 3 refusal."""
        return student.refused_at_once(timeout_of(5))

    def test_fifty_served_more_turned_away(self):
        station = start(self, 3)
        room = [Student(self, station) for _ in range(self.LIMIT)]
        self.assertEqual([self.served(s) for s in room], [True] * self.LIMIT, station.describe())
        extra = []
        for _ in range(10):
            try:
                extra.append(Student(self, station))
            except OSError:
                pass   # refused outright is turned away too
        self.assertEqual([self.served(s) for s in extra], [False] * len(extra))
        self.assertTrue(station.running(), station.describe())
        self.assertEqual([self.served(s) for s in room], [True] * self.LIMIT)
        # One leaves: a newcomer is let in once the station has noticed.
        room.pop(10).close()
        newcomer = self.connect_until_served(station)
        room.append(newcomer)
        self.assertEqual([self.served(s) for s in room], [True] * self.LIMIT)
        station.assert_quiet(0.1)

    def connect_until_served(self, station):
        for _ in range(50):
            student = Student(self, station)
            if self.served(student):
                return student
            student.close()
        self.fail("no newcomer was served after a student left" + station.describe())


class ClientIds(unittest.TestCase):
    def test_first_and_second(self):
        station = start(self, 1)
        first, second = Student(self, station), Student(self, station)
        self.assertEqual(web_check_id(self, station, second), 1)
        self.assertEqual(web_check_id(self, station, first), 0)

    def test_lowest_free_id_and_fixed_ids(self):
        station = start(self, 1)
        a, b, c = (Student(self, station) for _ in range(3))
        self.assertEqual([web_check_id(self, station, s) for s in (a, b, c)], [0, 1, 2])
        threads = station.threads()
        b.close()
        self.assertTrue(wait_until(lambda: station.threads() < threads, DEFAULT_TIMEOUT),
                        "the student thread of the one who left did not end")
        self.assertEqual(web_check_id(self, station, c), 2)
        d = Student(self, station)
        self.assertEqual(web_check_id(self, station, d), 1)
        self.assertEqual(web_check_id(self, station, c), 2)
        self.assertEqual(web_check_id(self, station, a), 0)
        # A student who leaves without a word is not shown either.
        Student(self, station).close()
        station.assert_quiet(0.2)

    def test_newcomer_starts_with_an_empty_record(self):
        # The one who held client ID 0 registered a name and a machine, then left.
        station = start(self, 1)
        first = Student(self, station)
        first.request("$1 [kim] web1 10.9.8.7")
        station.expect(APPROVAL_END)
        station.send_line("0")
        self.assertTrue(first.recv_reply().startswith(b"ok"))
        first.request("$3 kim 10.9.8.7 kim Left-Behind-pw")
        station.expect(APPROVAL_END)
        station.send_line("1")
        self.assertEqual(first.recv_reply(), VM_REFUSED)
        threads = station.threads()
        first.close()
        self.assertTrue(wait_until(lambda: station.threads() < threads, DEFAULT_TIMEOUT),
                        "the student thread of the one who left did not end")
        newcomer = Student(self, station)
        newcomer.request("$2")
        self.assertEqual(station.expect(WEB_FIRST_END), cp949(" ID(0): 이름:, 서버IP:"))
        station.send_line("n")
        self.assertEqual(station.expect(WEB_SECOND_END),
                         cp949(" ID(0): 이름:, 서버도메인:.netlab.example"))
        station.send_line("n")
        station.expect(WEB_VERDICT_PROMPT)
        station.send_line("4")
        self.assertEqual(newcomer.recv_reply(), WEB_VERDICT_4)
        self.assertEqual(station.launches.launches(),
                         [[b"/wordpress"], [b".netlab.example/wordpress"]])


if __name__ == "__main__":
    unittest.main()
