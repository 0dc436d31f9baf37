"""Station start-up through the real binary: usage, missing tools, the option,
the DNS link, the listening port, the registration domain setting, and the
looks at start-up (a DNS service that refuses this station, a resolver that
does not find the domain)."""

import os
import re
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import DEFAULT_TIMEOUT, TARGET, FakeDns, Station, Student, REFUSAL, cp949, wait_until

USAGE = b"Usage : %s <port> <dnsip> <dnsport> <option>\n"
NO_BROWSER = b"error: cannot find Goole Chrome\n"
NO_SSH_CLIENT = b"error: cannot find Xshell program\n"
# The system's reason as the detail line gives it: the POSIX text, or on
# Windows the system's own words (in its language) with the Winsock number.
REFUSED = b"10061" if TARGET.win32 else b"Connection refused"
IN_USE = b"10048" if TARGET.win32 else b"Address already in use"


def missing_file(station_or_folder="/nonexistent-gradewell-e2e"):
    """A path that names no file, in the form the station reads."""
    return TARGET.host_path(os.path.join(station_or_folder, "no-such-program"))


class Failure:
    """Assertions for a station that must end at once with status 1."""

    def assert_ends(self, station, stdout=b"", stderr=b""):
        status = station.wait_exit()
        self.assertEqual((status, station.stdout(), station.stderr()), (1, stdout, stderr),
                         station.describe())

    def assert_ends_with_detail(self, station, stdout=b"", stderr=b"", detail=()):
        """As assert_ends, and standard error goes on with one "# " line
        that holds each of detail (bytes) after the specified text."""
        status = station.wait_exit()
        err = station.stderr()
        self.assertEqual((status, station.stdout(), err[:len(stderr)]), (1, stdout, stderr),
                         station.describe())
        line = err[len(stderr):]
        self.assertTrue(line.startswith(b"# ") and line.endswith(b"\n")
                        and line.count(b"\n") == 1, station.describe())
        for part in detail:
            self.assertIn(part, line, station.describe())


class CommandLine(Failure, unittest.TestCase):
    def test_wrong_argument_count_prints_usage(self):
        usage = USAGE % TARGET.start_name("gradewell").encode()
        for args in ([], ["1"], ["1", "127.0.0.1", "2"], ["1", "127.0.0.1", "2", "3", "4"]):
            with self.subTest(args=args):
                self.assert_ends(Station(self, args=args), stdout=usage)

    def test_missing_tools_come_before_the_command_line(self):
        absent = missing_file()
        shown = absent.encode()
        folder_path = tempfile.mkdtemp(prefix="gw-startup-")
        self.addCleanup(os.rmdir, folder_path)
        folder = TARGET.host_path(folder_path)
        cases = [
            ("no browser", {"GRADEWELL_BROWSER": absent}, NO_BROWSER,
             [b"GRADEWELL_BROWSER", shown]),
            ("neither program", {"GRADEWELL_BROWSER": absent,
                                 "GRADEWELL_SSH_CLIENT": absent}, NO_BROWSER,
             [b"GRADEWELL_BROWSER", shown]),
            ("no SSH client", {"GRADEWELL_SSH_CLIENT": absent}, NO_SSH_CLIENT,
             [b"GRADEWELL_SSH_CLIENT", shown]),
            # A folder is no program: refused at start like a missing file.
            ("browser a folder", {"GRADEWELL_BROWSER": folder}, NO_BROWSER,
             [b"GRADEWELL_BROWSER names a folder", folder.encode()]),
            ("SSH client a folder", {"GRADEWELL_SSH_CLIENT": folder}, NO_SSH_CLIENT,
             [b"GRADEWELL_SSH_CLIENT names a folder", folder.encode()]),
        ]
        for name, env, message, detail in cases:
            for args in ([], ["1", "127.0.0.1", "1", "3"]):
                with self.subTest(name, args=args):
                    self.assert_ends_with_detail(Station(self, args=args, env=env),
                                                 stdout=message, detail=detail)

    @unittest.skipIf(TARGET.win32 or any(os.path.exists(p) for p in
                                         ("/usr/bin/google-chrome", "/usr/bin/chromium")),
                     "a browser candidate exists on this machine")
    def test_no_browser_at_any_candidate(self):
        # The detail names every place the station looked, in its order.
        self.assert_ends_with_detail(Station(self, args=[], tools=False), stdout=NO_BROWSER,
                                     detail=[b"/usr/bin/google-chrome, /usr/bin/chromium"])


class Option(Failure, unittest.TestCase):
    def test_out_of_range_opens_nothing(self):
        for text, value in (("4", 4), ("0", 0), ("abc", 0), ("", 0), ("-1", -1),
                            ("99x", 99), ("2147483647", 2147483647)):
            with self.subTest(option=text):
                dns = FakeDns(self)
                station = Station(self, option=text, dns=dns, listen=False)
                self.assert_ends(station,
                                 stdout=b"Usage : <option=%d> out of range\n" % value)
                self.assertEqual(dns.settled_connections(), 0, "the DNS link was opened")
                self.assertFalse(station.port_opened, "the port was opened")

    def test_accepted_by_leading_number(self):
        for text, dns_link in (("1", True), ("2", True), ("3", False), ("2x", True),
                               (" +1", True), ("03", False), ("3 and more", False)):
            with self.subTest(option=text):
                dns = FakeDns(self)
                station = Station(self, option=text, dns=dns)
                if dns_link:
                    dns.wait_connections(1)
                station.assert_quiet(0.2)
                # The station listens, so its DNS link, which comes first, is
                # made by now; counted in the kernel's table, where the link of
                # a first try that met a port clash has ended.
                self.assertEqual(dns.live_links(), 1 if dns_link else 0)
                self.assertTrue(station.running())

    def test_option_3_never_reads_the_dns_arguments(self):
        for dnsip, dnsport in (("not-an-address", "x"), ("", ""), ("999.1.2.3", "-5")):
            with self.subTest(dnsip=dnsip, dnsport=dnsport):
                station = Station(self, option=3, dnsip=dnsip, dnsport=dnsport)
                station.assert_quiet(0.2)
                student = Student(self, station)
                student.request("$1")
                self.assertEqual(student.recv_reply(), REFUSAL)


class Sockets(Failure, unittest.TestCase):
    def test_dns_service_down(self):
        for option in ("1", "2"):
            with self.subTest(option=option):
                dns = FakeDns(self, listening=False)
                station = Station(self, option=option, dns=dns, listen=False)
                # The service's address and the system's reason.
                self.assert_ends_with_detail(station, stderr=b"connect() error\n",
                                             detail=[b"127.0.0.1:%d" % dns.port, REFUSED])
                self.assertFalse(station.port_opened, "the port was opened")

    def held_port(self):
        """A port on which this test already listens (on every address)."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.bind(("0.0.0.0", 0))
        s.listen(1)
        return s.getsockname()[1]

    def test_port_in_use(self):
        for option in ("1", "2", "3"):
            with self.subTest(option=option):
                dns = FakeDns(self)
                port = self.held_port()
                station = Station(self, option=option, dns=dns, port=port, listen=False)
                # The port and the system's reason.
                self.assert_ends_with_detail(station, stderr=b"bind() error\n",
                                             detail=[b"port %d: " % port, IN_USE])
                # The DNS link comes first: connected before the bind failed.
                if option != "3":
                    dns.wait_connections(1)
                self.assertEqual(dns.settled_connections(), 0 if option == "3" else 1)

    def test_success_prints_nothing(self):
        for option in ("1", "3"):
            with self.subTest(option=option):
                dns = FakeDns(self)
                station = Station(self, option=option, dns=dns)
                student = Student(self, station)   # a connection prints nothing either
                student.assert_no_reply(0.3)
                student.close()
                station.assert_quiet(0.3)
                self.assertEqual(dns.chunks(), [], "start-up sent something to the service")


class Domain(Failure, unittest.TestCase):
    def test_bad_domain_is_a_start_up_error(self):
        for value in ("", ".netlab.example", "netlab..example", "net lab.example",
                      "netlab.example.", "-netlab.example", "x/y.example",
                      "\xb0\xa1.example", "a" * 300):
            with self.subTest(domain=value):
                dns = FakeDns(self)
                station = Station(self, option=1, dns=dns, listen=False,
                                  env={"GRADEWELL_DOMAIN": value})
                status = station.wait_exit()
                out = station.stdout() + station.stderr()
                self.assertEqual(status, 1, station.describe())
                self.assertIn(b"GRADEWELL_DOMAIN", out, station.describe())
                self.assertFalse(station.port_opened, "the port was opened")
                self.assertEqual(dns.settled_connections(), 0, "the DNS link was opened")

    def test_good_domain_is_shown_in_the_registration_echo(self):
        for value, shown in ((None, "netlab.example"), ("lab.test", "lab.test"),
                             ("a-1.b2.c", "a-1.b2.c")):
            with self.subTest(domain=value):
                dns = FakeDns(self)
                station = Station(self, option=1, dns=dns,
                                  env={"GRADEWELL_DOMAIN": value})
                student = Student(self, station)
                student.request("$1 [kim] web1 10.0.0.7")
                station.expect(cp949("(도메인등록)  --> $1 [kim] web1.%s 10.0.0.7\n" % shown))
                station.expect("(0)ok, (1)error ? ")
                station.send_line("1")
                student.recv_reply()



class Dnsregd:
    """The real dnsregd (the native build, for both targets) with its own zone
    on 127.0.0.1, on ports the system chooses, with extra options."""

    def __init__(self, test, extra=()):
        path = os.path.join(os.environ.get("GW_NATIVE_BIN_DIR", ""), "dnsregd", "dnsregd")
        if not os.access(path, os.X_OK):
            raise unittest.SkipTest("no native dnsregd build (GW_NATIVE_BIN_DIR)")
        self.proc = subprocess.Popen([path, "-q", "0"] + list(extra) + ["127.0.0.1", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        test.addCleanup(self.stop)
        line = self.proc.stdout.readline().decode("ascii", "replace")
        m = re.search(r"station link on [\d.]+:(\d+), .*DNS queries on [\d.]+:(\d+)", line)
        if not m:
            test.fail("dnsregd did not start: %r" % line)
        self.port, self.dns_port = int(m.group(1)), int(m.group(2))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class SilentListener:
    """A TCP port on 127.0.0.1 that takes connections and then, with close,
    ends each at once, or with greeting says it at once, or else never says a
    word."""

    def __init__(self, test, close, greeting=None):
        self.greeting = greeting
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(5)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.close_at_once = close
        test.addCleanup(self.stop)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.close_at_once:
                conn.close()
                continue
            if self.greeting:
                conn.sendall(self.greeting)
            self.held.append(conn)

    def stop(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


REFUSED_LINE = (b'# DNS service 127.0.0.1:%d refuses this station: "8 station address not '
                b'allowed: start dnsregd with -a 127.0.0.1"; registrations fail until the DNS PC '
                b"allows this PC's address\n")
CLOSED_LINE = (b"# DNS service 127.0.0.1:%d closed the link at once: it does not serve this "
               b"station; registrations fail until the DNS PC allows this PC's address\n")
NOT_REGISTERED = b"error: DNS name or IP address is bad. try another value.\0"
# This machine's resolver knows nothing of the registration domain: it says so
# at once, or it takes longer than the look may.
UNKNOWN_DOMAIN = (rb"# start-up check: this PC's resolver finds no address for ns\.netlab\.example, "
                  rb"the DNS server 127\.0\.0\.1:%d gives 127\.0\.0\.1: the browser's pages by "
                  rb"name would fail; make that server this PC's DNS server, or have this PC's DNS "
                  rb"server forward the domain to it\n"
                  rb"|# start-up check not finished within 2 s: this PC's resolver did not answer "
                  rb"for ns\.netlab\.example \(the DNS server 127\.0\.0\.1:%d gives 127\.0\.0\.1\); "
                  rb"if pages by name fail, make that server")


class StartChecks(Failure, unittest.TestCase):
    """Trouble the station tells at start-up, before any student: one added
    line each, and the station starts all the same."""

    def start_and_register(self, station):
        """What the station printed before its first dialogue, a registration
        that begins once the looks are done; the student and the dialogue wait
        at the approval prompt."""
        student = Student(self, station)
        student.request("$1 [kim] web1 10.0.0.7")
        before = station.expect(cp949("(도메인등록)  --> $1 [kim] web1.netlab.example 10.0.0.7\n"))
        station.expect("(0)ok, (1)error ? ")
        return before, student

    def test_service_that_will_not_serve_this_station(self):
        refusing = Dnsregd(self, ["-a", "10.9.9.9"])
        closing = SilentListener(self, close=True)
        chatty = SilentListener(self, close=False, greeting=b"0 hello\0")
        cases = [("dnsregd without this station's address", refusing.port,
                  REFUSED_LINE % refusing.port, True),
                 ("a service that closes the link at once", closing.port,
                  CLOSED_LINE % closing.port, True),
                 # Words that begin with 0 are no refusal, and no reply either: the
                 # first registration opens a new link and asks there.
                 ("a service that speaks unasked", chatty.port,
                  b'# DNS service 127.0.0.1:%d spoke before it was asked: "0 hello"; the next '
                  b"registration connects again\n" % chatty.port, False)]
        for why, port, line, refused in cases:
            with self.subTest(why):
                station = Station(self, option=1, dnsport=str(port),
                                  env={"GRADEWELL_RESOLVER_CHECK": "off"})
                before, student = self.start_and_register(station)
                self.assertEqual(before, line, station.describe())
                if refused:
                    # The registration fails as the line foretold.
                    station.send_line("0")
                    self.assertEqual(student.recv_reply(), NOT_REGISTERED)
                station.stop()

    def test_resolver_that_does_not_know_the_domain(self):
        dns = Dnsregd(self)
        station = Station(self, option=1, dnsport=str(dns.port),
                          env={"GRADEWELL_DNS_SERVER": "127.0.0.1:%d" % dns.dns_port})
        # The look ends within its 2 s, and the first student is served.
        out, _ = self.start_and_register(station)
        self.assertRegex(out, b"^(" + UNKNOWN_DOMAIN % (dns.dns_port, dns.dns_port) + b")",
                         station.describe())
        self.assertEqual(out.count(b"\n"), 1, out)

    def test_looks_that_do_not_apply_or_are_off(self):
        dns = Dnsregd(self)
        silent = SilentListener(self, close=False)
        cases = [
            ("the look at the resolver is off", {"GRADEWELL_RESOLVER_CHECK": "off",
              "GRADEWELL_DNS_SERVER": "127.0.0.1:%d" % dns.dns_port}, dns.port, b""),
            # A DNS server that takes the question and never answers: said, within 2 s.
            ("no answer from the DNS server", {"GRADEWELL_DNS_SERVER": "127.0.0.1:%d" % silent.port},
             dns.port,
             b"# start-up check not finished within 2 s: no answer from the DNS server "
             b"127.0.0.1:%d for ns.netlab.example; this PC's resolver was not compared with it "
             b"(GRADEWELL_DNS_SERVER names the practical's DNS server)\n" % silent.port),
        ]
        for why, env, port, want in cases:
            with self.subTest(why):
                station = Station(self, option=1, dnsport=str(port), env=env)
                self.assertEqual(self.start_and_register(station)[0], want, station.describe())
                station.stop()

    def test_bad_resolver_check_setting_is_a_start_up_error(self):
        for value in ("", "yes", "ON"):
            with self.subTest(value=value):
                dns = FakeDns(self)
                station = Station(self, option=1, dns=dns, listen=False,
                                  env={"GRADEWELL_RESOLVER_CHECK": value})
                self.assert_ends(station, stdout=b"GRADEWELL_RESOLVER_CHECK must be on or off\n")


if __name__ == "__main__":
    unittest.main()
