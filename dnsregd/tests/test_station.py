"""The station (option 1) against dnsregd in its own-zone mode: a registration
the operator approves makes the name resolve; a bad one gets the station's refusal.

Uses the project's end-to-end harness (tests/e2e/harness.py) for the station,
its operator console and raw TCP students."""
import os
import shutil
import sys
import tempfile
import unittest

from dnsregd_support import HOST, Service, addresses, dig, query

E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e")
GRADEWELL = os.path.join(os.environ.get("GW_BIN_DIR", ""), "gradewell")

OK = b"ok: your name is registered in DNS database.\0"
ERROR = b"error: DNS name or IP address is bad. try another value.\0"
TOOLS = {"GRADEWELL_BROWSER": "/bin/true", "GRADEWELL_SSH_CLIENT": "/bin/true"}


def harness():
    if not os.access(GRADEWELL, os.X_OK) or not os.path.exists(os.path.join(E2E, "harness.py")):
        raise unittest.SkipTest("gradewell is not built in GW_BIN_DIR, or the e2e harness is missing")
    os.environ.setdefault("GW_TARGET", "native")
    if E2E not in sys.path:
        sys.path.insert(0, E2E)
    import harness as h
    return h


class StationTest(unittest.TestCase):
    def start(self, domain="netlab.example", link_port="0", extra=()):
        svc = Service(list(extra) + ["-q", "0", HOST, link_port], env_extra={"GRADEWELL_DOMAIN": domain})
        self.addCleanup(svc.stop)
        return svc

    def station(self, svc, domain="netlab.example"):
        h = harness()
        env = dict(TOOLS, GRADEWELL_DOMAIN=domain)
        return h, h.Station(self, option=1, dnsip=HOST, dnsport=str(svc.link_port), env=env)

    def register(self, h, station, label, address, answer="0"):
        student = h.Student(self, station)
        student.request("$1 [kim] %s %s" % (label, address))
        station.expect("sending DNS command=[%s %s]... (0)ok, (1)error ? " % (label, address))
        station.send_line(answer)
        return student.recv_reply()

    def test_approved_registration_resolves(self):
        svc = self.start()
        h, station = self.station(svc)
        self.assertEqual(self.register(h, station, "web1", "10.0.0.7"), OK)
        self.assertEqual(dig(svc.dns_port, "web1.netlab.example"), ["10.0.0.7"])
        self.assertIn('"web1 10.0.0.7": 0 ', svc.stderr())

    def test_bad_values_get_the_stations_refusal(self):
        svc = self.start()
        h, station = self.station(svc)
        self.assertEqual(self.register(h, station, "web2", "10.0.0.256"), ERROR)
        # A label that is not a DNS label the station refuses itself, without
        # asking; it never reaches the service.
        for label in ("bad_label", "-web3"):
            with self.subTest(label=label):
                student = h.Student(self, station)
                student.request("$1 [kim] %s 10.0.0.9" % label)
                self.assertEqual(student.recv_reply(), ERROR)
                station.expect(" is not a DNS label")
                self.assertNotIn(label, svc.stderr())
        self.assertEqual(self.register(h, station, "web2", "10.0.0.10"), OK)
        self.assertEqual(addresses(query(svc.dns_port, "web2.netlab.example")), ["10.0.0.10"])

    def test_operator_refusal_sends_nothing(self):
        svc = self.start()
        h, station = self.station(svc)
        self.assertEqual(self.register(h, station, "web4", "10.0.0.11", answer="1"), ERROR)
        self.assertEqual(addresses(query(svc.dns_port, "web4.netlab.example")), [])
        self.assertNotIn("web4", svc.stderr())

    def test_same_domain_setting_on_both_sides(self):
        svc = self.start(domain="lab.school.test")
        h, station = self.station(svc, domain="lab.school.test")
        student = h.Student(self, station)
        student.request("$1 [kim] www 10.0.0.12")
        station.expect("www.lab.school.test")
        station.expect("(0)ok, (1)error ? ")
        station.send_line("0")
        self.assertEqual(student.recv_reply(), OK)
        self.assertEqual(addresses(query(svc.dns_port, "www.lab.school.test")), ["10.0.0.12"])

    def test_station_reconnects_to_a_restarted_service(self):
        svc = self.start()
        h, station = self.station(svc)
        self.assertEqual(self.register(h, station, "early", "10.0.0.13"), OK)
        port = svc.link_port
        svc.stop()
        again = self.start(link_port=str(port))
        # The old link is dead: the station notices before it sends and connects anew.
        self.assertEqual(self.register(h, station, "lost", "10.0.0.14"), OK)
        self.assertEqual(self.register(h, station, "late", "10.0.0.15"), OK)
        self.assertEqual(addresses(query(again.dns_port, "late.netlab.example")), ["10.0.0.15"])

    def test_restarted_service_keeps_the_registrations(self):
        folder = tempfile.mkdtemp(prefix="dnsregd-station.")
        self.addCleanup(shutil.rmtree, folder, True)
        zone = os.path.join(folder, "zone")
        svc = self.start(extra=["-z", zone])
        h, station = self.station(svc)
        self.assertEqual(self.register(h, station, "web1", "10.0.0.21"), OK)
        self.assertEqual(self.register(h, station, "web2", "10.0.0.22"), OK)
        port = svc.link_port
        svc.stop()
        again = self.start(link_port=str(port), extra=["-z", zone])
        self.assertEqual(dig(again.dns_port, "web1.netlab.example"), ["10.0.0.21"])
        self.assertEqual(self.register(h, station, "web3", "10.0.0.23"), OK)
        self.assertEqual(dig(again.dns_port, "web2.netlab.example"), ["10.0.0.22"])
        self.assertEqual(dig(again.dns_port, "web3.netlab.example"), ["10.0.0.23"])

    def test_station_not_allowed_is_told_why(self):
        # The station connects from 127.0.0.1; only 127.0.0.2 may register.
        svc = self.start(extra=["-a", "127.0.0.2"])
        h, station = self.station(svc)
        # Said at start-up, before any student comes.
        station.expect('# DNS service 127.0.0.1:%d refuses this station: "8 station address not '
                       'allowed: start dnsregd with -a 127.0.0.1"' % svc.link_port)
        for label in ("web5", "web6"):
            with self.subTest(label=label):
                self.assertEqual(self.register(h, station, label, "10.0.0.31"), ERROR)
        self.assertEqual(addresses(query(svc.dns_port, "web5.netlab.example")), [])
        log = svc.stderr()
        self.assertEqual(log.count("its first command: 8 station address not allowed: "
                                   "start dnsregd with -a 127.0.0.1"), 2, log)


if __name__ == "__main__":
    unittest.main()
