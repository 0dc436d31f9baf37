"""askwell on a link of its own: a network namespace the test makes, joined
to this one by a veth pair. The own-address line shows the address the
station sees the connection come from; once the link stops carrying packets
(its far end taken down), askwell notices the dead station within the
keepalive bound and says so, instead of waiting for ever.

Native only: it needs root to make the namespace, and a process started in
it, which a Wine program's sockets (made by the wineserver) are not. Under
Wine the own-address line's rule is checked against a loopback station."""

import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest

from fake_station import FakeStation, LiveClient, client_env
from harness import TARGET, cp949, timeout_of

OWN_LINE = re.compile(cp949("내IP주소: ") + rb"(\d{1,3}(?:\.\d{1,3}){3})\n")
STATION_CLOSED = cp949("채점 스테이션이 연결을 닫음 (the station closed the connection).")
# Keepalive: 60 s idle, then 3 probes 10 s apart.
KEEPALIVE_BOUND = 90


def can_make_namespaces():
    if TARGET.win32 or os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    name = "gwprobe%d" % os.getpid()
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode == 0
    if made:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return made


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True)


class OwnAddressLine(unittest.TestCase):
    def test_never_a_loopback_address(self):
        station = FakeStation(self)
        client = LiveClient(self, station.port)
        # The line, if any, comes before the menu; the end of input is choice 9.
        client.close_input()
        client.wait_exit()
        found = OWN_LINE.search(client.output())
        if found:
            self.assertFalse(found.group(1).startswith(b"127."), client.output())


@unittest.skipUnless(can_make_namespaces(), "needs root and ip netns on the native target")
class CutLink(unittest.TestCase):
    @staticmethod
    def sweep_leftovers():
        """Removes the namespaces and links of earlier runs that were killed
        before their clean-up (each is named after its process, now gone)."""
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        for name in re.findall(r"^gwcli(\d+)\b", listed, re.M):
            if not os.path.exists("/proc/%s" % name):
                subprocess.run(["ip", "netns", "del", "gwcli" + name], capture_output=True)
                subprocess.run(["ip", "link", "del", "gwh" + name], capture_output=True)

    def setUp(self):
        self.sweep_leftovers()
        n = os.getpid() % 200 + 20
        self.ns = "gwcli%d" % os.getpid()
        self.host_if, self.ns_if = "gwh%d" % os.getpid(), "gwc%d" % os.getpid()
        self.host_ip, self.ns_ip = "10.213.%d.1" % n, "10.213.%d.2" % n
        ip("netns", "add", self.ns)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns], capture_output=True)
        ip("link", "add", self.host_if, "type", "veth", "peer", "name", self.ns_if)
        self.addCleanup(subprocess.run, ["ip", "link", "del", self.host_if], capture_output=True)
        ip("link", "set", self.ns_if, "netns", self.ns)
        ip("addr", "add", self.host_ip + "/30", "dev", self.host_if)
        ip("link", "set", self.host_if, "up")
        ip("netns", "exec", self.ns, "ip", "addr", "add", self.ns_ip + "/30", "dev", self.ns_if)
        ip("netns", "exec", self.ns, "ip", "link", "set", self.ns_if, "up")
        ip("netns", "exec", self.ns, "ip", "link", "set", "lo", "up")

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()

    def start_client(self, port):
        proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns] +
            TARGET.command("askwell", [self.host_ip, str(port), "kim"]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=client_env(self, False))
        self.addCleanup(self.end, proc)
        out = bytearray()

        def read():
            while True:
                chunk = proc.stdout.read1(4096)
                if not chunk:
                    return
                out.extend(chunk)
        threading.Thread(target=read, daemon=True).start()
        return proc, out

    def test_own_address_and_a_dead_station(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind((self.host_ip, 0))
        listener.listen(1)
        listener.settimeout(timeout_of(10))
        proc, out = self.start_client(listener.getsockname()[1])
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        deadline = time.monotonic() + timeout_of(10)
        while not OWN_LINE.search(bytes(out)) and time.monotonic() < deadline:
            time.sleep(0.01)
        found = OWN_LINE.search(bytes(out))
        self.assertIsNotNone(found, bytes(out))
        self.assertEqual(found.group(1).decode(), self.ns_ip)
        # The station's PC vanishes: its end of the link stops carrying
        # anything, and no FIN or reset ever comes.
        ip("link", "set", self.host_if, "down")
        cut = time.monotonic()
        try:
            status = proc.wait(KEEPALIVE_BOUND + timeout_of(30))
        except subprocess.TimeoutExpired:
            self.fail("askwell still waits %d s after the link was cut" % (time.monotonic() - cut))
        waited = time.monotonic() - cut
        self.assertLess(waited, KEEPALIVE_BOUND + 15)
        self.assertEqual(status, 0)
        self.assertIn(STATION_CLOSED, proc.stderr.read())


if __name__ == "__main__":
    unittest.main()
