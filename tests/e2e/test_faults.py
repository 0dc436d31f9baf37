"""Faults around the real station: students who vanish, crowds, many short
connections, requests split or joined by TCP, trouble on the DNS link, the
operator console ending while others wait, outside programs that cannot run,
run long or fail, and bad bytes in every field. After each fault the station
must still be running (or, for the console, end as it should) and serve the
next student.

Every station started here is also checked, at the end of its test, for
sanitizer reports on its standard error (AddressSanitizer, UndefinedBehavior-
Sanitizer, ThreadSanitizer), so the asan and tsan builds fail on them.

GW_SLOW_TESTS=1 adds the DNS service that never answers (the station gives it
30 s per reply)."""

import os
import random
import re
import socket
import struct
import tempfile
import threading
import unittest

from fake_station import FakeStation, run_client
from harness import (APPROVAL_END, DEFAULT_TIMEOUT, TARGET, FakeDns, Station, Student,
                     REFUSAL, cp949, timeout_of, unfit_request, wait_until)
from test_room_order import settled_futex_count, threads_in_futex

VM_REFUSED = b"\n error:Virtual Machine data is bad. try another value.\n\0"
VM_OK = cp949("\n ok: your VM is registered in database.\n")
VM_VERDICT_1 = VM_OK + cp949(" Web Server 테스트, SSH테스트 모두 통과") + b"\0"
# Console texts stay str: the station fixture encodes them for its console.
VM_WEB_LINE_END = "--> (VM Web Server 테스팅시작) "
VM_SSH_LINE_END = "--> (VM SSH 접속 테스팅시작) "
VM_VERDICT_PROMPT = "결과: (1)Web&SSH통과, (2)Web-only통과, (3)SSH-only통과, (4)실패 ? "
VM_ECHO_START = cp949("(가상머신등록) --> ")
WEB_FIRST_END = " --> (IP주소-테스팅시작) "
WEB_SECOND_END = " --> (도메인주소-테스팅시작) "
WEB_VERDICT_PROMPT = "결과: (1)DNS&IP통과, (2)IP통과, (3)DNS통과, (4)실패 ? "
WEB_VERDICT_2 = cp949("IP테스트 only 통과") + b"\0"
WEB_FALLBACK = cp949("에러. 재시도할 것!!!") + b"\0"
REGISTERED = b"ok: your name is registered in DNS database.\0"
NOT_REGISTERED = b"error: DNS name or IP address is bad. try another value.\0"
CONSOLE_CLOSED = b"operator console closed\n"
FIELD_MAX = 49   # text bytes that a 50-byte record field holds
# The start of the added console line for a "$3" with control bytes or bad code page 949.
VM_UNFIT_NOTE = b"# virtual machine refused: the request "

def expect_unfit_note(station):
    """Waits for the whole added line of a refused unfit "$3"; what came before it."""
    before = station.expect(VM_UNFIT_NOTE)
    station.test.assertIn(station.expect(b"\n"), (b"holds a control byte",
                                                  b"is not well-formed code page 949"))
    return before


def sanitizer_build():
    """The sanitizers the binaries under test were built with ("" for none)."""
    try:
        with open(os.path.join(TARGET.bin_dir, "CMakeCache.txt")) as f:
            found = re.search(r"^GW_SANITIZE:STRING=(.*)$", f.read(), re.M)
    except OSError:
        return ""
    return found.group(1).strip() if found else ""


def start(test, option=3, dns=None, **kwargs):
    """A station, with a stand-in DNS service under options 1 and 2."""
    if option != 3 and dns is None:
        dns = FakeDns(test)
    return Station(test, option=option, dns=dns, **kwargs)


def reset_on_close(student):
    """Makes close() send a reset instead of an orderly end."""
    student.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def vm_refused(test, station, student, request="$3 kim 10.0.0.7 kim pw"):
    """One "$3" that the operator refuses: shows that the station serves."""
    student.request(request)
    station.expect(APPROVAL_END)
    station.send_line("1")
    test.assertEqual(student.recv_reply(), VM_REFUSED)


def vm_approved(test, station, student, request="$3 kim 10.0.0.7 kim pw"):
    """One whole "$3" dialogue, approved and graded 1."""
    student.request(request)
    for text, answer in ((APPROVAL_END, "0"), (VM_WEB_LINE_END, "n"), (VM_SSH_LINE_END, "n"),
                         (VM_VERDICT_PROMPT, "1")):
        station.expect(text)
        station.send_line(answer)
    test.assertEqual(student.recv_reply(), VM_VERDICT_1)


def echo_values(line):
    """The four values of a "$3" echo line (bytes after its start)."""
    found = re.match(rb"^" + re.escape(cp949("이름=")) + rb"(.*), IP=(.*), ID=(.*), PW=(.*)$",
                     line, re.S)
    return list(found.groups()) if found else None


def proc_status(pid):
    """(threads, VmRSS in kB, open descriptors) of a running process."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0]), fds


# ---------------------------------------------------------------------------


class Peers(unittest.TestCase):
    # (where the student vanishes, the console lines up to there, the rest of the dialogue)
    VANISH = [
        ("before the operator answers the approval", [APPROVAL_END], ["1"]),
        # Seen gone before the launch: nothing more is started or asked.
        ("at the first launch pause", [APPROVAL_END, "0", VM_WEB_LINE_END],
         ["n", "# ID(0) has left during this virtual machine check: nothing more is started "
               "or asked\n"]),
        ("at the verdict", [APPROVAL_END, "0", VM_WEB_LINE_END, "n", VM_SSH_LINE_END, "n",
                            VM_VERDICT_PROMPT], ["2"]),
    ]

    def run_steps(self, station, steps):
        """steps alternate: a text to expect, a line to type."""
        for i, step in enumerate(steps):
            if i % 2 == 0:
                station.expect(step)
            else:
                station.send_line(step)

    def test_student_vanishes_in_its_dialogue(self):
        for where, before, after in self.VANISH:
            for reset in (False, True):
                with self.subTest(where=where, reset=reset):
                    station = start(self)
                    leaver, next_one = Student(self, station), Student(self, station)
                    leaver.request("$3 kim 10.0.0.7 kim pw")
                    self.run_steps(station, before)
                    if reset:
                        reset_on_close(leaver)
                    leaver.close()
                    # The operator finishes; the reply fails without a word.
                    for i, step in enumerate(after):
                        (station.send_line if i % 2 == 0 else station.expect)(step)
                    vm_refused(self, station, next_one, "$3 lee 10.0.0.8 lee pw")
                    vm_approved(self, station, Student(self, station))
                    self.assertTrue(station.running(), station.describe())
                    self.assertEqual(station.stderr(), b"")

    def test_web_check_of_a_student_who_left(self):
        station = start(self, option=1)
        leaver = Student(self, station)
        leaver.request("$2")
        station.expect(WEB_FIRST_END)
        leaver.close()
        station.send_line("n")
        # Seen gone before the launch: nothing is started, and the check ends.
        station.expect("# ID(0) has left during this web server check: nothing more is started "
                       "or asked\n")
        self.assertEqual(station.launches.launches(), [])
        other = Student(self, station)
        other.request("$2")
        self.run_steps(station, [WEB_FIRST_END, "n", WEB_SECOND_END, "n", WEB_VERDICT_PROMPT, "2"])
        self.assertEqual(other.recv_reply(), WEB_VERDICT_2)

    def served(self, student):
        """True when the student's "$1" gets the option 3 refusal."""
        return student.refused_at_once(timeout_of(2))

    def test_sixty_students_at_once(self):
        station = start(self)
        socks, lock = [], threading.Lock()

        def connect():
            try:
                s = socket.create_connection(("127.0.0.1", station.port),
                                             timeout=timeout_of(10))
            except OSError:
                return   # not even accepted: turned away too
            with lock:
                socks.append(s)
        threads = [threading.Thread(target=connect) for _ in range(60)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout_of(30))
        students = []
        for s in socks:
            student = Student.__new__(Student)
            student.test, student.station, student.sock = self, station, s
            self.addCleanup(student.close)
            students.append(student)
        results = [self.served(s) for s in students]
        self.assertEqual(results.count(True), 50, station.describe())
        live = [s for s, ok in zip(students, results) if ok]
        for s, ok in zip(students, results):
            if not ok:
                self.assertTrue(s.closed(timeout_of(2)), "a 51st connection was kept open")
        # The 50 go on working, and a freed place serves a newcomer.
        self.assertEqual([self.served(s) for s in live], [True] * 50)
        live.pop(7).close()
        for _ in range(50):
            newcomer = Student(self, station)
            if self.served(newcomer):
                break
            newcomer.close()
        else:
            self.fail("a freed place served nobody" + station.describe())
        self.assertEqual([self.served(s) for s in live], [True] * 49)
        self.assertTrue(station.running(), station.describe())

    def test_students_who_left_during_a_dialogue_make_room_for_newcomers(self):
        # A full room; five leave while a dialogue holds the station, and five
        # others connect after them. When the dialogue ends the leavers' places
        # go to the newcomers, although the leavers' own turns to leave the
        # room come only after the newcomers have been let in.
        station = start(self)
        students = [Student(self, station) for _ in range(50)]
        self.assertEqual([self.served(s) for s in students], [True] * 50, station.describe())
        students[0].request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        waiting = settled_futex_count(station.proc.pid)
        for leaver in students[1:6]:
            leaver.leave()
        # Natively the leavers' threads are also seen waiting for their turn;
        # under Wine, seen gone by the station's end of each connection has to do.
        if waiting is not None:
            self.assertTrue(wait_until(lambda: threads_in_futex(station.proc.pid) >= waiting + 5,
                                       timeout_of(30)), "the leavers never waited for their turn")
        newcomers = [Student(self, station) for _ in range(5)]
        for newcomer in newcomers:
            newcomer.request("$1")
        station.send_line("1")
        self.assertEqual(students[0].recv_reply(), VM_REFUSED)
        for newcomer in newcomers:
            self.assertEqual(newcomer.recv_reply(timeout_of(10)), REFUSAL, station.describe())
        self.assertEqual([self.served(s) for s in students[6:]], [True] * 44)

    def test_many_students_connect_leave_and_send_at_once(self):
        # Churn on the client table and the lock from 20 threads while the
        # operator runs whole dialogues for a student who stays.
        station = start(self)
        errors = []

        def churn(seed):
            rng = random.Random(seed)
            try:
                for _ in range(60):
                    s = socket.create_connection(("127.0.0.1", station.port),
                                                 timeout=timeout_of(10))
                    s.settimeout(timeout_of(10))
                    for _ in range(rng.randint(0, 3)):
                        s.sendall(b"$2\0")
                        got = b""
                        while len(got) < len(REFUSAL):
                            piece = s.recv(100)
                            if not piece:
                                raise OSError("closed by the station")
                            got += piece
                        if got != REFUSAL:
                            raise AssertionError("reply %r" % got)
                    if rng.random() < 0.5:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
            except (OSError, AssertionError) as e:
                errors.append("thread %d: %s" % (seed, e))
        stayer = Student(self, station)
        vm_refused(self, station, stayer)   # its thread is running
        threads = [threading.Thread(target=churn, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for _ in range(5):
            vm_approved(self, station, stayer)
        for t in threads:
            t.join(timeout_of(120))
        self.assertEqual(errors, [])
        self.assertFalse(any(t.is_alive() for t in threads), "churn threads still running")
        vm_approved(self, station, Student(self, station))
        self.assertTrue(station.running(), station.describe())

    @unittest.skipIf(TARGET.win32, "reads the station's /proc entries: native target only")
    def test_connect_close_cycles_leave_nothing_behind(self):
        station = start(self)
        pid = station.proc.pid

        def cycles(count):
            # Every fifth cycle waits for a reply: the station has then accepted
            # every earlier connection, so the listen queue (5) never overflows.
            for i in range(count):
                s = socket.create_connection(("127.0.0.1", station.port), timeout=DEFAULT_TIMEOUT)
                kind = i % 5
                if kind == 2:
                    s.sendall(b"x")
                if kind == 4:
                    s.sendall(b"$2\0")
                    s.settimeout(DEFAULT_TIMEOUT)
                    self.assertEqual(s.recv(100), REFUSAL)
                if kind == 3 or (kind == 4 and i % 2):
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()

        def settled(baseline):
            return wait_until(lambda: proc_status(pid)[0] <= baseline[0]
                              and proc_status(pid)[2] <= baseline[2], timeout_of(20))
        cycles(300)   # warm-up: the allocator and the thread start records
        # The main thread, the room view's writer, the thread that waits for
        # an ending signal (POSIX), and a sanitizer's own background thread if any.
        self.assertTrue(wait_until(lambda: proc_status(pid)[0] <= 4, timeout_of(20)))
        baseline = proc_status(pid)
        cycles(10000)
        self.assertTrue(settled(baseline), "threads or descriptors left: %r, before %r"
                        % (proc_status(pid), baseline))
        threads, rss, fds = proc_status(pid)
        # AddressSanitizer keeps freed memory aside (its quarantine) and grows by
        # tens of MiB here, so memory is judged on builds without sanitizers.
        if not sanitizer_build():
            self.assertLessEqual(rss - baseline[1], 4 * 1024, "VmRSS grew from %d kB to %d kB"
                                 % (baseline[1], rss))
        self.assertLessEqual(threads, baseline[0])
        self.assertLessEqual(fds, baseline[2])
        vm_refused(self, station, Student(self, station))

    def send_in_pieces(self, student, pieces):
        """Each piece in a TCP segment of its own, and each but the last only
        once the station's receive has taken the one before, so that each
        receive brings one piece (the last may wait unread at a student thread
        that is in a dialogue)."""
        student.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i, piece in enumerate(pieces):
            if i > 0:
                student.wait_taken()
            student.send(piece)

    def test_request_split_across_two_segments(self):
        station = start(self, option=1)
        student = Student(self, station)
        self.send_in_pieces(student, [b"$1 [kim] we", b"b1 10.0.0.7\0"])
        # The first piece is the request; the rest does not begin with "$".
        self.assertIn(b"sending DNS command=[we ]", station.expect(APPROVAL_END))
        station.send_line("1")
        self.assertEqual(student.recv_reply(), NOT_REGISTERED)
        student.assert_no_reply(timeout_of(0.5))
        station.assert_quiet(0.2)

    def test_rest_of_a_split_request_that_begins_with_dollar(self):
        station = start(self)
        student = Student(self, station)
        self.send_in_pieces(student, [b"$3 kim 10.0.0.7 ", b"$2\0"])
        station.expect(APPROVAL_END)
        # The "$2" piece waits at the student's own thread until the dialogue ends.
        station.send_line("1")
        # The two replies may reach this side in one receive.
        got = b""
        while len(got) < len(VM_REFUSED + REFUSAL):
            got += student.recv_reply()
        self.assertEqual(got, VM_REFUSED + REFUSAL)
        station.assert_quiet(0.2)

    def test_two_requests_in_one_segment(self):
        station = start(self)
        student = Student(self, station)
        student.send(b"$2\0$3 kim 10.0.0.7 kim pw\0")
        # One receive, one chunk: nothing behind its first zero byte is looked at.
        self.assertEqual(student.recv_reply(), REFUSAL)
        student.assert_no_reply(timeout_of(0.5))
        station.assert_quiet(0.1)
        vm_refused(self, station, student)


class DnsTrouble(unittest.TestCase):
    """Each kind of trouble on the DNS link spoils at most the registration in
    progress; other students, and later registrations, are served."""

    def registration(self, station, student, label="web1"):
        student.request("$1 [kim] %s 10.0.0.7" % label)
        station.expect(APPROVAL_END)
        station.send_line("0")

    def test_station_serves_through_every_kind_of_trouble(self):
        # (what, service script for the command, the reply the student gets)
        cases = [("garbage reply", [b"\xff\xfe\x00garbage"], NOT_REGISTERED),
                 ("reply of 100 bytes without a number", [b"?" * 100], NOT_REGISTERED),
                 ("link closed on the command", [FakeDns.CLOSE], NOT_REGISTERED),
                 ("reply after 2 s", [FakeDns.later(2, b"0 ok\0")], REGISTERED)]
        if os.environ.get("GW_SLOW_TESTS") == "1":
            cases.append(("no reply at all", [FakeDns.SILENT], NOT_REGISTERED))
        dns = FakeDns(self)
        station = start(self, option=1, dns=dns)
        student, other = Student(self, station), Student(self, station)
        for what, script, reply in cases:
            with self.subTest(what):
                dns.set_replies(script)
                self.registration(station, student)
                # Meanwhile another student's request waits at the station lock.
                other.request("$3 lee 10.0.0.8 lee pw")
                self.assertEqual(student.recv_reply(timeout=timeout_of(40)), reply)
                station.expect(APPROVAL_END)
                station.send_line("1")
                self.assertEqual(other.recv_reply(), VM_REFUSED)
                dns.set_replies([])
                self.registration(station, student, label="next")
                self.assertEqual(student.recv_reply(), REGISTERED)
                self.assertEqual(dns.chunks()[-1], b"next 10.0.0.7\0")
                self.assertTrue(station.running(), station.describe())

    def test_reconnect_to_a_service_that_accepts_no_more(self):
        # The service's listen queue is full and nothing accepts, so a new
        # connection hangs: the station must give up and go on serving.
        stall = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(stall.close)
        stall.bind(("127.0.0.1", 0))
        stall.listen(0)
        port = stall.getsockname()[1]
        station = start(self, option=1, dnsip="127.0.0.1", dnsport=str(port))
        stall.settimeout(DEFAULT_TIMEOUT)
        link, _ = stall.accept()
        for _ in range(3):   # fill the queue
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(filler.close)
            filler.setblocking(False)
            try:
                filler.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
        student = Student(self, station)
        self.registration(station, student)
        link.settimeout(DEFAULT_TIMEOUT)
        self.assertEqual(link.recv(100), b"web1 10.0.0.7\0")
        link.close()   # the link is lost; the next registration connects again
        self.assertEqual(student.recv_reply(), NOT_REGISTERED)
        self.registration(station, student, label="web2")
        self.assertEqual(student.recv_reply(timeout=timeout_of(40)), NOT_REGISTERED)
        vm_approved(self, station, Student(self, station))
        self.assertTrue(station.running(), station.describe())

    def test_service_gone_mid_practical(self):
        dns = FakeDns(self)
        station = start(self, option=1, dns=dns)
        student = Student(self, station)
        self.registration(station, student)
        self.assertEqual(student.recv_reply(), REGISTERED)
        dns.close()
        for _ in range(2):
            self.registration(station, student)
            self.assertEqual(student.recv_reply(), NOT_REGISTERED)
        vm_approved(self, station, Student(self, station))
        self.assertTrue(station.running(), station.describe())


class ConsoleClosed(unittest.TestCase):
    """The console ends while other students wait at the station lock: the
    request in progress gets its one failure reply, the waiting ones none,
    then "operator console closed" and status 1."""

    # (request, option, console text up to the prompt, its failure reply)
    DIALOGUES = [("$1 [kim] web1 10.0.0.7", 1, [APPROVAL_END], NOT_REGISTERED),
                 ("$2", 1, [WEB_FIRST_END], WEB_FALLBACK),
                 ("$3 kim 10.0.0.7 kim pw", 3, [APPROVAL_END], VM_REFUSED),
                 ("$3 kim 10.0.0.7 kim pw", 3, [APPROVAL_END, "0", VM_WEB_LINE_END,
                                                "n", VM_SSH_LINE_END], VM_REFUSED)]

    def test_end_while_others_wait(self):
        for request, option, steps, reply in self.DIALOGUES:
            with self.subTest(request=request, steps=len(steps)):
                dns = FakeDns(self) if option == 1 else None
                station = start(self, option=option, dns=dns)
                first, waiting = Student(self, station), Student(self, station)
                first.request(request)
                for i, step in enumerate(steps):
                    (station.expect if i % 2 == 0 else station.send_line)(step)
                waiting.request("$3 lee 10.0.0.8 lee pw")
                waiting.assert_no_reply(timeout_of(0.3))
                station.close_console()
                self.assertEqual(first.recv_reply(), reply)
                self.assertTrue(first.closed(), "a second reply, or the link stayed open")
                self.assertTrue(waiting.closed(), "the waiting student got a reply")
                self.assertEqual(station.wait_exit(), 1, station.describe())
                self.assertEqual(station.stderr(), CONSOLE_CLOSED)
                if dns:
                    self.assertEqual(dns.chunks(), [])

    def test_end_after_a_last_line_without_its_line_end(self):
        # "0" then the end: the approval counts, the launch pause meets the end.
        station = start(self)
        student = Student(self, station)
        student.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        station.send_raw(b"0")
        station.close_console()
        self.assertEqual(student.recv_reply(), VM_REFUSED)
        self.assertEqual(station.wait_exit(), 1, station.describe())
        self.assertEqual(station.stderr(), CONSOLE_CLOSED)
        self.assertEqual(station.launches.launches(), [])


class OutsidePrograms(unittest.TestCase):
    def not_a_program(self):
        path = os.path.join(self.folder, "not-a-program")
        with open(path, "wb") as f:
            f.write(b"#!/bin/sh\nexit 0\n")
        os.chmod(path, 0o644)
        return TARGET.host_path(path)

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="gw-faults-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def test_dialogue_goes_on_whatever_the_program_does(self):
        # (what, settings, launches the stand-in records)
        cases = [("browser cannot be started", {"GRADEWELL_BROWSER": self.not_a_program()}, 1),
                 ("SSH client cannot be started",
                  {"GRADEWELL_SSH_CLIENT": self.not_a_program()}, 1),
                 ("both exit with status 3", {"STANDIN_STATUS": "3"}, 2)]
        for what, env, logged in cases:
            with self.subTest(what):
                station = start(self, env=env)
                vm_approved(self, station, Student(self, station))
                self.assertEqual(len(station.launches.launches()), logged)
                vm_approved(self, station, Student(self, station))
                self.assertTrue(station.running(), station.describe())

    def test_program_that_runs_long(self):
        station = start(self)
        student, other = Student(self, station), Student(self, station)
        # A student thread looks up its client ID under the station lock
        # first, so other's must be running before the dialogue takes the lock.
        other.request("$2")
        self.assertEqual(other.recv_reply(), REFUSAL)
        station.launches.hold()
        student.request("$3 kim 10.0.0.7 kim pw")
        for text, answer in ((APPROVAL_END, "0"), (VM_WEB_LINE_END, "n")):
            station.expect(text)
            station.send_line(answer)
        station.launches.wait(1)
        # While the browser runs, refusals go out and the dialogue waits.
        for _ in range(3):
            other.request("$2")
            self.assertEqual(other.recv_reply(), REFUSAL)
        station.assert_quiet(timeout_of(0.5))
        station.launches.release()
        station.expect(VM_SSH_LINE_END)
        station.send_line("n")
        station.expect(VM_VERDICT_PROMPT)
        station.send_line("1")
        self.assertEqual(student.recv_reply(), VM_VERDICT_1)


class BadBytes(unittest.TestCase):
    def expected(self, chunk):
        """What option 3 does with chunk: None (ignored), "refusal", "vm" (the
        operator is asked), "unfit" (control bytes or bad code page 949) or
        "too long" (a value does not fit its field)."""
        text = chunk.split(b"\0", 1)[0]
        tokens = re.split(rb"[ \t\n\v\f\r]+", text.strip(b" \t\n\v\f\r"))
        if not tokens[0].startswith(b"$"):
            return None
        if tokens[0][1:2] != b"3":
            return "refusal"
        if unfit_request(text):
            return "unfit"
        return "too long" if any(len(t) > FIELD_MAX for t in tokens[1:5]) else "vm"

    def test_random_chunks(self):
        station = start(self)
        rng = random.Random(949)
        for i in range(300):
            size = rng.randint(1, 100)
            chunk = bytes(rng.randrange(256) for _ in range(size))
            if i % 4 == 0:   # now and then a request with random fields
                chunk = (b"$3 " + chunk)[:100]
            student = Student(self, station)
            student.send(chunk)
            kind = self.expected(chunk)
            if kind == "vm":
                line = station.expect(APPROVAL_END)
                self.check_echo(line, chunk)
                station.send_line("1")
                self.assertEqual(student.recv_reply(), VM_REFUSED, chunk)
            elif kind == "too long":
                self.assertEqual(student.recv_reply(), VM_REFUSED, chunk)
                self.assertIn(b"longer than 49 bytes", station.expect(b"\n"), chunk)
            elif kind == "unfit":
                self.assertEqual(student.recv_reply(), VM_REFUSED, chunk)
                expect_unfit_note(station)
            elif kind == "refusal":
                self.assertEqual(student.recv_reply(), REFUSAL, chunk)
            student.close()
        station.assert_quiet(0.2)
        vm_approved(self, station, Student(self, station))

    def check_echo(self, console, chunk):
        """The echo line, when the values fit, shows none beyond its field."""
        at = console.find(VM_ECHO_START)
        if at < 0:
            self.assertIn(b"refused", console, chunk)
            return
        line = console[at + len(VM_ECHO_START):].split(b"\n", 1)[0]
        values = echo_values(line)
        self.assertIsNotNone(values, line)
        for value in values:
            self.assertLessEqual(len(value), FIELD_MAX, (line, chunk))

    # (what, request bytes sent with a zero byte, whether the operator is asked:
    # a request with control bytes or bad code page 949 is refused at once)
    VM_REQUESTS = [
        ("invalid code page 949 in every field",
         b"$3 \xff\xfe\xc8 \x80\x81\x82 \xa1\x41\xc8 \xfe", False),
        ("lead bytes at the end of each field", b"$3 kim\xb0 10.0.0.7\xc8 kim\x81 pw\xfe",
         False),
        ("zero byte inside", b"$3 kim\x00 10.0.0.7 kim pw", True),
        ("one token of 100 bytes", b"$3" + b"x" * 97, True),
        ("longest values that fit", b"$3 " + b"n" * 49 + b" " + b"i" * 45, True),
        ("tabs and line ends", b"$3\tkim\r\n10.0.0.7\vkim\fpw", False),
    ]

    def test_vm_requests_with_bad_bytes(self):
        for utf8 in ((False, True) if not TARGET.win32 else (False,)):
            station = start(self, utf8=utf8)
            for what, request, asked in self.VM_REQUESTS:
                with self.subTest(what, utf8=utf8):
                    student = Student(self, station)
                    student.send(request[:99] + b"\0")
                    if not asked:
                        self.assertEqual(student.recv_reply(), VM_REFUSED)
                        self.assertNotIn(APPROVAL_END.encode(), expect_unfit_note(station))
                        student.close()
                        continue
                    console = station.expect(APPROVAL_END)
                    if utf8:
                        console.decode("utf-8")   # no broken UTF-8 on the console
                    else:
                        self.check_echo(console, request)
                    station.send_line("1")
                    self.assertEqual(student.recv_reply(), VM_REFUSED)
                    student.close()
            vm_approved(self, station, Student(self, station))

    def test_over_long_values_are_refused(self):
        station = start(self)
        for field in range(4):
            values = [b"v"] * 4
            values[field] = b"L" * (FIELD_MAX + 1)
            with self.subTest(field=field):
                student = Student(self, station)
                student.request(b"$3 " + b" ".join(values))
                self.assertEqual(student.recv_reply(), VM_REFUSED)
                line = station.expect(b"\n")
                self.assertNotIn(b"L" * (FIELD_MAX + 1), line)
                self.assertIn(b"refused", line)
        # 150 bytes in one segment: the first 100 are the request, the rest is
        # ignored since it does not begin with "$".
        student = Student(self, station)
        student.send(b"$3 " + b"a" * 40 + b" " + b"b" * 40 + b" " + b"c" * 40 + b" d\0")
        self.assertIn(b"ID=" + b"c" * 15 + b", PW=", station.expect(APPROVAL_END))
        station.send_line("1")
        self.assertEqual(student.recv_reply(), VM_REFUSED)
        student.assert_no_reply(timeout_of(0.3))
        vm_approved(self, station, student)


@unittest.skipIf(TARGET.win32, "a UTF-8 console locale is a POSIX setting")
class Utf8Conversion(unittest.TestCase):
    """Code page 949 bytes that have no UTF-8 form (here the unassigned pair
    A2 E8) show as one "?" and cost nothing else."""

    # A request holding the pair is not well-formed code page 949, so it is
    # refused without reaching the console at all. (That the console loses
    # nothing after such a pair, which glibc's converter reports only after
    # stepping past it, is tests/unit test_console_text's and the
    # fuzz_console_text seeds'.)
    def test_station_refuses_a_request_holding_the_pair(self):
        station = start(self, utf8=True)
        student = Student(self, station)
        student.request(b"$3 \xa2\xe8 10.0.0.7 kim pw")
        self.assertEqual(student.recv_reply(), VM_REFUSED)
        self.assertEqual(station.expect(VM_UNFIT_NOTE + b"is not well-formed code page 949\n"),
                         b"")
        vm_approved(self, station, Student(self, station))

    # The same pair at the very end of a text: nothing beyond the reply is
    # read or shown (this once printed the bytes after askwell's buffer).
    def test_client_reply_ending_in_the_pair(self):
        station = FakeStation(self, replies=[b"ok\xa2\xe8\0"])
        run = run_client(self, station.port, "1\nweb1 10.0.0.1\n9\n", name="abc", utf8=True)
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertIn(b"? ok?\n", run.stdout)
        self.assertNotIn(b"\0", run.stdout)


if __name__ == "__main__":
    unittest.main()
