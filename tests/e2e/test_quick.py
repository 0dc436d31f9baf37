"""Quick dialogues (GRADEWELL_EVIDENCE=quick) through the real station against
real servers on loopback: all of a check's looks before its first launch
pause, the suggested verdict where they graded every part, Enter giving it
with nothing launched, n then Enter, a number overriding it, and what the
record's detail says of each."""

import http.server
import random
import socketserver
import threading
import unittest

from harness import RECORD_HEADER, Station, Student, cp949, launch_hint
from test_evidence import LOOK_WAIT, TITLE, Dnsregd, Loopback, Server, evidence_line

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


if __name__ == "__main__":
    unittest.main()
