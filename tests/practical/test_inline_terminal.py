"""SSH sessions in the station's own console: the inline-terminal helper, and
a whole practical on a pseudo-terminal where Ctrl-C ends only the session and
the terminal is given back as it was."""
import hashlib
import os
import re
import sys
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

from fixtures import (BIN, END_WAIT, HOST, INLINE_TERMINAL, MENU_END, Output, ROOT, SCRIPT, Student, WAIT,
                      base_env, cp949, marked_processes, need_build, test_folders)


# A stand-in ssh for a session in the console: takes the password from its
# askpass program as OpenSSH does, turns echo off as ssh's prompt does, says
# it is in, and waits like an open session until it is ended.
FAKE_SSH = r'''#!%(python)s
import hashlib, os, subprocess, sys, termios, time
argv = sys.argv[1:]
prompt = "%%s@%%s's password: " %% (argv[argv.index("-l") + 1], argv[argv.index("--") + 1])
answer = subprocess.run([os.environ["SSH_ASKPASS"], prompt], stdout=subprocess.PIPE,
                        stdin=subprocess.DEVNULL, timeout=30).stdout
with open(os.environ["FAKE_SSH_RECORD"], "w") as f:
    f.write(hashlib.sha256(answer).hexdigest())
modes = termios.tcgetattr(0)
modes[3] &= ~termios.ECHO
termios.tcsetattr(0, termios.TCSANOW, modes)
print("stand-in ssh: logged in", flush=True)
time.sleep(60)  # the session stays open until the test's Ctrl-C ends it
'''


class Terminal:
    """./practical on a pseudo-terminal of its own, as an operator runs it:
    the script leads the terminal's session and its group has the terminal."""

    def __init__(self, test, env):
        import pty
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(ROOT)
                os.execve(SCRIPT, [SCRIPT], env)
            finally:
                os._exit(127)
        self.out = Output(self)
        test.addCleanup(self.close)

    def read1(self, size):
        """What the terminal shows next; nothing once it is gone (EIO)."""
        try:
            return os.read(self.fd, size)
        except OSError:
            return b""

    def expect(self, test, pattern):
        m = self.out.wait_for(pattern)
        if m is None:
            test.fail("no %r on the terminal; it shows:\n%s" % (pattern, self.out.data.decode("cp949", "replace")))
        return m

    def type(self, data):
        os.write(self.fd, data)

    def modes(self):
        import termios
        return termios.tcgetattr(self.fd)

    def status(self):
        deadline = time.monotonic() + END_WAIT
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.pid = None
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        return None

    def close(self):
        if self.pid is not None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
        os.close(self.fd)


def wait_for_port(test, port):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, port), timeout=WAIT).close()
            return
        except OSError:
            time.sleep(0.05)
    test.fail("nothing listens on port %d" % port)


class InlineSessionTest(unittest.TestCase):
    """Ctrl-C in an SSH session that runs in the station's console."""

    def setUp(self):
        need_build()
        self.tools = tempfile.mkdtemp(prefix="practical-ssh-")
        self.addCleanup(shutil.rmtree, self.tools, True)
        with open(os.path.join(self.tools, "ssh"), "w") as f:
            f.write(FAKE_SSH % {"python": sys.executable})
        os.chmod(os.path.join(self.tools, "ssh"), 0o755)

    def open_session(self):
        """A whole practical on a terminal, with an SSH session open in its
        console; (terminal, student, mark, the terminal's modes before)."""
        token = uuid.uuid4().hex
        xdg, tmp = test_folders(self)
        record = os.path.join(self.tools, "answer")
        env = base_env(token, XDG_STATE_HOME=xdg, TMPDIR=tmp, GRADEWELL_BROWSER="/bin/true",
                       FAKE_SSH_RECORD=record, PATH=self.tools + os.pathsep + os.environ["PATH"])
        term = Terminal(self, env)
        port = int(term.expect(self, rb"station : port (\d+) ").group(1))
        term.expect(self, rb"runs the session in this\r?\n +console")
        term.expect(self, rb"Ctrl-C ends the practical\.")
        run = type("Run", (), {"askwell": os.path.join(BIN, "askwell"), "port": port})()
        wait_for_port(self, port)
        student = Student(self, run)
        student.answer(MENU_END, "3")
        student.answer(b"  ? ", "kim 127.0.0.1 student pw1234")
        term.expect(self, re.escape(b"(0)ok"))
        term.type(b"0\n")
        term.expect(self, re.escape(cp949("(VM Web Server 테스팅시작) ")))
        term.type(b"n\n")
        term.expect(self, re.escape(cp949("(VM SSH 접속 테스팅시작) ")))
        before = term.modes()
        term.type(b"n\n")
        term.expect(self, rb"stand-in ssh: logged in")
        with open(record) as f:
            self.assertEqual(f.read(), hashlib.sha256(b"pw1234\n").hexdigest())
        self.assertNotEqual(term.modes()[3], before[3], "the stand-in ssh left echo on")
        self.assertNotEqual(os.tcgetpgrp(term.fd), term.pid, "the session did not get the terminal")
        return term, student, token, before

    def assert_nothing_left(self, token):
        deadline = time.monotonic() + WAIT
        while marked_processes(token) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(marked_processes(token), [])

    def test_the_guide_says_what_ends_a_session_in_the_console(self):
        token = uuid.uuid4().hex
        xdg, tmp = test_folders(self)
        term = Terminal(self, base_env(token, XDG_STATE_HOME=xdg, TMPDIR=tmp, GRADEWELL_BROWSER="/bin/true"))
        term.expect(self, rb"Ctrl-C ends the practical\.")
        guide = re.sub(rb"\r?\n +", b" ", term.out.data)
        self.assertIn(b"runs the session in this console; end it with exit, or ~. at the start of a line "
                      b"(at the remote shell Ctrl-C interrupts only the remote command; while the password is "
                      b"tried, Ctrl-C ends the session)", guide)
        self.assertNotIn(b"Ctrl-C there ends only the session", guide)
        os.kill(term.pid, signal.SIGTERM)
        self.assertEqual(term.status(), 143)
        self.assert_nothing_left(token)

    def test_a_stop_signal_during_a_session_ends_everything_and_gives_the_terminal_back(self):
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal=sig):
                term, _, token, before = self.open_session()
                os.kill(term.pid, sig)
                self.assertEqual(term.status(), status)
                self.assertEqual(term.modes(), before)
                self.assert_nothing_left(token)

    def test_ctrl_c_ends_only_the_session_and_the_terminal_is_given_back(self):
        term, student, token, before = self.open_session()
        term.type(b"\x03")
        term.expect(self, rb'SSH session "kim" ended \(status 130\)')
        term.expect(self, re.escape(cp949("결과: (1)Web&SSH통과")))
        self.assertEqual(term.modes(), before)
        self.assertEqual(os.tcgetpgrp(term.fd), term.pid)
        names = sorted(name for _, name in marked_processes(token))
        self.assertIn("gradewell", names)
        self.assertIn("dnsregd", names)
        self.assertNotIn("ssh", names)
        self.assertNotIn("gradewell-ssh", names)
        term.type(b"3\n")
        student.expect(cp949(" SSH테스트 only 통과"))

        term.type(b"\x03")
        self.assertEqual(term.status(), 130)
        self.assertEqual(term.modes(), before)
        self.assert_nothing_left(token)


class InlineTerminalTest(unittest.TestCase):
    def test_inline_terminal(self):
        cases = [
            # args, status, printed
            (["-T", "kim", "-e", "/bin/echo", "session", "runs"], 0,
             '--- SSH session "kim" in this console; end it with exit, or ~. at the start of a line (Ctrl-C ends '
             'it only while the password is tried) ---\n'),
            (["-T", "kim", "-e", "/bin/sh", "-c", "echo here; exit 3"], 3, "here\n"),
            (["-T", "k\x1b[2Jim", "-e", "/bin/true"], 0, 'SSH session "k?[2Jim" ended'),
            (["-T", "kim", "/bin/echo", "x"], 2, "usage: inline-terminal"),
            (["-e", "/bin/echo", "-T", "kim"], 2, "usage: inline-terminal"),
            (["-T", "kim", "-e"], 2, "usage: inline-terminal"),
        ]
        for args, status, printed in cases:
            with self.subTest(args=args):
                done = subprocess.run([INLINE_TERMINAL] + args, capture_output=True, env=base_env(None),
                                      timeout=WAIT)
                self.assertEqual(done.returncode, status)
                output = (done.stdout + done.stderr).decode("ascii", "replace")
                self.assertIn(printed, output)
                self.assertNotIn("\x1b", output)
                if status == 0 and args[4:5] == ["/bin/echo"]:
                    self.assertIn("session runs\n", output)


if __name__ == "__main__":
    unittest.main()
