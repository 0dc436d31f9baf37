"""Evidence before each launch, through the real station against real servers
on loopback that these tests start: an HTTP server with /wordpress (and its
usual redirect to /wordpress/), a page on 8080, OpenSSH's sshd on 8022, an
address with nothing on it, servers that accept and never answer, that send
garbage, that redirect elsewhere, and dnsregd's own zone for the names."""

import os
import random
import re
import shutil
import socket
import socketserver
import subprocess
import tempfile
import threading
import time
import unittest
import http.server

from harness import RECORD_HEADER, TARGET, FakeDns, Station, Student, cp949, timeout_of, wait_until

TITLE = "My Blog 한글"
VM_TITLE = "VM page"
GARBAGE = b"\x01\x02 garbage\x1b[2J\r\n"
# Every look ends within its 3 s bound; the rest is the target's slowness.
LOOK_WAIT = 3 + timeout_of(5)


def evidence_line(station, timeout=LOOK_WAIT):
    """The next evidence line's text after "# evidence: ", without its line end."""
    station.expect(b"# evidence: ", timeout)
    return station.expect(b"\n")


def declined_lines(station, student, first_prompt, second_prompt):
    """A check's two evidence lines, each launch after them declined, verdict 1
    given and the reply read."""
    first = evidence_line(station)
    station.expect(cp949(first_prompt))
    station.send_line("n")
    second = evidence_line(station)
    station.expect(cp949(second_prompt))
    station.send_line("n")
    station.expect(cp949("(4)실패 ? "))
    station.send_line("1")
    student.recv_reply()
    return first, second


def web_check_lines(station, student):
    """Both evidence lines of one "$2" (by address, by name)."""
    student.request("$2")
    return declined_lines(station, student, "(IP주소-테스팅시작) ", "(도메인주소-테스팅시작) ")


def vm_check_lines(station, student, request):
    """Both evidence lines of one "$3" request, approved (its web server, its
    SSH greeting)."""
    student.request(request)
    station.expect("(0)ok, (1)error ? ")
    station.send_line("0")
    return declined_lines(station, student, "(VM Web Server 테스팅시작) ", "(VM SSH 접속 테스팅시작) ")


# ---------------------------------------------------------------------------
# The servers: a block of 127.x.y.z addresses no other test uses.


class Silent(socketserver.BaseRequestHandler):
    def handle(self):
        self.server.stop.wait(30)


class Dribble(socketserver.BaseRequestHandler):
    """A chunked page sent in pieces, the title cut in two between them."""

    PIECES = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n<title>Sl",
              b"\r\n",
              b"7\r\now page\r\n",
              b"8\r\n</title>\r\n0\r\n\r\n")

    def handle(self):
        self.request.recv(4096)
        for piece in self.PIECES:
            self.request.sendall(piece)
            time.sleep(0.1)   # a pause, so that each piece comes on its own


class Garbage(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(GARBAGE)


class LongHeaders(socketserver.BaseRequestHandler):
    """A page whose headers (20 KiB) do not fit the 16 KiB read; on 8022 a
    greeting that never ends its line."""

    def handle(self):
        try:
            if self.server.server_address[1] == 8022:
                self.request.sendall(b"SSH-2.0-endless")
                self.server.stop.wait(30)
                return
            self.request.recv(4096)
            pad = b"X-Pad: " + b"p" * 100 + b"\r\n"
            self.request.sendall(b"HTTP/1.1 200 OK\r\n" + pad * 200 + b"\r\n<title>t</title>")
        except OSError:
            pass


class LongTitle(socketserver.BaseRequestHandler):
    """A page with a title of 1 MB; on 8022 a greeting cut before its line end."""

    def handle(self):
        try:
            if self.server.server_address[1] == 8022:
                self.request.sendall(b"SSH-2.0-cut")
                return
            self.request.recv(4096)
            self.request.sendall(b"HTTP/1.1 200 OK\r\n\r\n<html><title>" + b"t" * 1000000
                                 + b"</title></html>")
        except OSError:
            pass


def redirect_to(location):
    class Redirect(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(302)
            self.send_header("Location", location)
            self.end_headers()

        def log_message(self, *args):
            pass
    return Redirect


def site(folder):
    class Site(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=folder, **kwargs)

        def log_message(self, *args):
            pass
    return Site


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler):
        self.stop = threading.Event()
        super().__init__(address, handler)


class Loopback:
    """Servers on base.1 to base.6 of a free 127.x.y block:

        good       /wordpress on 80, a page on 8080, sshd on 8022
        nothing    nothing listens
        silent     accepts on 80, 8080 and 8022 and never answers
        garbage    sends garbage on all three and closes
        elsewhere  redirects to another host on 80 and 8080
        other      nothing listens (a second address to register)
        dribble    a chunked page on 8080 that arrives in pieces
        longhead   headers of 20 KiB on 8080; a greeting without line end, held
        longtitle  a title of 1 MB on 8080; a greeting without line end, closed
    """

    ROLES = ("good", "nothing", "silent", "garbage", "elsewhere", "other", "dribble",
             "longhead", "longtitle")

    def __init__(self, test):
        if os.geteuid() != 0:
            raise unittest.SkipTest("port 80 needs root")
        self.folder = tempfile.mkdtemp(prefix="gw-evidence-")
        test.addCleanup(shutil.rmtree, self.folder, True)
        os.makedirs(os.path.join(self.folder, "wordpress"))
        with open(os.path.join(self.folder, "wordpress", "index.html"), "w", encoding="utf-8") as f:
            f.write("<html><head><title>%s</title></head></html>" % TITLE)
        with open(os.path.join(self.folder, "index.html"), "w", encoding="utf-8") as f:
            f.write("<html><head><title>%s</title></head></html>" % VM_TITLE)
        self.servers = []
        test.addCleanup(self.stop)
        for _ in range(20):
            base = "127.%d.%d." % (random.randint(100, 250), random.randint(0, 255))
            for i, role in enumerate(self.ROLES):
                setattr(self, role, base + str(i + 1))
            try:
                self._start()
                break
            except OSError:
                self.stop()
        else:
            test.fail("no free loopback block for the evidence servers")
        self.sshd = Sshd(test, self.good)

    def _serve(self, addr, port, handler):
        server = Server((addr, port), handler)
        self.servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()

    def _start(self):
        for port in (80, 8080):
            self._serve(self.good, port, site(self.folder))
        for port in (80, 8080, 8022):
            self._serve(self.silent, port, Silent)
            self._serve(self.garbage, port, Garbage)
        self._serve(self.elsewhere, 80, redirect_to("http://elsewhere.example/wordpress/"))
        self._serve(self.elsewhere, 8080, redirect_to("http://%s:8080/" % self.good))
        self._serve(self.dribble, 8080, Dribble)
        for port in (8080, 8022):
            self._serve(self.longhead, port, LongHeaders)
            self._serve(self.longtitle, port, LongTitle)

    def stop(self):
        for server in self.servers:
            server.stop.set()
            server.shutdown()
            server.server_close()
        self.servers = []


class Sshd:
    """OpenSSH's sshd on addr:8022 with a host key of its own; its greeting is
    all the station reads."""

    def __init__(self, test, addr):
        self.proc = None
        if not os.access("/usr/sbin/sshd", os.X_OK):
            return
        folder = tempfile.mkdtemp(prefix="gw-evidence-sshd-")
        test.addCleanup(shutil.rmtree, folder, True)
        key = os.path.join(folder, "host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        config = os.path.join(folder, "sshd_config")
        with open(config, "w") as f:
            f.write("ListenAddress %s:8022\nHostKey %s\nPidFile %s\nUsePAM no\n"
                    % (addr, key, os.path.join(folder, "sshd.pid")))
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(self.stop)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection((addr, 8022), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        test.fail("sshd did not listen on %s:8022" % addr)

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()


class Dnsregd:
    """The real dnsregd with its own zone on 127.0.0.1: a station link port and a
    DNS port, both chosen by the system."""

    def __init__(self, test):
        path = os.path.join(os.environ.get("GW_NATIVE_BIN_DIR", ""), "dnsregd", "dnsregd")
        if not os.access(path, os.X_OK):
            raise unittest.SkipTest("no native dnsregd build (GW_NATIVE_BIN_DIR)")
        for _ in range(5):
            self.port, self.dns_port = free_ports(2)
            self.proc = subprocess.Popen([path, "-q", str(self.dns_port), "127.0.0.1", str(self.port)],
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            line = self.proc.stdout.readline()
            if b"ready" in line:
                test.addCleanup(self.stop)
                return
            self.stop()
        test.fail("dnsregd did not start")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def free_ports(count):
    socks = [socket.socket() for _ in range(count)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


class MalformedResolver:
    """A DNS server on 127.0.0.1 that answers every UDP query with this query's
    id and a record cut short."""

    def __init__(self, test):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.port = self.udp.getsockname()[1]
        test.addCleanup(self.udp.close)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                query, peer = self.udp.recvfrom(512)
            except OSError:
                return
            end = query.index(b"\0", 12) + 5
            header = query[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00"
            self.udp.sendto(header + query[12:end] + b"\xc0\x0c\x00\x01", peer)


class FakeResolver:
    """A DNS server on 127.0.0.1 whose UDP answers are all truncated and whose TCP
    answers give one A record, as a big answer is served."""

    def __init__(self, test, address):
        self.address = socket.inet_aton(address)
        for _ in range(20):
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.bind(("127.0.0.1", 0))
            self.port = self.udp.getsockname()[1]
            self.tcp = socket.socket()
            try:
                self.tcp.bind(("127.0.0.1", self.port))
                break
            except OSError:
                self.udp.close()
                self.tcp.close()
        else:
            test.fail("no port free for both UDP and TCP")
        self.tcp.listen(5)
        self.tcp_queries = 0
        test.addCleanup(self.udp.close)
        test.addCleanup(self.tcp.close)
        threading.Thread(target=self._udp, daemon=True).start()
        threading.Thread(target=self._tcp, daemon=True).start()

    @staticmethod
    def _answer(query, truncated):
        end = query.index(b"\0", 12) + 5
        flags = b"\x87\x80" if truncated else b"\x85\x80"
        header = query[:2] + flags + b"\x00\x01" + (b"\x00\x00" if truncated else b"\x00\x01") + b"\0" * 4
        return header, query[12:end]

    def _udp(self):
        while True:
            try:
                query, peer = self.udp.recvfrom(512)
            except OSError:
                return
            header, question = self._answer(query, True)
            self.udp.sendto(header + question, peer)

    def _tcp(self):
        while True:
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                data = conn.recv(600)
                query = data[2:2 + int.from_bytes(data[:2], "big")]
                header, question = self._answer(query, False)
                record = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + self.address
                msg = header + question + record
                self.tcp_queries += 1
                conn.sendall(len(msg).to_bytes(2, "big") + msg)


# ---------------------------------------------------------------------------
# The tests.


def evidence_env(env=None):
    """The station's environment with evidence on, and env's entries."""
    extra = {"GRADEWELL_EVIDENCE": "on"}
    extra.update(env or {})
    return extra


def vm_station(test, env=None):
    return Station(test, option=3, env=evidence_env(env))


class VmEvidence(unittest.TestCase):
    """Before each "$3" launch: the page on 8080, then the SSH greeting on 8022."""

    def setUp(self):
        self.net = Loopback(self)

    def vm_lines(self, address):
        station = self.station = vm_station(self)
        student = Student(self, station)
        start = time.monotonic()
        web, ssh = vm_check_lines(station, student, "$3 kim %s stud pw" % address)
        return web, ssh, time.monotonic() - start

    def test_good_machine(self):
        web, ssh, _ = self.vm_lines(self.net.good)
        self.assertRegex(web, rb'^VM web server http://%s:8080/: HTTP/1.0 200 OK, title "%s", \d+ ms$'
                         % (re.escape(self.net.good.encode()), VM_TITLE.encode()))
        if self.net.sshd.proc is None:
            self.skipTest("no sshd here")
        self.assertRegex(ssh, rb"^VM SSH server %s:8022: SSH-2\.0-OpenSSH_\S+.*, \d+ ms$"
                         % re.escape(self.net.good.encode()))

    def test_lines_go_to_the_record(self):
        web, ssh, _ = self.vm_lines(self.net.good)
        row = self.station.record_rows()[-1]
        shown = (web + b" | " + ssh).decode("cp949")
        self.assertEqual(row[RECORD_HEADER.index("evidence")], shown)
        self.assertTrue(shown.startswith("VM web server "), shown)

    def test_a_student_who_left_is_looked_for_before_the_first_look(self):
        # A machine that never answers would cost the look's whole bound for
        # nobody: the student who left is seen gone first.
        station = vm_station(self)
        student = Student(self, station)
        student.request("$3 kim %s stud pw" % self.net.silent)
        station.expect("(0)ok, (1)error ? ")
        student.leave()
        station.send_line("0")
        station.expect("has left during this virtual machine check: nothing more is looked at, "
                       "started or asked\n")
        self.assertTrue(wait_until(lambda: len(station.record_rows()) >= 2, timeout_of(5)))
        row = station.record_rows()[-1]
        self.assertEqual(row[RECORD_HEADER.index("outcome")], "left")
        self.assertEqual(row[RECORD_HEADER.index("evidence")], "")
        self.assertNotIn(b"VM web server", station.stdout())
        self.assertEqual(station.launches.launches(), [])

    def test_nothing_listening(self):
        web, ssh, _ = self.vm_lines(self.net.nothing)
        self.assertRegex(web, rb": connection refused, \d+ ms$")
        self.assertRegex(ssh, rb"^VM SSH server [0-9.]+:8022: connection refused, \d+ ms$")

    def test_silent_server_the_bound_holds(self):
        web, ssh, took = self.vm_lines(self.net.silent)
        self.assertRegex(web, rb": no answer within 3 s, \d+ ms$")
        self.assertRegex(ssh, rb": no greeting within 3 s, \d+ ms$")
        # Two looks of 3 s each, and the dialogue's own steps.
        self.assertLess(took, 6 + timeout_of(10))

    def test_garbage_is_shown_printable(self):
        web, ssh, _ = self.vm_lines(self.net.garbage)
        self.assertRegex(web, rb': not HTTP: "\\x01\\x02 garbage\\x1B\[2J\\x0D\\x0A", \d+ ms$')
        self.assertRegex(ssh, rb': not SSH: "\\x01\\x02 garbage\\x1B\[2J", \d+ ms$')

    def test_what_did_not_fit_or_end_is_said(self):
        web, ssh, _ = self.vm_lines(self.net.longhead)
        self.assertRegex(web, rb": HTTP/1.1 200 OK, headers longer than 16 KiB, \d+ ms$")
        self.assertRegex(ssh, rb": SSH-2\.0-endless \(no line end within 3 s\), \d+ ms$")
        web, ssh, _ = self.vm_lines(self.net.longtitle)
        self.assertRegex(web, rb": HTTP/1.1 200 OK, title longer than the 16 KiB read, \d+ ms$")
        self.assertRegex(ssh, rb": SSH-2\.0-cut \(closed before its line end\), \d+ ms$")

    def test_title_across_receives(self):
        web, _, _ = self.vm_lines(self.net.dribble)
        self.assertRegex(web, rb'^VM web server http://[0-9.]+:8080/: HTTP/1.1 200 OK, '
                         rb'title "Slow page", \d+ ms$')

    def test_redirect_to_another_host_is_not_followed(self):
        web, _, _ = self.vm_lines(self.net.elsewhere)
        self.assertRegex(web, rb"^VM web server http://[0-9.]+:8080/: HTTP/1.0 302 Found, "
                         rb"redirect to http://%s:8080/ not followed, \d+ ms$"
                         % re.escape(self.net.good.encode()))

    def test_address_not_a_dotted_quad_is_not_looked_at(self):
        station = vm_station(self)
        student = Student(self, station)
        student.request("$3 kim 127.000.0.1 stud pw")
        station.expect("(0)ok, (1)error ? ")
        station.send_line("0")
        self.assertEqual(evidence_line(station),
                         b"VM web server not looked at: the IP address is not a dotted quad")
        station.send_line("n")
        self.assertEqual(evidence_line(station),
                         b"VM SSH server not looked at: the IP address is not a dotted quad")
        station.send_line("n")
        station.send_line("1")
        student.recv_reply()

    def test_evidence_off_leaves_the_console_unchanged(self):
        outputs = []
        for env in ({"GRADEWELL_EVIDENCE": None}, {"GRADEWELL_EVIDENCE": "off"},
                    {"GRADEWELL_EVIDENCE": None, "GRADEWELL_DNS_SERVER": "127.0.0.1:1"}):
            station = vm_station(self, env)
            student = Student(self, station)
            student.request("$3 kim %s stud pw" % self.net.good)
            station.expect("(0)ok, (1)error ? ")
            station.send_raw(b"0\nn\nn\n1\n")
            student.recv_reply()
            station.expect(cp949("(4)실패 ? "))
            outputs.append(station.stdout())
            row = station.record_rows()[-1]
            self.assertEqual(row[RECORD_HEADER.index("evidence")], "")
        self.assertNotIn(b"#", outputs[0])
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(outputs[0], outputs[2])


class WebEvidence(unittest.TestCase):
    """Before each "$2" launch: the page by address, then the name on dnsregd's
    own zone and the page by name."""

    def setUp(self):
        self.net = Loopback(self)

    def station(self, dns, **options):
        """A station with evidence on, registering with dns and asking its zone."""
        return Station(self, option=1, dnsip="127.0.0.1", dnsport=str(dns.port),
                       env=evidence_env({"GRADEWELL_DNS_SERVER": "127.0.0.1:%d" % dns.dns_port}),
                       **options)

    def station_and_student(self):
        """A station of self.station with a dnsregd of its own, and one student."""
        station = self.station(Dnsregd(self))
        return station, Student(self, station)

    def register(self, station, student, label, address, approve=True):
        student.request("$1 [kim] %s %s" % (label, address))
        station.expect("(0)ok, (1)error ? ")
        station.send_line("0" if approve else "1")
        reply = student.recv_reply()
        self.assertEqual(reply.startswith(b"ok"), approve, reply)

    def check(self, station, student):
        """Both evidence lines of one "$2"."""
        return web_check_lines(station, student)

    def test_registered_name_and_page(self):
        station, student = self.station_and_student()
        self.register(station, student, "web1", self.net.good)
        by_address, by_name = self.check(station, student)
        good = re.escape(self.net.good.encode())
        page = (rb"HTTP/1.0 301 Moved Permanently -> /wordpress/: HTTP/1.0 200 OK, title \"%s\", \d+ ms$"
                % re.escape(cp949(TITLE)))
        self.assertRegex(by_address, rb"^page by address http://%s/wordpress: " % good + page)
        self.assertRegex(by_name, rb"^page by name web1\.netlab\.example: %s, the registered address; "
                         rb"http://web1\.netlab\.example/wordpress: " % good + page)

    def test_korean_title_on_a_utf8_console(self):
        if TARGET.win32:
            self.skipTest("a UTF-8 console is a POSIX locale")
        station = self.station(Dnsregd(self), utf8=True)
        student = Student(self, station)
        student.request("$1 [kim] web1 %s" % self.net.good)
        station.expect("(0)ok, (1)error ? ")
        station.send_raw(b"0\n")
        student.recv_reply()
        student.request("$2")
        station.expect('title "%s", ' % TITLE, LOOK_WAIT)
        station.send_raw(b"n\n")
        station.expect('title "%s", ' % TITLE, LOOK_WAIT)
        station.send_raw(b"n\n1\n")
        student.recv_reply()

    def test_name_not_registered(self):
        station, student = self.station_and_student()
        self.register(station, student, "web7", self.net.nothing, approve=False)
        by_address, by_name = self.check(station, student)
        self.assertRegex(by_address, rb": connection refused, \d+ ms$")
        self.assertEqual(by_name, b"page by name web7.netlab.example: NXDOMAIN")

    def test_name_registered_to_another_address(self):
        station, student = self.station_and_student()
        self.register(station, student, "web2", self.net.good)
        # A refused registration still leaves its address in the record.
        self.register(station, student, "web2", self.net.other, approve=False)
        _, by_name = self.check(station, student)
        self.assertRegex(by_name, rb"^page by name web2\.netlab\.example: %s, NOT the registered "
                         rb"address %s; http://web2\.netlab\.example/wordpress: HTTP/1.0 301"
                         % (re.escape(self.net.good.encode()), re.escape(self.net.other.encode())))

    def test_a_vm_request_leaves_the_registration_checked(self):
        # The virtual machine is another host: refused or graded, the web check
        # after it looks at the registered address and finds it right.
        station, student = self.station_and_student()
        self.register(station, student, "web2", self.net.good)
        good, other = (re.escape(a.encode()) for a in (self.net.good, self.net.other))
        for answers in (b"1\n", b"0\nn\nn\n1\n"):
            with self.subTest(answers=answers):
                student.request("$3 kim %s stud pw" % self.net.other)
                station.expect("(0)ok, (1)error ? ")
                station.send_raw(answers)
                if len(answers) > 2:   # past the VM's own evidence lines
                    station.expect(cp949("(3)SSH-only통과, (4)실패 ? "), LOOK_WAIT * 2)
                student.recv_reply()
                by_address, by_name = self.check(station, student)
                self.assertRegex(by_address, rb"^page by address http://%s/wordpress: " % good)
                self.assertRegex(by_name, rb"^page by name web2\.netlab\.example: %s, the "
                                 rb"registered address; " % good)
                self.assertNotRegex(by_address + by_name, other)

    def test_redirect_elsewhere_and_garbage(self):
        station, student = self.station_and_student()
        self.register(station, student, "web3", self.net.elsewhere)
        by_address, _ = self.check(station, student)
        self.assertRegex(by_address, rb"HTTP/1.0 302 Found, redirect to "
                         rb"http://elsewhere\.example/wordpress/ not followed, \d+ ms$")
        self.register(station, student, "web4", self.net.silent)
        by_address, by_name = self.check(station, student)
        self.assertRegex(by_address, rb": no answer within 3 s, \d+ ms$")
        self.assertRegex(by_name, rb"the registered address; .*: no answer within 3 s, \d+ ms$")

    def test_truncated_answer_is_asked_again_over_tcp(self):
        resolver = FakeResolver(self, self.net.good)
        fake = FakeDns(self)
        station = Station(self, option=1, dns=fake,
                          env=evidence_env({"GRADEWELL_DNS_SERVER": "127.0.0.1:%d" % resolver.port}))
        student = Student(self, station)
        self.register(station, student, "big", self.net.good)
        # Start-up's look at this PC's resolver, done before the first dialogue,
        # asked the server once over TCP.
        asked_at_start = resolver.tcp_queries
        _, by_name = self.check(station, student)
        self.assertRegex(by_name, rb"^page by name big\.netlab\.example: %s, the registered address; "
                         % re.escape(self.net.good.encode()))
        self.assertEqual(resolver.tcp_queries - asked_at_start, 1)

    def test_dns_server_silent_malformed_and_system_resolver(self):
        silent_udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent_udp.bind(("127.0.0.1", 0))
        self.addCleanup(silent_udp.close)
        malformed = MalformedResolver(self)
        for env, want in (
                ({"GRADEWELL_DNS_SERVER": "127.0.0.1:%d" % silent_udp.getsockname()[1]},
                 rb"^page by name web5\.netlab\.example: no answer from the DNS server within 3 s$"),
                # The right server's answer to this query, malformed: said at once.
                ({"GRADEWELL_DNS_SERVER": "127.0.0.1:%d" % malformed.port},
                 rb"^page by name web5\.netlab\.example: malformed answer from the DNS server$"),
                # The system's resolver knows nothing of the domain; however long it
                # takes, the look ends at its bound.
                ({"GRADEWELL_DNS_SERVER": None},
                 rb"^page by name web5\.netlab\.example: (no address \(system resolver\)"
                 rb"|no answer from the system resolver within 3 s)$")):
            with self.subTest(env=env):
                station = Station(self, option=1, dns=FakeDns(self), env=evidence_env(env))
                student = Student(self, station)
                self.register(station, student, "web5", self.net.good)
                _, by_name = self.check(station, student)
                self.assertRegex(by_name, want)


class Settings(unittest.TestCase):
    def test_bad_values_are_start_up_errors(self):
        for env, name in (({"GRADEWELL_EVIDENCE": "yes"}, b"GRADEWELL_EVIDENCE"),
                          ({"GRADEWELL_EVIDENCE": "ON"}, b"GRADEWELL_EVIDENCE"),
                          ({"GRADEWELL_EVIDENCE": ""}, b"GRADEWELL_EVIDENCE"),
                          ({"GRADEWELL_DNS_SERVER": "dns.example"}, b"GRADEWELL_DNS_SERVER"),
                          ({"GRADEWELL_DNS_SERVER": "10.0.0.2:0"}, b"GRADEWELL_DNS_SERVER"),
                          ({"GRADEWELL_DNS_SERVER": "10.0.0.256"}, b"GRADEWELL_DNS_SERVER"),
                          ({"GRADEWELL_DNS_SERVER": ""}, b"GRADEWELL_DNS_SERVER")):
            with self.subTest(env=env):
                station = Station(self, option=3, listen=False, env=env)
                self.assertEqual(station.wait_exit(), 1, station.describe())
                self.assertIn(name, station.stdout() + station.stderr())
                self.assertFalse(station.port_opened, "the port was opened")


if __name__ == "__main__":
    unittest.main()
