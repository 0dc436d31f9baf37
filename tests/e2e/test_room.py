"""The station in a real room, through the real binary: leftover console
input never answers the next student, a student who reads nothing cannot
freeze the others, a room that connects during a dialogue all gets in, accept
failures that concern one connection or one moment are outlived, every student
connection has keepalive, and a student who left is not asked about.

Each fault here was reproduced on a build without these defences; every wait
is bounded, and the bounds are generous (they are no speed goals)."""

import ctypes
import fcntl
import os
import pty
import resource
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

from harness import (APPROVAL_END, REFUSAL, TARGET, FakeDns, Station, Student, cp949,
                     tcp_sockets, timeout_of, wait_until)
from test_room_order import stuck_in_send
from test_room_view import waiting_ids, wait_view

VM_REFUSED = b"\n error:Virtual Machine data is bad. try another value.\n\0"
VM_OK = cp949("\n ok: your VM is registered in database.\n")
VM_VERDICT_3 = VM_OK + cp949(" SSH테스트 only 통과") + b"\0"
VM_WEB_LINE_END = "--> (VM Web Server 테스팅시작) "
VM_SSH_LINE_END = "--> (VM SSH 접속 테스팅시작) "
VM_VERDICT_PROMPT = "결과: (1)Web&SSH통과, (2)Web-only통과, (3)SSH-only통과, (4)실패 ? "
WEB_FIRST_END = " --> (IP주소-테스팅시작) "
WEB_SECOND_END = " --> (도메인주소-테스팅시작) "
WEB_VERDICT_PROMPT = "결과: (1)DNS&IP통과, (2)IP통과, (3)DNS통과, (4)실패 ? "
WEB_VERDICT_2 = cp949("IP테스트 only 통과") + b"\0"
WEB_VERDICT_3 = cp949("DNS테스트 only 통과") + b"\0"
REGISTERED = b"ok: your name is registered in DNS database.\0"
NOT_REGISTERED = b"error: DNS name or IP address is bad. try another value.\0"
# The station's bound on one reply's send, in seconds.
REPLY_BOUND = 10


def start(test, option=3, **kwargs):
    """A station, with a stand-in DNS service under options 1 and 2."""
    dns = FakeDns(test) if option != 3 else None
    station = Station(test, option=option, dns=dns, **kwargs)
    return station, dns


def reset_on_close(student):
    """Makes close() send a reset instead of an orderly end."""
    student.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def terminal_input(path):
    """How many typed bytes the terminal at path holds for its reader (whole
    lines, in canonical mode), from a descriptor of its own opened for the look."""
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
    finally:
        os.close(fd)


def adopt(test, station, sock):
    """A Student around a socket connected already."""
    student = Student.__new__(Student)
    student.test, student.station, student.sock = test, station, sock
    test.addCleanup(student.close)
    return student


def connect_all(port, count, timeout):
    """Connects count sockets to port at once; the connected ones (others are
    closed). Each connect is bounded by timeout seconds."""
    socks, lock = [], threading.Lock()

    def connect():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except OSError:
            return
        with lock:
            socks.append(s)
    threads = [threading.Thread(target=connect) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout + 5)
    return socks


# ---------------------------------------------------------------------------


class LeftoverInput(unittest.TestCase):
    """What followed the last answer on its line answers nothing after it."""

    def test_rest_of_the_last_answer_line_is_dropped(self):
        # (what the operator types as the last answer of a dialogue, the
        # first dialogue up to that answer, the next student's request and
        # the console text that the next dialogue must wait at)
        cases = [
            ("1 wrong address", "refuse vm", "$3 lee 10.0.0.8 lee pw", APPROVAL_END),
            ("3n", "verdict web", "$2", WEB_FIRST_END),
            ("2 dns fails", "registration", "$1 [lee] web2 10.0.0.8", APPROVAL_END),
            ("0 0", "registration", "$1 [lee] web2 10.0.0.8", APPROVAL_END),
        ]
        for answer, first, request, wait_at in cases:
            with self.subTest(answer=answer, first=first):
                station, dns = start(self, option=1)
                one, two = Student(self, station), Student(self, station)
                if first == "refuse vm":
                    one.request("$3 kim 10.0.0.7 kim pw")
                    station.expect(APPROVAL_END)
                    station.send_line(answer)
                    self.assertEqual(one.recv_reply(), VM_REFUSED)
                elif first == "verdict web":
                    one.request("$2")
                    for text, line in ((WEB_FIRST_END, "n"), (WEB_SECOND_END, "n"),
                                       (WEB_VERDICT_PROMPT, answer)):
                        station.expect(text)
                        station.send_line(line)
                    self.assertEqual(one.recv_reply(), WEB_VERDICT_3)
                else:
                    one.request("$1 [kim] web1 10.0.0.7")
                    station.expect(APPROVAL_END)
                    station.send_line(answer)
                    self.assertEqual(one.recv_reply(), REGISTERED if answer.startswith("0 ")
                                     else NOT_REGISTERED)
                launched = len(station.launches.launches())
                sent = len(dns.chunks())
                two.request(request)
                station.expect(wait_at)
                # Nobody typed: the next dialogue waits for its own answer.
                two.assert_no_reply(timeout_of(0.5))
                self.assertEqual(len(station.launches.launches()), launched,
                                 "a launch that nobody asked for")
                self.assertEqual(len(dns.chunks()), sent, "sent to the service unasked")
                if wait_at == WEB_FIRST_END:
                    station.send_line("n")
                    station.expect(WEB_SECOND_END)
                    station.send_line("n")
                    station.expect(WEB_VERDICT_PROMPT)
                    station.send_line("2")
                    self.assertEqual(two.recv_reply(), WEB_VERDICT_2)
                else:
                    station.send_line("1")
                    self.assertEqual(two.recv_reply(), NOT_REGISTERED
                                     if request.startswith("$1") else VM_REFUSED)

    def test_within_a_dialogue_the_rest_of_a_line_still_counts(self):
        # "0n" at the approval still ends the next launch pause at once.
        station, _ = start(self)
        student = Student(self, station)
        student.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        station.send_line("0n")
        station.expect(VM_WEB_LINE_END)
        station.launches.wait(1)
        station.expect(VM_SSH_LINE_END)
        station.send_line("n")
        station.expect(VM_VERDICT_PROMPT)
        station.send_line("3")
        self.assertEqual(student.recv_reply(), VM_VERDICT_3)

    def test_a_piped_console_keeps_every_byte(self):
        # A pipe is no terminal: a line written while no dialogue asks is meant.
        station, _ = start(self)
        station.send_line("1")
        # A pause, not a wait: the station reads its console only when a
        # dialogue asks, so the line lies in the pipe until the student comes.
        time.sleep(0.2)
        student = Student(self, station)
        student.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        self.assertEqual(student.recv_reply(), VM_REFUSED)


@unittest.skipIf(TARGET.win32, "a POSIX terminal: a pty is given to the native station (Wine's console on a pty is no Windows console)")
class TerminalConsole(unittest.TestCase):
    """On a real terminal, words typed while no dialogue asked are thrown away
    when a dialogue begins."""

    def test_word_typed_at_an_idle_terminal_answers_nothing(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO   # canonical lines, no echo to read back
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        station, _ = start(self, stdin=slave)
        terminal = os.ttyname(slave)
        os.close(slave)

        def type_at_idle(line):
            """Types line and waits until the terminal holds it as input: typed
            before the dialogue begins, as an operator's stray word is."""
            os.write(master, line)
            if not wait_until(lambda: terminal_input(terminal) >= len(line), timeout_of(5)):
                self.fail("the terminal never held %r as input%s" % (line, station.describe()))
        type_at_idle(b"ok\n")
        student = Student(self, station)
        student.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        student.assert_no_reply(0.5)
        os.write(master, b"1\n")
        self.assertEqual(student.recv_reply(), VM_REFUSED)
        # The rest of that answer's line goes too, as on a pipe.
        type_at_idle(b"1 wrong address\n")
        other = Student(self, station)
        other.request("$3 lee 10.0.0.8 lee pw")
        station.expect(APPROVAL_END)
        other.assert_no_reply(0.5)
        os.write(master, b"1\n")
        self.assertEqual(other.recv_reply(), VM_REFUSED)


class SilentReader(unittest.TestCase):
    def test_student_who_reads_nothing_cannot_freeze_the_room(self):
        station, _ = start(self, option=1)
        hog = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(hog.close)
        # 16 KiB to take in, so the station's send waits after a few hundred
        # replies. Not less: a buffer smaller than one of the kernel's segment
        # buffers makes it drop the station's segments, and the ACKs on them,
        # until both directions stall in retransmission backoff before that
        # send ever has to wait.
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        hog.connect(("127.0.0.1", station.port))
        hog.settimeout(1)
        # 100 bytes each. A receive may also cut one anywhere, when a send of
        # the student's took only part of it: the control byte right after
        # "$1" has every piece refused at once without the operator all the
        # same, never a short "$1 kkk" that would be asked.
        flood = b"$1\x01" + b"k" * 96 + b"\0"
        stop = threading.Event()
        last_sent = [time.monotonic()]

        def send_forever():
            deadline = time.monotonic() + REPLY_BOUND + timeout_of(30)
            left = flood
            while not stop.is_set() and time.monotonic() < deadline:
                try:
                    left = left[hog.send(left):] or flood
                    last_sent[0] = time.monotonic()
                except socket.timeout:
                    continue
                except OSError:
                    return
        sender = threading.Thread(target=send_forever, daemon=True)
        sender.start()
        self.addCleanup(stop.set)
        station.expect("# domain registration refused: the request holds a control byte")
        # The other student comes once the station's send to the hog waits.
        self.assertTrue(wait_until(stuck_in_send(station, hog.getsockname()[1], last_sent),
                                   timeout_of(120), interval=0.1),
                        station.describe()[-2000:])
        other = Student(self, station)
        started = time.monotonic()
        other.request("$1 [kim] web1 10.0.0.7")
        station.expect(cp949("(도메인등록)  --> $1 [kim]"),
                       timeout=REPLY_BOUND + timeout_of(10))
        station.expect(APPROVAL_END)
        waited = time.monotonic() - started
        self.assertLess(waited, REPLY_BOUND + timeout_of(10))
        station.send_line("0")
        self.assertEqual(other.recv_reply(), REGISTERED)
        # Its reply timed out: one line, and its connection is closed.
        note = b"# ID(0) read nothing for 10 s: "
        self.assertTrue(wait_until(lambda: note in station.stdout(),
                                   REPLY_BOUND + timeout_of(10)), station.describe()[-2000:])
        self.assertEqual(station.stdout().count(note), 1)
        stop.set()
        sender.join(timeout_of(5))
        self.assertTrue(station.running(), station.describe())


class Door(unittest.TestCase):
    def test_twenty_connect_during_a_dialogue_and_are_served_after_it(self):
        station, _ = start(self)
        first = Student(self, station)
        first.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        socks = connect_all(station.port, 20, timeout_of(3))
        self.assertEqual(len(socks), 20, "connected during the dialogue")
        crowd = [adopt(self, station, s) for s in socks]
        for student in crowd:
            student.request("$1")
        station.send_line("1")
        self.assertEqual(first.recv_reply(), VM_REFUSED)
        for student in crowd:
            self.assertEqual(student.recv_reply(timeout_of(5)), REFUSAL)
        self.assertTrue(station.running(), station.describe())

    def test_fifty_connect_during_a_dialogue_and_the_next_is_closed(self):
        station, _ = start(self)
        first = Student(self, station)
        first.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        socks = connect_all(station.port, 49, timeout_of(3))
        self.assertEqual(len(socks), 49, "connected during the dialogue")
        crowd = [adopt(self, station, s) for s in socks]
        # Last in, so the room is full when it is entered: closed at once then.
        # The 49 wait at the door first (nobody is entered during a dialogue).
        wait_view(self, station, lambda v: len(v.get("door", [])) >= 49,
                  what="the 49 at the door")
        extra = Student(self, station)
        station.send_line("1")
        self.assertEqual(first.recv_reply(), VM_REFUSED)
        self.assertTrue(extra.closed(timeout_of(3)), "a 51st was kept open")
        for student in crowd:
            self.assertTrue(student.refused_at_once(timeout_of(5)), station.describe())

    def test_students_who_leave_the_door_make_room(self):
        # More come and go during one dialogue than the room holds: those
        # who left while waiting never take a place from those who stay.
        station, _ = start(self)
        first = Student(self, station)
        first.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        for _ in range(3):
            for s in connect_all(station.port, 40, timeout_of(3)):
                s.close()
        socks = connect_all(station.port, 30, timeout_of(5))
        self.assertEqual(len(socks), 30, "connected during the dialogue")
        crowd = [adopt(self, station, s) for s in socks]
        station.send_line("1")
        self.assertEqual(first.recv_reply(), VM_REFUSED)
        for student in crowd:
            self.assertTrue(student.refused_at_once(timeout_of(10)), station.describe())


class AcceptFailures(unittest.TestCase):
    @unittest.skipIf(TARGET.win32, "descriptor limits are set on the native station")
    def test_out_of_descriptors_is_waited_out(self):
        limit = 16

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        station, _ = start(self, preexec=few_descriptors)
        served = []
        waiting = None
        for _ in range(limit + 4):
            student = Student(self, station)
            if not student.refused_at_once(1.0):
                waiting = student
                break
            served.append(student)
        self.assertIsNotNone(waiting, "every student was served: the limit did not bite")
        station.expect("# cannot take new connections for now (")
        self.assertTrue(station.running(), station.describe())
        served[0].close()
        # Its request is still queued; once a descriptor is free it is served.
        waiting.sock.settimeout(timeout_of(5))
        self.assertEqual(waiting.sock.recv(100), REFUSAL, station.describe())
        self.assertEqual(station.stderr(), b"")
        # One line, however long the shortage lasted.
        self.assertEqual(station.stdout().count(b"# cannot take new connections"), 1)

    def test_reset_while_queued_is_outlived(self):
        station, _ = start(self)
        first = Student(self, station)
        first.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        for _ in range(5):
            gone = Student(self, station)
            reset_on_close(gone)
            gone.close()
        station.send_line("1")
        self.assertEqual(first.recv_reply(), VM_REFUSED)
        self.assertTrue(Student(self, station).refused_at_once(timeout_of(5)))
        self.assertTrue(station.running(), station.describe())


# ---------------------------------------------------------------------------
# Keepalive, read from the kernel: /proc/net/tcp shows the timer of the
# station's side of a connection, and natively the station's socket itself can
# be borrowed (pidfd_getfd) to read its settings.

TIMER_KEEPALIVE = 2
USER_HZ = os.sysconf("SC_CLK_TCK")


def station_side(station_port, student_port):
    """(timer kind, seconds to its expiry, inode) of the station's end of the
    connection from student_port, or None."""
    for local, remote, fields in tcp_sockets():
        if (local, remote) == (station_port, student_port):
            kind, when = fields[5].split(":")
            return int(kind, 16), int(when, 16) / USER_HZ, int(fields[9])
    return None


def borrowed_socket(pid, inode):
    """A duplicate of process pid's socket with this inode, or None where the
    kernel does not lend descriptors."""
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target == "socket:[%d]" % inode:
            try:
                pidfd = os.pidfd_open(pid)
            except (AttributeError, OSError):
                return None
            libc = ctypes.CDLL(None, use_errno=True)
            copy = libc.syscall(438, pidfd, int(fd), 0)   # pidfd_getfd
            os.close(pidfd)
            return socket.socket(fileno=copy) if copy >= 0 else None
    return None


class Keepalive(unittest.TestCase):
    def test_every_student_connection_has_keepalive(self):
        station, _ = start(self)
        student = Student(self, station)
        self.assertTrue(student.refused_at_once(timeout_of(5)))
        side = station_side(station.port, student.sock.getsockname()[1])
        self.assertIsNotNone(side, "the station's end of the connection")
        kind, left, inode = side
        self.assertEqual(kind, TIMER_KEEPALIVE, "no keepalive timer")
        # The first probe after 60 s of silence.
        self.assertTrue(40 <= left <= 60, left)
        if TARGET.win32:
            return   # Windows sets the idle time and interval only
        borrowed = borrowed_socket(station.proc.pid, inode)
        if borrowed is None:
            self.skipTest("the kernel lends no descriptors here")
        with borrowed:
            self.assertEqual(
                (borrowed.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                 borrowed.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                 borrowed.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                 borrowed.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT)),
                (1, 60, 10, 3))


# ---------------------------------------------------------------------------


class StudentWhoLeft(unittest.TestCase):
    # (option, request, what the skip line names)
    REQUESTS = [
        (3, "$3 lee 10.0.0.8 lee pw", "virtual machine check"),
        (1, "$1 [lee] web2 10.0.0.8", "registration"),
        (1, "$2", "web server check"),
    ]

    def test_left_before_their_turn_is_skipped(self):
        for option, request, what in self.REQUESTS:
            for reset in (False, True):
                with self.subTest(request=request, reset=reset):
                    station, dns = start(self, option=option)
                    first, leaver = Student(self, station), Student(self, station)
                    # Both in the room first: one who connects during a
                    # dialogue is let in only when it ends.
                    wait_view(self, station, lambda v: len(v["students"]) == 2,
                              what="two students")
                    first.request("$3 kim 10.0.0.7 kim pw")
                    station.expect(APPROVAL_END)
                    leaver.request(request)
                    wait_view(self, station, lambda v: waiting_ids(v) == [1],
                              what="ID 1 waiting")
                    if reset:
                        reset_on_close(leaver)
                    leaver.leave()
                    station.send_line("1")
                    self.assertEqual(first.recv_reply(), VM_REFUSED)
                    line = "# ID(1) had left before their %s came up: skipped, " \
                           "nothing asked\n" % what
                    self.assertEqual(station.expect(line), b"\n")
                    # Nothing asked, launched or sent; the next student is served.
                    station.assert_quiet(0.3)
                    self.assertEqual(station.launches.launches(), [])
                    if dns:
                        self.assertEqual(dns.chunks(), [])
                    nxt = Student(self, station)
                    nxt.request("$3 park 10.0.0.9 park pw")
                    self.assertEqual(station.expect(APPROVAL_END)[:1], b"(")
                    station.send_line("1")
                    self.assertEqual(nxt.recv_reply(), VM_REFUSED)

    # (name, option, requests the student sends (all but the last answered),
    #  console texts and the operator's answers up to the kill ("hold": launches
    #  wait from now on; "launch": the launches below have started), texts and
    #  answers after it, the dialogue and what the added line says is stopped, the
    #  launches made, what the DNS service got)
    KILLED = [
        ("registration, during the approval", 1, ["$1 [kim] web1 10.0.0.7"],
         [(APPROVAL_END, None)], [(None, "0")],
         "registration", "nothing is sent to the DNS service", 0, []),
        ("vm, during the approval", 3, ["$3 kim 10.0.0.7 kim pw"],
         [(APPROVAL_END, None)], [(None, "0"), (VM_WEB_LINE_END, "n")],
         "virtual machine check", "nothing more is started or asked", 0, None),
        ("vm, during the first launch", 3, ["$3 kim 10.0.0.7 kim pw"],
         [(APPROVAL_END, "0"), (VM_WEB_LINE_END, None), ("hold", "n"), ("launch", None)],
         [(VM_SSH_LINE_END, "n")],
         "virtual machine check", "nothing more is started or asked", 1, None),
        ("web, during the first launch", 1, ["$1 [kim] web1 10.0.0.7", "$2"],
         [(APPROVAL_END, "1"), (WEB_FIRST_END, None), ("hold", "n"), ("launch", None)],
         [(WEB_SECOND_END, "n")],
         "web server check", "nothing more is started or asked", 1, None),
        ("web, before the verdict", 1, ["$1 [kim] web1 10.0.0.7", "$2"],
         [(APPROVAL_END, "1"), (WEB_FIRST_END, "n"), (WEB_SECOND_END, None), ("hold", "n"),
          ("launch", None)],
         [], "web server check", "the verdict is not asked", 2, None),
    ]

    def test_killed_during_the_dialogue_is_looked_for_before_each_step(self):
        for (name, option, requests, before, after, what, stopped, launched,
             dns_got) in self.KILLED:
            with self.subTest(name):
                station, dns = start(self, option=option)
                student = student_process(self, station, requests)
                for text, answer in before:
                    if text == "hold":
                        station.launches.hold()
                    elif text == "launch":
                        station.launches.wait(launched)
                    else:
                        station.expect(text)
                    if answer is not None:
                        station.send_line(answer)
                student.kill()
                student.wait(timeout_of(5))
                station.launches.release()
                for text, answer in after:
                    if text is not None:
                        station.expect(text)
                    station.send_line(answer)
                line = "# ID(0) has left during this %s: %s\n" % (what, stopped)
                self.assertEqual(station.expect(line), b"\n")
                # Nothing more asked, started or sent; the row says the student left.
                station.assert_quiet(0.3)
                self.assertEqual(len(station.launches.launches()), launched)
                if dns is not None and dns_got is not None:
                    self.assertEqual(dns.chunks(), [c.encode() for c in dns_got])
                rows = station.record_rows()
                self.assertEqual(rows[-1][rows[0].index("outcome")], "left", rows)
                nxt = Student(self, station)
                nxt.request("$3 park 10.0.0.9 park pw")
                self.assertEqual(station.expect(APPROVAL_END)[:1], b"(")
                station.send_line("1")
                self.assertEqual(nxt.recv_reply(), VM_REFUSED)


def student_process(test, station, requests):
    """A student in a process of its own, to be killed: it sends each request
    (its zero byte added) and reads the reply of all but the last, then waits."""
    script = ("import socket, sys, time\n"
              "s = socket.create_connection(('127.0.0.1', %d))\n"
              "reqs = %r\n"
              "for i, r in enumerate(reqs):\n"
              "    s.sendall(r + b'\\0')\n"
              "    if i + 1 < len(reqs):\n"
              "        s.recv(200)\n"
              "time.sleep(600)\n" % (station.port, [cp949(r) for r in requests]))
    proc = subprocess.Popen([sys.executable, "-c", script])

    def end():
        proc.kill()
        proc.wait()
    test.addCleanup(end)
    return proc


if __name__ == "__main__":
    unittest.main()
