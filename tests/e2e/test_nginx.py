"""The evidence against a real web server: Debian's nginx, started by the test
on a loopback address with a configuration of its own. The web check: the
page by address, with nginx's own redirect of /wordpress to /wordpress/ and a
title full of character references; the page by name, which nginx serves
from another virtual host by the Host header. The virtual machine's page: a
chunked answer from a server that keeps its connections alive. Every look
ends when nginx's answer is whole, well inside its bound."""

import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Station, Student, cp949, timeout_of
from test_evidence import Dnsregd, vm_check_lines, web_check_lines

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

NAMED_TITLE = "이름으로 본 페이지"
BLOG = ("<!DOCTYPE html><html><head><meta charset=\"UTF-8\">"
        "<title>My Blog &#8211; Just another WordPress site &amp; &quot;more&quot;</title>"
        "</head><body>by address</body></html>").encode()
NAMED = (b"<html><head><meta charset=\"euc-kr\"><title>" + cp949(NAMED_TITLE) +
         b" &lt;web1&gt;</title></head><body>by name</body></html>")
VM = ("<html><head><title>VM &amp; @@</title></head><body>" + "v" * 2000 +
      "</body></html>").encode()


class Nginx:
    """nginx in one process (no master, no workers to drop privileges to) on
    address: port 80 (root only) with a default server for the address and a
    virtual host for host_name, and port 8080 with a page that goes out
    chunked."""

    def __init__(self, test, host_name, with_port_80):
        if not os.access(NGINX, os.X_OK):
            raise unittest.SkipTest("nginx is not installed (scripts/install-deps webserver)")
        self.folder = tempfile.mkdtemp(prefix="gw-nginx-")
        test.addCleanup(shutil.rmtree, self.folder, True)
        for path, text in (("addr/wordpress/index.html", BLOG),
                           ("named/wordpress/index.html", NAMED), ("vm/index.html", VM)):
            full = os.path.join(self.folder, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(text)
        for _ in range(20):
            self.address = "127.%d.%d.%d" % (random.randint(100, 250), random.randint(0, 255),
                                             random.randint(1, 254))
            if self._start(test, host_name, with_port_80):
                return
        test.fail("nginx did not start on a free loopback address:\n" + self.log())

    def _config(self, host_name, with_port_80):
        d = self.folder
        temp = "".join("%s_temp_path %s/%s;\n" % (kind, d, kind)
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        web = ("server { listen %(a)s:80 default_server; server_name %(a)s; root %(d)s/addr; }\n"
               "server { listen %(a)s:80; server_name %(n)s; root %(d)s/named; }\n"
               % {"a": self.address, "d": d, "n": host_name}) if with_port_80 else ""
        return ("daemon off; master_process off; pid %(d)s/nginx.pid;\n"
                "error_log %(d)s/error.log;\n"
                "events { worker_connections 64; }\n"
                "http { access_log off; %(temp)s"
                "types { text/html html; } default_type text/html; keepalive_timeout 65;\n"
                "%(web)s"
                "server { listen %(a)s:8080; root %(d)s/vm;"
                " sub_filter '@@' 'chunked'; sub_filter_once off; }\n}\n"
                % {"a": self.address, "d": d, "temp": temp, "web": web})

    def _start(self, test, host_name, with_port_80):
        conf = os.path.join(self.folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self._config(host_name, with_port_80))
        self.proc = subprocess.Popen(
            [NGINX, "-p", self.folder, "-c", conf, "-e", os.path.join(self.folder, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout_of(10)
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False   # the address was taken, most likely: another one
            try:
                socket.create_connection((self.address, 8080), timeout=1).close()
                test.addCleanup(self.stop)
                return True
            except OSError:
                time.sleep(0.05)
        self.stop()
        test.fail("nginx did not listen on %s:8080:\n%s" % (self.address, self.log()))

    def log(self):
        try:
            with open(os.path.join(self.folder, "error.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def took_ms(line):
    return int(re.search(rb", (\d+) ms", line).group(1))


class RealNginx(unittest.TestCase):
    def test_web_check(self):
        if os.geteuid() != 0:
            self.skipTest("port 80 needs root")
        dns = Dnsregd(self)
        server = Nginx(self, "web1.netlab.example", with_port_80=True)
        station = Station(self, option=1, dnsip="127.0.0.1", dnsport=str(dns.port),
                          env={"GRADEWELL_EVIDENCE": "on",
                               "GRADEWELL_DNS_SERVER": "127.0.0.1:%d" % dns.dns_port})
        student = Student(self, station)
        student.request("$1 [kim] web1 %s" % server.address)
        station.expect("(0)ok, (1)error ? ")
        station.send_line("0")
        self.assertTrue(student.recv_reply().startswith(b"ok"))
        by_address, by_name = web_check_lines(station, student)
        address = re.escape(server.address.encode())
        # nginx's redirect names the host it was asked for; it is followed.
        self.assertRegex(by_address, rb"^page by address http://%s/wordpress: HTTP/1\.1 301 Moved "
                         rb"Permanently -> /wordpress/: HTTP/1\.1 200 OK, title \"My Blog \? Just "
                         rb"another WordPress site & \"more\"\", \d+ ms$" % address)
        # The name's virtual host is another page: nginx chose it by the Host header.
        self.assertRegex(by_name, rb"^page by name web1\.netlab\.example: %s, the registered "
                         rb"address; http://web1\.netlab\.example/wordpress: HTTP/1\.1 301 Moved "
                         rb"Permanently -> /wordpress/: HTTP/1\.1 200 OK, title \"%s <web1>\", \d+ ms$"
                         % (address, re.escape(cp949(NAMED_TITLE))))
        self.assertLess(took_ms(by_address), 3000)

    def test_vm_page_chunked_and_kept_alive(self):
        server = Nginx(self, "web1.netlab.example", with_port_80=os.geteuid() == 0)
        station = Station(self, option=3, env={"GRADEWELL_EVIDENCE": "on"})
        student = Student(self, station)
        web, _ = vm_check_lines(station, student, "$3 kim %s stud pw" % server.address)
        self.assertRegex(web, rb"^VM web server http://%s:8080/: HTTP/1\.1 200 OK, "
                         rb"title \"VM & chunked\", \d+ ms$" % re.escape(server.address.encode()))
        self.assertLess(took_ms(web), 3000)

    def test_nginx_sends_what_the_test_means(self):
        # The cases above are only what they claim when nginx answers so.
        server = Nginx(self, "web1.netlab.example", with_port_80=False)
        with socket.create_connection((server.address, 8080), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: %s:8080\r\n\r\n" % server.address.encode())
            s.settimeout(5)
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(4096)
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertIn(b"Connection: keep-alive", head)


if __name__ == "__main__":
    unittest.main()
