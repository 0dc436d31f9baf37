"""The virtual machine check ("$3") through the real station and the recording
stand-ins: approval, verdicts, the two launches and their order, the masked
password, over-long values, the argument guard and the end of the console."""

import unittest

from harness import (APPROVAL_NOT_ZERO, NOT_A_VERDICT, TARGET, FakeDns, Station, Student, cp949,
                     ssh_fd3, ssh_url)

OPTIONS = (1, 3)   # "$3" is handled under every option; 2 behaves as 1

NAME = cp949("홍길동")
IP = b"10.0.0.7"
LOGIN = b"kim"
SECRET = b"S3cret-pw"

REFUSED = b"\n error:Virtual Machine data is bad. try another value.\n\0"
APPROVED = b"\n ok: your VM is registered in database.\n"
VERDICT_TEXTS = {
    1: cp949(" Web Server 테스트, SSH테스트 모두 통과"),
    2: cp949(" Web Server 테스트 only 통과"),
    3: cp949(" SSH테스트 only 통과"),
    4: cp949(" Web Server 테스트 / SSH테스트 전체오류"),
}
VERDICT_PROMPT = cp949("결과: (1)Web&SSH통과, (2)Web-only통과, (3)SSH-only통과, (4)실패 ? ")
MASK = b"********"
CONSOLE_CLOSED = b"operator console closed\n"


def approved(verdict):
    """The whole reply of an approved check graded verdict, zero byte included."""
    return APPROVED + VERDICT_TEXTS[verdict] + b"\0"


def tool_path():
    """The browser and SSH client path as the station holds it: the harness
    points both settings at the stand-in."""
    if not TARGET.tools_by_setting:
        raise unittest.SkipTest("the stations find the stand-ins at the candidate paths")
    return TARGET.host_path(TARGET.program("standin")).encode()


def request(*values, sep=b" "):
    """A "$3" request text with values (bytes) joined by sep."""
    return sep.join((b"$3",) + values)


def echo_line(name=NAME, ip=IP, login=LOGIN):
    return (cp949("(가상머신등록) --> 이름=") + name + b", IP=" + ip + b", ID=" + login
            + b", PW=" + MASK + b"\n")


def approval_prompt(shown):
    return b"registering Virtual Machine=[" + shown + b"]... (0)ok, (1)error ? "


def web_line(ip=IP):
    return (b'  "' + tool_path() + b'" ' + ip + b":8080--> "
            + cp949("(VM Web Server 테스팅시작) "))


def ssh_line(name=NAME, login=LOGIN, ip=IP):
    return (b'  "' + tool_path() + b'" -newtab ' + name + b" -url ssh://" + login + b":"
            + MASK + b"@" + ip + b":8022--> " + cp949("(VM SSH 접속 테스팅시작) "))


def guard_line(what, first):
    # An added line: the launch line it follows is still open, so a line end first.
    return (b'\n# not started: the ' + what + b' begins with "' + first
            + b'", which the program would take as an option\n')


def launches_of(name=NAME, ip=IP, login=LOGIN, password=SECRET):
    """The browser's and the SSH client's launches for these values: each its
    argument list and what it read on descriptor 3 (the password there on
    POSIX, where the URL goes without it; nothing there on Windows)."""
    return [([ip + b":8080"], None),
            ([b"-newtab", name, b"-url", ssh_url(login, password, ip)], ssh_fd3(password))]


class VmCheck:
    """One station (with a FakeDns under options 1 and 2) and one student."""

    def __init__(self, test, option=3, hold=False, utf8=False):
        self.test = test
        self.station = Station(test, option=option, utf8=utf8,
                               dns=FakeDns(test) if option != 3 else None)
        if hold:
            self.station.launches.hold()
        self.student = Student(test, self.station)

    def step(self, want):
        """Waits for want and asserts that nothing was printed before it."""
        self.test.assertEqual(self.station.expect(want), b"",
                              "unexpected output before %r%s" % (want, self.station.describe()))

    def send(self, *lines):
        for line in lines:
            self.station.send_line(line)

    def launches(self):
        """Each launch so far: its argument list and what it read on descriptor 3."""
        log = self.station.launches
        return list(zip(log.launches(), log.descriptor3()))

    def assert_hidden(self, secret):
        """The password appears nowhere in what the station printed."""
        self.test.assertNotIn(secret, self.station.stdout(), "password on stdout")
        self.test.assertNotIn(secret, self.station.stderr(), "password on stderr")

    def assert_one_reply(self, want):
        """The reply is exactly want, and nothing follows it."""
        self.test.assertEqual(self.student.recv_reply(), want, self.station.describe())
        self.student.assert_no_reply(0.3)

    def approve_through(self, text, echo, shown, web, ssh, verdict_lines=("1",), secret=None):
        """Runs an approved check from the request to the verdict, each console
        text following the previous one with nothing in between; returns the
        reply. A secret given must appear nowhere in the station's output."""
        self.student.request(text)
        self.step(echo)
        self.step(approval_prompt(shown))
        self.send("0")
        self.step(web)
        self.send("n")
        self.step(ssh)
        self.send("n")
        self.step(VERDICT_PROMPT)
        self.send(*verdict_lines)
        # Each line before the verdict is passed over, and said to be.
        if len(verdict_lines) > 1:
            self.step(b"\n" + NOT_A_VERDICT * (len(verdict_lines) - 1))
        reply = self.student.recv_reply()
        self.station.settle_output()
        self.test.assertEqual(self.station.pending(), b"", "output after the verdict")
        self.test.assertEqual(self.station.pending("stderr"), b"")
        if secret:
            self.assert_hidden(secret)
        return reply

    def approve_plain(self, password=SECRET, verdict_lines=("1",)):
        """approve_through for the usual name, address and login ID."""
        return self.approve_through(request(NAME, IP, LOGIN, password), echo_line(),
                                    request(NAME, IP, LOGIN, MASK),
                                    web_line(), ssh_line(), verdict_lines, password)


def finish_web_check(vm):
    """Ends a "$2" dialogue whose first page has opened (empty domain label)."""
    vm.station.expect(cp949("(도메인주소-테스팅시작) "))
    vm.send("n")
    vm.station.expect(cp949("(4)실패 ? "))
    vm.send("4")
    vm.test.assertEqual(vm.student.recv_reply(), cp949("IP테스트/DNS테스트 오류") + b"\0")


class Verdicts(unittest.TestCase):
    def test_each_verdict_gives_its_reply_and_both_launches(self):
        for option in OPTIONS:
            for verdict in (1, 2, 3, 4):
                with self.subTest(option=option, verdict=verdict):
                    vm = VmCheck(self, option)
                    reply = vm.approve_plain(verdict_lines=[str(verdict)])
                    self.assertEqual(reply, approved(verdict))
                    self.assertEqual(vm.launches(), launches_of())
                    vm.student.assert_no_reply(0.3)

    def test_longest_reply_is_81_bytes(self):
        vm = VmCheck(self)
        reply = vm.approve_plain(verdict_lines=["1"])
        self.assertEqual(reply, b"\n ok: your VM is registered in database.\n"
                         + cp949(" Web Server 테스트, SSH테스트 모두 통과") + b"\0")
        self.assertEqual(len(reply), 81)

    def test_verdict_prompt_passes_over_other_lines_with_a_line_each(self):
        vm = VmCheck(self)
        vm.student.request(request(NAME, IP, LOGIN, SECRET))
        vm.station.expect(approval_prompt(request(NAME, IP, LOGIN, MASK)))
        vm.send("0", "n", "n")
        vm.station.expect(VERDICT_PROMPT)
        vm.send("0", "5", "-2", "word", "")
        # Input meaning is unchanged: each line is passed over, and said to be.
        vm.step(b"\n" + NOT_A_VERDICT * 5)
        vm.station.assert_quiet(0.5)
        vm.student.assert_no_reply(0.1)
        vm.send("3")
        self.assertEqual(vm.student.recv_reply(), approved(3))
        self.assertEqual(vm.station.pending(), b"")
        self.assertEqual(vm.station.stdout().count(VERDICT_PROMPT), 1)
        vm.assert_hidden(SECRET)

    def test_verdict_by_the_number_at_the_start_of_the_line(self):
        for lines, verdict in ((["  2 and more"], 2), (["3x"], 3), (["+4"], 4),
                               (["x1", "12", "1"], 1)):
            with self.subTest(lines=lines):
                vm = VmCheck(self)
                self.assertEqual(vm.approve_plain(verdict_lines=lines), approved(verdict))
                self.assertEqual(vm.launches(), launches_of())


class Approval(unittest.TestCase):
    def test_answers(self):
        cases = [("0", True), ("00", True), ("+0", True), ("-0", True),
                 ("1", False), ("2", False), ("-1", False), ("x", False)]
        for answer, approves in cases:
            with self.subTest(answer=answer):
                vm = VmCheck(self)
                vm.student.request(request(NAME, IP, LOGIN, SECRET))
                vm.station.expect(approval_prompt(request(NAME, IP, LOGIN, MASK)))
                vm.send(answer)
                if approves:
                    vm.step(web_line())
                    vm.send("n")
                    vm.step(ssh_line())
                    vm.send("n")
                    vm.step(VERDICT_PROMPT)
                    vm.send("4")
                    vm.assert_one_reply(approved(4))
                    self.assertEqual(vm.launches(), launches_of())
                else:
                    vm.assert_one_reply(REFUSED)
                    # A refusal by any answer but the offered 1 is said.
                    if answer != "1":
                        vm.step(b"\n" + APPROVAL_NOT_ZERO)
                    vm.station.assert_quiet(0.2)
                    self.assertEqual(vm.launches(), [])
                vm.assert_hidden(SECRET)

    def test_empty_lines_do_not_answer(self):
        vm = VmCheck(self)
        vm.student.request(request(NAME, IP, LOGIN, SECRET))
        vm.station.expect(approval_prompt(request(NAME, IP, LOGIN, MASK)))
        vm.send("", "", "")
        vm.station.assert_quiet(0.3)
        vm.student.assert_no_reply(0.1)
        vm.send("1")
        vm.assert_one_reply(REFUSED)
        vm.assert_hidden(SECRET)


class Refusal(unittest.TestCase):
    def test_refused_check_starts_nothing(self):
        for option in OPTIONS:
            with self.subTest(option=option):
                vm = VmCheck(self, option)
                vm.student.request(request(NAME, IP, LOGIN, SECRET))
                vm.step(echo_line())
                vm.step(approval_prompt(request(NAME, IP, LOGIN, MASK)))
                vm.send("1")
                reply = vm.student.recv_reply()
                self.assertEqual(reply, REFUSED)
                self.assertEqual(len(reply), 57)
                vm.station.assert_quiet(0.3)
                self.assertEqual(vm.launches(), [])
                vm.assert_hidden(SECRET)

    def test_a_later_web_check_never_reads_the_vm_values(self):
        # The virtual machine is another host than the registered web server:
        # without a "$1" the web check has nothing to open.
        vm = VmCheck(self, option=1)
        vm.student.request(request(NAME, IP, LOGIN, SECRET))
        vm.station.expect("(0)ok, (1)error ? ")
        vm.send("1")
        self.assertEqual(vm.student.recv_reply(), REFUSED)
        vm.student.request("$2")
        vm.step(cp949(" ID(0): 이름:, 서버IP: --> (IP주소-테스팅시작) "))
        vm.send("n")
        self.assertEqual(vm.station.launches.wait(1), [[b"/wordpress"]])
        finish_web_check(vm)
        vm.assert_hidden(SECRET)

    def test_sent_again_replaces_the_values(self):
        vm = VmCheck(self)
        vm.student.request(request(b"first", b"10.9.9.9", b"lee", b"Other-pw1"))
        vm.station.expect("(0)ok, (1)error ? ")
        vm.send("1")
        self.assertEqual(vm.student.recv_reply(), REFUSED)
        self.assertEqual(vm.approve_plain(verdict_lines=["2"]), approved(2))
        self.assertEqual(vm.launches(), launches_of())
        vm.assert_hidden(SECRET)
        vm.assert_hidden(b"Other-pw1")


class Connections(unittest.TestCase):
    def test_reply_on_the_requesting_connection_after_others_left(self):
        vm = VmCheck(self)
        late = Student(self, vm.station)
        vm.student.close()
        later = Student(self, vm.station)
        late.request(request(NAME, IP, LOGIN, SECRET))
        vm.station.expect("(0)ok, (1)error ? ")
        vm.send("1")
        self.assertEqual(late.recv_reply(), REFUSED)
        later.assert_no_reply(0.3)
        vm.assert_hidden(SECRET)

    def test_second_check_waits_for_the_first(self):
        vm = VmCheck(self)
        other = Student(self, vm.station)
        vm.student.request(request(NAME, IP, LOGIN, SECRET))
        vm.station.expect("(0)ok, (1)error ? ")
        other.request(request(b"lee", b"10.0.0.8", b"lee", b"Other-pw1"))
        vm.station.assert_quiet(0.3)    # the first dialogue holds the console
        vm.send("1")
        self.assertEqual(vm.student.recv_reply(), REFUSED)
        vm.step(echo_line(b"lee", b"10.0.0.8", b"lee"))
        vm.step(approval_prompt(request(b"lee", b"10.0.0.8", b"lee", MASK)))
        vm.send("1")
        self.assertEqual(other.recv_reply(), REFUSED)
        vm.student.assert_no_reply(0.2)
        vm.assert_hidden(SECRET)
        vm.assert_hidden(b"Other-pw1")


class Launches(unittest.TestCase):
    def test_each_launch_waits_for_its_line_and_for_the_one_before(self):
        vm = VmCheck(self, hold=True)
        log = vm.station.launches
        vm.student.request(request(NAME, IP, LOGIN, SECRET))
        vm.station.expect(approval_prompt(request(NAME, IP, LOGIN, MASK)))
        vm.send("0")
        vm.step(web_line())
        vm.station.assert_quiet(0.3)
        self.assertEqual(vm.launches(), [], "browser started before its n line")
        vm.send("n")
        log.wait(1)
        vm.station.assert_quiet(0.3)   # the browser still runs: no SSH line yet
        log.release()
        vm.step(ssh_line())            # shown only now, so the browser has ended
        log.hold()
        vm.station.assert_quiet(0.3)
        self.assertEqual(len(vm.launches()), 1, "SSH client started before its n line")
        vm.send("n")
        log.wait(2)
        vm.station.assert_quiet(0.3)   # the SSH client still runs: no verdict prompt
        log.release()
        vm.step(VERDICT_PROMPT)
        vm.send("2")
        vm.assert_one_reply(approved(2))
        self.assertEqual(vm.launches(), launches_of())
        vm.assert_hidden(SECRET)

    def test_passwords_arrive_unchanged(self):
        # Quotes, backslashes and percent signs must survive the command line.
        for password in (b'S3cret"pw', b"S3cret\\", b'S3\\"cret', b"%PATH%S3cret",
                         b"S3cret&|<>^"):
            with self.subTest(password=password):
                vm = VmCheck(self)
                self.assertEqual(vm.approve_plain(password=password), approved(1))
                self.assertEqual(vm.launches(), launches_of(password=password))


class PasswordPath(unittest.TestCase):
    """On POSIX, where any local user can read a command line, the password
    reaches the SSH client only on its descriptor 3; on Windows in the URL."""

    PASSWORD = b"Fd3-Only-Distinctive-S3cret-4b7e9a0c"

    def test_password_reaches_the_ssh_client_by_its_own_path(self):
        for option in OPTIONS:
            with self.subTest(option=option):
                vm = VmCheck(self, option)
                self.assertEqual(vm.approve_plain(password=self.PASSWORD), approved(1))
                (web, web_fd3), (ssh, ssh_fd3_read) = vm.launches()
                self.assertIsNone(web_fd3, "the browser was handed a descriptor 3")
                self.assertEqual(ssh[:3], [b"-newtab", NAME, b"-url"])
                if TARGET.secret_on_fd3:
                    self.assertEqual(ssh[3], b"ssh://kim@10.0.0.7:8022")
                    self.assertEqual(ssh_fd3_read, self.PASSWORD + b"\n")
                    for arg in web + ssh:
                        self.assertNotIn(self.PASSWORD, arg, "password on a command line")
                else:
                    self.assertEqual(ssh[3], b"ssh://kim:" + self.PASSWORD + b"@10.0.0.7:8022")
                    self.assertIsNone(ssh_fd3_read)
                vm.assert_hidden(self.PASSWORD)


@unittest.skipUnless(TARGET.secret_on_fd3, "the URL carries the password there, as specified")
class PasswordInTheConsolesEncoding(unittest.TestCase):
    """The password on descriptor 3 is text for the machine's login, in the
    console's encoding like every other text: UTF-8 under a UTF-8 locale (a
    Linux account's Korean password is UTF-8), code page 949 bytes unchanged
    under any other."""

    PASSWORD = "비밀번호"

    def test_korean_password_as_the_console_reads_text(self):
        for utf8, want in ((True, self.PASSWORD.encode()), (False, cp949(self.PASSWORD))):
            with self.subTest(utf8=utf8):
                vm = VmCheck(self, utf8=utf8)
                vm.student.request(request(NAME, IP, LOGIN, cp949(self.PASSWORD)))
                vm.station.expect("PW=********\n")
                vm.station.expect("(0)ok, (1)error ? ")
                vm.send("0", "n", "n")
                vm.station.expect(VERDICT_PROMPT.decode("cp949"))
                vm.send("1")
                self.assertEqual(vm.student.recv_reply(), approved(1))
                (_, _), (args, fd3) = vm.launches()
                self.assertEqual(args[3], b"ssh://kim@10.0.0.7:8022")
                self.assertEqual(fd3, want + b"\n")
                for form in (self.PASSWORD.encode(), cp949(self.PASSWORD)):
                    vm.assert_hidden(form)


class Masking(unittest.TestCase):
    def test_every_length_shows_eight_asterisks(self):
        # A one-byte password is checked by the exact console texts.
        for password in (b"^", SECRET + b"Z" * 40):
            with self.subTest(length=len(password)):
                vm = VmCheck(self)
                self.assertEqual(vm.approve_plain(password=password), approved(1))
                self.assertEqual(vm.launches(), launches_of(password=password))

    def test_no_password(self):
        vm = VmCheck(self)
        text = request(NAME, IP, LOGIN)
        reply = vm.approve_through(text, echo_line(), text, web_line(), ssh_line())
        self.assertEqual(reply, approved(1))
        self.assertEqual(vm.launches(), launches_of(password=b""))
        args, fd3 = vm.launches()[1]
        if TARGET.secret_on_fd3:
            self.assertEqual((args[3], fd3), (b"ssh://kim@10.0.0.7:8022", b"\n"))
        else:
            self.assertEqual((args[3], fd3), (b"ssh://kim:@10.0.0.7:8022", None))

    def test_extra_tokens_are_shown_unmasked(self):
        vm = VmCheck(self)
        text = request(NAME, IP, LOGIN, SECRET, b"extra-1", b"more")
        reply = vm.approve_through(text, echo_line(),
                                   request(NAME, IP, LOGIN, MASK, b"extra-1", b"more"),
                                   web_line(), ssh_line(), secret=SECRET)
        self.assertEqual(reply, approved(1))
        self.assertEqual(vm.launches(), launches_of())


class Values(unittest.TestCase):
    def test_korean_name_reaches_the_ssh_client_unchanged(self):
        vm = VmCheck(self)
        vm.approve_plain()
        self.assertEqual(vm.launches()[1][0][1], b"\xc8\xab\xb1\xe6\xb5\xbf")
        self.assertIn(cp949("이름=홍길동,"), vm.station.stdout())

    @unittest.skipIf(TARGET.win32, "the UTF-8 console is a native setting")
    def test_korean_name_under_a_utf8_console(self):
        # The console shows UTF-8; the SSH client still gets code page 949 bytes.
        vm = VmCheck(self, utf8=True)
        vm.student.request(request(NAME, IP, LOGIN, SECRET))
        vm.step("(가상머신등록) --> 이름=홍길동, IP=10.0.0.7, ID=kim, PW=********\n")
        vm.step("registering Virtual Machine=[$3 홍길동 10.0.0.7 kim ********]... "
                "(0)ok, (1)error ? ")
        vm.send("0", "n", "n")
        vm.station.expect(VERDICT_PROMPT.decode("cp949"))
        vm.send("1")
        self.assertEqual(vm.student.recv_reply(), approved(1))
        self.assertEqual(vm.launches(), launches_of())
        self.assertIn("-newtab 홍길동 -url".encode(), vm.station.stdout())
        vm.assert_hidden(SECRET)

    def test_long_tokens_outside_the_fields_are_no_fault(self):
        # Only the four values have fields; the command token and extra tokens
        # are shown, never stored, so their length does not matter.
        cases = [
            ("long command token", b"$3" + b"x" * 60, b""),
            ("long extra token", b"$3", b" " + b"e" * 50),
        ]
        for title, command, tail in cases:
            with self.subTest(title):
                vm = VmCheck(self)
                text = b" ".join([command, NAME, IP, LOGIN, SECRET]) + tail
                shown = b" ".join([command, NAME, IP, LOGIN, MASK]) + tail
                reply = vm.approve_through(text, echo_line(), shown, web_line(), ssh_line(),
                                           secret=SECRET)
                self.assertEqual(reply, approved(1))
                self.assertEqual(vm.launches(), launches_of())

    def test_full_chunk_without_zero_byte(self):
        # 100 bytes, the most one receive takes: the password ends the chunk.
        password = b"S3cret-" + b"p" * 42
        text = request(b"n" * 34, IP, LOGIN, password)
        self.assertEqual(len(text), 100)
        vm = VmCheck(self)
        vm.student.send(text)
        vm.step(echo_line(b"n" * 34))
        vm.step(approval_prompt(request(b"n" * 34, IP, LOGIN, MASK)))
        vm.send("1")
        vm.assert_one_reply(REFUSED)
        vm.assert_hidden(password)

    def test_empty_fields(self):
        cases = [
            ("no values", request(), b"", b"", b""),
            ("name only", request(NAME), NAME, b"", b""),
            ("no login ID", request(NAME, IP), NAME, IP, b""),
        ]
        for title, text, name, ip, login in cases:
            with self.subTest(title):
                vm = VmCheck(self)
                reply = vm.approve_through(text, echo_line(name, ip, login), text,
                                           web_line(ip), ssh_line(name, login, ip))
                self.assertEqual(reply, approved(1))
                self.assertEqual(vm.launches(), launches_of(name, ip, login, b""))
        empty_url = b"ssh://@:8022" if TARGET.secret_on_fd3 else b"ssh://:@:8022"
        self.assertEqual(launches_of(b"", b"", b"", b""),
                         [([b":8080"], None),
                          ([b"-newtab", b"", b"-url", empty_url], ssh_fd3(b""))])

    def test_separators_are_shown_as_received(self):
        cases = [
            ("tabs", b"\t"),
            ("several blanks", b"   "),
            ("mixed", b" \t \t"),
        ]
        for title, sep in cases:
            with self.subTest(title):
                vm = VmCheck(self)
                text = request(NAME, IP, LOGIN, SECRET, sep=sep)
                reply = vm.approve_through(text, echo_line(),
                                           request(NAME, IP, LOGIN, MASK, sep=sep),
                                           web_line(), ssh_line(), secret=SECRET)
                self.assertEqual(reply, approved(1))
                self.assertEqual(vm.launches(), launches_of())
                vm.assert_hidden(SECRET)

    def test_blanks_around_the_request_are_shown_as_received(self):
        vm = VmCheck(self)
        text = b"  " + request(NAME, IP, LOGIN, SECRET) + b" \t "
        shown = b"  " + request(NAME, IP, LOGIN, MASK) + b" \t "
        reply = vm.approve_through(text, echo_line(), shown, web_line(), ssh_line(),
                                   secret=SECRET)
        self.assertEqual(reply, approved(1))
        vm.assert_hidden(SECRET)

    def test_49_bytes_fit_every_field(self):
        long_value = b"v" * 49
        for field in range(4):
            with self.subTest(field=field):
                values = [NAME, IP, LOGIN, SECRET]
                values[field] = long_value
                name, ip, login, password = values
                vm = VmCheck(self)
                reply = vm.approve_through(
                    request(*values), echo_line(name, ip, login),
                    request(name, ip, login, MASK), web_line(ip), ssh_line(name, login, ip),
                    secret=password)
                self.assertEqual(reply, approved(1))
                self.assertEqual(vm.launches(), launches_of(name, ip, login, password))


class OverLong(unittest.TestCase):
    FIELDS = [(b"name", 0), (b"IP address", 1), (b"login ID", 2), (b"password", 3)]

    def over_long_request(self, field, value):
        values = [NAME, IP, LOGIN, SECRET]
        values[field] = value
        return request(*values)

    def test_value_over_49_bytes_is_refused_without_asking(self):
        value = b"Long-" + b"w" * 45   # 50 bytes
        for option in OPTIONS:
            for what, field in self.FIELDS:
                with self.subTest(option=option, field=what):
                    vm = VmCheck(self, option)
                    vm.student.request(self.over_long_request(field, value))
                    vm.assert_one_reply(REFUSED)
                    line = b"# (virtual machine refused: the " + what \
                        + b" is longer than 49 bytes)\n"
                    vm.step(line)
                    vm.station.assert_quiet(0.2)
                    self.assertEqual(vm.station.stderr(), b"")
                    self.assertEqual(vm.launches(), [])
                    vm.assert_hidden(value)
                    vm.assert_hidden(SECRET)

    def test_refused_value_leaves_all_fields_empty(self):
        for what, field in self.FIELDS:
            with self.subTest(field=what):
                vm = VmCheck(self, option=1)
                # A first check fills the fields; the web check after shows
                # that neither check's values reached the registration's.
                vm.student.request(request(NAME, IP, LOGIN, SECRET))
                vm.station.expect("(0)ok, (1)error ? ")
                vm.send("1")
                self.assertEqual(vm.student.recv_reply(), REFUSED)
                vm.student.request(self.over_long_request(field, b"x" * 60))
                self.assertEqual(vm.student.recv_reply(), REFUSED)
                vm.station.expect(b" is longer than 49 bytes)\n")
                vm.student.request("$2")
                vm.step(cp949(" ID(0): 이름:, 서버IP: --> (IP주소-테스팅시작) "))
                vm.send("n")
                self.assertEqual(vm.station.launches.wait(1), [[b"/wordpress"]])
                finish_web_check(vm)


class ArgumentGuard(unittest.TestCase):
    def test_leading_dash_or_slash_skips_that_launch(self):
        cases = [
            # title, name, address, which launches happen, guard line after web / SSH
            ("name -", b"-evil", IP, ["web"], None, (b"name", b"-")),
            ("name /", b"/evil", IP, ["web"], None, (b"name", b"/")),
            ("address -", NAME, b"-1.2.3.4", ["ssh"], (b"IP address", b"-"), None),
            ("address /", NAME, b"/1.2.3.4", ["ssh"], (b"IP address", b"/"), None),
            ("both", b"-evil", b"/1.2.3.4", [], (b"IP address", b"/"), (b"name", b"-")),
            ("inside is fine", b"e-/vil", b"1.2-3/4", ["web", "ssh"], None, None),
        ]
        for title, name, ip, started, after_web, after_ssh in cases:
            with self.subTest(title):
                vm = VmCheck(self)
                vm.student.request(request(name, ip, LOGIN, SECRET))
                vm.step(echo_line(name, ip))
                vm.step(approval_prompt(request(name, ip, LOGIN, MASK)))
                vm.send("0")
                vm.step(web_line(ip))
                vm.send("n")
                if after_web:
                    vm.step(guard_line(*after_web))
                vm.step(ssh_line(name, LOGIN, ip))
                vm.send("n")
                if after_ssh:
                    vm.step(guard_line(*after_ssh))
                vm.step(VERDICT_PROMPT)
                vm.send("3")
                vm.assert_one_reply(approved(3))
                web, ssh = launches_of(name, ip)
                self.assertEqual(vm.launches(),
                                 [args for key, args in (("web", web), ("ssh", ssh))
                                  if key in started])
                vm.assert_hidden(SECRET)


class ConsoleEnd(unittest.TestCase):
    """The console ends at each point of the dialogue: the check is refused,
    the station says so on standard error and ends with status 1."""

    def at_approval(self, vm):
        vm.station.expect("(0)ok, (1)error ? ")
        return 0

    def at_approval_without_line_end(self, vm):
        vm.station.expect("(0)ok, (1)error ? ")
        vm.station.send_raw(b"0")   # read as 0, but the launch pause meets the end
        return 0

    def at_web_pause(self, vm):
        vm.station.expect("(0)ok, (1)error ? ")
        vm.send("0", "", "x", "N")
        vm.step(web_line())
        return 0

    def while_browser_runs(self, vm):
        vm.station.launches.hold()
        vm.station.expect("(0)ok, (1)error ? ")
        vm.send("0", "n")
        vm.station.launches.wait(1)
        vm.station.close_console()
        vm.station.launches.release()
        return 1

    def at_ssh_pause(self, vm):
        vm.station.expect("(0)ok, (1)error ? ")
        vm.send("0", "n")
        vm.step(web_line())
        vm.step(ssh_line())
        return 1

    def while_ssh_client_runs(self, vm):
        vm.station.expect("(0)ok, (1)error ? ")
        vm.send("0", "n")
        vm.step(web_line())
        vm.step(ssh_line())
        vm.station.launches.hold()
        vm.send("n")
        vm.station.launches.wait(2)
        vm.station.close_console()
        vm.station.launches.release()
        return 2

    def at_verdict(self, vm):
        vm.station.expect("(0)ok, (1)error ? ")
        vm.send("0", "n", "n")
        vm.station.expect(VERDICT_PROMPT)
        vm.send("5", "")
        return 2

    def test_end_at_each_point(self):
        points = [self.at_approval, self.at_approval_without_line_end, self.at_web_pause,
                  self.while_browser_runs, self.at_ssh_pause, self.while_ssh_client_runs,
                  self.at_verdict]
        for option in OPTIONS:
            for point in points:
                with self.subTest(option=option, point=point.__name__):
                    vm = VmCheck(self, option)
                    vm.student.request(request(NAME, IP, LOGIN, SECRET))
                    launched = point(vm)
                    vm.station.close_console()
                    self.assertEqual(vm.student.recv_reply(), REFUSED)
                    self.assertEqual(vm.station.wait_exit(), 1)
                    self.assertEqual(vm.station.stderr(), CONSOLE_CLOSED)
                    self.assertEqual(vm.launches(), launches_of()[:launched])
                    self.assertTrue(vm.student.closed(), "connection left open")
                    vm.assert_hidden(SECRET)


if __name__ == "__main__":
    unittest.main()
