"""Shared pieces of the dnsregd suites: starting the program, a station-side
link client, and a small DNS message encoder and decoder for raw queries.

Every wait is bounded; everything runs on 127.0.0.1 with ports chosen by the OS.
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

WAIT = 10.0          # seconds: the bound on every single wait in these suites
HOST = "127.0.0.1"

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "MX": 15, "TXT": 16, "AAAA": 28, "ANY": 255}
TYPE_NAMES = {v: k for k, v in TYPES.items()}
RCODES = {0: "NOERROR", 1: "FORMERR", 2: "SERVFAIL", 3: "NXDOMAIN", 4: "NOTIMP", 5: "REFUSED"}


def dnsregd_path():
    path = os.environ.get("DNSREGD", "")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("DNSREGD does not name the built dnsregd (run through ctest)")
    return path


class Service:
    """One running dnsregd. stderr goes to a file so that a full pipe never blocks it."""

    def __init__(self, args, env_extra=None, env_drop=("GRADEWELL_DOMAIN",)):
        env = {k: v for k, v in os.environ.items() if k not in env_drop}
        env.update(env_extra or {})
        self.errfile = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([dnsregd_path()] + list(args), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.errfile, env=env)
        self.ready = read_line_within(self.proc.stdout, WAIT)
        m = re.search(r"station link on [\d.]+:(\d+)", self.ready)
        if not m:
            self.stop()
            raise AssertionError("dnsregd did not get ready: %r, stderr %r" % (self.ready, self.stderr()))
        self.link_port = int(m.group(1))
        m = re.search(r"DNS queries on [\d.]+:(\d+)", self.ready)
        self.dns_port = int(m.group(1)) if m else None

    def stderr(self):
        if self.errfile.closed:
            return ""
        self.errfile.seek(0)
        return self.errfile.read().decode("ascii", "replace")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(WAIT)
        self.proc.stdout.close()
        log = self.stderr()
        self.errfile.close()
        # A sanitizer build reports on stderr and goes on; such a report is a failure.
        for mark in ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"):
            if mark in log:
                raise AssertionError("dnsregd: " + log[log.index(mark):][:2000])


def read_line_within(stream, seconds):
    """The first line of stream, or "" when none comes within seconds."""
    box = []
    reader = threading.Thread(target=lambda: box.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    return box[0].decode("ascii", "replace") if box else ""


def run_briefly(args, env_extra=None):
    """Runs dnsregd expecting it to stop at once (a start-up error); returns (status, output)."""
    env = {k: v for k, v in os.environ.items() if k != "GRADEWELL_DOMAIN"}
    env.update(env_extra or {})
    done = subprocess.run([dnsregd_path()] + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, env=env, timeout=WAIT)
    return done.returncode, (done.stdout + done.stderr).decode("ascii", "replace")


class Link:
    """The station's side of the DNS link: send a command, read one reply."""

    def __init__(self, port, source=None):
        """source: the loopback address to connect from (127.0.0.2, ...), or the default."""
        self.sock = socket.create_connection((HOST, port), timeout=WAIT,
                                             source_address=(source, 0) if source else None)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        """The next reply: bytes up to and including its zero byte."""
        while b"\0" not in self.pending:
            chunk = self.sock.recv(200)
            if not chunk:
                raise AssertionError("link closed after %r" % self.pending)
            self.pending += chunk
        end = self.pending.index(b"\0") + 1
        data, self.pending = self.pending[:end], self.pending[end:]
        return data

    def command(self, data):
        self.send(data)
        return self.reply()

    def close(self, reset=False):
        if reset:   # vanish without a proper goodbye
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def reply_number(reply):
    """The number at the start of a reply, read the way the station reads it."""
    m = re.match(rb"\s*([+-]?\d+)", reply)
    return int(m.group(1)) if m else None


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode("ascii")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def make_query(name, qtype, qid=0x1234, qclass=1, edns=False, edns_version=0, dnssec_ok=False):
    header = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 1 if edns else 0)
    question = encode_name(name) + struct.pack(">HH", TYPES.get(qtype, qtype) if isinstance(qtype, str) else qtype, qclass)
    flags = edns_version << 16 | (0x8000 if dnssec_ok else 0)
    opt = b"\0" + struct.pack(">HHIH", 41, 1232, flags, 0) if edns else b""
    return header + question + opt


def read_name(msg, pos):
    labels, jumped, end = [], False, pos
    for _ in range(128):
        length = msg[pos]
        if length & 0xC0 == 0xC0:
            if not jumped:
                end = pos + 2
            pos, jumped = ((length & 0x3F) << 8) | msg[pos + 1], True
            continue
        if length == 0:
            return ".".join(labels), (end if jumped else pos + 1)
        labels.append(msg[pos + 1:pos + 1 + length].decode("ascii", "replace"))
        pos += 1 + length
    raise AssertionError("name loop in message")


def parse_reply(msg):
    qid, flags, qd, an, ns, ar = struct.unpack(">HHHHHH", msg[:12])
    pos = 12
    for _ in range(qd):
        _, pos = read_name(msg, pos)
        pos += 4
    sections = []
    for count in (an, ns, ar):
        records = []
        for _ in range(count):
            name, pos = read_name(msg, pos)
            rtype, _, ttl, rdlen = struct.unpack(">HHIH", msg[pos:pos + 10])
            rdata = msg[pos + 10:pos + 10 + rdlen]
            pos += 10 + rdlen
            records.append((name, TYPE_NAMES.get(rtype, rtype), ttl, rdata))
        sections.append(records)
    return {"id": qid, "qr": bool(flags & 0x8000), "aa": bool(flags & 0x0400),
            "tc": bool(flags & 0x0200), "rcode": RCODES.get(flags & 0xF, flags & 0xF),
            "answer": sections[0], "authority": sections[1], "additional": sections[2]}


def ask_udp(port, message, timeout=WAIT):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(message, (HOST, port))
        return s.recv(4096)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError("TCP DNS connection closed early")
        data += chunk
    return data


def ask_tcp(port, message):
    with socket.create_connection((HOST, port), timeout=WAIT) as s:
        s.sendall(struct.pack(">H", len(message)) + message)
        length = struct.unpack(">H", recv_exact(s, 2))[0]
        return recv_exact(s, length)


def query(port, name, qtype="A", tcp=False, timeout=WAIT):
    msg = make_query(name, qtype)
    return parse_reply(ask_tcp(port, msg) if tcp else ask_udp(port, msg, timeout))


def addresses(reply):
    return sorted(socket.inet_ntoa(r[3]) for r in reply["answer"] if r[1] == "A")


def dig(server_port, name, qtype="A", extra=(), short=True):
    """dig's short answer lines (or its whole output), or skip the test when dig is missing."""
    if not shutil.which("dig"):
        raise unittest.SkipTest("dig is not installed (bind9-dnsutils)")
    done = subprocess.run(["dig", "@" + HOST, "-p", str(server_port), name, qtype,
                           "+time=2", "+tries=2"] + (["+short"] if short else []) + list(extra),
                          capture_output=True, timeout=WAIT + 5)
    text = done.stdout.decode("ascii", "replace")
    return text.split() if short else text


def wait_until(predicate, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False
