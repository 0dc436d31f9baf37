"""dnsregd's command line and the registration domain setting."""
import subprocess
import unittest

from dnsregd_support import HOST, WAIT, Link, Service, dnsregd_path, query, run_briefly


BAD_DOMAINS = [
    ("", "empty"),
    (".netlab.example", "leading dot"),
    ("netlab.example.", "trailing dot"),
    ("netlab..example", "empty label"),
    ("net_lab.example", "underscore"),
    ("-netlab.example", "leading hyphen"),
    ("netlab example", "blank"),
    ("a" * 64 + ".example", "label of 64 characters"),
    (".".join(["abcdefghi"] * 26), "longer than 253 characters"),
]

BAD_COMMAND_LINES = [
    ([], "nothing"),
    ([HOST], "no port"),
    ([HOST, "0", "extra"], "three arguments"),
    (["localhost", "0"], "host name for the address"),
    ([HOST, "65536"], "port too big"),
    ([HOST, "-1"], "negative port"),
    (["-q", "x", HOST, "0"], "DNS port not a number"),
    (["-t", "-5", HOST, "0"], "negative TTL"),
    (["-w", "0", "-s", HOST, "-k", "/nonexistent", HOST, "0"], "wait of 0 s"),
    (["-s", HOST, HOST, "0"], "-s without -k"),
    (["-k", "/etc/hostname", HOST, "0"], "-k without -s"),
    (["-s", "example.org", "-k", "/etc/hostname", HOST, "0"], "server by name"),
    (["-s", HOST, "-k", "/nonexistent/key", HOST, "0"], "missing key file"),
    (["-x", HOST, "0"], "unknown option"),
    (["-a", "localhost", HOST, "0"], "station by name"),
    (["-a", "10.0.0.256", HOST, "0"], "station address out of range"),
    (["-a", "10.0.0.0/24", HOST, "0"], "station address with a prefix"),
    (sum((["-a", "10.0.0.%d" % n] for n in range(1, 18)), []) + [HOST, "0"], "17 station addresses"),
    (["-z", "", HOST, "0"], "empty zone file name"),
    (["-a"], "-a without its value"),
]


# Options of the other mode, and domains that leave the own zone's SOA no room:
# (arguments, environment, a phrase of the message).
REFUSED_SETTINGS = [
    (["-w", "3", HOST, "0"], {}, "-w is for a real server"),
    (["-n", "lab-update", HOST, "0"], {}, "-n is for a real server"),
    (["-d", "a." * 121 + "b", HOST, "0"], {}, "-d is 243 characters"),
    (["-d", ".".join(["a" * 63] * 3 + ["b" * 61]), HOST, "0"], {}, "-d is 253 characters"),
    ([HOST, "0"], {"GRADEWELL_DOMAIN": "a." * 121 + "b"}, "GRADEWELL_DOMAIN is 243 characters"),
]


class DomainTest(unittest.TestCase):
    def serve(self, args, env):
        svc = Service(list(args) + ["-q", "0", HOST, "0"], env_extra=env)
        self.addCleanup(svc.stop)
        return svc

    def assert_zone(self, svc, zone):
        link = Link(svc.link_port)
        self.addCleanup(link.close)
        self.assertEqual(link.command(b"www 10.20.30.40\0")[:2], b"0 ")
        reply = query(svc.dns_port, "www." + zone)
        self.assertEqual(reply["rcode"], "NOERROR")
        self.assertEqual(len(reply["answer"]), 1)
        self.assertIn(zone, svc.ready)

    def test_default_domain(self):
        self.assert_zone(self.serve([], {}), "netlab.example")

    def test_domain_from_environment(self):
        self.assert_zone(self.serve([], {"GRADEWELL_DOMAIN": "lab.school.test"}), "lab.school.test")

    def test_option_overrides_environment(self):
        svc = self.serve(["-d", "other.test"], {"GRADEWELL_DOMAIN": "lab.school.test"})
        self.assert_zone(svc, "other.test")
        self.assertEqual(query(svc.dns_port, "www.lab.school.test")["rcode"], "REFUSED")

    def test_bad_domain_from_environment_stops_start_up(self):
        for domain, why in BAD_DOMAINS:
            with self.subTest(why=why):
                status, output = run_briefly(["-q", "0", HOST, "0"], {"GRADEWELL_DOMAIN": domain})
                self.assertEqual(status, 1)
                self.assertIn("GRADEWELL_DOMAIN", output)

    def test_longest_own_zone_domain_serves_its_soa(self):
        domain = "a." * 120 + "bc"          # 242 characters: hostmaster.<domain> is 253
        self.assertEqual(len(domain), 242)
        svc = self.serve(["-d", domain], {})
        reply = query(svc.dns_port, domain, "SOA")
        self.assertEqual((reply["rcode"], [r[1] for r in reply["answer"]]), ("NOERROR", ["SOA"]))

    def test_settings_of_the_other_mode_or_without_room_stop_start_up(self):
        for args, env, phrase in REFUSED_SETTINGS:
            with self.subTest(phrase):
                status, output = run_briefly(args, env)
                self.assertEqual(status, 1)
                self.assertIn(phrase, output)
                self.assertNotIn("ready", output)

    def test_bad_domain_from_option_stops_start_up(self):
        for domain, why in BAD_DOMAINS:
            with self.subTest(why=why):
                status, output = run_briefly(["-d", domain, "-q", "0", HOST, "0"])
                self.assertEqual(status, 1)
                self.assertIn("-d", output)


class CommandLineTest(unittest.TestCase):
    def test_bad_command_lines_stop_with_a_message(self):
        for args, why in BAD_COMMAND_LINES:
            with self.subTest(why=why):
                status, output = run_briefly(args)
                self.assertEqual(status, 1)
                self.assertRegex(output, r"^dnsregd: \S")

    def test_help_and_version(self):
        for arg, want in (("--help", "usage: dnsregd"), ("--version", "dnsregd 1.")):
            with self.subTest(arg=arg):
                done = subprocess.run([dnsregd_path(), arg], capture_output=True, timeout=WAIT)
                self.assertEqual(done.returncode, 0)
                self.assertTrue(done.stdout.decode().startswith(want), done.stdout)
                self.assertEqual(done.stderr, b"")
        done = subprocess.run([dnsregd_path(), "--help"], capture_output=True, timeout=WAIT)
        self.assertIn(b"--help | --version", done.stdout)

    def test_usage_on_request(self):
        status, output = run_briefly(["-h"])
        self.assertEqual(status, 0)
        self.assertIn("usage: dnsregd", output)

    def test_taken_port_stops_start_up(self):
        first = Service(["-q", "0", HOST, "0"])
        self.addCleanup(first.stop)
        status, output = run_briefly(["-q", "0", HOST, str(first.link_port)])
        self.assertEqual(status, 1)
        self.assertIn("station link", output)


if __name__ == "__main__":
    unittest.main()
