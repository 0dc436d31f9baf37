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

    def start_in_pty(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.slave = slave
        self.addCleanup(self.close_slave)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, b"\x28\x00\x84\x00\x00\x00\x00\x00")

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        env = TARGET.environment({"TERM": "xterm"}, utf8=True)
        proc = subprocess.Popen(
            TARGET.command("gradewell-report", ["--watch", TARGET.host_path(self.view)]),
            stdin=slave, stdout=slave, stderr=slave, env=env, preexec_fn=controlling_terminal)
        self.addCleanup(stop, proc)
        return proc, master, slave, Output(master, "utf-8")

    def close_slave(self):
        """Lets go of this side's hold on the terminal, once."""
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None

    def start_to_pipe(self):
        proc = subprocess.Popen(
            TARGET.command("gradewell-report", ["--watch", TARGET.host_path(self.view)]),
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
