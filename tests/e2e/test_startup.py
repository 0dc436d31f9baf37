"""Station start-up through the real binary: usage, missing tools, the option,
the DNS link, the listening port and the registration domain setting."""

import os
import socket
import tempfile
import unittest

from harness import TARGET, FakeDns, Station, Student, REFUSAL, cp949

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


if __name__ == "__main__":
    unittest.main()
