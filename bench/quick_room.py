#!/usr/bin/env python3
"""Figure 11: the room as its operator sees it. A scripted operator serves a
room of 40 students (each "$1", "$2", "$3") against real local servers: a web
server on port 80 and 8080 of each student's own loopback address, an
OpenSSH sshd with a host key of its own on port 8022 of each, with one account, and
dnsregd for the names. The room is served several times:

    plain           GRADEWELL_EVIDENCE=on, every page and session opened
    quick           GRADEWELL_EVIDENCE=quick, every suggestion taken with Enter
    quick, 1/4 wrong  a quarter of the servers wrong: no page by address and
                    by name, another title by name, the SSH login refused
    quick, no login the login look unavailable (GRADEWELL_SSH_LOGIN names no
                    program), as on a Windows PC without its OpenSSH client

The operator's minutes follow the human model of bench/README.md (2 s to read
a dialogue's lines and answer one prompt, 8 s to look at a page and close it,
15 s to log into an SSH session and leave it), counted from what the station
actually asked: the prompts answered, and the pages and sessions launched (the
stand-in records each launch). Every reply is checked against the servers'
real state, so a suggestion taken is also a verdict checked.

    bench/quick_room.py [BUILD]     BUILD: the native build (default build/native)

Needs root (port 80, sshd, useradd), OpenSSH and a native build with dnsregd
and gradewell-ssh. Exit status: 0 goal met, 3 goal missed, 1 failed."""

import http.server
import os
import random
import re
import secrets
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

STUDENTS = 40
PROMPT_S, PAGE_S, SESSION_S = 2, 8, 15
GOAL = 0.3
WAIT = 60

APPROVAL = b"(0)ok, (1)error ? "
WEB_FIRST = "(IP주소-테스팅시작) ".encode("cp949")
WEB_SECOND = "(도메인주소-테스팅시작) ".encode("cp949")
WEB_VERDICT = "(3)DNS통과, (4)실패 ? ".encode("cp949")
VM_WEB = "(VM Web Server 테스팅시작) ".encode("cp949")
VM_SSH = "(VM SSH 접속 테스팅시작) ".encode("cp949")
VM_VERDICT = "(3)SSH-only통과, (4)실패 ? ".encode("cp949")
PROMPTS = (APPROVAL, WEB_FIRST, WEB_SECOND, WEB_VERDICT, VM_WEB, VM_SSH, VM_VERDICT)
WEB_TEXTS = {1: "IP테스트, DNS테스트 모두 통과", 2: "IP테스트 only 통과",
             3: "DNS테스트 only 통과", 4: "IP테스트/DNS테스트 오류"}
VM_TEXTS = {1: " Web Server 테스트, SSH테스트 모두 통과", 2: " Web Server 테스트 only 통과",
            3: " SSH테스트 only 통과", 4: " Web Server 테스트 / SSH테스트 전체오류"}
VM_OK = "\n ok: your VM is registered in database.\n"


def fail(message):
    print("figure 11: FAILED: %s" % message)
    sys.exit(1)


# ------------------------------------------------------------ the servers

def page_handler(pages):
    """pages(host header, path) -> (status, title or None)."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            code, title = pages(self.headers.get("Host", ""), self.path)
            if code == 301:
                self.send_response(301)
                self.send_header("Location", self.path + "/")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = ("<html><head><title>%s</title></head></html>" % title).encode() \
                if title else b"<html></html>"
            self.send_response(code)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass
    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Student:
    """One student: an address of their own, what is wrong with their
    servers (None, "no page", "another title", "ssh refused"), and so the
    verdicts their checks really earn."""

    def __init__(self, index, address, wrong):
        self.index = index
        self.address = address
        self.label = "web%d" % (index + 1)
        self.wrong = wrong
        self.web_verdict = {"no page": 4}.get(wrong, 1)
        self.vm_verdict = {"ssh refused": 2}.get(wrong, 1)
        self.servers = []

    def pages(self, host, path):
        by_name = host.endswith(".netlab.example")
        if path == "/wordpress":
            return 301, None
        if path == "/wordpress/":
            title = "Blog of %s" % self.label
            if self.wrong == "another title" and by_name:
                title = "Somebody else's blog"
            return 200, title
        return 404, "Not Found"

    def start(self, with_page):
        ports = [(80, self.pages), (8080, lambda host, path: (200, "VM of %s" % self.label))]
        for port, pages in ports:
            if port == 80 and not with_page:
                continue
            server = Server((self.address, port), page_handler(pages))
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.servers.append(server)

    def stop(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()
        self.servers = []


class Sshd:
    """One sshd on port 8022 of the addresses given (at most 16), for one account."""

    def __init__(self, addresses, user):
        self.dir = tempfile.mkdtemp(prefix="gw-bench-sshd-")
        key = os.path.join(self.dir, "host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        config = os.path.join(self.dir, "sshd_config")
        lines = ["ListenAddress %s:8022" % a for a in addresses]
        lines += ["HostKey " + key, "PidFile " + os.path.join(self.dir, "pid"), "UsePAM no",
                  "PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                  "PubkeyAuthentication no", "PermitRootLogin no", "AllowUsers " + user,
                  "UseDNS no", "PrintMotd no", "MaxStartups 100"]
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.log = os.path.join(self.dir, "sshd.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                         stdout=log, stderr=log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection((addresses[-1], 8022), timeout=1) as s:
                    if s.recv(4) == b"SSH-":
                        return
            except OSError:
                time.sleep(0.1)
        with open(self.log, "rb") as f:
            fail("sshd did not listen: %r" % f.read()[-500:])

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ------------------------------------------------------------- the station

class Console:
    """The station's standard output, read on a thread of its own."""

    def __init__(self, pipe):
        self.data = b""
        self.pos = 0
        self.cond = threading.Condition()
        self.done = False
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        while True:
            chunk = os.read(pipe.fileno(), 65536)
            with self.cond:
                if not chunk:
                    self.done = True
                else:
                    self.data += chunk
                self.cond.notify_all()
            if not chunk:
                return

    def next_prompt(self, timeout):
        """(prompt, text before it) of the next prompt, or (None, text)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [(self.data.find(p, self.pos), p) for p in PROMPTS]
                found = [(i, p) for i, p in found if i >= 0]
                if found:
                    i, p = min(found)
                    before = self.data[self.pos:i]
                    self.pos = i + len(p)
                    return p, before
                left = deadline - time.monotonic()
                if left <= 0 or self.done:
                    return None, self.data[self.pos:]
                self.cond.wait(left)


class Run:
    """One station serving the room with one operator."""

    def __init__(self, name, build, students, evidence, dns, login_client, standin, folder):
        self.name = name
        self.students = students
        self.prompts = 0
        self.evidence_only = 0
        self.suggested_verdicts = []
        self.folder = tempfile.mkdtemp(dir=folder)
        self.log = os.path.join(self.folder, "launches.log")
        open(self.log, "w").close()
        port = free_port()
        env = dict(os.environ, LC_ALL="C", GRADEWELL_EVIDENCE=evidence,
                   GRADEWELL_DNS_SERVER="127.0.0.1:%d" % dns.dns_port,
                   GRADEWELL_BROWSER=standin, GRADEWELL_SSH_CLIENT=standin,
                   GRADEWELL_SSH_LOGIN=login_client, STANDIN_LOG=self.log,
                   GRADEWELL_SSH_KNOWN_HOSTS=os.path.join(self.folder, "known_hosts"),
                   GRADEWELL_RECORD=os.path.join(self.folder, "record.csv"),
                   GRADEWELL_ROOM="off", TMPDIR=self.folder)
        self.proc = subprocess.Popen(
            [os.path.join(build, "gradewell"), str(port), "127.0.0.1", str(dns.port), "1"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.console = Console(self.proc.stdout)
        self.port = port
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        fail("%s: the station did not listen" % name)

    def type(self, line):
        self.prompts += 1
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()

    def expect(self, want, student):
        prompt, before = self.console.next_prompt(WAIT)
        if prompt != want:
            fail("%s: student %d: expected %r, the console showed %r"
                 % (self.name, student.index, want, before[-300:]))
        return before

    def suggestion(self, before):
        found = re.search(rb"# suggested verdict (\d)", before)
        return int(found.group(1)) if found else 0

    def check(self, conn, text, reply, student):
        conn.sendall(text.encode("cp949") + b"\0")
        return reply

    def ask(self, conn, text):
        conn.sendall(text.encode("cp949") + b"\0")

    def reply(self, conn, want, student, what):
        conn.settimeout(WAIT)
        got = conn.recv(200)
        if got != want.encode("cp949") + b"\0":
            fail("%s: student %d (%s): %s replied %r, its servers earn %r"
                 % (self.name, student.index, student.wrong, what, got, want))

    def serve(self, password_of):
        for s in self.students:
            conn = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
            self.ask(conn, "$1 [s%d] %s %s" % (s.index, s.label, s.address))
            self.expect(APPROVAL, s)
            self.type(b"0")
            conn.settimeout(WAIT)
            if not conn.recv(200).startswith(b"ok"):
                fail("%s: student %d was not registered" % (self.name, s.index))
            self.ask(conn, "$2")
            self.web(s)
            self.reply(conn, WEB_TEXTS[s.web_verdict], s, "the web check")
            self.ask(conn, "$3 s%d %s %s %s" % (s.index, s.address, LOGIN, password_of(s)))
            self.expect(APPROVAL, s)
            self.type(b"0")
            self.vm(s)
            self.reply(conn, VM_OK + VM_TEXTS[s.vm_verdict], s, "the VM check")
            conn.close()

    def take_or_open(self, s, before, first_end, second_end, verdict_prompt, verdict):
        suggested = self.suggestion(before)
        if suggested:
            self.suggested_verdicts.append((s, suggested))
            if suggested != verdict:
                fail("%s: student %d (%s): the evidence suggested %d, the servers earn %d"
                     % (self.name, s.index, s.wrong, suggested, verdict))
            self.type(b"")
            # The station prints the verdict prompt and the number, as if typed.
            self.expect(verdict_prompt, s)
            self.evidence_only += 1
            return
        self.type(b"n")
        self.expect(second_end, s)
        self.type(b"n")
        self.expect(verdict_prompt, s)
        self.type(str(verdict).encode())

    def web(self, s):
        before = self.expect(WEB_FIRST, s)
        self.take_or_open(s, before, WEB_FIRST, WEB_SECOND, WEB_VERDICT, s.web_verdict)

    def vm(self, s):
        before = self.expect(VM_WEB, s)
        self.take_or_open(s, before, VM_WEB, VM_SSH, VM_VERDICT, s.vm_verdict)

    def counted(self):
        """(prompts, pages, sessions) the station asked for."""
        pages = sessions = 0
        with open(self.log, "rb") as f:
            for line in f.read().split(b"\n"):
                fields = line.split(b" ")
                if not fields[0].isdigit() or len(fields) < 2:
                    continue
                first = bytes.fromhex(fields[1].decode()) if fields[1] != b"-" else b""
                if first == b"-newtab":
                    sessions += 1
                elif first.endswith(b"/wordpress") or first.endswith(b":8080"):
                    pages += 1
        return self.prompts, pages, sessions

    def minutes(self):
        prompts, pages, sessions = self.counted()
        return (prompts * PROMPT_S + pages * PAGE_S + sessions * SESSION_S) / 60.0

    def stop(self):
        self.proc.kill()
        self.proc.wait()


LOGIN = "student"


class Dnsregd:
    def __init__(self, build):
        self.port, self.dns_port = free_port(), free_port()
        self.proc = subprocess.Popen(
            [os.path.join(build, "dnsregd", "dnsregd"), "-q", str(self.dns_port), "127.0.0.1",
             str(self.port)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if b"ready" not in self.proc.stdout.readline():
            fail("dnsregd did not start")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def make_user():
    name = "gwbench" + secrets.token_hex(3)
    password = "pw-" + secrets.token_hex(6)
    subprocess.run(["useradd", "-M", "-s", "/bin/sh", name], check=True)
    subprocess.run(["chpasswd"], input=("%s:%s\n" % (name, password)).encode(), check=True)
    return name, password


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/native")
    if os.geteuid() != 0:
        fail("needs root: port 80, sshd and useradd")
    client = os.path.join(build, "gradewell-ssh")
    standin = os.path.join(build, "standin")
    for path in (client, standin, os.path.join(build, "gradewell"), "/usr/sbin/sshd"):
        if not os.access(path, os.X_OK):
            fail("%s is missing (a native build, and openssh-server)" % path)
    global LOGIN
    LOGIN, password = make_user()
    base = "127.%d.%d." % (random.randint(100, 250), random.randint(0, 255))
    addresses = [base + str(i + 1) for i in range(STUDENTS)]
    folder = tempfile.mkdtemp(prefix="gw-bench-quick-")
    # Each virtual machine has a host key of its own, as real ones do (one
    # shared key would be noted as one student's machine being another's).
    sshds = [Sshd([a], LOGIN) for a in addresses]
    dns = Dnsregd(build)
    rows = []
    try:
        wrongs = ("no page", "another title", "ssh refused")
        plans = (("plain", "on", lambda i: None, client),
                 ("quick", "quick", lambda i: None, client),
                 ("quick, 1/4 wrong", "quick",
                  lambda i: wrongs[(i // 4) % 3] if i % 4 == 0 else None, client),
                 ("quick, no login look", "quick", lambda i: None, "/nonexistent/ssh"))
        for name, evidence, wrong_of, login_client in plans:
            students = [Student(i, a, wrong_of(i)) for i, a in enumerate(addresses)]
            for s in students:
                s.start(with_page=s.wrong != "no page")
            run = Run(name, build, students, evidence, dns, login_client, standin, folder)
            start = time.monotonic()
            try:
                run.serve(lambda s: "not-the-password" if s.wrong == "ssh refused" else password)
            finally:
                run.stop()
                for s in students:
                    s.stop()
            rows.append((name, run.counted(), run.minutes(), run.evidence_only,
                         time.monotonic() - start))
    finally:
        dns.stop()
        for sshd in sshds:
            sshd.stop()
        subprocess.run(["userdel", LOGIN], stderr=subprocess.DEVNULL)
        shutil.rmtree(folder, True)
    plain = rows[0][2]
    print("figure 11: the room of %d students as its operator sees it (%d s a prompt, %d s a "
          "page, %d s an SSH session)" % (STUDENTS, PROMPT_S, PAGE_S, SESSION_S))
    print("  %-22s %8s %6s %9s %14s %9s %7s" % ("run", "prompts", "pages", "sessions",
                                                "evidence-only", "operator", "ratio"))
    for name, (prompts, pages, sessions), minutes, evidence_only, took in rows:
        print("  %-22s %8d %6d %9d %14d %7.1f m %7.2f   (served in %.0f s)"
              % (name, prompts, pages, sessions, evidence_only, minutes, minutes / plain, took))
    ratio = rows[1][2] / plain
    met = ratio <= GOAL
    print("  goal: quick <= %.1f x plain with every server right: %.2f, %s"
          % (GOAL, ratio, "met" if met else "NO"))
    return 0 if met else 3


if __name__ == "__main__":
    sys.exit(main())
