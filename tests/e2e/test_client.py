"""askwell against a stand-in station: start-up errors, the menu, the exact
bytes of every request, the replies and the refused answers.

Native runs use LC_ALL=C, so console bytes are code page 949 unchanged; the
UTF-8 cases run with LC_ALL=C.UTF-8.
"""

import re
import socket
import threading
import unittest

from fake_station import FakeStation, LiveClient, run_client
from harness import TARGET, timeout_of


def cp(text):
    return text.encode("cp949")


OWN_ADDRESS = re.compile(cp("내IP주소: ") + rb"\d{1,3}(\.\d{1,3}){3}\n")
MENU = cp("기능(1~3) : (1)도메인등록 (2)웹서버테스트 (3) VirtualBox테스트 (9)종료 ==>> ? ")
INVALID = cp("입력값이 틀림. --> 재입력바람.\n")
NOT_REGISTERED = cp("도메인 등록이 안되어 있음. 등록한 다음에 테스트 신청바람.\n")
PROMPT_1 = cp(" (입력) (ex)'myweb 192.168.0.10' ? ")
START_2 = cp("웹서버 동작상태 원격테스트 (시작).... ")
PROMPT_3 = cp(" (VM정보) \"<본인한글이름> <호스트IP주소> <ID> <PW>\" \n"
              "   (ex)'홍길동 192.168.0.20 student pass1234' \n  ? ")
START_3 = cp("Virtual Machine 설치상태 원격테스트 (시작).... ")
FEW_1 = cp("입력값이 부족함: <호스트이름> <IP주소> 두 개를 입력바람 (2 values needed)."
           " --> 재입력바람.\n")
FEW_3 = cp("입력값이 부족함: <이름> <IP주소> <ID> <PW> 네 개를 입력바람 (4 values needed)."
           " --> 재입력바람.\n")
MANY_1 = cp("입력값이 너무 많음: <호스트이름> <IP주소> 두 개만 입력바람, 값 안에 공백 없이"
            " (only 2 values, no blanks inside one). --> 재입력바람.\n")
MANY_3 = cp("입력값이 너무 많음: <이름> <IP주소> <ID> <PW> 네 개만 입력바람, 값 안에 공백 없이"
            " (only 4 values, no blanks inside one). --> 재입력바람.\n")
STATION_CLOSED = cp("채점 스테이션이 연결을 닫음 (the station closed the connection)."
                    " --> 담당자에게 문의바람.\n")
REQUEST_LONG = cp("입력값이 너무 김: 요청은 99 bytes 이내 (request too long). --> 재입력바람.\n")
LINE_LONG = cp("입력값이 너무 김: 한 줄은 98 bytes 이내 (line too long). --> 재입력바람.\n")
NAME_LONG = cp("이름이 너무 김: 한글 9자, 19 bytes 이내 (name too long). --> 재입력바람.\n")
NO_CP949 = cp("쓸 수 없는 문자가 있음 (no code page 949 form). --> 재입력바람.\n")
USAGE_NAME = cp("이름이 너무 김: <name>은 37 bytes 이내 (name too long).\n")
USAGE_NAME_CHARS = cp("이름에 코드 페이지 949로 쓸 수 없는 문자가 있음 "
                      "(name has characters outside code page 949).\n")
# A typed answer that is not code page 949 as it reached askwell; the advice is
# the platform's: the locale on POSIX, the console's code page on Windows.
NOT_CP949_INPUT = (cp("입력한 글자를 코드 페이지 949로 읽을 수 없음 (typed text is not code page 949: ")
                   + (b"use a console with code page 949 (chcp 949)" if TARGET.win32 else
                      b"start it under a UTF-8 locale, e.g. LC_ALL=C.UTF-8")
                   + cp("). --> 재입력바람.\n"))
# The system's reason for a refused connection: the POSIX text, or Winsock's number.
REFUSED = b"10061" if TARGET.win32 else b"Connection refused"

HONG = cp("홍길동")


class ClientCase(unittest.TestCase):
    def run_menu(self, console, replies=(), name="abc", default=b"ok\0", utf8=False):
        """Runs a whole session; returns (run, chunks, stdout after the own-address line)."""
        station = FakeStation(self, replies, default)
        run = run_client(self, station.port, console, name=name, utf8=utf8)
        return run, station.chunks(), self.after_address(run.stdout)

    def after_address(self, out):
        """The console output without its first line, the own-address line,
        which is left out only when the machine's own name does not resolve."""
        match = OWN_ADDRESS.match(out)
        return out[match.end():] if match else out

    def assert_session(self, console, want_out, want_chunks, replies=(), **kw):
        run, chunks, out = self.run_menu(console, replies, **kw)
        self.assertEqual(run.status, 0, run)
        self.assertEqual(out, want_out, run)
        self.assertEqual(chunks, want_chunks)
        self.assertEqual(run.stderr, b"")


class StartUp(ClientCase):
    def usage(self):
        return b"Usage : " + TARGET.start_name("askwell").encode() + b" <IP> <port> <name>\n"

    def test_wrong_argument_count_prints_usage_only(self):
        station = FakeStation(self)
        port = str(station.port)
        for args in ([], ["127.0.0.1", port], ["127.0.0.1", port, "abc", "extra"]):
            with self.subTest(args=args):
                run = run_client(self, station.port, args=args)
                self.assertEqual((run.status, run.stdout, run.stderr), (1, self.usage(), b""))
        self.assertEqual(station.connection_count(), 0)

    def test_name_too_long_for_client_name(self):
        station = FakeStation(self)
        run = run_client(self, station.port, "1\nab 10.0.0.1\n", name="n" * 38)
        self.assertEqual((run.status, run.stdout, run.stderr),
                         (1, self.usage() + USAGE_NAME, b""))
        self.assertEqual(station.connection_count(), 0)

    def test_name_with_white_space_is_refused(self):
        # The station splits at white space: "kim lee" would shift every field.
        station = FakeStation(self)
        for name in ("kim lee", "kim\tlee", " kim"):
            with self.subTest(name=name):
                run = run_client(self, station.port, "9\n", name=name)
                self.assertEqual((run.status, run.stdout, run.stderr),
                                 (1, self.usage() + cp("이름에 공백을 쓸 수 없음 (the name must not hold blanks).\n"), b""))
        self.assertEqual(station.connection_count(), 0)

    def test_longest_name_fits(self):
        name = "n" * 37
        run, chunks, _ = self.run_menu("1\nab 10.0.0.1\n", name=name)
        self.assertEqual(run.status, 0, run)
        self.assertEqual(chunks, [b"$1 [" + name.encode() + b"] ab 10.0.0.1\0"])

    def test_connect_failure_says_why(self):
        # The specified line, then one "# " line: the value that cannot be an
        # address or a port, or else the system's reason. The port is held,
        # never listening: no other program can start listening on it
        # meanwhile, as one could on a port that was merely free a moment ago.
        held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(held.close)
        held.bind(("127.0.0.1", 0))
        port = held.getsockname()[1]
        cases = [
            (["127.0.0.1", str(port), "kim"], [b"127.0.0.1 port %d: " % port, REFUSED]),
            (["127.0.0.1", "notaport", "kim"],
             [b'the port "notaport" is not a number from 1 to 65535']),
            (["300.1.1.1", "45003", "kim"],
             [b'the IP address "300.1.1.1" is not a dotted IPv4 address']),
        ]
        for args, detail in cases:
            with self.subTest(args=args):
                run = run_client(self, port, "9\n", args=args)
                self.assertEqual((run.status, run.stdout), (1, b""), run)
                self.assertTrue(run.stderr.startswith(b"connect() error\n# "), run)
                self.assertEqual(run.stderr.count(b"\n"), 2, run)
                for part in detail:
                    self.assertIn(part, run.stderr)

    @unittest.skipIf(TARGET.win32, "the arguments' bytes are the POSIX locale's")
    def test_name_argument_that_is_not_code_page_949(self):
        # Under LC_ALL=C a name typed on a UTF-8 terminal arrives as UTF-8 bytes,
        # which the station would refuse in every registration.
        station = FakeStation(self)
        run = run_client(self, station.port, "9\n", name="홍길동")
        self.assertEqual((run.status, run.stdout, run.stderr),
                         (1, self.usage() + USAGE_NAME_CHARS, b""))
        self.assertEqual(station.connection_count(), 0)

    def test_own_address_line_comes_first(self):
        run, _, _ = self.run_menu("9\n")
        if not run.stdout.startswith(cp("내IP주소: ")):
            self.skipTest("this machine's own host name does not resolve")
        self.assertRegex(run.stdout, OWN_ADDRESS)


class MenuChoices(ClientCase):
    def test_invalid_menu_inputs(self):
        # Each line is refused on its own and nothing is sent.
        for line in ["0", " 1", "+1", "-1", "10", "12", "99999999999", "a", "", "\t3",
                     "0x3", cp("가").decode("latin1")]:
            with self.subTest(line=line):
                console = line.encode("latin1") + b"\n"
                self.assert_session(console, MENU + INVALID + MENU, [])

    def test_digit_then_letters_is_that_choice(self):
        self.assert_session("3abc\n", MENU + PROMPT_3, [])

    def test_choices_4_to_8_do_nothing(self):
        for choice in "45678":
            with self.subTest(choice=choice):
                self.assert_session(choice + "\n", MENU + MENU, [])

    def test_choice_9_ends_quietly(self):
        station = FakeStation(self)
        run = run_client(self, station.port, "9\n1\nab 10.0.0.1\n")
        self.assertEqual((run.status, self.after_address(run.stdout), run.stderr),
                         (0, MENU, b""))
        self.assertEqual(station.chunks(), [])
        self.assertTrue(station.wait_peer_closed())

    def test_end_of_input_is_choice_9(self):
        for console in ["", "1\n", "1\nab", "3\n", "1\nab\n"]:
            with self.subTest(console=console):
                run, chunks, out = self.run_menu(console)
                self.assertEqual(run.status, 0, run)
                self.assertEqual(chunks, [])
                self.assertTrue(out.startswith(MENU))

    def test_last_line_without_line_end_is_read(self):
        self.assert_session("1\nab 10.0.0.1", MENU + PROMPT_1 + b"ok\n" + MENU,
                            [b"$1 [abc] ab 10.0.0.1\0"])


class Registration(ClientCase):
    def test_web_check_before_registration(self):
        self.assert_session("2\n", MENU + NOT_REGISTERED + MENU, [])

    def test_web_check_follows_the_registration_reply(self):
        reg = b"$1 [abc] web1 10.0.0.1\0"
        cases = [
            # replies to the registrations, whether "$2" then goes out
            ([b"ok: registered\0"], True),
            ([b"ok\0"], True),
            ([b"OK: registered\0"], False),
            ([b"Ok\0"], False),
            ([b"error: no\0"], False),
            ([b"o\0"], False),
            ([b"ok\0", b"error: no\0"], False),
            ([b"error: no\0", b"ok again\0"], True),
        ]
        for replies, unlocked in cases:
            with self.subTest(replies=replies):
                console = "1\nweb1 10.0.0.1\n" * len(replies) + "2\n"
                want = b"".join(MENU + PROMPT_1 + r.rstrip(b"\0") + b"\n" for r in replies)
                want += MENU + (START_2 + b"verdict\n" if unlocked else NOT_REGISTERED) + MENU
                self.assert_session(console, want,
                                    [reg] * len(replies) + ([b"$2\0"] if unlocked else []),
                                    replies=list(replies) + [b"verdict\0"])

    def test_choice_3_needs_no_registration(self):
        self.assert_session(
            "3\n홍길동 10.0.0.7 kim pw1\n",
            MENU + PROMPT_3 + START_3 + b"vm ok\n" + MENU,
            [b"$3 " + HONG + b" 10.0.0.7 kim pw1\0"], replies=[b"vm ok\0"])


class RequestBytes(ClientCase):
    def test_registration_example_is_23_bytes(self):
        _, chunks, _ = self.run_menu("1\nabcd 10.0.0.1\n")
        self.assertEqual(chunks, [b"$1 [abc] abcd 10.0.0.1\0"])
        self.assertEqual(len(chunks[0]), 23)

    def test_answers_and_their_requests(self):
        cases = [
            ("1\n  abcd\t10.0.0.1  \n", b"$1 [abc] abcd 10.0.0.1\0"),
            ("1\nabcd 10.0.0.1\r\n", b"$1 [abc] abcd 10.0.0.1\0"),
            ("3\n홍길동 10.0.0.7 kim pw1\n", b"$3 " + HONG + b" 10.0.0.7 kim pw1\0"),
            ("3\n홍길동\t10.0.0.7\tkim\tpw1\n", b"$3 " + HONG + b" 10.0.0.7 kim pw1\0"),
        ]
        for console, request in cases:
            with self.subTest(console=console):
                _, chunks, _ = self.run_menu(console)
                self.assertEqual(chunks, [request])

    def test_web_check_is_three_bytes(self):
        _, chunks, _ = self.run_menu("1\nab 10.0.0.1\n2\n")
        self.assertEqual(chunks[1], b"$2\0")

    def test_name_argument_passes_unchanged(self):
        _, chunks, _ = self.run_menu("1\nab 10.0.0.1\n", name="k%m!\"[]")
        self.assertEqual(chunks, [b"$1 [k%m!\"[]] ab 10.0.0.1\0"])


class Replies(ClientCase):
    def test_reply_forms(self):
        cases = [
            (b"ok done\0", b"ok done\n"),
            (b"no zero byte", b"no zero byte\n"),
            (b"cut\0after zero", b"cut\n"),
            (b"x" * 119, b"x" * 119 + b"\n"),
            (b"\0", b"\n"),
            # Control bytes show as the station's evidence lines show them; the
            # line end and code page 949 text pass.
            (b"ok\x1b[2J\rdone\x08\x7f\ttab\nline\0",
             b"ok\\x1B[2J\\x0Ddone\\x08\\x7F\\x09tab\nline\n"),
            (cp("접수 완료") + b"\x1b]0;x\x07\0", cp("접수 완료") + b"\\x1B]0;x\\x07\n"),
        ]
        for reply, printed in cases:
            with self.subTest(reply=reply):
                self.assert_session("3\n홍길동 10.0.0.7 kim pw\n",
                                    MENU + PROMPT_3 + START_3 + printed + MENU,
                                    [b"$3 " + HONG + b" 10.0.0.7 kim pw\0"], replies=[reply])

    def test_station_closes_while_client_waits(self):
        for console, shown in [("1\nab 10.0.0.1\n2\n", PROMPT_1),
                               ("3\n홍길동 10.0.0.7 kim pw\n", PROMPT_3 + START_3)]:
            with self.subTest(console=console):
                run, chunks, out = self.run_menu(console, [FakeStation.CLOSE])
                self.assertEqual((run.status, out, run.stderr), (0, MENU + shown, STATION_CLOSED))
                self.assertEqual(len(chunks), 1)

    def test_over_long_reply_never_answers_the_next_request(self):
        # Only the first 119 bytes are the reply; the rest is dropped before the
        # next request goes out, so the refusal that follows is what shows and
        # the web server check stays locked.
        reg = b"$1 [abc] ab 10.0.0.1\0"
        self.assert_session(
            "1\nab 10.0.0.1\n1\nab 10.0.0.1\n2\n",
            MENU + PROMPT_1 + b"x" * 119 + b"\n" + MENU + PROMPT_1 + b"error: taken\n"
            + MENU + NOT_REGISTERED + MENU,
            [reg, reg], replies=[b"x" * 119 + b"ok\0", b"error: taken\0"])

    def test_message_nobody_asked_for_is_dropped(self):
        # A whole reply of 119 bytes, then a stray "ok" message behind it: the
        # stray one must not answer the registration that follows.
        self.assert_session(
            "3\n홍길동 10.0.0.7 kim pw\n1\nab 10.0.0.1\n2\n",
            MENU + PROMPT_3 + START_3 + b"vm ok" + b" " * 113 + b"\n" + MENU + PROMPT_1
            + b"error: taken\n" + MENU + NOT_REGISTERED + MENU,
            [b"$3 " + HONG + b" 10.0.0.7 kim pw\0", b"$1 [abc] ab 10.0.0.1\0"],
            replies=[b"vm ok" + b" " * 113 + b"\0" + b"ok\0", b"error: taken\0"])

    def test_station_closed_while_the_client_waits_for_input(self):
        # The station answered and then closed its side while askwell waits at
        # the menu or a prompt: askwell says so at once, without waiting for a
        # line, and nothing more is sent.
        for at_prompt in (False, True):
            with self.subTest(at_prompt=at_prompt):
                close = threading.Event()
                self.addCleanup(close.set)
                station = FakeStation(self, [FakeStation.finish_when(b"ok\0", close)])
                client = LiveClient(self, station.port)
                client.wait_output(MENU)
                client.send(b"1\nab 10.0.0.1\n")
                shown = PROMPT_1 + b"ok\n" + MENU
                client.wait_output(shown)
                if at_prompt:
                    client.send(b"3\n")
                    shown += PROMPT_3
                    client.wait_output(shown)
                close.set()
                self.assertEqual(client.wait_exit(), 0)
                self.assertEqual(self.after_address(client.output()), MENU + shown)
                self.assertEqual(client.error_output(), STATION_CLOSED)
                self.assertTrue(station.wait_peer_closed())
                self.assertEqual(station.chunks(), [b"$1 [abc] ab 10.0.0.1\0"])

    def test_message_at_the_menu_is_dropped_and_the_client_stays(self):
        # Bytes nobody asked for, arriving at the menu, neither end askwell nor
        # answer the next request.
        sent = threading.Event()
        station = FakeStation(self, [FakeStation.pieces(b"ok\0", b"stray ok\0", sent=sent),
                                     b"error: taken\0"])
        client = LiveClient(self, station.port)
        client.wait_output(MENU)
        client.send(b"1\nab 10.0.0.1\n")
        client.wait_output(PROMPT_1 + b"ok\n" + MENU)
        self.assertTrue(sent.wait(timeout_of(10)))
        client.send(b"1\nab 10.0.0.1\n2\n")
        client.wait_output(PROMPT_1 + b"error: taken\n" + MENU + NOT_REGISTERED + MENU)
        client.close_input()
        self.assertEqual(client.wait_exit(), 0)
        self.assertEqual(client.error_output(), b"")


class RepliesInPieces(ClientCase):
    """A reply is read up to its zero byte, however many segments it takes."""

    def test_reply_in_pieces_shows_whole(self):
        reg = b"$1 [abc] ab 10.0.0.1\0"
        cases = [
            # the registration's reply as sent, what shows, whether "$2" unlocks
            ([b"o", b"k\0"], b"ok", True),
            ([bytes([c]) for c in b"ok: yes\0"], b"ok: yes", True),
            ([b"err", b"or: taken\0"], b"error: taken", False),
            ([b"o", b"k\0after"], b"ok", True),
            ([b"x" * 100, b"y" * 30 + b"\0"], b"x" * 100 + b"y" * 19, False),
        ]
        for parts, shown, unlocked in cases:
            with self.subTest(parts=parts[:3]):
                replies = [FakeStation.pieces(*parts), b"verdict\0"]
                want = MENU + PROMPT_1 + shown + b"\n" + MENU
                want += (START_2 + b"verdict\n" if unlocked else NOT_REGISTERED) + MENU
                self.assert_session("1\nab 10.0.0.1\n2\n", want,
                                    [reg] + ([b"$2\0"] if unlocked else []), replies=replies)

    def test_a_reply_that_stops_shows_within_its_bound(self):
        # The station sends part of a reply and then nothing: what came shows
        # once the bound after the first byte has passed, and the menu comes back.
        rest = threading.Event()
        self.addCleanup(rest.set)
        station = FakeStation(self, [FakeStation.pieces(b"par", b"tial", rest, b"late\0")])
        client = LiveClient(self, station.port)
        client.wait_output(MENU)
        client.send(b"1\nab 10.0.0.1\n")
        client.wait_output(PROMPT_1 + b"partial\n" + MENU, timeout_of(10))
        rest.set()
        client.close_input()
        self.assertEqual(client.wait_exit(), 0)
        self.assertEqual(self.after_address(client.output()),
                         MENU + PROMPT_1 + b"partial\n" + MENU)


class RefusedAnswers(ClientCase):
    """Answers the client refuses and asks again for: nothing goes out for them,
    and the next good answer is sent whole."""

    def test_refused_then_asked_again(self):
        label_95 = "l" * (99 - len("$1 [abc]  10.0.0.1"))
        cases = [
            ("1", "", PROMPT_1, FEW_1),
            ("1", "onlylabel", PROMPT_1, FEW_1),
            ("1", label_95 + "x 10.0.0.1", PROMPT_1, REQUEST_LONG),
            ("1", "a" * 97, PROMPT_1, FEW_1),
            ("1", "a" * 98 + " 10.0.0.1", PROMPT_1, LINE_LONG),
            ("1", "a" * 200, PROMPT_1, LINE_LONG),
            ("3", "홍길동 10.0.0.7 kim", PROMPT_3, FEW_3),
            # A blank inside a value would cut it: the station must never get
            # "pass" for the password "pass word".
            ("1", "abcd 10.0.0.1 third", PROMPT_1, MANY_1),
            ("1", "a b c d e f", PROMPT_1, MANY_1),
            ("3", "홍길동 10.0.0.7 kim pass word", PROMPT_3, MANY_3),
            ("3", "홍길동 10.0.0.7 kim pw1 fifth sixth", PROMPT_3, MANY_3),
            ("3", "가나다라마바사아자차 10.0.0.7 kim pw extra", PROMPT_3, MANY_3),
            ("3", "", PROMPT_3, FEW_3),
            ("3", "가나다라마바사아자차 10.0.0.7 kim pw", PROMPT_3, NAME_LONG),
            ("3", "홍길동 10.0.0.7 kim " + "p" * 77, PROMPT_3, REQUEST_LONG),
        ]
        good = {"1": ("ab 10.0.0.1", b"$1 [abc] ab 10.0.0.1\0"),
                "3": ("홍길동 10.0.0.7 kim pw", b"$3 " + HONG + b" 10.0.0.7 kim pw\0")}
        for choice, answer, prompt, refusal in cases:
            with self.subTest(answer=answer):
                retry, request = good[choice]
                start = START_3 if choice == "3" else b""
                self.assert_session(
                    choice + "\n" + answer + "\n" + retry + "\n",
                    MENU + prompt + refusal + prompt + start + b"ok\n" + MENU, [request])

    def test_limits_are_exact(self):
        label_95 = "l" * (99 - len("$1 [abc]  10.0.0.1"))
        nine = "가나다라마바사아자"           # 18 bytes
        cases = [
            ("1\n" + label_95 + " 10.0.0.1\n", 99),
            ("3\n" + nine + "a 10.0.0.7 kim pw\n", 3 + 19 + len(" 10.0.0.7 kim pw")),
        ]
        for console, length in cases:
            with self.subTest(console=console):
                _, chunks, _ = self.run_menu(console)
                self.assertEqual([len(c) for c in chunks], [length + 1])

    def test_short_answer_sends_nothing_stale(self):
        # A full answer first, then a short one: the short one is refused, never
        # completed from the earlier answer's tokens.
        self.assert_session(
            "1\nab 10.0.0.1\n1\ncd\n",
            MENU + PROMPT_1 + b"ok\n" + MENU + PROMPT_1 + FEW_1 + PROMPT_1,
            [b"$1 [abc] ab 10.0.0.1\0"])


class LocaleNotUtf8(ClientCase):
    """Native runs use LC_ALL=C: Korean typed on a UTF-8 terminal arrives as
    UTF-8 bytes, which are not code page 949 and which the station would
    refuse. Windows reads the same bytes from a pipe."""

    def test_answer_that_is_not_code_page_949_is_asked_again(self):
        utf8_name = "홍길동".encode("utf-8")
        with self.assertRaises(UnicodeDecodeError):
            utf8_name.decode("cp949")
        cases = [
            ("3", utf8_name + b" 10.0.0.7 kim pw", PROMPT_3, "홍길동 10.0.0.7 kim pw",
             b"$3 " + HONG + b" 10.0.0.7 kim pw\0"),
            ("1", "한글".encode("utf-8") + b" 10.0.0.1", PROMPT_1, "ab 10.0.0.1",
             b"$1 [abc] ab 10.0.0.1\0"),
        ]
        for choice, bad, prompt, good, request in cases:
            with self.subTest(choice=choice):
                start = START_3 if choice == "3" else b""
                self.assert_session(
                    choice.encode() + b"\n" + bad + b"\n" + cp(good) + b"\n",
                    MENU + prompt + NOT_CP949_INPUT + prompt + start + b"ok\n" + MENU,
                    [request])


class Visibility(unittest.TestCase):
    """Prompts and start messages are on the console before the client waits."""

    def test_prompts_and_start_messages_show_before_waiting(self):
        hold = threading.Event()
        self.addCleanup(hold.set)
        station = FakeStation(self, [FakeStation.held(hold)])
        client = LiveClient(self, station.port)
        client.wait_output(MENU)
        client.send(b"3\n")
        client.wait_output(PROMPT_3)
        client.send(HONG + b" 10.0.0.7 kim pw\n")
        client.wait_output(START_3)
        station.wait_chunks(1)
        hold.set()
        client.wait_output(START_3 + b"held\n" + MENU)
        client.close_input()
        self.assertEqual(client.wait_exit(), 0)


@unittest.skipIf(TARGET.win32, "console conversion is the POSIX UTF-8 locale's")
class Utf8Console(ClientCase):
    def test_korean_name_travels_as_code_page_949(self):
        run, chunks, _ = self.run_menu("3\n홍길동 10.0.0.7 kim pw\n", replies=["접수 ok\0".encode("cp949")],
                                       utf8=True)
        self.assertEqual(chunks, [b"$3 \xc8\xab\xb1\xe6\xb5\xbf 10.0.0.7 kim pw\0"])
        out = run.stdout.decode("utf-8")
        want = (MENU + PROMPT_3 + START_3).decode("cp949") + "접수 ok\n" + MENU.decode("cp949")
        self.assertTrue(out.endswith(want), out)

    def test_input_without_code_page_949_form_is_asked_again(self):
        for choice, prompt, good, request in [
                ("3", PROMPT_3, "홍길동 10.0.0.7 kim pw", b"$3 " + HONG + b" 10.0.0.7 kim pw\0"),
                ("1", PROMPT_1, "ab 10.0.0.1", b"$1 [abc] ab 10.0.0.1\0")]:
            with self.subTest(choice=choice):
                console = choice + "\n\U0001F600 10.0.0.7 kim pw\n" + good + "\n"
                run, chunks, out = self.run_menu(console, utf8=True)
                self.assertEqual(chunks, [request])
                start = START_3 if choice == "3" else b""
                want = MENU + prompt + NO_CP949 + prompt + start + b"ok\n" + MENU
                self.assertTrue(out.decode("utf-8").endswith(want.decode("cp949")), out)

    def test_korean_name_argument_travels_as_code_page_949(self):
        run, chunks, _ = self.run_menu("1\nab 10.0.0.1\n", name="홍길동", utf8=True)
        self.assertEqual(run.status, 0, run)
        self.assertEqual(chunks, [b"$1 [" + HONG + b"] ab 10.0.0.1\0"])

    def test_name_argument_without_code_page_949_form(self):
        station = FakeStation(self)
        run = run_client(self, station.port, "9\n", name="kim\U0001F600", utf8=True)
        self.assertEqual(run.status, 1, run)
        usage = "Usage : " + TARGET.start_name("askwell") + " <IP> <port> <name>\n"
        self.assertEqual(run.stdout.decode("utf-8"),
                         usage + "이름에 코드 페이지 949로 쓸 수 없는 문자가 있음 "
                         "(name has characters outside code page 949).\n")
        self.assertEqual(station.connection_count(), 0)

    def test_menu_line_without_code_page_949_form(self):
        run, chunks, out = self.run_menu("\U0001F600\n", utf8=True)
        self.assertEqual(chunks, [])
        want = (MENU + NO_CP949 + MENU).decode("cp949")
        self.assertTrue(out.decode("utf-8").endswith(want), out)


if __name__ == "__main__":
    unittest.main()
