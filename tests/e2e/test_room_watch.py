"""gradewell-report --watch on a room view file written here: its lines for
a known file on a terminal and to a pipe, the line for a file the station
stopped writing, and Ctrl-C ends it with the terminal's modes as they were.
The terminal is a pseudo-terminal on both targets: under Wine it is the
Windows program's console (Wine's console shows it on the Unix terminal, in
UTF-8). Every wait is bounded."""

import datetime
import fcntl
import json
import os
import pty
import re
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import unittest

from harness import TARGET, timeout_of, wait_until

ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def local_time(seconds_ago=0):
    t = datetime.datetime.now().astimezone() - datetime.timedelta(seconds=seconds_ago)
    return t.isoformat(timespec="seconds")


def who(client_id, student, address, n):
    return {"client_id": client_id, "connection": "20261218T050307Z/%d" % n,
            "student_address": address, "student": student}


def known_view(updated_ago=0):
    """Three students, one at the console for 40 s, two waiting."""
    def latest(outcome, host="", ago=60):
        return {"outcome": outcome, "host_name": host, "time": local_time(ago)}
    students = [
        dict(who(0, "lee", "10.0.0.2", 1), connected=local_time(600),
             latest={"registration": latest("registered", "web2.netlab.example", 300),
                     "web": latest("2", "web2.netlab.example", 120), "vm": None}),
        dict(who(3, "김철수", "10.0.0.7", 4), connected=local_time(500),
             latest={"registration": latest("registered", "web7.netlab.example"),
                     "web": None, "vm": latest("4")}),
        dict(who(5, "", "10.0.0.9", 6), connected=local_time(400),
             latest={"registration": None, "web": None, "vm": None}),
    ]
    return {"format": "gradewell-room 1", "station": 9171, "started": local_time(900),
            "updated": local_time(updated_ago),
            "dialogue": dict(who(3, "김철수", "10.0.0.7", 4), request="web", since=local_time(40)),
            "waiting": [dict(who(5, "", "10.0.0.9", 6), request="vm", since=local_time(13)),
                        dict(who(0, "lee", "10.0.0.2", 1), request="registration",
                             since=local_time(5))],
            "students": students}


KNOWN_LINES = [
    r"gradewell room, station 9171, updated \d\d:\d\d:\d\d",
    r"dialogue: ID 3 김철수 \(10\.0\.0\.7\) web, for (39|4\d) s",
    r"  1\. ID 5 \(10\.0\.0\.9\) vm, waiting 1\d s",
    r"  2\. ID 0 lee \(10\.0\.0\.2\) registration, waiting \d+ s",
    r"students: 3",
    r"  0\s+lee\s+10\.0\.0\.2\s+\+ registered\s+~ 2 IP only\s+\. not yet\s+\d\d:\d\d:\d\d",
    r"  3\s+김철수\s+10\.0\.0\.7\s+\+ registered\s+\. not yet\s+x 4 failed\s+\d\d:\d\d:\d\d",
    r"  5\s+-\s+10\.0\.0\.9\s+\. not yet\s+\. not yet\s+\. not yet\s+-",
]
STALE_LINE = r"!! the station has not written for (2\d|3\d) s"


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout_of(10))


def write_view(path, view):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(view, f, ensure_ascii=False)
    os.replace(path + ".tmp", path)


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


class Output:
    """What a watcher wrote, read on a thread, with escape sequences off."""

    def __init__(self, fd, encoding):
        self.raw = b""
        self.ended = False
        self.encoding = encoding
        self._cond = threading.Condition()
        threading.Thread(target=self._read, args=(fd,), daemon=True).start()

    def _read(self, fd):
        while True:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            with self._cond:
                self.raw += data
                self.ended = not data
                self._cond.notify_all()
            if not data:
                return

    def wait_end(self, timeout):
        """Waits until the reader has met the end of the output (on a
        terminal: once no process holds its other side); whether it did."""
        with self._cond:
            return self._cond.wait_for(lambda: self.ended, timeout)

    def text(self):
        with self._cond:
            raw = self.raw
        return ESCAPES.sub(b"", raw).replace(b"\r\n", b"\n").decode(self.encoding, "replace")

    def expect_lines(self, test, patterns, timeout=None):
        """Waits until the output's latest frame holds a line for each pattern."""
        def found():
            lines = self.text().splitlines()
            return all(any(re.match(p, l) for l in lines) for p in patterns)
        if not wait_until(found, timeout or timeout_of(10), interval=0.05):
            test.fail("watcher lines not shown: %s\n--- shown:\n%s" % (patterns, self.text()))


class Watch(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="gw-e2e-watch-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.view = os.path.join(self.folder, "room.json")

    def start_in_pty(self, args=None, rows=40, columns=132):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.slave = slave
        self.addCleanup(self.close_slave)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        env = TARGET.environment({"TERM": "xterm"}, utf8=True)
        proc = subprocess.Popen(
            TARGET.command("gradewell-report", args or ["--watch", TARGET.host_path(self.view)]),
            stdin=slave, stdout=slave, stderr=slave, env=env, preexec_fn=controlling_terminal)
        self.addCleanup(stop, proc)
        return proc, master, slave, Output(master, "utf-8")

    def close_slave(self):
        """Lets go of this side's hold on the terminal, once."""
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None

    def start_to_pipe(self, args=None):
        proc = subprocess.Popen(
            TARGET.command("gradewell-report", args or ["--watch", TARGET.host_path(self.view)]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=TARGET.environment(), start_new_session=True)
        self.addCleanup(stop, proc)
        self.addCleanup(proc.stdout.close)
        # Code page 949 to a pipe: a Windows program's bytes, and under the C
        # locale the native program's too.
        return proc, Output(proc.stdout.fileno(), "cp949")

    def test_lines_for_a_known_file_then_the_stale_line(self):
        write_view(self.view, known_view())
        _, _, _, out = self.start_in_pty()
        out.expect_lines(self, KNOWN_LINES, timeout_of(15))
        self.assertNotRegex(out.text(), STALE_LINE)
        write_view(self.view, known_view(updated_ago=25))
        out.expect_lines(self, [STALE_LINE] + KNOWN_LINES[4:])

    def test_lines_to_a_pipe(self):
        write_view(self.view, known_view())
        _, out = self.start_to_pipe()
        out.expect_lines(self, KNOWN_LINES, timeout_of(15))

    def test_ctrl_c_leaves_the_terminal_as_it_was(self):
        write_view(self.view, known_view())
        master, slave = None, None
        proc, master, slave, out = self.start_in_pty()
        before = termios.tcgetattr(slave)
        out.expect_lines(self, KNOWN_LINES[:2])
        if not TARGET.win32:
            # While it runs, what is typed is not echoed (Wine's console keeps
            # the terminal's own echo and answers the console modes itself).
            self.assertTrue(wait_until(lambda: not termios.tcgetattr(slave)[3] & termios.ECHO,
                                       timeout_of(5)))
        os.write(master, b"\x03")
        self.assertEqual(proc.wait(timeout_of(10)), 0)
        self.assertEqual(termios.tcgetattr(slave), before)
        if not TARGET.win32:
            # All it wrote is read once nothing holds the terminal any more.
            self.close_slave()
            self.assertTrue(out.wait_end(timeout_of(10)), "the terminal's output never ended")
            # The cursor shown again, and the shell's own screen back.
            self.assertTrue(out.raw.rstrip(b"\r\n").endswith(b"\x1b[?25h\x1b[?1049l"),
                            out.raw[-80:])

    def test_a_file_that_is_not_a_room_view(self):
        with open(self.view, "w") as f:
            f.write('{"format": "something else"}')
        _, out = self.start_to_pipe()
        out.expect_lines(self, [r"gradewell room: .*room\.json",
                                r'the file is not a room view of format "gradewell-room 1"'])

    def test_the_door_and_the_end_on_the_terminal_and_the_page(self):
        view = known_view(updated_ago=40)
        view["door"] = [{"student_address": "10.0.0.11", "since": local_time(3)},
                        {"student_address": "10.0.0.12", "since": local_time(1)}]
        write_view(self.view, view)
        page = os.path.join(self.folder, "live.html")
        _, out = self.start_to_pipe(["--watch", TARGET.host_path(self.view),
                                     "--html", TARGET.host_path(page)])
        out.expect_lines(self, [r"at the door: 2 \(let in when the dialogue ends\)",
                                r"  10\.0\.0\.11, came [3-9] s ago", r"  10\.0\.0\.12, came \d+ s ago",
                                r"!! the station has not written for \d+ s"], timeout_of(15))
        self.assertTrue(wait_until(lambda: "10.0.0.12" in read_text(page), timeout_of(10)))
        self.assertRegex(read_text(page), r'(?s)<table id="door">.*10\.0\.0\.11')
        # The station's last write: its end, no dialogue, nobody waiting.
        ended = dict(view, ended=local_time(30), dialogue=None, waiting=[], door=[])
        write_view(self.view, ended)
        out.expect_lines(self, [r"the station ended at \d\d:\d\d:\d\d", r"dialogue: none"])
        frame = out.text().split("gradewell room, station")[-1]
        self.assertNotIn("has not written", frame)   # an ended station is not stale
        self.assertTrue(wait_until(lambda: 'id="ended">the station ended at' in read_text(page),
                                   timeout_of(10)))
        self.assertNotIn('id="stale"', read_text(page))

    def test_two_rooms_at_once(self):
        second = os.path.join(self.folder, "room-b.json")
        write_view(self.view, known_view())
        b = known_view()
        b["station"] = 9172
        b["students"] = b["students"][:1]
        b["students"][0] = dict(b["students"][0], student="park", student_address="10.0.1.5")
        write_view(second, b)
        page = os.path.join(self.folder, "live.html")
        _, out = self.start_to_pipe(["--watch", TARGET.host_path(self.view), TARGET.host_path(second),
                                     "--html", TARGET.host_path(page)])
        out.expect_lines(self, [r"gradewell room, station 9171, updated .*room\.json\)",
                                r"gradewell room, station 9172, updated .*room-b\.json\)",
                                r"students: 3", r"students: 1", r"  0\s+park\s+10\.0\.1\.5"],
                         timeout_of(15))
        self.assertTrue(wait_until(lambda: 'id="students-2"' in read_text(page), timeout_of(10)))
        html = read_text(page)
        self.assertIn('<table id="students">', html)
        self.assertIn("station 9172", html)
        self.assertIn("park", html)

    def test_no_byte_from_the_file_reaches_the_terminal_as_a_command(self):
        view = known_view()
        title = "\x1b]0;owned\x07"
        view["updated"] = title + "2026-12-18T14:20:11+09:00"[len(title):]
        view["students"][0]["student"] = "lee\x1b[2J\u009b31m\r\nfake line"
        view["waiting"][0]["request"] = "vm\x1b[H"
        write_view(self.view, view)
        _, _, _, out = self.start_in_pty()
        out.expect_lines(self, [r"  0\s+lee\?\[2J\?31m\?\?fake line\s+10\.0\.0\.2",
                                r"  1\. ID 5 \(10\.0\.0\.9\) vm\?\[H, waiting"], timeout_of(15))
        raw = out.raw
        self.assertNotIn(b"\x1b]", raw)
        self.assertNotIn(b"\x07", raw)
        self.assertNotIn(b"\x1b[2J", raw)
        self.assertNotIn("\u009b".encode(), raw)

    def test_a_window_too_small_then_resized(self):
        view = known_view()
        view.update(dialogue=None, waiting=[], ended=local_time(5))
        view["students"] = [dict(who(i, "s%02d" % i + "x" * (60 if i == 0 else 0), "10.0.0.%d" % (i + 10), i),
                                 connected=local_time(100),
                                 latest={"registration": None, "web": None, "vm": None})
                            for i in range(30)]
        write_view(self.view, view)
        proc, master, slave, out = self.start_in_pty(rows=12, columns=60)
        # The head stays in sight; the rows past the window are counted.
        out.expect_lines(self, [r"gradewell room, station 9171", r"\.\.\. and \d+ more lines"],
                         timeout_of(15))
        self.assertNotRegex(out.text(), r"  29\s+s29")
        if TARGET.win32:
            return   # Wine's console keeps its size when the terminal under it changes
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 132, 0, 0))
        os.killpg(os.getpgid(proc.pid), signal.SIGWINCH)
        # A file that has not changed is drawn again for the new size, whole.
        out.expect_lines(self, [r"  29\s+s29\s+10\.0\.0\.39"])

    @unittest.skipIf(TARGET.win32, "a FIFO is a POSIX file")
    def test_a_fifo_in_the_files_place_and_ctrl_c(self):
        os.mkfifo(self.view)
        proc, master, _, out = self.start_in_pty()
        out.expect_lines(self, [r"gradewell room: .*room\.json",
                                r"cannot read the file \(open: not a plain file\)"], timeout_of(15))
        os.write(master, b"\x03")
        self.assertEqual(proc.wait(timeout_of(10)), 0)

    def test_usage(self):
        for args in (["--watch"], ["--watch", "a", "--bogus"], ["--watch", "a", "--html", "a"],
                     ["--watch", "a", "--html", "./a"], ["--watch", "a", "--html"],
                     ["--watch", "a", "--watch", "b"], ["--watch", "a", "./a"]):
            proc = subprocess.run(TARGET.command("gradewell-report", args), env=TARGET.environment(),
                                  capture_output=True, timeout=timeout_of(30))
            self.assertEqual(proc.returncode, 1, args)
            self.assertIn(b"gradewell-report", proc.stderr)


if __name__ == "__main__":
    unittest.main()
