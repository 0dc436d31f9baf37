"""The own zone's file (-z FILE): written whole before each 0 reply, loaded at
start, so a restarted dnsregd serves every registration again; a file that
does not read cleanly stops start-up with a message."""
import os
import shutil
import struct
import tempfile
import unittest

from dnsregd_support import HOST, Link, Service, dig, query, reply_number, run_briefly

ZONE = "netlab.example"
HEADER = "domain netlab.example\nserial 7\n"

# (file text, what the message names): each stops start-up.
BAD_FILES = [
    ("", 'no "domain" line'),
    ("domain netlab.example\n", 'no "serial" line'),
    ("serial 7\n", 'no "domain" line'),
    ("domain other.test\nserial 7\n", "holds zone other.test, not netlab.example"),
    (HEADER + "domain netlab.example\n", 'line 3: a second "domain" line'),
    (HEADER + "serial 8\n", 'line 3: a second "serial" line'),
    ("domain netlab.example\nserial x7\n", "line 2: the serial is not a number"),
    ("domain netlab.example\nserial 4294967296\n", "line 2: the serial is above 4294967295"),
    (HEADER + "host web_1 10.0.0.1\n", "line 3: bad label"),
    (HEADER + "host web1 10.0.0.256\n", "line 3: bad address"),
    (HEADER + "host web1\n", 'line 3: a "host" line needs a label and an address'),
    (HEADER + "host web1  10.0.0.1\n", "line 3: bad address"),
    (HEADER + "host web1 10.0.0.1\nhost WEB1 10.0.0.2\n", "line 4: the label is there twice"),
    (HEADER + "host ns 10.0.0.1\n", "line 3: bad label: reserved name"),
    (HEADER + "web1 10.0.0.1\n", 'line 3: not "domain", "serial" or "host"'),
    (HEADER + "junk\n", 'line 3: not "domain", "serial" or "host"'),
    (HEADER + "# " + "x" * 400 + "\n", "line 3: longer than 300 bytes"),
    (HEADER + "host web1 10.0.0.1\0\n", "line 3: holds a zero byte"),
]

# Files that read: (file text, name, address it serves).
GOOD_FILES = [
    (HEADER + "host web1 10.0.0.1\n", "web1", "10.0.0.1"),
    ("# a comment\n\n" + HEADER + "host web1 10.0.0.1\n", "web1", "10.0.0.1"),
    ("domain NetLab.Example\r\nserial 7\r\nhost Web1 10.0.0.1\r\n", "web1", "10.0.0.1"),
    (HEADER + "host web1 10.0.0.1", "web1", "10.0.0.1"),       # no line end at the end
    ("host web1 10.0.0.1\n" + HEADER, "web1", "10.0.0.1"),     # hosts before the header
    ("\ufeff" + HEADER + "host web1 10.0.0.1\n", "web1", "10.0.0.1"),   # an editor's byte order mark
]


def soa_serial(port):
    return struct.unpack(">I", query(port, ZONE, "SOA")["answer"][0][3][-20:-16])[0]


class ZoneFileCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dnsregd-zone.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "zone")

    def serve(self, link_port="0", dns_port="0", path=None):
        svc = Service(["-z", path or self.path, "-q", dns_port, HOST, link_port])
        self.addCleanup(svc.stop)
        return svc

    def write(self, text):
        with open(self.path, "w", newline="", encoding="utf-8") as f:
            f.write(text)

    def read(self):
        with open(self.path) as f:
            return f.read()

    def register(self, svc, command):
        link = Link(svc.link_port)
        try:
            return link.command(command)
        finally:
            link.close()


class KeptTest(ZoneFileCase):
    def test_restart_keeps_the_registrations(self):
        svc = self.serve()
        self.assertEqual(self.register(svc, b"web1 10.0.0.5\0"), b"0 registered\0")
        self.assertEqual(self.register(svc, b"web2 10.0.0.6\0")[:2], b"0 ")
        self.assertEqual(self.register(svc, b"web1 10.0.0.7\0"), b"0 registered (was 10.0.0.5)\0")
        serial = soa_serial(svc.dns_port)
        svc.stop()          # SIGKILL: nothing is written on the way out
        again = self.serve()
        self.assertIn("zone file %s (2 names)" % self.path, again.ready)
        self.assertEqual(dig(again.dns_port, "web1." + ZONE), ["10.0.0.7"])
        self.assertEqual(dig(again.dns_port, "web2." + ZONE), ["10.0.0.6"])
        self.assertEqual(soa_serial(again.dns_port), serial)
        # A takeover after the restart still knows the address before it.
        self.assertEqual(self.register(again, b"web2 10.0.0.8\0"), b"0 registered (was 10.0.0.6)\0")
        self.assertGreater(soa_serial(again.dns_port), serial)

    def test_ready_line_counts_the_names(self):
        for text, shown in ((HEADER, "(0 names)"), (HEADER + "host web1 10.0.0.1\n", "(1 name)"),
                            (HEADER + "host a 10.0.0.1\nhost b 10.0.0.2\n", "(2 names)")):
            with self.subTest(shown):
                self.write(text)
                svc = self.serve()
                self.assertTrue(svc.ready.rstrip().endswith("zone file %s %s" % (self.path, shown)),
                                svc.ready)
                svc.stop()

    def test_file_is_written_before_the_reply(self):
        svc = self.serve()
        start = self.read()
        self.assertRegex(start, r"^# .*\ndomain netlab\.example\nserial \d+\n$")
        serial = int(start.split("serial ")[1].split()[0])
        self.assertEqual(soa_serial(svc.dns_port), serial)
        for n, command in enumerate([b"web1 10.0.0.5\0", b"WEB2 10.0.0.6\0", b"web1 10.0.0.9\0"], 1):
            self.assertEqual(self.register(svc, command)[:2], b"0 ")
            # Read as soon as the reply is in: the file already holds the change.
            text = self.read()
            self.assertIn("serial %d\n" % (serial + n), text)
            self.assertEqual(soa_serial(svc.dns_port), serial + n)
        self.assertEqual(sorted(l for l in text.splitlines() if l.startswith("host ")),
                         ["host web1 10.0.0.9", "host web2 10.0.0.6"])
        self.assertEqual(os.listdir(self.dir), ["zone"])   # no new file left beside it

    def test_same_address_again_changes_nothing(self):
        svc = self.serve()
        self.assertEqual(self.register(svc, b"web1 10.0.0.5\0"), b"0 registered\0")
        before = self.read()
        self.assertEqual(self.register(svc, b"web1 10.0.0.5\0"), b"0 registered\0")
        self.assertEqual(self.read(), before)

    def test_refusals_change_nothing(self):
        svc = self.serve()
        before = self.read()
        for command in [b"web_1 10.0.0.5\0", b"ns 10.0.0.5\0", b"web1 10.0.0.256\0"]:
            self.assertNotEqual(reply_number(self.register(svc, command)), 0)
        self.assertEqual(self.read(), before)

    def test_good_files_are_served(self):
        for text, name, address in GOOD_FILES:
            with self.subTest(text=text):
                self.write(text)
                svc = self.serve()
                self.assertEqual(dig(svc.dns_port, name + "." + ZONE), [address])
                self.assertEqual(soa_serial(svc.dns_port), 7)
                svc.stop()

    def test_station_link_and_dns_ports_again_after_a_restart(self):
        svc = self.serve()
        self.assertEqual(self.register(svc, b"web1 10.0.0.5\0")[:2], b"0 ")
        link_port, dns_port = svc.link_port, svc.dns_port
        svc.stop()
        again = self.serve(str(link_port), str(dns_port))
        self.assertEqual(dig(dns_port, "web1." + ZONE), ["10.0.0.5"])
        self.assertEqual(self.register(again, b"web3 10.0.0.3\0")[:2], b"0 ")


class FaultTest(ZoneFileCase):
    def test_bad_files_stop_start_up(self):
        for text, named in BAD_FILES:
            with self.subTest(text=text[:60], named=named):
                self.write(text)
                status, output = run_briefly(["-z", self.path, "-q", "0", HOST, "0"])
                self.assertEqual(status, 1, output)
                self.assertIn("zone file " + self.path, output)
                self.assertIn(named, output)
                self.assertNotIn("ready", output)
                self.assertEqual(self.read(), text)   # a bad file is never overwritten

    def test_unusable_paths_stop_start_up(self):
        os.mkdir(os.path.join(self.dir, "folder"))
        for path, named in [(os.path.join(self.dir, "missing", "zone"), "No such file or directory"),
                            (os.path.join(self.dir, "folder"), "Is a directory")]:
            with self.subTest(path=path):
                status, output = run_briefly(["-z", path, "-q", "0", HOST, "0"])
                self.assertEqual(status, 1, output)
                self.assertIn(path, output)
                self.assertIn(named, output)

    def test_a_file_that_cannot_be_written_refuses_the_registration(self):
        svc = self.serve()
        self.assertEqual(self.register(svc, b"web1 10.0.0.5\0")[:2], b"0 ")
        before = self.read()
        os.mkdir(self.path + ".new")      # where the new file would go: root or not, it fails
        reply = self.register(svc, b"web2 10.0.0.6\0")
        self.assertEqual(reply_number(reply), 7, reply)
        self.assertIn(b"zone file not saved", reply)
        self.assertEqual(self.register(svc, b"web1 10.0.0.9\0")[:2], b"7 ")
        self.assertEqual(self.read(), before)
        # Nothing that was not saved is served.
        self.assertEqual(dig(svc.dns_port, "web2." + ZONE), [])
        self.assertEqual(dig(svc.dns_port, "web1." + ZONE), ["10.0.0.5"])
        os.rmdir(self.path + ".new")
        self.assertEqual(self.register(svc, b"web2 10.0.0.6\0"), b"0 registered\0")
        self.assertEqual(dig(svc.dns_port, "web2." + ZONE), ["10.0.0.6"])

    def test_zone_file_is_for_the_own_zone_only(self):
        status, output = run_briefly(["-z", self.path, "-s", HOST, "-k", "/nonexistent", HOST, "0"])
        self.assertEqual(status, 1)
        self.assertIn("-z is for the own zone", output)
        self.assertFalse(os.path.exists(self.path))


if __name__ == "__main__":
    unittest.main()
