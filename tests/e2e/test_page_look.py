"""The page look through the real station, as a table of served pages: titles
as a browser shows them (character references, an EUC-KR page by its <meta>
or its header), a body sent gzip-encoded without being asked, and servers
that keep the connection open after a whole answer (Content-Length, chunked),
whose look ends when the answer is whole instead of at the look's bound."""

import gzip
import random
import re
import socket
import socketserver
import threading
import unittest

from harness import Station, Student, cp949
from test_evidence import vm_check_lines

TITLE_KO = "한글 페이지"


def response(headers, body):
    return b"HTTP/1.1 200 OK\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n" + body


def chunked(body, size=7):
    pieces = [body[i:i + size] for i in range(0, len(body), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"


WP_TITLE = b"<title>My Blog &#8211; Just another WordPress site &amp; more</title>"
KO_PAGE = b"<html><head><meta charset=\"euc-kr\"><title>" + cp949(TITLE_KO) + b"</title>"
PLAIN = b"<html><head><title>Whole page</title></head><body>" + b"x" * 3000 + b"</body></html>"

# (what, the served bytes, held open after them, what the line says of them)
OK = b"HTTP/1.1 200 OK, "
REDIRECT = (b"HTTP/1.1 301 Moved Permanently\r\nLocation: /next\r\nContent-Length: 62\r\n\r\n"
            b"<html><head><title>301 Moved Permanently</title></head></html>")

PAGES = (
    ("entities", response([b"Content-Type: text/html"], WP_TITLE), False,
     OK + b'title "My Blog ? Just another WordPress site & more"'),
    ("EUC-KR meta", response([b"Content-Type: text/html"], KO_PAGE), False,
     OK + b'title "' + cp949(TITLE_KO) + b'"'),
    ("EUC-KR header",
     response([b"Content-Type: text/html; charset=EUC-KR"],
              b"<title>" + cp949(TITLE_KO) + b" &lt;ko&gt;</title>"), False,
     OK + b'title "' + cp949(TITLE_KO) + b' <ko>"'),
    ("gzip unasked",
     response([b"Content-Encoding: gzip", b"Content-Type: text/html"], gzip.compress(PLAIN)),
     False, OK + b"body is gzip-encoded; title not read"),
    ("Content-Length keep-alive",
     response([b"Content-Length: %d" % len(PLAIN), b"Connection: keep-alive"], PLAIN), True,
     OK + b'title "Whole page"'),
    ("chunked keep-alive",
     response([b"Transfer-Encoding: chunked"], chunked(PLAIN, 1000)), True,
     OK + b'title "Whole page"'),
    ("a body that never ends", response([b"Content-Length: 100000"], PLAIN), True,
     OK + b'title "Whole page", body not whole within 3 s'),
    # Its own little page is not shown: the second answer is the same redirect.
    ("a redirect's page", REDIRECT, False,
     b"HTTP/1.1 301 Moved Permanently -> /next: HTTP/1.1 301 Moved Permanently, "
     b"redirect to /next not followed"),
    ("closed before its length", response([b"Content-Length: 100000"], PLAIN), False,
     OK + b'title "Whole page", body cut short'),
)


class Served(socketserver.BaseRequestHandler):
    """Sends the page the test set, then closes or holds the connection."""

    def handle(self):
        try:
            self.request.recv(4096)
            self.request.sendall(self.server.page)
            if self.server.hold:
                self.server.stop.wait(30)
        except OSError:
            pass


class PageServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, test):
        self.stop = threading.Event()
        self.page = b""
        self.hold = False
        for _ in range(20):
            self.address = "127.%d.%d.%d" % (random.randint(100, 250), random.randint(0, 255),
                                             random.randint(1, 254))
            try:
                super().__init__((self.address, 8080), Served)
                break
            except OSError:
                continue
        else:
            test.fail("no free loopback address for the page server")
        threading.Thread(target=self.serve_forever, daemon=True).start()
        test.addCleanup(self.close)

    def close(self):
        self.stop.set()
        self.shutdown()
        self.server_close()


class ServedPages(unittest.TestCase):
    def test_pages(self):
        server = PageServer(self)
        station = Station(self, option=3, env={"GRADEWELL_EVIDENCE": "on"})
        student = Student(self, station)
        for what, page, hold, want in PAGES:
            with self.subTest(page=what):
                server.page, server.hold = page, hold
                # The SSH greeting's line: nothing listens there.
                web, _ = vm_check_lines(station, student, "$3 kim %s stud pw" % server.address)
                self.assertRegex(web, rb"^VM web server http://%s:8080/: %s, "
                                 rb"(\d+) ms$" % (re.escape(server.address.encode()),
                                                  re.escape(want)))
                took = int(re.search(rb"(\d+) ms$", web).group(1))
                if b"within 3 s" in want:
                    # Ran to its bound (Windows' timers may end a few ms short).
                    self.assertGreaterEqual(took, 2900)
                else:
                    # Ended by the answer, not by the look's 3 s bound.
                    self.assertLess(took, 3000)


if __name__ == "__main__":
    unittest.main()
