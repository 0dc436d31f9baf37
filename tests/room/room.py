"""The room's network and its PCs: network namespaces joined by a bridge that
lives in a namespace of its own, so nothing of the room touches this machine's
network and no packet of the room can leave it.

    Room(n, links="veth"|"vde")   builds it; room.down() tears it all down

Names come from the run: the room claims a free number X by creating its bridge
namespace gwroomX-br (which fails when another run holds X), and every name and
address follows from X: namespaces gwroomX-st (the station's PC, 10.77.X.1) and
gwroomX-pcH (student H, 10.77.X.H, H from 10), the folder /tmp/gwroomX/ with the
logs and the students' files, and /etc/netns/gwroomX-pcH/ with each student PC's
own hosts file (ip netns exec lays it over /etc/hosts there). Each sshd sees its
student's account through an overlay over /etc in its own mount namespace.

Everything the room starts runs inside one of its namespaces, so tearing down
is: kill every process of those namespaces, delete them, remove the folders.
That works the same for a room whose runner died (tear_down(tag)).

Links: "veth" is a veth pair from each PC into the bridge. "vde" joins each
student PC through a VDE switch of its own (its tap device in the PC) and a
wirefilter to one VDE switch whose tap is on the bridge: the wirefilter is
where the delay goes, since this kernel has no netem. Loss and partitions are
nftables rules (numgen) in the bridge's or the station's namespace.

Standard library only; needs root, iproute2, nftables, openssh-server,
openssl and, for "vde", vde-switch and vde-wirefilter."""

import json
import os
import random
import secrets
import shutil
import signal
import subprocess
import threading
import time

ROOT = "/tmp"
NETNS_ETC = "/etc/netns"
PREFIX = "gwroom"
FIRST_HOST = 10
STATION_HOST = 1
DOMAIN = "netlab.example"
HERE = os.path.dirname(os.path.abspath(__file__))


class RoomError(Exception):
    """A step of building or running the room failed; the text says which."""


def sh(argv, check=True, input=None, timeout=60):
    """Runs one command; its stdout (str). A failure raises RoomError naming it."""
    done = subprocess.run(argv, input=input, capture_output=True, timeout=timeout)
    if check and done.returncode != 0:
        raise RoomError("%s: status %d: %s" % (" ".join(argv), done.returncode,
                                                done.stderr.decode("utf-8", "replace").strip()))
    return done.stdout.decode("utf-8", "replace")


def netns_exec(ns, argv):
    return ["ip", "netns", "exec", ns] + list(argv)


def wait_for(predicate, timeout, what, interval=0.05):
    """Polls predicate until it is true; raises RoomError naming what after timeout s."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            raise RoomError("%s: not within %g s" % (what, timeout))
        time.sleep(interval)


def listening(ns, port):
    """True when a TCP socket listens on port in namespace ns."""
    out = sh(netns_exec(ns, ["ss", "-Hltn", "sport", "=", ":%d" % port]), check=False)
    return bool(out.strip())


class Student:
    """One student PC and everything the student brings and answers."""

    def __init__(self, room, index):
        self.index = index
        self.host = FIRST_HOST + index
        self.ns = "%s-pc%d" % (room.tag, self.host)
        self.address = "%s.%d" % (room.net, self.host)
        self.port_name = "p%d" % self.host          # its port on the bridge
        self.label = "web%d" % self.host
        self.host_name = "%s.%s" % (self.label, DOMAIN)
        self.client = "stu%d" % self.host          # askwell's name argument
        self.korean = "학생%d" % self.host          # the name of the VM check
        self.login = "vm%d" % self.host
        self.password = secrets.token_urlsafe(9)
        self.title = "%s 블로그" % self.label
        self.vm_title = "VM %s 페이지" % self.login
        self.ssh_mark = "room-%s" % self.login      # the end of its SSH greeting
        # Verdicts of its own, so that a reply given to the wrong student shows.
        self.web_verdict = 1 + index % 4
        self.vm_verdict = 1 + (index + 2) % 4
        self.folder = os.path.join(room.dir, "pc%d" % self.host)
        self.gone = False           # its PC has vanished for good


class Room:
    """A room of n student PCs and the station's PC on one bridge."""

    def __init__(self, n, links="veth", log=print):
        if os.geteuid() != 0:
            raise RoomError("the room needs root (network namespaces, sshd, nftables)")
        self.n = n
        self.links = links
        self.log = log
        self.x = None
        self.procs = []          # (name, Popen) of everything started, for the logs
        self._lock = threading.Lock()
        self._claim()
        self.net = "10.77.%d" % self.x
        self.bridge_ns = "%s-br" % self.tag
        self.station_ns = "%s-st" % self.tag
        self.station_address = "%s.%d" % (self.net, STATION_HOST)
        self.students = [Student(self, i) for i in range(n)]
        self.namespaces = [self.bridge_ns, self.station_ns] + [s.ns for s in self.students]

    def present(self):
        """The student PCs that have not vanished."""
        return [s for s in self.students if not s.gone]

    # -- claiming a number -----------------------------------------------------

    def _claim(self):
        for x in random.sample(range(1, 255), 254):
            tag = "%s%d" % (PREFIX, x)
            if subprocess.run(["ip", "netns", "add", "%s-br" % tag],
                              capture_output=True).returncode != 0:
                continue
            folder = os.path.join(ROOT, tag)
            try:
                os.mkdir(folder, 0o755)
            except FileExistsError:
                # A room whose runner died left its folder: it is not ours to reuse.
                subprocess.run(["ip", "netns", "delete", "%s-br" % tag], capture_output=True)
                continue
            self.x, self.tag, self.dir = x, tag, folder
            with open(os.path.join(folder, "owner"), "w") as f:
                json.dump({"pid": os.getpid(), "started": time.time()}, f)
            return
        raise RoomError("no free room number: tear old rooms down (tests/room/run --clean)")

    # -- building ----------------------------------------------------------------

    def build(self):
        """Makes the namespaces, the links and every student's servers."""
        started = time.monotonic()
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for ns in self.namespaces[1:]:
            sh(["ip", "netns", "add", ns])
        for ns in self.namespaces:
            sh(["ip", "-n", ns, "link", "set", "lo", "up"])
        sh(["ip", "-n", self.bridge_ns, "link", "add", "br0", "type", "bridge"])
        sh(["ip", "-n", self.bridge_ns, "link", "set", "br0", "up"])
        self._veth(self.station_ns, "p%d" % STATION_HOST, self.station_address)
        if self.links == "vde":
            self._start_central_switch()
        self._parallel([lambda s=s: self._student_link(s) for s in self.students])
        self._parallel([lambda s=s: self._student_servers(s) for s in self.students])
        self.log("room %s: %d student PCs on %s.0/24 (%s links), built in %.1f s"
                 % (self.tag, self.n, self.net, self.links, time.monotonic() - started))

    def _parallel(self, jobs, width=8):
        errors = []

        def worker(queue):
            while True:
                with self._lock:
                    if not queue:
                        return
                    job = queue.pop()
                try:
                    job()
                except Exception as e:     # reported below, after all have ended
                    with self._lock:
                        errors.append(e)
        queue = list(jobs)
        threads = [threading.Thread(target=worker, args=(queue,)) for _ in range(width)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0] if isinstance(errors[0], RoomError) else RoomError(repr(errors[0]))

    def _veth(self, ns, port_name, address):
        sh(["ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", port_name,
            "netns", self.bridge_ns])
        sh(["ip", "-n", self.bridge_ns, "link", "set", port_name, "master", "br0", "up"])
        self._address(ns, address)

    def _address(self, ns, address):
        sh(["ip", "-n", ns, "addr", "add", address + "/24", "dev", "eth0"])
        sh(["ip", "-n", ns, "link", "set", "eth0", "up"])

    def _student_link(self, s):
        if self.links == "veth":
            self._veth(s.ns, s.port_name, s.address)
            return
        sock = os.path.join(self.dir, "vde-%d" % s.host)
        self.start("switch-%d" % s.host, s.ns,
                   ["vde_switch", "-s", sock, "-t", "eth0", "-n", "4"], keep_stdin=True)
        wait_for(lambda: subprocess.run(["ip", "-n", s.ns, "link", "show", "eth0"],
                                        capture_output=True).returncode == 0,
                 10, "the tap of %s" % s.ns)
        self._address(s.ns, s.address)
        self.start("wire-%d" % s.host, self.bridge_ns,
                   ["wirefilter", "-v", "%s:%s" % (sock, self._central), "-d", "50+20U"],
                   keep_stdin=True)

    def _start_central_switch(self):
        self._central = os.path.join(self.dir, "vde-room")
        self.start("switch-room", self.bridge_ns,
                   ["vde_switch", "-s", self._central, "-t", "vde0", "-n", str(self.n + 8)],
                   keep_stdin=True)
        wait_for(lambda: subprocess.run(["ip", "-n", self.bridge_ns, "link", "show", "vde0"],
                                        capture_output=True).returncode == 0,
                 10, "the tap of the room's VDE switch")
        sh(["ip", "-n", self.bridge_ns, "link", "set", "vde0", "master", "br0", "up"])

    def _student_servers(self, s):
        os.makedirs(s.folder, exist_ok=True)
        self._own_etc(s)
        web = self.start("web-%d" % s.host, s.ns,
                         ["python3", os.path.join(HERE, "pc.py"), s.address, s.title, s.vm_title],
                         stdout=subprocess.PIPE)
        self._start_sshd(s)
        line = web.stdout.readline()
        if line.strip() != b"ready":
            raise RoomError("the web servers of %s did not start (see %s)"
                            % (s.ns, self.log_path("web-%d" % s.host)))
        wait_for(lambda: listening(s.ns, 8022), 20, "sshd of %s" % s.ns)

    def _own_etc(self, s):
        """The PC's own files over /etc: its hosts (this machine's name with
        the PC's address, laid over /etc/hosts by ip netns exec for every
        program there), and for its sshd passwd, shadow and group with the
        student's VM account. Those three go in an overlay over /etc that only
        the sshd's own mount namespace sees: a bind mount over /etc/passwd
        itself would be detached as soon as anything on this machine replaces
        /etc/passwd (useradd does), and the account would be gone."""
        etc = os.path.join(NETNS_ETC, s.ns)
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (s.address, os.uname().nodename))
        home = os.path.join(s.folder, "home")
        os.makedirs(home, exist_ok=True)
        uid = 42000 + s.host
        os.chown(home, uid, uid)
        hashed = sh(["openssl", "passwd", "-6", "-stdin"],
                    input=(s.password + "\n").encode()).strip()
        upper = os.path.join(s.folder, "etc-upper")
        os.makedirs(upper, exist_ok=True)
        os.makedirs(os.path.join(s.folder, "etc-work"), exist_ok=True)
        lines = {
            "passwd": "%s:x:%d:%d:room student:%s:/bin/sh\n" % (s.login, uid, uid, home),
            "shadow": "%s:%s:20000:0:99999:7:::\n" % (s.login, hashed),
            "group": "%s:x:%d:\n" % (s.login, uid),
        }
        for name, line in lines.items():
            with open(os.path.join("/etc", name)) as f:
                text = f.read()
            path = os.path.join(upper, name)
            with open(path, "w") as f:
                f.write(text + ("" if text.endswith("\n") else "\n") + line)
            os.chmod(path, 0o640 if name == "shadow" else 0o644)

    def _start_sshd(self, s):
        key = os.path.join(s.folder, "host_key")
        sh(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", s.ns, "-f", key])
        config = os.path.join(s.folder, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "ListenAddress %s:8022" % s.address,
                "HostKey %s" % key,
                "PidFile %s" % os.path.join(s.folder, "sshd.pid"),
                "VersionAddendum %s" % s.ssh_mark,
                "UsePAM no",
                "PasswordAuthentication yes",
                "KbdInteractiveAuthentication no",
                "PubkeyAuthentication no",
                "PermitRootLogin no",
                "AllowUsers %s" % s.login,
                "StrictModes no",
                "MaxStartups 100",
                "LogLevel VERBOSE",
                ""]))
        # ip netns exec gives it a mount namespace of its own, where the
        # overlay over /etc stays.
        self.start("sshd-%d" % s.host, s.ns, [
            "sh", "-c", 'mount -t overlay room-etc -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc'
            ' && exec /usr/sbin/sshd -D -e -f "$3"', "sshd",
            os.path.join(s.folder, "etc-upper"), os.path.join(s.folder, "etc-work"), config])

    # -- processes -----------------------------------------------------------------

    def log_path(self, name):
        return os.path.join(self.dir, name + ".log")

    def start(self, name, ns, argv, env=None, stdin=None, stdout=None, keep_stdin=False, cwd=None):
        """Starts argv in namespace ns, its standard error (and standard output
        unless stdout is given) to NAME.log in the room's folder. keep_stdin:
        a pipe that only this runner holds, so that programs which end at the
        end of their input (the VDE switches, wirefilter) end with the runner."""
        log = open(self.log_path(name), "ab")
        if keep_stdin:
            stdin = subprocess.PIPE
        proc = subprocess.Popen(netns_exec(ns, argv), env=env, cwd=cwd or self.dir,
                                stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                stdout=stdout if stdout is not None else log, stderr=log,
                                start_new_session=True)
        log.close()
        with self._lock:
            self.procs.append((name, proc))
        return proc

    # -- faults --------------------------------------------------------------------

    def nft(self, ns, rules):
        """Loads nftables rules (text) into namespace ns."""
        sh(netns_exec(ns, ["nft", "-f", "-"]), input=rules.encode())

    def nft_delete_table(self, ns, family, table):
        sh(netns_exec(ns, ["nft", "delete", "table", family, table]))

    def loss(self, percent):
        """Drops percent % of the frames that cross the bridge, either way: every
        student's link to the station loses that share in each direction."""
        self.nft(self.bridge_ns, """
table bridge room_loss {
    chain room_forward {
        type filter hook forward priority 0; policy accept;
        numgen random mod 100 < %d drop
    }
}
""" % percent)

    def small_frames(self, s, mtu):
        """The student's bridge port takes frames of at most mtu bytes: larger
        ones are dropped either way (the PC itself still sends 1500), as a link
        with a wrong MTU does. A TCP handshake and short lines pass; a full
        segment, such as an SSH key exchange or a web page, never does."""
        sh(["ip", "-n", self.bridge_ns, "link", "set", s.port_name, "mtu", str(mtu)])

    def pull_cable(self, s):
        """The student's cable comes out: its bridge port goes down, and the
        PC's own end with it (no carrier); nothing is sent either way."""
        sh(["ip", "-n", self.bridge_ns, "link", "set", s.port_name, "down"])

    def plug_cable(self, s):
        sh(["ip", "-n", self.bridge_ns, "link", "set", s.port_name, "up"])

    def vanish(self, s):
        """The student's PC is gone for good: its link is cut first (so not a
        packet more leaves it), then everything in it ends and its namespace is
        deleted."""
        s.gone = True
        sh(["ip", "-n", self.bridge_ns, "link", "delete", s.port_name], check=False)
        kill_namespace(s.ns)
        sh(["ip", "netns", "delete", s.ns], check=False)
        shutil.rmtree(os.path.join(NETNS_ETC, s.ns), ignore_errors=True)

    def connections(self, port):
        """Established TCP connections to port in the station's namespace, as
        a list of peer addresses."""
        out = sh(netns_exec(self.station_ns, ["ss", "-Htn", "state", "established",
                                              "sport", "=", ":%d" % port]), check=False)
        peers = []
        for line in out.splitlines():
            fields = line.split()
            if len(fields) >= 4:
                peers.append(fields[3].rsplit(":", 1)[0])
        return peers

    def socket_state(self, port, peer):
        """ss's view (timers included) of the station's connection to peer."""
        out = sh(netns_exec(self.station_ns, ["ss", "-Htnoi", "sport", "=", ":%d" % port,
                                              "dst", peer]), check=False)
        return " ".join(out.split())

    # -- tearing down --------------------------------------------------------------

    def down(self, keep_logs=None):
        """Tears the room down; the log folder stays when keep_logs names where
        to move it (a failed run), else it goes too."""
        for _, proc in self.procs:
            if proc.stdin:
                try:
                    proc.stdin.close()
                except OSError:
                    pass
        tear_down(self.tag, keep_logs)


def kill_namespace(ns, grace=3.0):
    """Ends every process in namespace ns: TERM, then KILL after grace seconds."""
    def pids():
        out = subprocess.run(["ip", "netns", "pids", ns], capture_output=True)
        return [int(p) for p in out.stdout.split()] if out.returncode == 0 else []
    for sig in (signal.SIGTERM, signal.SIGKILL):
        found = pids()
        for pid in found:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while found and time.monotonic() < deadline:
            time.sleep(0.05)
            found = pids()
        if not found:
            return


def tear_down(tag, keep_logs=None):
    """Ends everything of room tag: its processes, namespaces, /etc/netns
    folders and its folder (moved to keep_logs instead, when given)."""
    out = subprocess.run(["ip", "netns", "list"], capture_output=True).stdout.decode()
    mine = [line.split()[0] for line in out.splitlines()
            if line.split() and line.split()[0].startswith(tag + "-")]
    # The students first, the station's PC next, the bridge last: nothing
    # is left talking to a network that has gone.
    mine.sort(key=lambda ns: (ns.endswith("-br"), ns.endswith("-st")))
    threads = [threading.Thread(target=kill_namespace, args=(ns,)) for ns in mine]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for ns in mine:
        subprocess.run(["ip", "netns", "delete", ns], capture_output=True)
        shutil.rmtree(os.path.join(NETNS_ETC, ns), ignore_errors=True)
    folder = os.path.join(ROOT, tag)
    if os.path.isdir(folder):
        if keep_logs:
            shutil.rmtree(keep_logs, ignore_errors=True)
            keep = [n for n in os.listdir(folder) if n.endswith((".log", ".csv", ".out", ".txt"))]
            os.makedirs(keep_logs, exist_ok=True)
            for name in keep:
                shutil.move(os.path.join(folder, name), os.path.join(keep_logs, name))
        shutil.rmtree(folder, ignore_errors=True)


def rooms():
    """Every room on this machine: (tag, owner pid or None, owner alive)."""
    found = []
    out = subprocess.run(["ip", "netns", "list"], capture_output=True).stdout.decode()
    tags = {line.split()[0].rsplit("-", 1)[0] for line in out.splitlines()
            if line.split() and line.startswith(PREFIX)}
    for name in os.listdir(ROOT):
        if name.startswith(PREFIX) and name[len(PREFIX):].isdigit():
            tags.add(name)
    for tag in sorted(tags):
        pid = None
        try:
            with open(os.path.join(ROOT, tag, "owner")) as f:
                pid = json.load(f).get("pid")
        except (OSError, ValueError):
            pass
        alive = pid is not None and os.path.exists("/proc/%d" % pid)
        found.append((tag, pid, alive))
    return found
