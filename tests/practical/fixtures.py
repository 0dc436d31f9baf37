"""What the tests of the one-command practical (./practical at the top of the
repository) share: the script run the way a newcomer runs it, with the
operator console as its standard input; students as the real askwell; names
looked up in dnsregd's zone with raw DNS queries; a stand-in browser and a
page server. After every run no process the script started may be left: each
test marks the script's environment with a token of its own and looks
through /proc for any process that still carries it.

GW_BIN_DIR (set by ctest) names a finished build, so the script builds nothing.
Every wait is bounded; everything runs on 127.0.0.1 with ports chosen by the OS.
"""
import json
import os
import re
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


# ------------------------------------------------------------ a stand-in browser

# A stand-in browser: records its arguments and user, what it found in the
# profile folder it was given (an empty folder it can write, or not), and
# makes the noise a real one makes on its standard error.
FAKE_BROWSER = r'''#!%(python)s
import json, os, sys
profile = None
for arg in sys.argv[1:]:
    if arg.startswith("--user-data-dir="):
        folder = arg.split("=", 1)[1]
        profile = {"empty": os.path.isdir(folder) and os.listdir(folder) == [],
                   "writable": os.access(folder, os.W_OK | os.X_OK)}
with open(os.environ["FAKE_BROWSER_RECORD"], "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "uid": os.getuid(), "profile": profile}) + "\n")
sys.stderr.write("ERROR: the browser's own noise\n")
print("ERROR: the browser's own noise on stdout")
'''


# What the browser helper passes before the page's own arguments: a fresh
# profile, then no first-run questions and no traffic of the browser's own.
QUIET = ["--no-first-run", "--no-default-browser-check", "--disable-sync", "--disable-background-networking",
         "--disable-component-update"]


def split_profile(test, argv, parent):
    """The browser's arguments less the profile and QUIET ones, after checking
    that the profile was a fresh folder in parent, and that it is gone now."""
    test.assertTrue(argv and argv[0].startswith("--user-data-dir="), argv)
    profile = argv[0].split("=", 1)[1]
    test.assertEqual(os.path.dirname(profile), parent)
    test.assertFalse(os.path.exists(profile), "the profile %s was left behind" % profile)
    test.assertEqual(argv[1:1 + len(QUIET)], QUIET)
    return profile, argv[1 + len(QUIET):]


def browser_runs(record):
    with open(record) as f:
        return [json.loads(line) for line in f]


def write_program(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


def stand_in_browser(test):
    """A tools folder of the test's own (test.tools, open to the browser's
    user) holding the stand-in browser (test.fake)."""
    test.tools = tempfile.mkdtemp(prefix="practical-helpers-")
    test.addCleanup(shutil.rmtree, test.tools, True)
    os.chmod(test.tools, 0o777)  # the browser may run as nobody
    test.fake = os.path.join(test.tools, "fake-browser")
    with open(test.fake, "w") as f:
        f.write(FAKE_BROWSER % {"python": "/usr/bin/python3"})  # any user can run it
    os.chmod(test.fake, 0o755)


# ------------------------------------------------------------ services

def start_dnsregd(test, names):
    """The real dnsregd with names registered over its station link; its DNS port."""
    need_build()
    proc = subprocess.Popen([os.path.join(BIN, "dnsregd", "dnsregd"), "-q", "0", HOST, "0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=base_env(None))
    test.addCleanup(lambda: (proc.kill(), proc.wait(WAIT), proc.stdout.close()))
    ready = proc.stdout.readline().decode()
    m = re.search(r"station link on [0-9.]+:(\d+).*DNS queries on [0-9.]+:(\d+)", ready)
    test.assertIsNotNone(m, ready)
    with socket.create_connection((HOST, int(m.group(1))), timeout=WAIT) as link:
        for label, address in names.items():
            link.sendall(("%s %s" % (label, address)).encode() + b"\0")
            test.assertTrue(link.recv(100).startswith(b"0"))
    return int(m.group(2))


class PageServer:
    """A web server on 127.0.0.1 that records each request's path and Host header."""

    def __init__(self, test):
        import http.server
        self.requests = []
        self.cond = threading.Condition()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with server.cond:
                    server.requests.append((self.path, self.headers.get("Host")))
                    server.cond.notify_all()
                body = b"<html><head><title>the student's page</title></head><body>page</body></html>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((HOST, 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        test.addCleanup(lambda: (self.httpd.shutdown(), self.httpd.server_close()))

    def wait_for(self, request, count=1, bound=WAIT):
        """True once request (path, host) came count times, within bound seconds."""
        deadline = time.monotonic() + bound
        with self.cond:
            while self.requests.count(request) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True
