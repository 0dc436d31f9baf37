"""Real DNS primaries for dnsregd's update mode, each started here on a
loopback port of its own with a configuration of its own in a fresh folder:
BIND (named), Knot DNS (knotd) and PowerDNS (pdns_server with its SQLite
backend). Each serves two zones: netlab.example, which the key lab-update may
update, and closed.example, which that key may not. Both zones hold a CNAME
(alias), a delegation (sub) and an AAAA record (both), the names a student may
pick that a server then keeps from leading to the new address.

A server that is not installed skips its tests with the package to install.
Key files: update.key (the key the server knows), wrong.key (its name with
another secret), stranger.key (a key the server does not know)."""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from dnsregd_support import HOST, WAIT, query

ZONE = "netlab.example"
CLOSED_ZONE = "closed.example"

ZONE_FILE = """$ORIGIN {zone}.
$TTL 60
@ IN SOA ns.{zone}. hostmaster.{zone}. 1 3600 600 86400 60
@ IN NS ns.{zone}.
ns IN A 127.0.0.1
alias IN CNAME elsewhere.example.
sub IN NS ns.other.example.
both IN AAAA 2001:db8::1
"""


def free_port():
    """A port that is free for both TCP and UDP on loopback just now."""
    for _ in range(20):
        with socket.socket() as t, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            t.bind((HOST, 0))
            try:
                u.bind((HOST, t.getsockname()[1]))
            except OSError:
                continue
            return t.getsockname()[1]
    raise AssertionError("no free port")


def keygen(path, name):
    """Writes a new hmac-sha256 key in BIND's format to path; returns its secret."""
    text = subprocess.run(["tsig-keygen", "-a", "hmac-sha256", name], capture_output=True,
                          check=True, timeout=WAIT).stdout.decode("ascii")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return text.split('secret "')[1].split('"')[0]


def program(name, package):
    """The program's path, or skip: name is not installed."""
    found = shutil.which(name) or next((p for p in ("/usr/sbin/" + name, "/usr/bin/" + name)
                                        if os.access(p, os.X_OK)), None)
    if not found:
        raise unittest.SkipTest("%s is not installed (Debian package %s)" % (name, package))
    return found


class Server:
    """What the three servers share: a folder, a port, the keys, the zone
    files, and a process that is up once it answers for the zone's SOA."""
    name = "?"

    def __init__(self):
        self.check_installed()
        program("tsig-keygen", "bind9")
        self.dir = tempfile.mkdtemp(prefix="dnsregd-%s-" % self.name.lower())
        self.port = free_port()
        self.secrets = {
            "update": keygen(self.path("update.key"), "lab-update"),
            "wrong": keygen(self.path("wrong.key"), "lab-update"),   # same name, other secret
            "stranger": keygen(self.path("stranger.key"), "lab-stranger"),
        }
        for zone in (ZONE, CLOSED_ZONE):
            with open(self.path(zone + ".zone"), "w") as f:
                f.write(ZONE_FILE.format(zone=zone))
        self.log = None
        self.proc = None
        self.configure()
        self.start()

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self):
        self.log = open(self.path("server.log"), "ab")
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                if query(self.port, ZONE, "SOA", timeout=0.2)["rcode"] == "NOERROR":
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        with open(self.path("server.log"), "rb") as f:
            raise AssertionError("%s did not start: %s"
                                 % (self.name, f.read().decode("ascii", "replace")[-2000:]))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(WAIT)
        self.proc = None
        if self.log:
            self.log.close()
            self.log = None

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def server_log(self):
        with open(self.path("server.log"), "rb") as f:
            return f.read().decode("ascii", "replace")


NAMED_CONF = """
include "{dir}/update.key";
options {{
    directory "{dir}";
    listen-on port {port} {{ 127.0.0.1; }};
    listen-on-v6 {{ none; }};
    pid-file none;
    recursion no;
    dnssec-validation no;
    notify no;
}};
controls {{ }};
zone "{zone}" {{ type primary; file "{zone}.zone"; allow-update {{ key "lab-update"; }}; }};
zone "{closed}" {{ type primary; file "{closed}.zone"; allow-update {{ none; }}; }};
"""


class Bind(Server):
    name = "BIND"

    def check_installed(self):
        self.named = program("named", "bind9")

    def configure(self):
        with open(self.path("named.conf"), "w") as f:
            f.write(NAMED_CONF.format(dir=self.dir, port=self.port, zone=ZONE, closed=CLOSED_ZONE))

    def command(self):
        return [self.named, "-g", "-c", self.path("named.conf")]


KNOT_CONF = """
server:
    listen: 127.0.0.1@{port}
    rundir: {dir}
database:
    storage: {dir}/db
control:
    listen: {dir}/knot.sock
log:
  - target: stderr
    any: info
key:
  - id: lab-update
    algorithm: hmac-sha256
    secret: {secret}
acl:
  - id: update
    key: lab-update
    action: update
template:
  - id: default
    storage: {dir}
    file: "%s.zone"
zone:
  - domain: {zone}
    acl: update
  - domain: {closed}
"""


class Knot(Server):
    name = "Knot"

    def check_installed(self):
        self.knotd = program("knotd", "knot")

    def configure(self):
        os.mkdir(self.path("db"))
        with open(self.path("knot.conf"), "w") as f:
            f.write(KNOT_CONF.format(dir=self.dir, port=self.port, secret=self.secrets["update"],
                                     zone=ZONE, closed=CLOSED_ZONE))

    def command(self):
        return [self.knotd, "-c", self.path("knot.conf")]


PDNS_CONF = """
launch=gsqlite3
gsqlite3-database={dir}/pdns.sqlite3
local-address=127.0.0.1
local-port={port}
socket-dir={dir}
dnsupdate=yes
allow-dnsupdate-from=127.0.0.0/8
daemon=no
guardian=no
disable-syslog=yes
loglevel=6
enable-lua-records=yes
"""

PDNS_SCHEMA = "/usr/share/doc/pdns-backend-sqlite3/schema.sqlite3.sql"


class PowerDns(Server):
    """pdns_server with its SQLite backend, which takes updates (the zone-file
    backend does not). Updates are allowed per zone by key (TSIG-ALLOW-DNSUPDATE):
    closed.example allows only a key that is not ours. Its zones also hold a
    LUA record (other), which gives 10.9.9.9 whatever A records the update
    leaves: a name that gives another address beside the registered one."""
    name = "PowerDNS"

    def check_installed(self):
        self.pdns = program("pdns_server", "pdns-server")
        self.pdnsutil = program("pdnsutil", "pdns-server")
        if not os.path.exists(PDNS_SCHEMA):
            raise unittest.SkipTest("the SQLite backend is not installed (pdns-backend-sqlite3)")

    def pdnsutil_run(self, *args):
        subprocess.run([self.pdnsutil, "--config-dir=" + self.dir] + list(args), check=True,
                       capture_output=True, timeout=WAIT)

    def configure(self):
        import sqlite3
        with open(PDNS_SCHEMA) as f, sqlite3.connect(self.path("pdns.sqlite3")) as db:
            db.executescript(f.read())
        with open(self.path("pdns.conf"), "w") as f:
            f.write(PDNS_CONF.format(dir=self.dir, port=self.port))
        for zone in (ZONE, CLOSED_ZONE):
            with open(self.path(zone + ".zone"), "a") as f:
                f.write("other IN LUA A \"'10.9.9.9'\"\n")
            self.pdnsutil_run("load-zone", zone, self.path(zone + ".zone"))
        self.pdnsutil_run("import-tsig-key", "lab-update", "hmac-sha256", self.secrets["update"])
        self.pdnsutil_run("set-meta", ZONE, "TSIG-ALLOW-DNSUPDATE", "lab-update")
        self.pdnsutil_run("set-meta", CLOSED_ZONE, "TSIG-ALLOW-DNSUPDATE", "lab-other")

    def command(self):
        return [self.pdns, "--config-dir=" + self.dir]
