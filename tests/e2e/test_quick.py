"""Quick dialogues (GRADEWELL_EVIDENCE=quick) through the real station against
real servers on loopback: all of a check's looks before its first launch
pause, the suggested verdict where they graded every part, Enter giving it
with nothing launched, n then Enter, a number overriding it, and what the
record's detail says of each."""

import http.server
import os
import random
import shutil
import socketserver
import sys
import threading
import unittest

from harness import RECORD_HEADER, TARGET, Station, Student, cp949, launch_hint
from test_evidence import TITLE, Dnsregd, Loopback, Server, evidence_line, site

WEB_PROMPT = cp949("결과: (1)DNS&IP통과, (2)IP통과, (3)DNS통과, (4)실패 ? ")
FIRST_END = cp949("(IP주소-테스팅시작) ")
SECOND_END = cp949("(도메인주소-테스팅시작) ")
WEB_TEXTS = {1: cp949("IP테스트, DNS테스트 모두 통과"), 2: cp949("IP테스트 only 통과"),
             3: cp949("DNS테스트 only 통과"), 4: cp949("IP테스트/DNS테스트 오류")}
WEB_LABELS = {1: b"DNS&IP", 2: b"IP", 3: b"DNS", 4: cp949("실패")}
KEYS_END = b"; Enter gives %d without opening the pages, n opens them"


def by_host(pages):
    """A web server whose answer depends on the Host it is asked for: pages
    maps "address" and "name" to (status, title or None)."""
    class ByHost(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            host = self.headers.get("Host", "")
            code, title = pages["name" if host.endswith(".netlab.example") else "address"]
            body = b"<html><head><title>%s</title></head></html>" % title.encode() \
                if title is not None else b"<html></html>"
            self.send_response(code)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass
    return ByHost


class Counting(socketserver.BaseRequestHandler):
    """Accepts and never answers; counts how many connections it holds at once."""

    def handle(self):
        with self.server.lock:
            self.server.now += 1
            self.server.most = max(self.server.most, self.server.now)
        self.server.stop.wait(10)
        with self.server.lock:
            self.server.now -= 1


class Hosts:
    """Servers of these tests on addresses of their own, beside Loopback's."""

    def __init__(self, test):
        self.servers = []
        test.addCleanup(self.stop)
        self.by_name_only = self.serve(by_host({"address": (404, "Not Found"),
                                                "name": (200, TITLE)}))
        self.differ = self.serve(by_host({"address": (200, "One site"),
                                          "name": (200, "Another site")}))
        self.counting = self.serve(Counting)
        self.counting_server = self.servers[-1]
        self.counting_server.lock = threading.Lock()
        self.counting_server.now = self.counting_server.most = 0

    def serve(self, handler):
        for _ in range(20):
            addr = "127.%d.%d.%d" % (random.randint(100, 250), random.randint(0, 255),
                                     random.randint(1, 254))
            try:
                server = Server((addr, 80), handler)
            except OSError:
                continue
            self.servers.append(server)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            return addr
        raise RuntimeError("no free loopback address for a test server")

    def stop(self):
        for server in self.servers:
            server.stop.set()
            server.shutdown()
            server.server_close()


class QuickWeb(unittest.TestCase):
    """"$2" under quick, on dnsregd's own zone."""

    def setUp(self):
        self.net = Loopback(self)
        self.hosts = Hosts(self)
        self.dns = Dnsregd(self)

    def start(self, env=None):
        extra = {"GRADEWELL_EVIDENCE": "quick",
                 "GRADEWELL_DNS_SERVER": "127.0.0.1:%d" % self.dns.dns_port}
        extra.update(env or {})
        self.station = Station(self, option=1, dnsip="127.0.0.1", dnsport=str(self.dns.port),
                               env=extra)
        self.student = Student(self, self.station)
        return self.station

    def register(self, label, address, approve=True):
        self.student.request("$1 [kim] %s %s" % (label, address))
        self.station.expect("(0)ok, (1)error ? ")
        self.station.send_line("0" if approve else "1")
        reply = self.student.recv_reply()
        self.assertEqual(reply.startswith(b"ok"), approve, reply)

    def ask(self):
        """A "$2" up to its first launch pause: both evidence lines, which come
        before it, then the suggestion line (without "# " and its line end)."""
        station = self.station
        self.launched = len(station.launches.launches())
        self.student.request("$2")
        lines = [evidence_line(station), evidence_line(station)]
        self.assertTrue(lines[0].startswith(b"page by address "), lines)
        self.assertTrue(lines[1].startswith(b"page by name "), lines)
        self.assertEqual(station.expect(b"# "), b"")
        suggestion = station.expect(b"\n")
        self.assertEqual(station.expect(FIRST_END)[:4], b" ID(", "the first line follows")
        return suggestion

    def new_launches(self):
        return self.station.launches.launches()[self.launched:]

    def detail(self):
        return self.station.record_rows()[-1][RECORD_HEADER.index("detail")]

    def take_with_enter(self, verdict):
        """Enter at the first pause: the verdict prompt and the number as if
        typed, the verdict's text sent, nothing launched."""
        self.station.send_line("")
        self.assertEqual(self.station.expect(b"%d\n" % verdict), WEB_PROMPT)
        self.assertEqual(self.student.recv_reply(), WEB_TEXTS[verdict] + b"\0")
        self.assertEqual(self.new_launches(), [])
        self.assertEqual(self.detail(), "evidence only: " + WEB_TEXTS[verdict].decode("cp949"))

    def open_both(self):
        self.station.send_line("n")
        self.station.expect(SECOND_END)
        self.station.send_line("n")
        self.station.expect(WEB_PROMPT)
        self.assertEqual(len(self.station.launches.wait(self.launched + 2)), self.launched + 2)

    def test_table_of_web_cases(self):
        net, hosts = self.net, self.hosts
        cases = (
            # what, registrations (label, address, approved), verdict or why none
            ("all right", [("web1", net.good, True)], 1),
            ("no page by name", [("web2", net.good, False)], 2),
            ("the name gives another address", [("web3", net.nothing, True),
                                                ("web3", net.good, False)], 2),
            ("no page by address", [("web4", hosts.by_name_only, True)], 3),
            ("nothing", [("web5", net.nothing, False)], 4),
            ("a look past its bound", [("web6", net.silent, True)],
             b"the page by address ran out of its bound"),
            ("the pages differ", [("web7", hosts.differ, True)],
             b"the page by name differs from the page by address (another title)"),
        )
        self.start()
        for what, registrations, want in cases:
            with self.subTest(what):
                for label, address, approve in registrations:
                    self.register(label, address, approve)
                line = self.ask()
                if isinstance(want, int):
                    self.assertTrue(line.startswith(b"suggested verdict %d (%s): "
                                                    % (want, WEB_LABELS[want])), line)
                    self.assertTrue(line.endswith(KEYS_END % want), line)
                    self.take_with_enter(want)
                else:
                    self.assertEqual(line, b"no suggested verdict: %s; n opens the pages" % want)
                    # Enter means what it always meant: nothing; the operator is told.
                    self.station.send_line("")
                    self.assertEqual(self.station.expect(launch_hint("the page by address")),
                                     b"\n")
                    self.open_both()
                    self.station.send_line("")
                    self.station.send_line("4")
                    self.assertEqual(self.student.recv_reply(), WEB_TEXTS[4] + b"\0")
                    self.assertEqual(self.detail(), WEB_TEXTS[4].decode("cp949"))

    def test_the_suggestion_says_what_each_part_showed(self):
        self.start()
        self.register("web1", self.net.good, True)
        self.assertEqual(self.ask(), b"suggested verdict 1 (DNS&IP): IP passed (HTTP 200 with a "
                         b"title), DNS passed (the registered address, HTTP 200)" + KEYS_END % 1)
        self.take_with_enter(1)

    def test_n_then_enter_takes_the_suggestion(self):
        self.start()
        self.register("web1", self.net.good, True)
        self.ask()
        self.open_both()
        self.station.send_line("")
        self.assertEqual(self.station.expect(b"# verdict 1, as suggested\n"), b"\n")
        self.assertEqual(self.student.recv_reply(), WEB_TEXTS[1] + b"\0")
        self.assertEqual(self.detail(), "suggested: " + WEB_TEXTS[1].decode("cp949"))
        self.assertEqual(self.new_launches(),
                         [[b"%s/wordpress" % self.net.good.encode()],
                          [b"web1.netlab.example/wordpress"]])

    def test_a_number_overrides_the_suggestion(self):
        self.start()
        self.register("web1", self.net.good, True)
        self.ask()
        # A word passed over at the first pause is told how to go on, Enter included.
        self.station.send_line("x")
        self.assertEqual(self.station.expect(launch_hint("the page by address", 1)), b"\n")
        self.open_both()
        self.station.send_line("3")
        self.assertEqual(self.student.recv_reply(), WEB_TEXTS[3] + b"\0")
        self.assertEqual(self.detail(), WEB_TEXTS[3].decode("cp949"))
        self.assertNotIn(b"as suggested", self.station.stdout())

    def test_an_empty_line_at_the_second_pause_opens_nothing(self):
        self.start()
        self.register("web1", self.net.good, True)
        self.ask()
        self.station.send_line("n")
        self.station.expect(SECOND_END)
        self.station.send_line("")
        self.assertEqual(self.station.expect(launch_hint("the page by name")), b"\n")
        self.assertEqual(len(self.new_launches()), 1)
        self.station.send_line("n")
        self.station.expect(WEB_PROMPT)
        self.station.send_line("1")
        self.assertEqual(self.student.recv_reply(), WEB_TEXTS[1] + b"\0")
        self.assertEqual(self.detail(), WEB_TEXTS[1].decode("cp949"))

    def test_the_looks_run_side_by_side(self):
        # Both looks connect to the same silent server; it holds both
        # connections at once only when they run side by side.
        self.start()
        self.register("web8", self.hosts.counting, True)
        line = self.ask()
        self.assertIn(b"ran out of its bound", line)
        self.assertEqual(self.hosts.counting_server.most, 2)
        self.station.send_line("n")
        self.station.send_line("n")
        self.station.expect(WEB_PROMPT)
        self.station.send_line("2")
        self.assertEqual(self.student.recv_reply(), WEB_TEXTS[2] + b"\0")

    def test_an_own_work_note_keeps_the_suggestion_back(self):
        # Another student (another name) registered the same server first: the
        # looks still grade it, but the note leaves the verdict to the operator.
        self.start()
        other = Student(self, self.station)
        other.request("$1 [lee] web9 %s" % self.net.good)
        self.station.expect("(0)ok, (1)error ? ")
        self.station.send_line("0")
        self.assertTrue(other.recv_reply().startswith(b"ok"))
        self.register("web1", self.net.good, True)
        line = self.ask()
        self.assertEqual(line, b"no suggested verdict: an own-work note; n opens the pages")
        self.station.send_line("")
        self.assertEqual(self.station.expect(launch_hint("the page by address")), b"\n")
        self.open_both()
        self.station.send_line("1")
        self.assertEqual(self.student.recv_reply(), WEB_TEXTS[1] + b"\0")

    def test_on_shows_each_look_before_its_own_launch(self):
        # on is unchanged: no suggestion, and Enter does nothing.
        self.start({"GRADEWELL_EVIDENCE": "on"})
        self.register("web1", self.net.good, True)
        self.student.request("$2")
        self.assertTrue(evidence_line(self.station).startswith(b"page by address "))
        self.station.expect(FIRST_END)
        self.station.send_line("")
        self.assertEqual(self.station.expect(launch_hint("the page by address")), b"\n")
        self.station.send_line("n")
        self.assertTrue(evidence_line(self.station).startswith(b"page by name "))
        self.station.expect(SECOND_END)
        self.station.send_line("n")
        self.station.expect(WEB_PROMPT)
        self.station.send_line("1")
        self.assertEqual(self.student.recv_reply(), WEB_TEXTS[1] + b"\0")
        self.assertNotIn(b"suggested", self.station.stdout())


VM_PROMPT = cp949("결과: (1)Web&SSH통과, (2)Web-only통과, (3)SSH-only통과, (4)실패 ? ")
VM_WEB_END = cp949("(VM Web Server 테스팅시작) ")
VM_SSH_END = cp949("(VM SSH 접속 테스팅시작) ")
APPROVED = b"\n ok: your VM is registered in database.\n"
# The password the stand-in login client accepts. Long and distinctive: the
# stand-in refuses a login whose password it finds in its own command line
# or environment, where a short one turns up by chance in a random folder name.
LOOK_PASSWORD = "Pw-look-7q3x"

VM_TEXTS = {1: cp949(" Web Server 테스트, SSH테스트 모두 통과"), 2: cp949(" Web Server 테스트 only 통과"),
            3: cp949(" SSH테스트 only 통과"), 4: cp949(" Web Server 테스트 / SSH테스트 전체오류")}
VM_LABELS = {1: b"Web&SSH", 2: b"Web-only", 3: b"SSH-only", 4: cp949("실패")}


class QuickVm(unittest.TestCase):
    """"$3" under quick: once approved, its page on 8080, its SSH greeting and
    one login, with the stand-in as the login's client on both targets (it
    accepts the password STANDIN_LOGIN_PASSWORD names, and logs apart)."""

    def setUp(self):
        self.net = Loopback(self)

    def start(self, env=None):
        extra = {"GRADEWELL_EVIDENCE": "quick",
                 "GRADEWELL_SSH_LOGIN": TARGET.host_path(TARGET.program("standin")),
                 "STANDIN_LOGIN_PASSWORD": LOOK_PASSWORD.encode().hex()}
        extra.update(env or {})
        self.station = Station(self, option=3, env=extra)
        self.student = Student(self, self.station)
        return self.station

    def ask(self, address, password=LOOK_PASSWORD):
        """A "$3" approved, up to its first launch pause: the two evidence
        lines and the suggestion line (without "# " and its line end)."""
        station = self.station
        self.opened_before = len(self.opened())
        self.student.request("$3 kim %s stud %s" % (address, password))
        station.expect("(0)ok, (1)error ? ")
        station.send_line("0")
        lines = [evidence_line(station, 10 * TARGET.scale + 10),
                 evidence_line(station, 10 * TARGET.scale + 10)]
        self.assertTrue(lines[0].startswith(b"VM web server "), lines)
        self.assertTrue(lines[1].startswith(b"VM SSH server "), lines)
        self.ssh_line = lines[1]
        self.assertEqual(station.expect(b"# "), b"")
        suggestion = station.expect(b"\n")
        self.assertTrue(station.expect(VM_WEB_END).startswith(b"  "), "the web line follows")
        return suggestion

    def detail(self):
        return self.station.record_rows()[-1][RECORD_HEADER.index("detail")]

    def opened(self):
        """The pages and SSH sessions opened for the operator so far (the
        login look's own runs are logged apart, in STANDIN_LOGIN_LOG)."""
        return [args for args in self.station.launches.launches()
                if args and (args[0] == b"-newtab" or args[0].endswith(b":8080"))]

    def test_table_of_vm_cases(self):
        net = self.net
        cases = (
            ("all right", net.good, LOOK_PASSWORD, 1, b"; login accepted"),
            ("login refused", net.good, "wrong", 2, b"; login refused"),
            ("no page, login accepted", net.nothing, LOOK_PASSWORD, 3, b"; login accepted"),
            ("neither", net.nothing, "wrong", 4, b"; login refused"),
            ("a page that never answers", net.silent, LOOK_PASSWORD,
             b"the VM web server's look ran out of its bound", b"; login accepted"),
        )
        self.start()
        for what, address, password, want, login_said in cases:
            with self.subTest(what):
                line = self.ask(address, password)
                self.assertIn(login_said, self.ssh_line)
                if isinstance(want, int):
                    self.assertTrue(line.startswith(b"suggested verdict %d (%s): "
                                                    % (want, VM_LABELS[want])), line)
                    self.station.send_line("")
                    self.assertEqual(self.station.expect(b"%d\n" % want), VM_PROMPT)
                    self.assertEqual(self.student.recv_reply(), APPROVED + VM_TEXTS[want] + b"\0")
                    self.assertEqual(len(self.opened()), self.opened_before)
                    self.assertEqual(self.detail(), "evidence only: "
                                     + VM_TEXTS[want].decode("cp949").lstrip(" "))
                else:
                    self.assertEqual(line, b"no suggested verdict: %s; n opens the pages" % want)
                    self.station.send_line("n")
                    self.station.expect(VM_SSH_END)
                    self.station.send_line("n")
                    self.station.expect(VM_PROMPT)
                    self.station.send_line("2")
                    self.assertEqual(self.student.recv_reply(), APPROVED + VM_TEXTS[2] + b"\0")

    def test_n_then_enter_and_a_number(self):
        self.start()
        for typed, verdict, detail in (("", 2, "suggested: "), ("4", 4, "")):
            with self.subTest(typed=typed):
                self.ask(self.net.good, "wrong")
                self.station.send_line("n")
                self.station.expect(VM_SSH_END)
                self.station.send_line("n")
                self.station.expect(VM_PROMPT)
                self.station.send_line(typed)
                reply = self.student.recv_reply()
                self.assertEqual(reply, APPROVED + VM_TEXTS[verdict] + b"\0")
                self.assertEqual(len(self.opened()), self.opened_before + 2)
                text = VM_TEXTS[verdict].decode("cp949")
                self.assertEqual(self.detail(), detail + text.lstrip(" "))

    def test_a_login_not_checked_grades_nothing(self):
        # The stand-in as the SSH client is no client that logs in without a window.
        self.start({"GRADEWELL_SSH_LOGIN": None})
        line = self.ask(self.net.good)
        self.assertIn(b"; login not checked (the login was not checked: ", self.ssh_line)
        self.assertTrue(line.startswith(b"no suggested verdict: SSH not graded ("), line)
        self.station.send_line("")
        self.assertEqual(self.station.expect(launch_hint("the VM web server")), b"\n")
        self.station.send_line("n")
        self.station.send_line("n")
        self.station.expect(VM_PROMPT)
        self.station.send_line("1")
        self.assertEqual(self.student.recv_reply(), APPROVED + VM_TEXTS[1] + b"\0")

    def test_a_login_with_no_answer_grades_nothing(self):
        self.start({"STANDIN_LOGIN": "stall"})
        line = self.ask(self.net.good)
        self.assertIn(b"; login gave no clear answer", self.ssh_line)
        self.assertTrue(line.startswith(b"no suggested verdict: SSH not graded ("), line)
        self.station.send_line("n")
        self.station.send_line("n")
        self.station.expect(VM_PROMPT)
        self.station.send_line("3")
        self.assertEqual(self.student.recv_reply(), APPROVED + VM_TEXTS[3] + b"\0")

    def test_a_refused_machine_is_never_logged_into(self):
        self.start()
        self.student.request("$3 kim %s stud %s" % (self.net.good, LOOK_PASSWORD))
        self.station.expect("(0)ok, (1)error ? ")
        self.station.send_line("1")
        self.student.recv_reply()
        self.station.settle_output()
        self.assertNotIn(b"evidence", self.station.stdout())
        self.assertEqual(self.station.launches.launches(), [])


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tools", "ssh-client", "tests"))


from test_ssh_login import real_sshd_missing, start_real_sshd  # noqa: E402

REAL_SSHD_MISSING = real_sshd_missing(
    "the Windows station logs in with the OpenSSH client it ships, not gradewell-ssh")


@unittest.skipIf(REAL_SSHD_MISSING, REAL_SSHD_MISSING)
class QuickVmRealSshd(unittest.TestCase):
    """The login look with gradewell-ssh against a real OpenSSH server on a
    loopback address of its own, which also serves a page on 8080."""

    @classmethod
    def setUpClass(cls):
        import gwssh_helpers as ssh
        cls.ssh = ssh
        cls.user = ssh.TestUser()
        cls.user.password = "quick-pw"
        cls.user.create()
        try:
            cls.server = start_real_sshd(cls.user.name)
        except Exception:
            cls.user.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        cls.user.remove()

    def test_login_accepted_and_refused_grade_the_ssh_part(self):
        import tempfile
        folder = tempfile.mkdtemp(prefix="gw-quick-sshd-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(os.path.join(folder, "wordpress"))
        with open(os.path.join(folder, "index.html"), "w") as f:
            f.write("<html><title>VM</title></html>")
        page = Server((self.server.address, 8080), site(folder))
        threading.Thread(target=page.serve_forever, daemon=True).start()
        self.addCleanup(page.server_close)
        self.addCleanup(page.shutdown)
        station = Station(self, option=3, env={
            "GRADEWELL_EVIDENCE": "quick",
            "GRADEWELL_SSH_CLIENT": TARGET.program("gradewell-ssh"),
            "GRADEWELL_SSH_KNOWN_HOSTS": os.path.join(folder, "known_hosts"),
            "TMPDIR": folder})
        student = Student(self, station)
        for password, verdict, said in ((self.user.password, 1, b"; login accepted"),
                                        ("not-the-password", 2, b"; login refused")):
            with self.subTest(verdict=verdict):
                student.request("$3 kim %s %s %s" % (self.server.address, self.user.name,
                                                      password))
                station.expect("(0)ok, (1)error ? ")
                station.send_line("0")
                station.expect(b"# evidence: VM web server ", 30)
                station.expect(b"# evidence: VM SSH server ", 30)
                ssh_line = station.expect(b"\n")
                self.assertIn(said, ssh_line)
                self.assertIn(b"SSH-2.0-OpenSSH", ssh_line)
                self.assertEqual(station.expect(b"# suggested verdict %d (%s): "
                                                % (verdict, VM_LABELS[verdict])), b"")
                station.expect(VM_WEB_END)
                station.send_line("")
                self.assertEqual(station.expect(b"%d\n" % verdict), VM_PROMPT)
                self.assertEqual(student.recv_reply(), APPROVED + VM_TEXTS[verdict] + b"\0")
                self.assertNotIn(password.encode(), station.stdout() + station.stderr())
        self.assertEqual(station.launches.launches(), [])


if __name__ == "__main__":
    unittest.main()
