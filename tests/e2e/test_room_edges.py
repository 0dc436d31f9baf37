"""The room's edges, through the real binary: requests from connections that
came during a dialogue are served in the order they came; the reply bound
is 10 s from the first moment a reply cannot go on, whatever the buffers;
a non-reader's place is free as its send gives up; the room view shows the
door, drops a quitter and marks the station's end; a "left" row carries the
address the connection came from.

Every wait is bounded and generous; the one timed check (the reply bound)
is a promise to the operator, measured from outside the station."""

import os
import signal
import socket
import struct
import threading
import time
import unittest

from harness import TARGET, Station, Student, tcp_queues, timeout_of, wait_until
from test_room_order import VM_REFUSED, next_prompted
from test_room_view import read_view, wait_view, waiting_ids

REPLY_BOUND = 10
NOTE = b"read nothing for 10 s: its reply is dropped and its connection closed"


def connected(test, station, count):
    """count students connected one after another."""
    return [Student(test, station) for _ in range(count)]


class DoorOrder(unittest.TestCase):
    """Eight students whose connections wait at the door send their requests
    one after another during a dialogue: they are served in that order. The
    cases differ in when they connected: just before the dialogue began (so
    the dialogue may take the lock before they are entered) or during it."""

    CASES = [("connected just before the dialogue", True),
             ("connected during the dialogue", False)]

    def test_served_in_the_order_the_requests_came(self):
        for name, before in self.CASES:
            with self.subTest(name):
                self.one_round(before)

    def one_round(self, before):
        station = Station(self)
        holder = Student(self, station)
        crowd = connected(self, station, 8) if before else []
        holder.request("$3 holder 10.0.0.1 h pw")
        self.assertEqual(next_prompted(station), "holder")
        if not before:
            crowd = connected(self, station, 8)
        # Each request is read by the station before the next is sent.
        for n, student in enumerate(crowd):
            student.request("$3 s%d 10.0.0.2 s pw" % n)
            student.wait_taken(timeout_of(10))
        station.send_line("1")
        self.assertEqual(holder.recv_reply(), VM_REFUSED)
        served = []
        for _ in crowd:
            served.append(next_prompted(station))
            station.send_line("1")
        self.assertEqual(served, ["s%d" % n for n in range(8)], station.describe()[-3000:])
        for student in crowd:
            self.assertEqual(student.recv_reply(), VM_REFUSED)
        rows = station.record_rows()
        ids = [int(r[rows[0].index("client_id")]) for r in rows[2:]]
        # Client IDs in the order they connected.
        self.assertEqual(ids, list(range(1, 9)))


class ReplyBound(unittest.TestCase):
    """A student who floods "$1" under option 3 and reads nothing: from the
    first moment a reply of the station's cannot go on (it takes in no more
    requests) to its note, 10 s give or take one, whatever the sizes of the
    student's buffers, which decide how many replies fit before that."""

    # (receive buffer, send buffer) of the student's socket, in bytes.
    BUFFERS = [(4096, 4096), (16384, 4096), (65536, 16384), (262144, 65536)]
    # No progress for this long while requests wait unread: the send waits.
    STILL = 0.5

    def test_note_at_ten_seconds_whatever_the_buffers(self):
        for rcv, snd in self.BUFFERS:
            with self.subTest(receive=rcv, send=snd):
                stalled, noted = self.flood_until_noted(rcv, snd)
                waited = noted - stalled
                self.assertGreater(waited, REPLY_BOUND - 1, "noted after %.2f s" % waited)
                self.assertLess(waited, REPLY_BOUND + 1, "noted after %.2f s" % waited)

    def flood_until_noted(self, rcv, snd):
        station = Station(self, option=3)
        hog = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(hog.close)
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcv)
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, snd)
        hog.connect(("127.0.0.1", station.port))
        hog.settimeout(0.2)
        mine = hog.getsockname()[1]
        # One request per receive: 100 bytes, the most one takes.
        request = b"$1" + b"k" * 97 + b"\0"
        stop = threading.Event()
        self.addCleanup(stop.set)
        sent = [0]

        def flood():
            left = request
            while not stop.is_set():
                try:
                    n = hog.send(left)
                except socket.timeout:
                    continue
                except OSError:
                    return
                sent[0] += n
                left = left[n:] or request
        threading.Thread(target=flood, daemon=True).start()
        # The station's progress is how much of the flood it has read: what
        # was sent less what waits unacknowledged here or unread there. A
        # byte on its way is in both queues, so the figure is never above the
        # truth, and only a new highest is progress. The station reads the
        # next request once a reply's send is done, so the first stretch
        # without progress while requests wait is the first reply that cannot
        # go on.
        highest, last_progress, stalled = -1, time.monotonic(), None
        deadline = time.monotonic() + timeout_of(120)
        while time.monotonic() < deadline and NOTE not in station.stdout():
            total = sent[0]
            ours = tcp_queues(mine, station.port)
            theirs = tcp_queues(station.port, mine)
            now = time.monotonic()
            if theirs is not None and ours is not None:
                taken = total - ours[1] - theirs[2]
                if taken > highest:
                    highest, last_progress = taken, now
                elif stalled is None and theirs[2] > 0 and now - last_progress > self.STILL:
                    stalled = last_progress
            time.sleep(0.01)
        noted = time.monotonic()
        stop.set()
        self.assertIn(NOTE, station.stdout(), station.describe()[-2000:])
        self.assertIsNotNone(stalled, "the station's sends never waited")
        self.assertTrue(station.running(), station.describe())
        return stalled, noted


class FreedPlace(unittest.TestCase):
    def test_a_newcomer_takes_the_place_of_a_non_reader_at_fifty(self):
        # 49 who read and one who floods and reads nothing: once its send
        # gives up, a 51st connection is the 50th and is served, while a
        # dialogue holds the console.
        station = Station(self, option=3)
        room = [Student(self, station) for _ in range(49)]
        for student in room:
            self.assertTrue(student.refused_at_once(timeout_of(5)), station.describe())
        hog = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(hog.close)
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        hog.connect(("127.0.0.1", station.port))
        wait_view(self, station, lambda v: len(v["students"]) == 50, what="fifty students")
        room[0].request("$3 holder 10.0.0.1 h pw")
        self.assertEqual(next_prompted(station), "holder")
        stop = threading.Event()
        self.addCleanup(stop.set)
        hog.settimeout(0.2)

        def flood():
            request = b"$1" + b"k" * 97 + b"\0"
            while not stop.is_set():
                try:
                    hog.sendall(request)
                except socket.timeout:
                    continue
                except OSError:
                    return
        threading.Thread(target=flood, daemon=True).start()
        # Its send gives up: the note waits for the dialogue, the place does not.
        wait_view(self, station, lambda v: len(v["students"]) == 49,
                  timeout=REPLY_BOUND + timeout_of(60), what="the non-reader gone")
        stop.set()
        newcomer = Student(self, station)
        wait_view(self, station, lambda v: len(v.get("door", [])) == 1, what="the newcomer at the door")
        station.send_line("1")
        self.assertEqual(room[0].recv_reply(), VM_REFUSED)
        self.assertTrue(newcomer.refused_at_once(timeout_of(5)), station.describe())
        station.expect(b"# ID(49) " + NOTE)


class GivenUpPlace(unittest.TestCase):
    def test_a_student_gone_while_waiting_gives_a_newcomer_its_place_at_fifty(self):
        # 49 who stay and one, from its own address, whose request waits
        # behind a dialogue and who then closes: a newcomer is let in as the
        # 50th as the dialogue ends, and the quitter's "left" row still names
        # the quitter's own connection and address, not the newcomer's.
        station = Station(self, option=3)
        room = [Student(self, station) for _ in range(49)]
        for student in room:
            self.assertTrue(student.refused_at_once(timeout_of(5)), station.describe())
        quitter = Student(self, station, source="127.0.0.2")
        view = wait_view(self, station, lambda v: len(v["students"]) == 50, what="fifty students")
        mine = student_of(view, 49)
        self.assertEqual(mine["student_address"], "127.0.0.2")
        room[0].request("$3 holder 10.0.0.1 h pw")
        self.assertEqual(next_prompted(station), "holder")
        quitter.request("$3 quitter 10.0.0.2 q pw")
        wait_view(self, station, lambda v: waiting_ids(v) == [49], what="ID 49 waiting")
        quitter.leave()
        wait_view(self, station, lambda v: waiting_ids(v) == [], what="the quitter off the list")
        newcomer = Student(self, station)
        wait_view(self, station, lambda v: len(v.get("door", [])) == 1, what="the newcomer at the door")
        station.send_line("1")
        self.assertEqual(room[0].recv_reply(), VM_REFUSED)
        self.assertTrue(newcomer.refused_at_once(timeout_of(5)), station.describe())
        station.expect("ID(49) had left before their virtual machine check came up")
        self.assertTrue(wait_until(lambda: len(station.record_rows()) >= 3, timeout_of(5)),
                        station.describe())
        rows = station.record_rows()
        head = rows[0]
        left = [r for r in rows[1:] if r[head.index("outcome")] == "left"]
        self.assertEqual(len(left), 1, rows)
        row = left[0]
        self.assertEqual(row[head.index("client_id")], "49")
        self.assertEqual(row[head.index("connection")], mine["connection"])
        self.assertEqual(row[head.index("student_address")], "127.0.0.2")
        self.assertEqual(row[head.index("name")], "quitter")
        # The newcomer holds ID 49 with its own connection and a clean slate.
        view = wait_view(self, station,
                         lambda v: student_of(v, 49) is not None
                         and student_of(v, 49)["connection"] != mine["connection"],
                         what="the newcomer as ID 49")
        theirs = student_of(view, 49)
        self.assertEqual(theirs["student_address"], "127.0.0.1")
        self.assertEqual(theirs["student"], "")
        self.assertEqual(list(theirs["latest"].values()), [None, None, None], theirs)
        self.assertEqual(len(view["students"]), 50)
        self.assertIsNone(view["dialogue"])
        self.assertTrue(station.running(), station.describe())


def student_of(view, client_id):
    """The room view's entry for client_id, or None."""
    for student in view["students"]:
        if student["client_id"] == client_id:
            return student
    return None


class RoomViewEdges(unittest.TestCase):
    def test_newcomers_and_quitters_within_a_second(self):
        station = Station(self)
        holder, waiter, stay = (Student(self, station) for _ in range(3))
        wait_view(self, station, lambda v: len(v["students"]) == 3, what="three students")
        holder.request("$3 holder 10.0.0.1 h pw")
        self.assertEqual(next_prompted(station), "holder")
        # One after the other: two requests sent at the same moment on two
        # connections are in the order the station read them.
        waiter.request("$3 waiter 10.0.0.2 w pw")
        wait_view(self, station, lambda v: waiting_ids(v) == [1], what="ID 1 waiting")
        stay.request("$3 stay 10.0.0.3 s pw")
        wait_view(self, station, lambda v: waiting_ids(v) == [1, 2], what="IDs 1 and 2 waiting")
        # A quitter leaves the waiting list within a second of its close.
        waiter.leave()
        left = time.monotonic()
        wait_view(self, station, lambda v: waiting_ids(v) == [2], what="the quitter gone")
        self.assertLess(time.monotonic() - left, timeout_of(1))
        # A newcomer is at the door within a second, while the dialogue runs.
        newcomer = Student(self, station)
        came = time.monotonic()
        view = wait_view(self, station, lambda v: len(v.get("door", [])) == 1,
                         what="the newcomer at the door")
        self.assertLess(time.monotonic() - came, timeout_of(1))
        self.assertEqual(view["door"][0]["student_address"], "127.0.0.1")
        self.assertIsNotNone(view["dialogue"])
        station.send_line("1")
        self.assertEqual(holder.recv_reply(), VM_REFUSED)
        wait_view(self, station, lambda v: v.get("door") == [] and len(v["students"]) == 3,
                  what="the newcomer entered")
        newcomer.close()

    def test_the_last_write_marks_the_station_ended(self):
        station = Station(self)
        student = Student(self, station)
        student.request("$3 kim 10.0.0.1 k pw")
        self.assertEqual(next_prompted(station), "kim")
        wait_view(self, station, lambda v: v["dialogue"] is not None, what="the dialogue")
        station.close_console()
        self.assertEqual(station.wait_exit(), 1)
        view = read_view(station)
        self.assertIn("ended", view, view)
        self.assertIsNone(view["dialogue"])
        self.assertEqual(view["waiting"], [])


class EndedBySignal(unittest.TestCase):
    """A station ended from outside while a dialogue runs and a request waits
    still makes its last write: the view is marked ended, and the station
    ends with the signal's own status."""

    def signals(self):
        # Wine turns a Unix SIGINT into the console's Ctrl-C; TERM and HUP
        # end a Windows program under Wine without running any handler of
        # its (as ending it from the task manager does), so they are asked
        # of the native build only. Wine's default Ctrl-C handling ends the
        # program with status 0, so only the native status is checked.
        if TARGET.win32:
            return [signal.SIGINT]
        return [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]

    def test_the_last_write_marks_the_view_ended(self):
        for sig in self.signals():
            with self.subTest(signal=sig.name):
                self.one_ending(sig)

    def one_ending(self, sig):
        station = Station(self)
        holder, waiter = Student(self, station), Student(self, station)
        # Both entered first: a request from the door is not listed as waiting.
        wait_view(self, station, lambda v: len(v["students"]) == 2, what="two students")
        holder.request("$3 holder 10.0.0.1 h pw")
        self.assertEqual(next_prompted(station), "holder")
        waiter.request("$3 waiter 10.0.0.2 w pw")
        wait_view(self, station, lambda v: v["dialogue"] is not None and waiting_ids(v) == [1],
                  what="a dialogue and one waiting")
        os.kill(station.proc.pid, sig)
        status = station.wait_exit()
        if not TARGET.win32:
            self.assertEqual(status, -sig, station.describe())
        view = read_view(station)
        self.assertIn("ended", view, view)
        self.assertIsNone(view["dialogue"])
        self.assertEqual(view["waiting"], [])
        # The record keeps what it had: no row for the dialogue cut short.
        self.assertEqual(len(station.record_rows()), 1, station.record_rows())


class LeftRowAddress(unittest.TestCase):
    def test_a_student_who_sends_and_resets_at_the_door_has_its_address(self):
        station = Station(self)
        holder = Student(self, station)
        holder.request("$3 holder 10.0.0.1 h pw")
        self.assertEqual(next_prompted(station), "holder")
        quitter = Student(self, station)
        quitter.request("$3 quitter 10.0.0.2 q pw")
        quitter.wait_taken()
        # A reset, not a close: its end is gone before it is entered.
        quitter.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        quitter.leave()
        station.send_line("1")
        self.assertEqual(holder.recv_reply(), VM_REFUSED)
        station.expect("had left before their virtual machine check came up")
        self.assertTrue(wait_until(lambda: len(station.record_rows()) >= 3, timeout_of(5)),
                        station.describe())
        rows = station.record_rows()
        head = rows[0]
        last = rows[-1]
        self.assertEqual(last[head.index("outcome")], "left")
        self.assertEqual(last[head.index("student_address")], "127.0.0.1")


if __name__ == "__main__":
    unittest.main()
