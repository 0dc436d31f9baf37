"""The one-command practical (./practical at the top of the repository), run
the way a newcomer runs it: the operator console is the script's standard
input, students are the real askwell, and names are looked up in dnsregd's
zone with raw DNS queries. After every run no process the script started may
be left: each test marks the script's environment with a token of its own and
looks through /proc for any process that still carries it.

GW_BIN_DIR (set by ctest) names a finished build, so the script builds nothing.
Every wait is bounded; everything runs on 127.0.0.1 with ports chosen by the OS.
"""
import hashlib
import json
import os
import re
import sys
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

WAIT = 10.0              # the bound on every single wait
END_WAIT = 30.0          # the script's own clean-up may take up to 10 s, then kills
HOST = "127.0.0.1"
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(ROOT, "practical")
OPEN_PAGE = os.path.join(ROOT, "scripts", "practical", "open-page")
BROWSER = os.path.join(ROOT, "scripts", "practical", "browser")
INLINE_TERMINAL = os.path.join(ROOT, "scripts", "practical", "inline-terminal")
BIN = os.environ.get("GW_BIN_DIR", "")
PROGRAMS = ("gradewell", "askwell", "gradewell-ssh", os.path.join("dnsregd", "dnsregd"))
MARK = "PRACTICAL_TEST_MARK"
CHROMES = ("/usr/bin/google-chrome", "/usr/bin/chromium")

OK = b"ok: your name is registered in DNS database."
MENU_END = b"==>> ? "
PROMPT_1_END = b"' ? "


def need_build():
    missing = [p for p in PROGRAMS if not os.access(os.path.join(BIN, p), os.X_OK)]
    if not BIN or missing:
        raise unittest.SkipTest("GW_BIN_DIR holds no built %s (run through ctest)" % ", ".join(missing))


def cp949(text):
    return text.encode("cp949")


def free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def base_env(token, **extra):
    """The test's environment without the settings a test decides itself.
    The state folder and TMPDIR are the test's own (set by Practical)."""
    drop = ("GRADEWELL_", "DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME", "SUDO_USER", "GW_CHROME",
            "GW_BROWSER_", "GW_PRACTICAL_RUN")
    env = {k: v for k, v in os.environ.items() if not k.startswith(drop)}
    env.update(LC_ALL="C", GW_BIN_DIR=BIN, PYTHONDONTWRITEBYTECODE="1")
    if token:
        env[MARK] = token
    env.update(extra)
    return env


def marked_processes(token):
    """(pid, name) of every process whose environment holds the token."""
    needle = ("%s=%s" % (MARK, token)).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/comm" % entry) as f:
                found.append((int(entry), f.read().strip()))
        except OSError:
            continue
    return found


# ------------------------------------------------------------ raw DNS

def dns_query(port, name):
    """The A addresses the server on 127.0.0.1:port gives for name (UDP)."""
    question = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    packet = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + question + struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(WAIT)
        s.sendto(packet, (HOST, port))
        reply = s.recv(4096)
    qid, _, _, ancount, _, _ = struct.unpack(">HHHHHH", reply[:12])
    if qid != 0x4242:
        raise AssertionError("DNS reply for another query: %r" % reply)
    pos = 12 + len(question) + 4
    addresses = []
    for _ in range(ancount):
        pos = skip_name(reply, pos)
        rtype, _, _, rdlen = struct.unpack(">HHIH", reply[pos:pos + 10])
        pos += 10
        if rtype == 1 and rdlen == 4:
            addresses.append(socket.inet_ntoa(reply[pos:pos + 4]))
        pos += rdlen
    return addresses


def skip_name(data, pos):
    while True:
        n = data[pos]
        if n & 0xC0 == 0xC0:
            return pos + 2
        if n == 0:
            return pos + 1
        pos += n + 1


# ------------------------------------------------------------ processes

class Output:
    """Everything a stream gave so far; wait_for() waits a bounded time for a pattern."""

    def __init__(self, stream):
        self.data = b""
        self.cond = threading.Condition()
        self.closed = False
        threading.Thread(target=self.pump, args=(stream,), daemon=True).start()

    def pump(self, stream):
        while True:
            chunk = stream.read1(4096)
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def wait_for(self, pattern, start=0):
        """The first match of the regex pattern (bytes) after offset start."""
        deadline = time.monotonic() + WAIT
        with self.cond:
            while True:
                m = re.compile(pattern).search(self.data, start)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return None
                self.cond.wait(left)


def test_folders(test):
    """A fresh XDG_STATE_HOME and TMPDIR for one test, removed after it."""
    top = tempfile.mkdtemp(prefix="practical-test-")
    test.addCleanup(shutil.rmtree, top, True)
    for sub in ("xdg", "tmp"):
        os.mkdir(os.path.join(top, sub))
    return os.path.join(top, "xdg"), os.path.join(top, "tmp")


class Practical:
    """One run of ./practical; the test's stdin pipe is the operator console.
    folders: (XDG_STATE_HOME, TMPDIR) to share with another run; new ones
    otherwise."""

    def __init__(self, test, args=(), folders=None, **env_extra):
        self.test = test
        self.token = uuid.uuid4().hex
        self.xdg, self.tmp = folders or test_folders(test)
        self.state = os.path.join(self.xdg, "gradewell")
        self.env = base_env(self.token, XDG_STATE_HOME=self.xdg, TMPDIR=self.tmp)
        self.env.update(env_extra)
        self.proc = subprocess.Popen([SCRIPT] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env, cwd=ROOT, start_new_session=True)
        self.out = Output(self.proc.stdout)
        self.err = Output(self.proc.stderr)
        test.addCleanup(self.kill)

    def fail(self, what):
        self.test.fail("%s\n--- stdout:\n%s\n--- stderr:\n%s" % (
            what, self.out.data.decode("cp949", "replace"), self.err.data.decode("cp949", "replace")))

    def expect(self, pattern, stream=None):
        m = (stream or self.out).wait_for(pattern)
        if m is None:
            self.fail("no %r within %s s" % (pattern, WAIT))
        return m

    def guide(self):
        """The ports and paths printed before the station takes over."""
        self.expect(rb"Ctrl-C ends the practical\.\n")
        text = self.out.data
        self.port = int(self.expect(rb"station : port (\d+) ").group(1))
        self.dns_port = int(self.expect(rb"DNS port (\d+) ").group(1))
        self.dig = self.expect(rb"\n +(dig @127\.0\.0\.1 -p \d+ \S+)\n").group(1).decode()
        self.askwell = self.expect(rb"\n  (\S*askwell) 127\.0\.0\.1 (\d+) kim ").group(1).decode()
        self.log = self.expect(rb"dnsregd log: (\S+)\n").group(1).decode()
        return text

    def wait_listening(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                socket.create_connection((HOST, self.port), timeout=WAIT).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        self.fail("the station does not listen on port %d" % self.port)

    def send_line(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def wait_end(self):
        try:
            return self.proc.wait(END_WAIT)
        except subprocess.TimeoutExpired:
            self.fail("the script did not end within %s s" % END_WAIT)

    def left_over(self):
        return marked_processes(self.token)

    def work_folders(self):
        """The script's own temporary folders still in its TMPDIR."""
        return [n for n in os.listdir(self.tmp) if n.startswith("practical.")]

    def kill(self):
        """Clean-up after a failed test: nothing of the run may outlive it."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(WAIT)
        for pid, _ in marked_processes(self.token):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


class Student:
    """The real askwell, typed at through a pipe."""

    def __init__(self, test, run, name="kim"):
        path = run.askwell if os.path.isabs(run.askwell) else os.path.join(ROOT, run.askwell)
        self.proc = subprocess.Popen([path, HOST, str(run.port), name], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=base_env(None))
        self.out = Output(self.proc.stdout)
        self.seen = 0
        self.test = test
        test.addCleanup(self.close)

    def answer(self, prompt_end, line):
        m = self.out.wait_for(re.escape(prompt_end), self.seen)
        if m is None:
            self.test.fail("askwell never asked (%r); it printed %r" % (prompt_end, self.out.data))
        self.seen = m.end()
        self.proc.stdin.write(line.encode("cp949") + b"\n")
        self.proc.stdin.flush()

    def expect(self, data):
        m = self.out.wait_for(re.escape(data), self.seen)
        if m is None:
            self.test.fail("askwell never printed %r; it printed %r" % (data, self.out.data))
        self.seen = m.end()

    def register(self, run, label, address):
        self.answer(MENU_END, "1")
        self.answer(PROMPT_1_END, "%s %s" % (label, address))
        run.expect(re.escape(b"sending DNS command=[%s %s]... (0)ok, (1)error ? " % (label.encode(), address.encode())))
        run.send_line("0")
        self.expect(OK)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(WAIT)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass


# ------------------------------------------------------------ the whole run

class WholePracticalTest(unittest.TestCase):
    def setUp(self):
        need_build()

    def assert_all_gone(self, run):
        self.assertEqual(run.left_over(), [], "processes of the practical are still running")
        self.assertEqual(run.work_folders(), [], "the work folder was not removed")
        self.assertEqual(run.log, os.path.join(run.state, "dnsregd.log"))

    def test_registration_resolves_and_console_end_stops_everything(self):
        cases = [
            ("free port, default domain", False, {}, "netlab.example"),
            ("given port, own domain", True, {"GRADEWELL_DOMAIN": "lab.school.test"}, "lab.school.test"),
        ]
        for what, given, env, domain in cases:
            with self.subTest(what):
                # Chosen just before the run: on a busy machine a port chosen
                # a whole run earlier can be taken by another program meanwhile.
                port = free_port()
                args = [str(port)] if given else []
                run = Practical(self, args, **env)
                run.guide()
                self.assertIn(b"domain " + domain.encode(), run.out.data)
                if args:
                    self.assertEqual(run.port, port)
                run.wait_listening()
                names = sorted(name for _, name in run.left_over())
                self.assertIn("gradewell", names)
                self.assertIn("dnsregd", names)

                student = Student(self, run)
                student.register(run, "web1", HOST)
                self.assertEqual(dns_query(run.dns_port, "web1." + domain), [HOST])
                self.assertEqual(dns_query(run.dns_port, "web2." + domain), [])
                self.check_printed_dig(run, domain)

                # The station reads its console only in a dialogue: the next
                # request finds the end, gets its one reply, and the station ends.
                run.proc.stdin.close()
                student.answer(MENU_END, "1")
                student.answer(PROMPT_1_END, "web2 " + HOST)
                run.expect(rb"operator console closed", run.err)
                self.assertEqual(run.wait_end(), 1)
                self.assert_all_gone(run)
                self.assertEqual(dns_query_or_none(run.dns_port, "web1." + domain), None)
                self.check_room_report(run, domain)

    def check_room_report(self, run, domain):
        """The guide names the record; at the end the room is printed from it and
        its page lies in the state folder."""
        record = os.path.join(run.state, "gradewell-record.csv")
        self.assertIn(("record  : %s (one row per dialogue;" % record).encode(), run.out.data)
        run.expect(re.escape(("practical: the room, from the grading record %s:\n" % record).encode()))
        line = run.expect(rb"\n(127\.0\.0\.1 +\[kim\] +web1\." + re.escape(domain.encode())
                          + rb" +[^\n]*)\n").group(1)
        self.assertIn(b"console-ended", line)   # the second registration is the latest
        run.expect(rb"students 1, registered 1, rows 2\n")
        page = os.path.join(run.state, "room-report.html")
        run.expect(re.escape(("practical: the room report page: %s\n" % page).encode()))
        with open(page, encoding="utf-8") as f:
            self.assertEqual(f.read().count('<tr class="student">'), 1)

    def check_printed_dig(self, run, domain):
        self.assertEqual(run.dig, "dig @127.0.0.1 -p %d web1.%s" % (run.dns_port, domain))
        if shutil.which("dig") is None:
            return
        done = subprocess.run(run.dig.split() + ["+short", "+time=5", "+tries=1"],
                              capture_output=True, timeout=WAIT)
        self.assertEqual(done.stdout.decode().split(), [HOST])

    def test_signals_stop_everything(self):
        slow = os.path.join(HERE, "slow-browser")
        cases = [
            ("Ctrl-C: SIGINT to the whole group", "group", signal.SIGINT, 130, False),
            ("SIGINT to the script alone", "script", signal.SIGINT, 130, False),
            ("SIGTERM to the script", "script", signal.SIGTERM, 143, False),
            ("terminal closed: SIGHUP to the group", "group", signal.SIGHUP, 129, False),
            ("Ctrl-C while a page is open", "group", signal.SIGINT, 130, True),
        ]
        for what, target, sig, status, in_launch in cases:
            with self.subTest(what):
                run = Practical(self, GRADEWELL_BROWSER=slow)
                run.guide()
                run.wait_listening()
                if in_launch:
                    self.open_first_page(run)
                if target == "group":
                    os.killpg(run.proc.pid, sig)
                else:
                    run.proc.send_signal(sig)
                self.assertEqual(run.wait_end(), status)
                self.assert_all_gone(run)

    def open_first_page(self, run):
        student = Student(self, run)
        student.register(run, "web1", HOST)
        student.answer(MENU_END, "2")
        run.expect(re.escape(cp949("(IP주소-테스팅시작) ")))
        run.send_line("n")
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if "sleep" in [name for _, name in run.left_over()]:
                return
            time.sleep(0.05)
        run.fail("the stand-in browser never started")

    @unittest.skipIf(any(os.path.exists(p) for p in CHROMES) and os.geteuid() != 0,
                     "this machine has Chrome or Chromium")
    def test_web_check_through_the_address_helper(self):
        # As root (SUDO_USER is not passed on) a Chromium found is not used either.
        run = Practical(self)
        run.guide()
        self.assertRegex(run.out.data, rb"scripts/practical/open-page(\n            |, which )prints http://<address>")
        run.wait_listening()
        student = Student(self, run)
        student.register(run, "web1", HOST)
        student.answer(MENU_END, "2")
        # Evidence is on in the practical, and names are looked up on its dnsregd.
        run.expect(re.escape(b"# evidence: page by address http://127.0.0.1/wordpress: "))
        run.expect(re.escape(cp949("(IP주소-테스팅시작) ")))
        run.send_line("n")
        run.expect(re.escape(b"open-page: no browser here; open http://127.0.0.1/wordpress in a browser\n"))
        run.expect(re.escape(b"# evidence: page by name web1.netlab.example: 127.0.0.1, the registered address; "))
        run.expect(re.escape(cp949("(도메인주소-테스팅시작) ")))
        run.send_line("n")
        run.expect(re.escape(b"open http://web1.netlab.example/wordpress in a browser\n"))
        run.expect(re.escape(cp949("결과: (1)DNS&IP통과")))
        run.send_line("1")
        student.expect(cp949("IP테스트, DNS테스트 모두 통과"))
        run.proc.send_signal(signal.SIGINT)
        self.assertEqual(run.wait_end(), 130)
        self.assert_all_gone(run)


class BrowserInPracticalTest(unittest.TestCase):
    """Chrome or Chromium (a stand-in here) through the practical's browser helper."""

    def setUp(self):
        need_build()
        HelperTest.setUp(self)

    @unittest.skipUnless(os.geteuid() == 0, "the browser's user is tested as root")
    def test_web_check_opens_the_name_through_dnsregd_as_the_sudo_user(self):
        record = os.path.join(self.tools, "browser.json")
        run = Practical(self, GW_CHROME=self.fake, SUDO_USER="nobody", FAKE_BROWSER_RECORD=record)
        run.guide()
        self.assertIn(("(%s, as nobody) through" % self.fake).encode(), run.out.data)
        run.wait_listening()
        student = Student(self, run)
        student.register(run, "web1", HOST)
        student.answer(MENU_END, "2")
        run.expect(re.escape(cp949("(IP주소-테스팅시작) ")))
        run.send_line("n")
        run.expect(re.escape(cp949("(도메인주소-테스팅시작) ")))
        run.send_line("n")
        run.expect(re.escape(b"browser: web1.netlab.example is 127.0.0.1 in the practical's DNS\n"))
        run.expect(re.escape(cp949("결과: (1)DNS&IP통과")))
        run.send_line("1")
        student.expect(cp949("IP테스트, DNS테스트 모두 통과"))
        runs = browser_runs(record)
        self.assertEqual([r["argv"] for r in runs], [
            ["--", "http://127.0.0.1/wordpress"],
            ["--host-resolver-rules=MAP web1.netlab.example 127.0.0.1", "--", "http://web1.netlab.example/wordpress"]])
        self.assertEqual({r["uid"] for r in runs}, {65534})
        self.assertNotIn(b"ERROR:", run.out.data + run.err.data)
        with open(os.path.join(run.state, "browser.log")) as f:
            self.assertIn("ERROR: the browser's own noise", f.read())
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait_end(), 143)
        self.assertEqual(run.left_over(), [])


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
time.sleep(60)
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


def wait_for_port(test, port):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, port), timeout=WAIT).close()
            return
        except OSError:
            time.sleep(0.05)
    test.fail("nothing listens on port %d" % port)


def dns_query_or_none(port, name):
    """None when nothing answers on the port any more (a UDP port that is closed)."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(1.0)
            s.connect((HOST, port))
            s.send(b"\0" * 12)
            s.recv(512)
            return "answered"
    except (ConnectionRefusedError, socket.timeout):
        return None


class StartTest(unittest.TestCase):
    """What the script prints and leaves when it cannot start, and its choices of tools."""

    def setUp(self):
        need_build()

    def run_briefly(self, args=(), folders=None, **env_extra):
        token = uuid.uuid4().hex
        xdg, tmp = folders or test_folders(self)
        env = base_env(token, XDG_STATE_HOME=xdg, TMPDIR=tmp)
        env.update(env_extra)
        done = subprocess.run([SCRIPT] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                              env=env, cwd=ROOT, timeout=END_WAIT)
        self.assertEqual(marked_processes(token), [])
        return done.returncode, done.stdout.decode("ascii", "replace"), done.stderr.decode("ascii", "replace")

    def test_bad_command_lines(self):
        for args in (["abc"], ["0"], ["65536"], ["-1"], ["0900"], ["9000", "9001"], ["9000x"], [""],
                     ["--state"], ["--state", ""], ["--state", "/tmp", "9000", "9001"], ["--stat", "/tmp"]):
            with self.subTest(args=args):
                status, out, err = self.run_briefly(args)
                self.assertEqual(status, 2)
                self.assertIn("usage: ./practical [--state DIR] [port]", err)
                self.assertEqual(out, "")

    def test_bad_domain_is_refused_and_nothing_stays(self):
        for domain in ("", "bad..name", "-lab.example", ".netlab.example"):
            with self.subTest(domain=domain):
                status, out, err = self.run_briefly(GRADEWELL_DOMAIN=domain)
                self.assertEqual(status, 1)
                self.assertIn("GRADEWELL_DOMAIN", err)
                self.assertIn("practical: dnsregd did not start", err)
                self.assertNotIn("station :", out)

    def test_help(self):
        for arg in ("-h", "--help"):
            with self.subTest(arg=arg):
                self.assertEqual(self.run_briefly([arg]), (0, "usage: ./practical [--state DIR] [port]\n"
                                 "  port: the station's TCP port, 1 to 65535 (default: the saved one, or a free one)\n"
                                 "  --state DIR: the state folder (default: $XDG_STATE_HOME/gradewell or "
                                 "~/.local/state/gradewell)\n", ""))

    def test_port_in_use_ends_the_station_and_dnsregd(self):
        with socket.socket() as holder:
            holder.bind(("", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            status, out, err = self.run_briefly([str(port)])
        self.assertEqual(status, 1)
        self.assertIn("bind() error", err)
        self.assertIn("station : port %d " % port, out)
        self.assertIn("practical: stopped dnsregd and the station", err)

    def test_bin_dir_without_programs_builds_nothing(self):
        with tempfile.TemporaryDirectory() as empty:
            status, _, err = self.run_briefly(GW_BIN_DIR=empty)
            self.assertEqual(status, 1)
            self.assertIn("holds no gradewell", err)
            self.assertEqual(os.listdir(empty), [])

    def test_an_older_build_folder_is_configured_again_before_the_build(self):
        # A build folder made before a program was added does not know its
        # target: the script must configure before it builds, cache or not.
        with tempfile.TemporaryDirectory() as tree:
            shutil.copy(SCRIPT, os.path.join(tree, "practical"))
            os.makedirs(os.path.join(tree, "scripts"))
            os.makedirs(os.path.join(tree, "build", "native"))
            open(os.path.join(tree, "build", "native", "CMakeCache.txt"), "w").close()
            tools = os.path.join(tree, "tools")
            os.makedirs(tools)
            calls = os.path.join(tree, "cmake-calls")
            for name, body in (("scripts/install-deps", "exit 0"),
                               ("tools/cmake", 'echo "$*" >> %s; case "$1" in --build) exit 1;; esac'
                                % calls)):
                path = os.path.join(tree, name)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\n%s\n" % body)
                os.chmod(path, 0o755)
            token = uuid.uuid4().hex
            xdg, tmp = test_folders(self)
            env = base_env(token, XDG_STATE_HOME=xdg, TMPDIR=tmp)
            env.pop("GW_BIN_DIR", None)
            env["PATH"] = tools + os.pathsep + env["PATH"]
            done = subprocess.run([os.path.join(tree, "practical")], stdin=subprocess.DEVNULL,
                                  capture_output=True, env=env, cwd=tree, timeout=END_WAIT)
            self.assertEqual(marked_processes(token), [])
            self.assertEqual(done.returncode, 1, done.stderr)
            with open(calls) as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[0], "--preset native", lines)
            self.assertTrue(lines[1].startswith("--build --preset native"), lines)
            self.assertIn("gradewell-report", lines[1])

    def test_choice_of_browser_and_terminal(self):
        with tempfile.TemporaryDirectory() as tools:
            for name in ("xdg-open", "x-terminal-emulator"):
                write_program(os.path.join(tools, name), "exit 0")
            desktop = {"DISPLAY": ":99", "PATH": tools + os.pathsep + os.environ["PATH"]}
            cases = [
                ("no desktop", {}, "open-page\n            prints http://<address> for you to open",
                 "this console is no terminal, so SSH\n            sessions cannot open"),
                ("desktop", desktop, "open-page\n            hands http://<address> to xdg-open",
                 "new x-terminal-emulator window"),
                ("settings kept", dict(GRADEWELL_BROWSER="/bin/true", GRADEWELL_TERMINAL="/bin/true"),
                 "browser : GRADEWELL_BROWSER=/bin/true", "gradewell-ssh in GRADEWELL_TERMINAL=/bin/true"),
                ("SSH client setting kept", dict(GRADEWELL_SSH_CLIENT="/bin/true"), "browser :",
                 "SSH     : GRADEWELL_SSH_CLIENT=/bin/true"),
            ]
            for what, env, browser, ssh in cases:
                with self.subTest(what):
                    if "GRADEWELL_BROWSER" not in env and any(os.path.exists(p) for p in CHROMES):
                        browser = "this runs as\n            root without SUDO_USER" if os.geteuid() == 0 \
                            else "Google Chrome or Chromium"
                    run = Practical(self, **env)
                    run.guide()
                    text = run.out.data.decode("ascii", "replace")
                    self.assertIn(browser, text)
                    self.assertIn(ssh, text)
                    run.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(run.wait_end(), 143)
                    self.assertEqual(run.left_over(), [])


# A stand-in browser: records its arguments and user, and makes the noise a
# real one makes on its standard error.
FAKE_BROWSER = r'''#!%(python)s
import json, os, sys
with open(os.environ["FAKE_BROWSER_RECORD"], "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "uid": os.getuid()}) + "\n")
sys.stderr.write("ERROR: the browser's own noise\n")
print("ERROR: the browser's own noise on stdout")
'''


def browser_runs(record):
    with open(record) as f:
        return [json.loads(line) for line in f]


def write_program(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


class StateTest(unittest.TestCase):
    """The state folder: what it holds, and what a restart takes from it."""

    def setUp(self):
        need_build()

    def station_environ(self, run):
        pids = [pid for pid, name in run.left_over() if name == "gradewell"]
        self.assertEqual(len(pids), 1, run.left_over())
        with open("/proc/%d/environ" % pids[0], "rb") as f:
            entries = f.read().split(b"\0")
        return dict(e.decode().split("=", 1) for e in entries if b"=" in e)

    def end(self, run):
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait_end(), 143)
        self.assertEqual(run.left_over(), [])

    def test_where_the_state_folder_is_and_what_the_station_is_told(self):
        xdg, tmp = test_folders(self)
        home = os.path.join(tmp, "home")
        given = os.path.join(tmp, "given")
        cases = [
            ("XDG_STATE_HOME", [], {}, os.path.join(xdg, "gradewell")),
            ("HOME", [], {"XDG_STATE_HOME": "", "HOME": home},
             os.path.join(home, ".local", "state", "gradewell")),
            ("--state", ["--state", given], {}, given),
            ("--state=", ["--state=" + given + "2"], {}, given + "2"),
        ]
        for what, args, env, state in cases:
            with self.subTest(what):
                run = Practical(self, args, folders=(xdg, tmp), **env)
                run.guide()
                run.wait_listening()
                self.assertIn(("state   : %s " % state).encode(), run.out.data)
                self.assertEqual(run.log, os.path.join(state, "dnsregd.log"))
                environ = self.station_environ(run)
                self.assertEqual(environ["GRADEWELL_RECORD"], os.path.join(state, "gradewell-record.csv"))
                self.assertEqual(environ["GRADEWELL_SSH_KNOWN_HOSTS"], os.path.join(state, "known_hosts"))
                with open(os.path.join(state, "ports")) as f:
                    self.assertEqual(f.read(), "station %d\nlink %d\ndns %d\n" % (
                        run.port, int(re.search(rb"link port (\d+)", run.out.data).group(1)), run.dns_port))
                self.assertEqual(os.stat(state).st_mode & 0o777, 0o700)
                self.end(run)

    def test_a_good_start_prints_the_guide_and_nothing_else(self):
        run = Practical(self)
        run.guide()
        run.wait_listening()
        student = Student(self, run)
        student.answer(MENU_END, "9")
        time.sleep(0.3)
        self.assertEqual(run.err.data, b"")
        self.assertTrue(run.out.data.startswith(b"practical: a whole practical on this machine"), run.out.data)
        self.assertTrue(run.out.data.endswith(b"Ctrl-C ends the practical.\n\n"), run.out.data)
        self.end(run)

    def test_restart_keeps_the_ports(self):
        folders = test_folders(self)
        first = Practical(self, folders=folders)
        first.guide()
        first.wait_listening()
        self.end(first)
        second = Practical(self, folders=folders)
        second.guide()
        second.wait_listening()
        self.assertEqual((second.port, second.dns_port, second.dig), (first.port, first.dns_port, first.dig))
        self.end(second)

    def test_restart_keeps_the_registrations(self):
        folders = test_folders(self)
        first = Practical(self, folders=folders)
        first.guide()
        first.wait_listening()
        Student(self, first).register(first, "web1", HOST)
        self.end(first)
        second = Practical(self, folders=folders)
        second.guide()
        second.wait_listening()
        self.assertEqual(dns_query(second.dns_port, "web1.netlab.example"), [HOST])
        self.end(second)

    def test_a_saved_port_that_is_taken_stops_the_start(self):
        folders = test_folders(self)
        first = Practical(self, folders=folders)
        first.guide()
        first.wait_listening()
        self.end(first)
        cases = [("station", socket.SOCK_STREAM, "", first.port, "choose another: ./practical --state"),
                 ("DNS query", socket.SOCK_DGRAM, HOST, first.dns_port, "delete")]
        for which, kind, address, port, how in cases:
            with self.subTest(which):
                with socket.socket(socket.AF_INET, kind) as holder:
                    holder.bind((address, port))
                    if kind == socket.SOCK_STREAM:
                        holder.listen(1)
                    status, out, err = self.run_briefly(folders)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertIn("practical: the saved %s port %d " % (which, port), err)
                self.assertIn("is taken by another program now; free it, or " + how, err)
        # Given another port, the station starts there.
        run = Practical(self, [str(free_port())], folders=folders)
        run.guide()
        run.wait_listening()
        self.end(run)

    def run_briefly(self, folders):
        token = uuid.uuid4().hex
        env = base_env(token, XDG_STATE_HOME=folders[0], TMPDIR=folders[1])
        done = subprocess.run([SCRIPT], stdin=subprocess.DEVNULL, capture_output=True, env=env, cwd=ROOT,
                              timeout=END_WAIT)
        self.assertEqual(marked_processes(token), [])
        return done.returncode, done.stdout.decode("ascii", "replace"), done.stderr.decode("ascii", "replace")

    def test_a_killed_script_leaves_no_service_running(self):
        run = Practical(self)
        run.guide()
        run.wait_listening()
        os.kill(run.proc.pid, signal.SIGKILL)
        run.proc.wait(WAIT)
        deadline = time.monotonic() + WAIT
        while run.left_over() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(run.left_over(), [])


# ------------------------------------------------------------ the helpers

class HelperTest(unittest.TestCase):
    def test_open_page(self):
        with tempfile.TemporaryDirectory() as tools:
            log = os.path.join(tools, "opened")
            write_program(os.path.join(tools, "xdg-open"), 'printf "%%s\\n" "$@" >> %s' % log)
            desktop = {"DISPLAY": ":99", "PATH": tools + os.pathsep + os.environ["PATH"]}
            cases = [
                # args, desktop, status, printed, handed to xdg-open
                (["10.0.0.5/wordpress"], False, 0, "open http://10.0.0.5/wordpress in a browser", None),
                (["10.0.0.5:8080"], True, 0, "opening http://10.0.0.5:8080 with xdg-open", "http://10.0.0.5:8080"),
                (["web1.netlab.example/wordpress"], True, 0, "opening http://web1.netlab.example/wordpress",
                 "http://web1.netlab.example/wordpress"),
                (["https://10.0.0.5/"], False, 0, "open https://10.0.0.5/ in", None),
                (["10.0.0.5\x1b]0;x\x07/wordpress"], False, 0, "open http://10.0.0.5?]0;x?/wordpress in", None),
                ([], False, 2, "usage: open-page ADDRESS", None),
                (["a", "b"], True, 2, "usage: open-page ADDRESS", None),
            ]
            for args, on_desktop, status, printed, opened in cases:
                with self.subTest(args=args, desktop=on_desktop):
                    if os.path.exists(log):
                        os.remove(log)
                    env = base_env(None, **(desktop if on_desktop else {}))
                    done = subprocess.run([OPEN_PAGE] + args, capture_output=True, env=env, timeout=WAIT)
                    self.assertEqual(done.returncode, status)
                    output = (done.stdout + done.stderr).decode("ascii", "replace")
                    self.assertIn(printed, output)
                    self.assertNotIn("\x1b", output)
                    got = None
                    if os.path.exists(log):
                        with open(log) as f:
                            got = f.read().splitlines()
                    self.assertEqual(got, None if opened is None else [opened])

    def test_browser_helper(self):
        dns_port = self.start_dnsregd({"web1": "10.0.0.5", "web-2": "192.0.2.9"})
        record = os.path.join(self.tools, "browser.json")
        log = os.path.join(self.tools, "browser.log")
        rules = "--host-resolver-rules=MAP %s %s"
        cases = [
            # address, user (None: not root's SUDO_USER), browser argv (None: not started), printed
            ("10.0.0.5/wordpress", None, ["--", "http://10.0.0.5/wordpress"], ""),
            ("10.0.0.5:8080", None, ["--", "http://10.0.0.5:8080"], ""),
            ("web1.netlab.example/wordpress", None,
             [rules % ("web1.netlab.example", "10.0.0.5"), "--", "http://web1.netlab.example/wordpress"],
             "web1.netlab.example is 10.0.0.5 in the practical's DNS"),
            ("WEB-2.netlab.example/wordpress", None,
             [rules % ("WEB-2.netlab.example", "192.0.2.9"), "--", "http://WEB-2.netlab.example/wordpress"], ""),
            ("web3.netlab.example/wordpress", None,
             [rules % ("web3.netlab.example", "~NOTFOUND"), "--", "http://web3.netlab.example/wordpress"],
             "web3.netlab.example is not registered in the practical's DNS"),
            (".netlab.example/wordpress", None, None, "neither a host name"),
            ("/wordpress", None, None, "has no host"),
            ("-x.netlab.example/wordpress", None, None, "neither a host name"),
            ("a_b.netlab.example/wordpress", None, None, "neither a host name"),
            ("10.0.0.256/wordpress", None, None, "neither a host name"),
            ("010.0.0.5/wordpress", None, None, "neither a host name"),
            ("a" * 64 + ".example/wordpress", None, None, "neither a host name"),
            ("10.0.0.5:0/wordpress", None, None, "not 1 to 65535"),
            ("10.0.0.5:65536", None, None, "not 1 to 65535"),
            ("10.0.0.5:80x", None, None, "not 1 to 65535"),
            ("10.0.0.5 /wordpress", None, None, "holds a blank or a control byte"),
            ("10.0.0.5\x1b[2J/wordpress", None, None, "\"10.0.0.5?[2J/wordpress\" holds a blank"),
        ]
        if os.geteuid() == 0:
            cases += [
                ("web1.netlab.example/wordpress", "nobody",
                 [rules % ("web1.netlab.example", "10.0.0.5"), "--", "http://web1.netlab.example/wordpress"], ""),
                ("10.0.0.5/wordpress", "root", None, "open-page: no browser here; open http://10.0.0.5/wordpress"),
                ("10.0.0.5/wordpress", "", None, "open-page: no browser here; open http://10.0.0.5/wordpress"),
            ]
        for address, user, argv, printed in cases:
            with self.subTest(address=address, user=user):
                for path in (record, log):
                    if os.path.exists(path):
                        os.remove(path)
                env = base_env(None, GW_BROWSER_PROGRAM=self.fake, GW_BROWSER_DNS="%s:%d" % (HOST, dns_port),
                               GW_BROWSER_LOG=log, FAKE_BROWSER_RECORD=record)
                if os.geteuid() == 0:
                    env["SUDO_USER"] = user or "nobody"
                    if user == "":
                        del env["SUDO_USER"]
                done = subprocess.run([BROWSER, address], capture_output=True, env=env, timeout=WAIT)
                self.assertEqual(done.returncode, 0, done.stderr)
                output = (done.stdout + done.stderr).decode("ascii", "replace")
                self.assertIn(printed, output)
                self.assertNotIn("\x1b", output)
                self.assertNotIn("ERROR:", output)
                if argv is None:
                    self.assertFalse(os.path.exists(record), "the browser was started")
                    continue
                got = browser_runs(record)[-1]
                self.assertEqual(got["argv"], argv)
                self.assertEqual(got["uid"], 65534 if os.geteuid() == 0 else os.geteuid())
                with open(log) as f:
                    self.assertIn("ERROR: the browser's own noise", f.read())

    def setUp(self):
        self.tools = tempfile.mkdtemp(prefix="practical-helpers-")
        self.addCleanup(shutil.rmtree, self.tools, True)
        os.chmod(self.tools, 0o777)  # the browser may run as nobody
        self.fake = os.path.join(self.tools, "fake-browser")
        with open(self.fake, "w") as f:
            f.write(FAKE_BROWSER % {"python": "/usr/bin/python3"})  # any user can run it
        os.chmod(self.fake, 0o755)

    def start_dnsregd(self, names):
        """The real dnsregd with names registered over its station link; its DNS port."""
        need_build()
        proc = subprocess.Popen([os.path.join(BIN, "dnsregd", "dnsregd"), "-q", "0", HOST, "0"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                env=base_env(None))
        self.addCleanup(lambda: (proc.kill(), proc.wait(WAIT), proc.stdout.close()))
        ready = proc.stdout.readline().decode()
        m = re.search(r"station link on [0-9.]+:(\d+).*DNS queries on [0-9.]+:(\d+)", ready)
        self.assertIsNotNone(m, ready)
        with socket.create_connection((HOST, int(m.group(1))), timeout=WAIT) as link:
            for label, address in names.items():
                link.sendall(("%s %s" % (label, address)).encode() + b"\0")
                self.assertTrue(link.recv(100).startswith(b"0"))
        return int(m.group(2))

    def test_inline_terminal(self):
        cases = [
            # args, status, printed
            (["-T", "kim", "-e", "/bin/echo", "session", "runs"], 0, 'session "kim" in this console'),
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
