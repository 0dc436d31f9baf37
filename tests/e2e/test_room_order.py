"""The room's order, through the real binary: dialogues are held first come,
first served; a newcomer is let in and served under a steady stream of
requests; a student who reads nothing delays nobody else.

Every wait is bounded, and the bounds are far above the goals (which live
in bench/): they only tell a fair room from one that keeps a student out."""

import os
import platform
import re
import socket
import threading
import time
import unittest

from harness import (APPROVAL_END, TARGET, FakeDns, Station, Student, tcp_sockets, timeout_of,
                     wait_until)
from test_room_view import read_view, waiting_ids, wait_view

VM_REFUSED = b"\n error:Virtual Machine data is bad. try another value.\n\0"
REGISTERED = b"ok: your name is registered in DNS database.\0"
PROMPT = re.compile(rb"registering Virtual Machine=\[\$3 (\S+) ")
# The station's bound on one reply's send, in seconds.
REPLY_BOUND = 10
# The system call a thread waits in for the station lock (a futex), by machine.
FUTEX = {"x86_64": 202, "aarch64": 98}.get(platform.machine())


def threads_in_futex(pid):
    """How many threads of process pid wait in a futex, or None where that
    cannot be read (another machine, or Wine, whose threads all wait so)."""
    if FUTEX is None or TARGET.win32:
        return None
    count = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, task)) as f:
                fields = f.read().split()
        except OSError:
            continue
        if fields and fields[0] == str(FUTEX):
            count += 1
    return count


def settled_futex_count(pid):
    """The threads of pid that stay in a futex over 0.2 s (the fewest seen),
    so that one passing through a futex for a moment is not counted; None
    where that cannot be read."""
    counts = []
    deadline = time.monotonic() + 0.2
    while True:
        count = threads_in_futex(pid)
        if count is None:
            return None
        counts.append(count)
        if time.monotonic() >= deadline:
            return min(counts)
        time.sleep(0.01)


def request_reaches_lock(station, student, text, waiting, queued):
    """Sends text from student and waits until its thread waits for the
    station lock. Natively that is one more thread in a futex (waiting is the
    count before; the new count is returned). Where that cannot be read
    (waiting is None: Wine, whose threads all wait so) the sign is the room
    view's: queued + 1 requests on its waiting list while the dialogue holds
    the console. A thread enters that list just before it draws its turn at
    the lock, and the file shows it a look of the writer later."""
    student.request(text)
    if waiting is None:
        def listed():
            view = read_view(station)
            return (view is not None and view["dialogue"] is not None
                    and len(view["waiting"]) == queued + 1)
        if not wait_until(listed, timeout_of(30)):
            raise AssertionError("the request never reached the waiting list: %r%s"
                                 % (read_view(station), station.describe()))
        return None
    ok = wait_until(lambda: threads_in_futex(station.proc.pid) > waiting, timeout_of(30))
    if not ok:
        raise AssertionError("the request never reached the lock" + station.describe())
    return waiting + 1


def next_prompted(station):
    """The name in the next approval prompt."""
    shown = station.expect(APPROVAL_END, timeout=timeout_of(10))
    found = PROMPT.findall(shown)
    return found[-1].decode() if found else None


class FirstComeFirstServed(unittest.TestCase):
    def test_ten_students_are_served_in_the_order_they_asked(self):
        station = Station(self)
        holder = Student(self, station)
        students = [Student(self, station) for _ in range(10)]
        # Everyone is in the room before the dialogue holds the lock.
        for student in students:
            self.assertTrue(student.refused_at_once(timeout_of(5)), station.describe())
        holder.request("$3 holder 10.0.0.1 h pw")
        self.assertEqual(next_prompted(station), "holder")
        waiting = settled_futex_count(station.proc.pid)
        # Asked in an order that is neither the order of connection nor of ID.
        order = [7, 2, 9, 0, 5, 3, 8, 1, 6, 4]
        for queued, n in enumerate(order):
            waiting = request_reaches_lock(station, students[n], "$3 s%d 10.0.0.2 s pw" % n,
                                           waiting, queued)
        station.send_line("1")
        self.assertEqual(holder.recv_reply(), VM_REFUSED)
        served = []
        for _ in order:
            served.append(next_prompted(station))
            station.send_line("1")
        self.assertEqual(served, ["s%d" % n for n in order], station.describe()[-3000:])
        for student in students:
            self.assertEqual(student.recv_reply(), VM_REFUSED)

    def test_client_ids_follow_the_order_of_arrival(self):
        # Ten connect one after another while a dialogue runs; each is entered
        # when it ends, in the order they came.
        station = Station(self)
        holder = Student(self, station)
        holder.request("$3 holder 10.0.0.1 h pw")
        self.assertEqual(next_prompted(station), "holder")
        students = [Student(self, station) for _ in range(10)]
        station.send_line("1")
        self.assertEqual(holder.recv_reply(), VM_REFUSED)
        holder.close()
        for n, student in enumerate(students):
            student.request("$3 s%d 10.0.0.2 s pw" % n)
            self.assertEqual(next_prompted(station), "s%d" % n)
            station.send_line("1")
            self.assertEqual(student.recv_reply(), VM_REFUSED)
        rows = station.record_rows()
        ids = [(r[rows[0].index("name")], r[rows[0].index("client_id")]) for r in rows[2:]]
        self.assertEqual(ids, [("s%d" % n, str(n + 1)) for n in range(10)])


    def test_a_newcomer_is_let_in_as_the_dialogue_it_came_during_ends(self):
        # The dialogue that ends lets in who came meanwhile, whether or not
        # the accept loop has woken yet: the newcomer's request, sent during
        # the holder's dialogue, waits for the lock while the next dialogue
        # runs, ahead of a request sent only then.
        station = Station(self)
        holder, second, late = (Student(self, station) for _ in range(3))
        wait_view(self, station, lambda v: len(v["students"]) == 3, what="three students")
        holder.request("$3 holder 10.0.0.1 h pw")
        self.assertEqual(next_prompted(station), "holder")
        second.request("$3 second 10.0.0.2 s pw")
        wait_view(self, station, lambda v: waiting_ids(v) == [1], what="ID 1 waiting")
        newcomer = Student(self, station)
        newcomer.request("$3 newcomer 10.0.0.3 n pw")
        station.send_line("1")
        self.assertEqual(holder.recv_reply(), VM_REFUSED)
        self.assertEqual(next_prompted(station), "second")
        wait_view(self, station, lambda v: waiting_ids(v) == [3],
                  what="the newcomer (ID 3) waiting during the second dialogue")
        late.request("$3 late 10.0.0.4 l pw")
        wait_view(self, station, lambda v: waiting_ids(v) == [3, 2], what="IDs 3 and 2 waiting")
        served = []
        for student in (second, newcomer, late):
            station.send_line("1")
            self.assertEqual(student.recv_reply(), VM_REFUSED)
            if student is not late:
                served.append(next_prompted(station))
        self.assertEqual(served, ["newcomer", "late"])


class SteadyStream(unittest.TestCase):
    """An operator who answers every 0.1 s and four students who always have
    a "$3" waiting: a fifth who connects and asks once is answered soon."""

    BUSY = 4
    # Far above the goal of 5 dialogues; a room that keeps the newcomer out
    # lets hundreds go by.
    MOST_DIALOGUES = 25

    def test_newcomer_is_served_within_a_few_dialogues(self):
        station = Station(self)
        stop = threading.Event()
        self.addCleanup(stop.set)

        def operator():
            while not stop.is_set():
                try:
                    station.proc.stdin.write(b"1\n")
                    station.proc.stdin.flush()
                except (OSError, ValueError):
                    return
                stop.wait(0.1)

        def busy(sock, n):
            request = ("$3 busy%d 10.0.0.3 b pw" % n).encode() + b"\0"
            sock.settimeout(timeout_of(30))
            while not stop.is_set():
                try:
                    sock.sendall(request)
                    if not sock.recv(200):
                        return
                except OSError:
                    return
        socks = []
        for n in range(self.BUSY):
            sock = socket.create_connection(("127.0.0.1", station.port), timeout=timeout_of(5))
            self.addCleanup(sock.close)
            socks.append(sock)
            threading.Thread(target=busy, args=(sock, n), daemon=True).start()
        threading.Thread(target=operator, daemon=True).start()
        # The stream is steady once every busy student has been served twice.
        self.assertTrue(wait_until(
            lambda: all(station.stdout().count(b"=[$3 busy%d " % n) >= 2
                        for n in range(self.BUSY)), timeout_of(30)),
            station.describe()[-2000:])
        before = station.stdout().count(APPROVAL_END.encode())
        started = time.monotonic()
        newcomer = Student(self, station)
        newcomer.request("$3 newcomer 10.0.0.4 n pw")
        self.assertEqual(newcomer.recv_reply(timeout_of(30)), VM_REFUSED, station.describe()[-2000:])
        waited = time.monotonic() - started
        shown = station.stdout()
        newcomer_at = shown.rindex(b"=[$3 newcomer ")
        dialogues = shown[:newcomer_at].count(APPROVAL_END.encode()) - before + 1
        stop.set()
        self.assertLessEqual(dialogues, self.MOST_DIALOGUES,
                             "%d dialogues, %.1f s until the newcomer's" % (dialogues, waited))


class StudentWhoReadsNothing(unittest.TestCase):
    def test_a_second_student_is_not_held_up(self):
        dns = FakeDns(self)
        # No record: a row synced to disk for each refusal would only slow the flood.
        station = Station(self, option=1, dns=dns, record="off")
        hog = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(hog.close)
        # 16 KiB to take in, so the station's send waits after a few hundred
        # replies. Not less: a buffer smaller than one of the kernel's segment
        # buffers makes it drop the station's segments, and the ACKs on them,
        # until both directions stall in retransmission backoff before that
        # send ever has to wait.
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        hog.connect(("127.0.0.1", station.port))
        hog.settimeout(1)
        # 100 bytes each. A receive may also cut one anywhere, when a send of
        # the student's took only part of it: the control byte right after
        # "$1" has every piece refused at once without the operator all the
        # same, never a short "$1 kkk" that would be asked.
        flood = b"$1\x01" + b"k" * 96 + b"\0"
        stop = threading.Event()
        self.addCleanup(stop.set)
        last_sent = [time.monotonic()]

        def send_forever():
            left = flood
            while not stop.is_set():
                try:
                    left = left[hog.send(left):] or flood
                    last_sent[0] = time.monotonic()
                except socket.timeout:
                    continue
                except OSError:
                    return
        threading.Thread(target=send_forever, daemon=True).start()
        self.assertTrue(wait_until(stuck_in_send(station, hog.getsockname()[1], last_sent),
                                   timeout_of(120), interval=0.1),
                        station.describe()[-2000:])
        other = Student(self, station)
        for n in range(3):
            started = time.monotonic()
            other.request("$1 [kim] web%d 10.0.0.7" % n)
            station.expect("web%d" % n, timeout=timeout_of(10))
            station.expect(APPROVAL_END, timeout=timeout_of(10))
            waited = time.monotonic() - started
            # Far above the goal of 0.5 s, and below the 10 s a reply may wait.
            self.assertLess(waited, REPLY_BOUND / 2, "the prompt waited %.1f s" % waited)
            station.send_line("0")
            self.assertEqual(other.recv_reply(), REGISTERED)
        # The non-reader's reply ran out of time all the same: one line.
        note = b"# ID(0) read nothing for 10 s: "
        self.assertTrue(wait_until(lambda: note in station.stdout(),
                                   REPLY_BOUND + timeout_of(30)), station.describe()[-2000:])
        stop.set()
        self.assertTrue(station.running(), station.describe())


def stuck_in_send(station, hog_port, last_sent):
    """A test for wait_until: true once the station's send to the student on
    hog_port, who reads nothing and floods it with "$1" requests that are
    refused at once, waits. Its replies pile up unread until that send waits
    and it takes nothing more from the student. The student's own sends stall
    long before that on a slow station (its receive buffer holds a thousand
    requests still to be refused), so the sign is the station's: no refusal
    shown for two seconds while replies wait, and nothing sent for one
    (last_sent[0] is the time of the student's latest send)."""
    refused = b"# domain registration refused: the request holds a control byte"
    shown = [0, time.monotonic()]

    def stuck():
        count = station.stdout().count(refused)
        if count != shown[0]:
            shown[0], shown[1] = count, time.monotonic()
        return (count > 0 and unsent_bytes(station.port, hog_port) > 0 and
                time.monotonic() - last_sent[0] > 1 and time.monotonic() - shown[1] > 2)
    return stuck


def unsent_bytes(station_port, student_port):
    """The station's send queue on its connection from student_port (bytes
    the student has not taken), from /proc/net/tcp."""
    for local, remote, fields in tcp_sockets():
        if (local, remote) == (station_port, student_port):
            return int(fields[4].split(":")[0], 16)
    return 0


if __name__ == "__main__":
    unittest.main()
