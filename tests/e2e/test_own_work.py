"""Own work through the real station: students on loopback addresses of their
own (their PCs), web servers on others, and the notes the page by address
line gets when a student's server looks like someone else's, as one table."""

import os
import random
import re
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import unittest

from harness import RECORD_HEADER, TARGET, FakeDns, Station, Student, cp949, timeout_of
from test_evidence import MalformedResolver, evidence_line
from test_quick import LOOK_PASSWORD

BLOG = b"<html><head><title>Kim's blog</title></head><body>my own words</body></html>"
DEFAULT = b"<html><head><title>Welcome to nginx!</title></head><body>default</body></html>"

# Each case: the students (who: PC and name) in the order they connect, the
# web servers (address: page), the registrations (who, address) in order,
# the checks ("$2", or (who, address) for a "$3") in order, and what the
# last check's page by address (or VM web server) line
# must say (a pattern, with {pc1}, {srv1} and so on for the addresses) and
# must not ("own work" when it must carry no note of copying).
CASES = (
    ("another student's PC address registered",
     {"a": ("pc1", "kim"), "b": ("pc2", "lee")}, {},
     [("a", "srv1"), ("b", "pc1")], ["b"],
     r"; own work: {pc1} is the PC of ID\(0\) kim", None),
    ("one address registered by two students",
     {"a": ("pc1", "kim"), "b": ("pc2", "lee")}, {},
     [("a", "srv1"), ("b", "srv1")], ["b"],
     r"; own work: {srv1} was registered by ID\(0\) kim", None),
    ("one PC, two names: another student",
     {"a": ("pc1", "kim"), "b": ("pc1", "lee")}, {},
     [("a", "srv1"), ("b", "srv1")], ["b"],
     r"; own work: {srv1} was registered by ID\(0\) kim", None),
    ("an address checked for another student (their virtual machine)",
     {"a": ("pc1", "kim"), "b": ("pc2", "lee")}, {},
     [("a", "srv1", "vm"), ("b", "srv1")], ["b"],
     r"; own work: {srv1} was checked for ID\(0\) kim", None),
    ("other addresses, no note",
     {"a": ("pc1", "kim"), "b": ("pc2", "lee")}, {},
     [("a", "srv1"), ("b", "srv2")], ["a", "b"],
     None, "own work"),
    ("the same page at two addresses",
     {"a": ("pc1", "kim"), "b": ("pc2", "lee")}, {"srv1": BLOG, "srv2": BLOG},
     [("a", "srv1"), ("b", "srv2")], ["a", "b"],
     r", \d+ ms; own work: the same page as ID\(0\) kim$", None),
    ("three students with the default page",
     {"a": ("pc1", "kim"), "b": ("pc2", "lee"), "c": ("pc3", "park")},
     {"srv1": DEFAULT, "srv2": DEFAULT, "srv3": DEFAULT},
     [("a", "srv1"), ("b", "srv2"), ("c", "srv3")], ["a", "b", "c"],
     r"title \"Welcome to nginx!\", \d+ ms; the same page as 2 others$", "own work"),
    ("a student's own second client from the same address and name",
     {"a": ("pc1", "kim"), "a2": ("pc1", "kim")}, {"srv1": BLOG},
     [("a", "srv1"), ("a2", "srv1")], ["a", "a2"],
     r"title \"Kim's blog\", \d+ ms$", "own work"),
    ("a virtual machine at another student's PC address",
     {"a": ("pc1", "kim"), "b": ("pc2", "lee")}, {},
     [("a", "srv1")], [("b", "pc1")],
     r"^VM web server http://{pc1}:8080/: connection refused, \d+ ms; "
     r"own work: {pc1} is the PC of ID\(0\) kim$", None),
    ("a student's own PC as their web server",
     {"a": ("pc1", "kim"), "b": ("pc2", "lee")}, {},
     [("a", "pc1"), ("b", "srv1")], ["a"],
     None, "own work"),
)


class Page(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            self.request.recv(4096)
            body = self.server.page
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                 b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        except OSError:
            pass


class PageServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, page):
        self.page = page
        super().__init__((address, 80), Page)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class Greeter:
    """An SSH server's greeting on address port 8022, and nothing more."""

    def __init__(self, address):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 8022))
        self.sock.listen(8)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                conn.sendall(b"SSH-2.0-Test\r\n")
            except OSError:
                pass
            conn.close()

    def close(self):
        self.sock.close()


def free_block():
    """A 127.x.y block on which nothing listens on port 80."""
    for _ in range(50):
        base = "127.%d.%d." % (random.randint(100, 250), random.randint(0, 255))
        probe = socket.socket()
        try:
            probe.bind((base + "11", 80))
            return base
        except OSError:
            continue
        finally:
            probe.close()
    raise AssertionError("no free loopback block")


class OwnWork(unittest.TestCase):
    def addresses(self):
        base = free_block()
        names = {"pc%d" % i: base + str(i) for i in (1, 2, 3)}
        names.update({"srv%d" % i: base + str(10 + i) for i in (1, 2, 3)})
        return names

    def check(self, station, student):
        """The page by address line of one "$2"."""
        student.request("$2")
        by_address = evidence_line(station)
        station.expect(cp949("(IP주소-테스팅시작) "))
        station.send_line("n")
        evidence_line(station)
        station.expect(cp949("(도메인주소-테스팅시작) "))
        station.send_line("n")
        station.expect(cp949("(4)실패 ? "))
        station.send_line("1")
        student.recv_reply()
        return by_address

    def vm_check(self, station, student, name, address):
        student.request("$3 %s %s stud %s" % (name, address, LOOK_PASSWORD))
        station.expect("(0)ok, (1)error ? ")
        station.send_line("0")
        web = evidence_line(station)
        station.expect(cp949("(VM Web Server 테스팅시작) "))
        station.send_line("n")
        evidence_line(station)
        station.expect(cp949("(VM SSH 접속 테스팅시작) "))
        station.send_line("n")
        station.expect(cp949("(4)실패 ? "))
        station.send_line("1")
        student.recv_reply()
        return web

    def run_case(self, students, pages, registrations, checks):
        addr = self.addresses()
        for role, page in pages.items():
            server = PageServer(addr[role], page)
            self.addCleanup(server.close)
        # A DNS server that answers at once (malformed): the name's look is quick.
        resolver = MalformedResolver(self)
        station = Station(self, option=1, dns=FakeDns(self),
                          env={"GRADEWELL_EVIDENCE": "on",
                               "GRADEWELL_DNS_SERVER": "127.0.0.1:%d" % resolver.port})
        clients = {}
        for who, (pc, _) in students.items():
            clients[who] = Student(self, station, source=addr[pc])
        for who, role, *vm in registrations:
            name = students[who][1]
            if vm:
                self.vm_check(station, clients[who], name, addr[role])
                continue
            clients[who].request("$1 [%s] web-%s %s" % (name, who, addr[role]))
            station.expect("(0)ok, (1)error ? ")
            station.send_line("0")
            self.assertTrue(clients[who].recv_reply().startswith(b"ok"))
        line = b""
        for who in checks:
            if isinstance(who, tuple):
                who, role = who
                line = self.vm_check(station, clients[who], students[who][1], addr[role])
            else:
                line = self.check(station, clients[who])
        return station, addr, line.decode("cp949")

    def test_cases(self):
        for what, students, pages, registrations, checks, want, unwanted in CASES:
            with self.subTest(case=what):
                if pages and os.geteuid() != 0:
                    self.skipTest("port 80 needs root")
                station, addr, line = self.run_case(students, pages, registrations, checks)
                if want is not None:
                    pattern = want
                    for role, address in addr.items():
                        pattern = pattern.replace("{%s}" % role, re.escape(address))
                    self.assertRegex(line, pattern)
                if unwanted is not None:
                    self.assertNotIn(unwanted, line)

    def test_ssh_host_keys(self):
        # The stand-in logs in as the SSH login look's client; it shows one
        # host key for every machine when STANDIN_LOGIN_HOST_KEY says so.
        one_key = {"STANDIN_LOGIN_HOST_KEY": "ssh-ed25519 SHA256:one-image"}
        login = r"; login accepted(?: \([^)]*\))?"
        cases = (
            ("two VMs with one host key", one_key, ["a", "b"],
             login + r"; own work: the same SSH host key as ID\(0\) kim$", True),
            ("three VMs with one host key", one_key, ["a", "b", "c"],
             login + r"; the same SSH host key as 2 others$", False),
            ("two VMs, two keys", {}, ["a", "b"], login + "$", False),
            ("a student's own second client", one_key, ["a", "a2"], login + "$", False),
        )
        students = {"a": ("pc1", "kim"), "a2": ("pc1", "kim"), "b": ("pc2", "lee"),
                    "c": ("pc3", "park")}
        for what, keys, vms, want, blocks in cases:
            with self.subTest(case=what):
                addr = self.addresses()
                env = {"GRADEWELL_EVIDENCE": "quick",
                       "GRADEWELL_SSH_LOGIN": TARGET.host_path(TARGET.program("standin")),
                       "STANDIN_LOGIN_PASSWORD": LOOK_PASSWORD.encode().hex()}
                env.update(keys)
                station = Station(self, option=3, env=env)
                ssh_line = suggestion = b""
                for i, who in enumerate(vms):
                    pc, name = students[who]
                    student = Student(self, station, source=addr[pc])
                    # Each VM on an address of its own, nothing listening.
                    ssh_line, suggestion = self.quick_vm_check(
                        station, student, name, "%s%d" % (addr["srv1"][:-2], 20 + i))
                self.assertRegex(ssh_line.decode("cp949"), want)
                # Nothing answers on 8080: the web part fails, and only the note
                # keeps the evidence from suggesting.
                if blocks:
                    self.assertEqual(suggestion, b"no suggested verdict: an own-work note; "
                                                 b"n opens the pages")
                else:
                    self.assertTrue(suggestion.startswith(b"suggested verdict 3 "), suggestion)

    def test_ssh_host_keys_without_a_login(self):
        # Under on no login is made: the key comes from a key exchange that
        # logs in to nothing, by the same client (the stand-in answers its
        # --host-key look), on a server that greets as SSH.
        one_key = {"STANDIN_LOGIN_HOST_KEY": "ssh-ed25519 SHA256:one-image"}
        greeting = r"^VM SSH server [0-9.]+:8022: SSH-2\.0-Test, \d+ ms"
        cases = (
            ("two VMs with one host key", one_key, ["a", "b"],
             greeting + r"; own work: the same SSH host key as ID\(0\) kim$"),
            ("three VMs with one host key", one_key, ["a", "b", "c"],
             greeting + r"; the same SSH host key as 2 others$"),
            ("two VMs, two keys", {}, ["a", "b"], greeting + "$"),
            ("a student's own second client", one_key, ["a", "a2"], greeting + "$"),
            ("no host key read", {"STANDIN_LOGIN_HOST_KEY": "none"}, ["a", "b"], greeting + "$"),
        )
        students = {"a": ("pc1", "kim"), "a2": ("pc1", "kim"), "b": ("pc2", "lee"),
                    "c": ("pc3", "park")}
        for what, keys, vms, want in cases:
            with self.subTest(case=what):
                addr = self.addresses()
                log = os.path.join(self.tmp(), "looks")
                env = {"GRADEWELL_EVIDENCE": "on",
                       "GRADEWELL_SSH_LOGIN": TARGET.host_path(TARGET.program("standin")),
                       "STANDIN_LOGIN_LOG": TARGET.host_path(log)}
                env.update(keys)
                station = Station(self, option=3, env=env)
                ssh_line = b""
                for i, who in enumerate(vms):
                    pc, name = students[who]
                    student = Student(self, station, source=addr[pc])
                    vm = "%s%d" % (addr["srv1"][:-2], 20 + i)
                    greeter = Greeter(vm)
                    self.addCleanup(greeter.close)
                    ssh_line = self.on_vm_check(station, student, name, vm)
                self.assertRegex(ssh_line.decode("cp949"), want)
                # Only the host key look ran, never a login, and with no
                # password on its descriptor 3.
                with open(log) as f:
                    looks = [line.split() for line in f
                             if not line.startswith(("askpass:", "second:", "checks:"))]
                self.assertEqual(len(looks), len(vms))
                for look in looks:
                    args = [bytes.fromhex(a).decode() for a in look[1:] if ":" not in a]
                    if TARGET.win32:
                        # OpenSSH's client, stopped at the key by strict checking.
                        self.assertIn("StrictHostKeyChecking=yes", args)
                        self.assertIn("BatchMode=yes", args)
                        self.assertNotIn("-l", args)
                    else:
                        self.assertEqual(args[:2], ["--host-key", "-url"])
                        self.assertNotIn("@", args[2])
                        self.assertNotIn("fd3:", " ".join(look[4:]))

    def on_vm_check(self, station, student, name, address):
        """A "$3" under on, graded 1: its SSH server's evidence line."""
        student.request("$3 %s %s stud %s" % (name, address, LOOK_PASSWORD))
        station.expect("(0)ok, (1)error ? ")
        station.send_line("0")
        evidence_line(station, 20)
        station.expect(cp949("(VM Web Server 테스팅시작) "))
        station.send_line("n")
        ssh_line = evidence_line(station, 20)
        station.expect(cp949("(VM SSH 접속 테스팅시작) "))
        station.send_line("n")
        station.expect(cp949("(4)실패 ? "))
        station.send_line("1")
        student.recv_reply()
        return ssh_line

    def tmp(self):
        path = tempfile.mkdtemp(prefix="gw-own-work-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def quick_vm_check(self, station, student, name, address):
        """A "$3" under quick, its pages opened and graded 1: the SSH line and
        the suggestion line."""
        student.request("$3 %s %s stud %s" % (name, address, LOOK_PASSWORD))
        station.expect("(0)ok, (1)error ? ")
        station.send_line("0")
        evidence_line(station, 20)
        ssh_line = evidence_line(station, 20)
        station.expect(b"# ")
        suggestion = station.expect(b"\n")
        station.expect(cp949("(VM Web Server 테스팅시작) "))
        station.send_line("n")
        station.expect(cp949("(VM SSH 접속 테스팅시작) "))
        station.send_line("n")
        station.expect(cp949("(4)실패 ? "))
        station.send_line("1")
        student.recv_reply()
        return ssh_line, suggestion

    def test_notes_go_to_the_record(self):
        station, addr, line = self.run_case(
            {"a": ("pc1", "kim"), "b": ("pc2", "lee")}, {},
            [("a", "srv1"), ("b", "pc1")], ["b"])
        row = station.record_rows()[-1]
        evidence = row[RECORD_HEADER.index("evidence")]
        self.assertIn("own work: %s is the PC of ID(0) kim" % addr["pc1"], evidence)
        self.assertTrue(evidence.startswith(line[:20]), evidence)
        # The room report marks the check whose evidence carries the note.
        done = subprocess.run(TARGET.command("gradewell-report",
                                             [TARGET.host_path(station.record_path)]),
                              capture_output=True, env=TARGET.environment(),
                              timeout=timeout_of(30))
        self.assertEqual(done.returncode, 0, done.stderr)
        lee = [l for l in done.stdout.splitlines() if addr["pc2"].encode() in l]
        self.assertEqual(len(lee), 1, done.stdout)
        self.assertIn(b"own work?", lee[0])


def real_sshd_usable():
    if TARGET.win32:
        return "the real SSH servers are for the POSIX station (its host key look is gradewell-ssh)"
    if os.geteuid() != 0:
        return "needs root: sshd and useradd"
    if not (os.path.exists("/usr/sbin/sshd") and shutil.which("ssh")):
        return "needs OpenSSH (openssh-server, openssh-client)"
    return None


@unittest.skipIf(real_sshd_usable(), real_sshd_usable())
class RealSshServers(unittest.TestCase):
    """Under on, real sshds as three students' virtual machines, the first
    two copied from one image (one host key): the second student's SSH line
    names the first; the third, with its own key, gets no note; and no
    authentication reached any server before the operator's session."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        "..", "..", "tools", "ssh-client", "tests"))
        import gwssh_helpers
        cls.ssh = gwssh_helpers
        cls.user = gwssh_helpers.TestUser()
        cls.user.create()
        cls.servers = []
        try:
            for i in range(3):
                cls.servers.append(cls.start_server(None if i != 1 else cls.servers[0].key))
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start_server(cls, key):
        for _ in range(20):
            address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255),
                                        random.randint(2, 254))
            server = cls.ssh.SshServer(cls.user.name, address, 8022)
            if key is not None:
                shutil.copy(key, server.key)
                shutil.copy(key + ".pub", server.key + ".pub")
            try:
                server.start()
                return server
            except RuntimeError:
                server.cleanup()
        raise RuntimeError("no loopback address took sshd on port 8022")

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.cleanup()
        cls.user.remove()

    def test_one_image_noted_and_another_key_not(self):
        folder = tempfile.mkdtemp(prefix="gw-own-work-sshd-")
        self.addCleanup(shutil.rmtree, folder, True)
        station = Station(self, option=3, env={
            "GRADEWELL_EVIDENCE": "on",
            "GRADEWELL_SSH_CLIENT": TARGET.program("gradewell-ssh"),
            # The operator's session: a refused password ends it at once.
            "GRADEWELL_SSH_BATCH": "exit",
            "GRADEWELL_SSH_KNOWN_HOSTS": os.path.join(folder, "known_hosts"),
            "TMPDIR": folder})
        base = free_block()
        lines = []
        logs = []
        for i, name in enumerate(("kim", "lee", "park")):
            server = self.servers[i]
            before = len(server.log_text())
            student = Student(self, station, source=base + str(i + 1))
            student.request("$3 %s %s nobody-%d wrong" % (name, server.address, i))
            station.expect("(0)ok, (1)error ? ")
            station.send_line("0")
            evidence_line(station, 20)
            station.expect(cp949("(VM Web Server 테스팅시작) "))
            station.send_line("n")
            lines.append(evidence_line(station, 20).decode("cp949"))
            logs.append(server.log_text()[before:])
            station.expect(cp949("(VM SSH 접속 테스팅시작) "))
            station.send_line("n")
            station.expect(cp949("(4)실패 ? "), self.ssh.RUN_TIMEOUT)
            station.send_line("4")
            student.recv_reply()
        greeting = r"^VM SSH server [0-9.]+:8022: SSH-2\.0-OpenSSH_\S+.*, \d+ ms"
        self.assertRegex(lines[0], greeting + "$")
        self.assertRegex(lines[1], greeting + r"; own work: the same SSH host key as ID\(0\) kim$")
        self.assertRegex(lines[2], greeting + "$")
        # Until the evidence line, the servers saw connections, never a user.
        for added in logs:
            self.assertIn("Connection from", added)
            for word in ("Accepted", "Failed", "Invalid user", "nobody-"):
                self.assertNotIn(word, added)


if __name__ == "__main__":
    unittest.main()
