"""The end-to-end harness's base: the target under test (native or win32) and
what every other part shares: fixed texts, bounded waits, ports and processes.

Every difference between native and win32 is in the Target class here; the
Wine specifics it calls on live in wine.py. Tests import these names from
harness, not from this module. Standard library only.
"""

import os
import random
import socket
import time

# ---------------------------------------------------------------------------
# Fixed texts shared by many tests.

REFUSAL = b"error: <mode 3> ONLY permitted for now. try again.\0"

# What a sanitizer build prints when it finds a fault. ThreadSanitizer only
# warns and runs on, so every program's standard error is checked for these.
SANITIZER_REPORTS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                     b"WARNING: ThreadSanitizer")


def assert_no_sanitizer_report(test, stderr, program):
    """Fails test when stderr (bytes) holds a sanitizer's report."""
    for marker in SANITIZER_REPORTS:
        if marker in stderr:
            test.fail("sanitizer report from %s:\n%s" % (program, stderr.decode("utf-8", "replace")))


APPROVAL_END = "(0)ok, (1)error ? "

# The station's added lines when a key did nothing it could see: an approval
# refused by an answer other than 1, a line passed over at the virtual
# machine's verdict prompt, and one at a launch pause (launch_hint).
APPROVAL_NOT_ZERO = b"# refused: the answer was not 0, and only 0 approves\n"
NOT_A_VERDICT = b"# not a verdict: type a number from 1 to 4 and Enter\n"


def launch_hint(opens, suggested=0):
    """The line a launch pause adds for the first line it passes over."""
    text = "# type n and Enter to open %s" % opens
    if suggested:
        text += ", or Enter alone to give verdict %d" % suggested
    return text.encode() + b"\n"


# ---------------------------------------------------------------------------
# A test stops at its first missing output: once one wait has failed, every
# later wait in the same test fails at once with that first reason, instead
# of waiting out its own bound (a failed subTest runs on into the next).

def missed(test, message):
    """Fails test for something that did not come within its bound."""
    test._gw_first_miss = message
    test.fail(message)


def no_earlier_miss(test):
    """Fails test at once when an earlier wait in it has already failed."""
    first = getattr(test, "_gw_first_miss", None)
    if first is not None:
        test.fail("not waited for: an earlier wait failed (%s)" % first.split("\n", 1)[0])


def cp949(text):
    """The code page 949 bytes of text (str); bytes are returned unchanged."""
    return text if isinstance(text, bytes) else text.encode("cp949")


def unfit_request(text):
    """True when the station refuses a request text (bytes, up to its zero
    byte) without asking: it holds a control byte other than blank and tab, or
    is not well-formed code page 949 (Python's codec reads it as iconv does)."""
    if any((c < 0x20 and c not in (0x09, 0x20)) or c == 0x7F for c in text):
        return True
    try:
        text.decode("cp949")
    except UnicodeDecodeError:
        return True
    return False


# ---------------------------------------------------------------------------
# The target: every difference between native and win32 is in this section.


def wine_env(bin_dir):
    """Environment entries for running a win32 program under Wine: the private
    prefix of the win32 build in bin_dir, code page 949, quiet debug output.
    The Wine specifics live in wine.py beside this file."""
    import wine
    return wine.env(bin_dir)


def wine_not_ready(bin_dir):
    """None when the Wine prefix of bin_dir is set up, else why not."""
    import wine
    return wine.not_ready(bin_dir)


def wine_tools_by_setting():
    """True when win32 stations find the stand-ins through GRADEWELL_BROWSER and
    GRADEWELL_SSH_CLIENT by default. Tests of the Windows candidate paths pass
    tools=False and place stand-ins there with wine.use_candidates()."""
    return True


class Target:
    """Where the binaries are and how to run them on this target."""

    HELPERS = ("standin", "wine_probe", "ssh_login_probe")   # built for the tests, never packaged

    def __init__(self, name, bin_dir, program_dir=None):
        if name not in ("native", "win32"):
            raise RuntimeError("GW_TARGET must be native or win32, not %r" % name)
        self.name = name
        self.win32 = name == "win32"
        self.bin_dir = os.path.abspath(bin_dir)
        self.program_dir = os.path.abspath(program_dir or bin_dir)
        # Wine starts programs slowly; every bounded wait is stretched by this.
        self.scale = 4 if self.win32 else 1
        self.listen_timeout = 60 if self.win32 else 10
        self.tools_by_setting = wine_tools_by_setting() if self.win32 else True
        # POSIX stations hand the SSH password on descriptor 3 and keep it out
        # of the URL; Windows stations put it in the URL.
        self.secret_on_fd3 = not self.win32

    def program(self, name):
        """Full path of a built program ("gradewell", "askwell", "standin")."""
        folder = self.bin_dir if name in self.HELPERS else self.program_dir
        return os.path.join(folder, name + (".exe" if self.win32 else ""))

    def command(self, name, args):
        """The argv that starts program name with args (str or bytes). Under
        Wine, bytes are code page 949 text (wine.unix_arg)."""
        if self.win32:
            import wine
            return wine.command(self.program(name), args)
        return [self.program(name)] + list(args)

    def start_name(self, name):
        """What the program sees as its start name (argv[0]) when started by
        command(): Wine hands a Windows program its Windows path."""
        path = self.program(name)
        return self.host_path(path) if self.win32 else path

    def host_path(self, unix_path):
        """A Unix path in the form the program reads it in an environment
        variable or argument: Wine maps drive Z: to the Unix root."""
        if not self.win32:
            return unix_path
        return "Z:" + os.path.abspath(unix_path).replace("/", "\\")

    def environment(self, extra=None, utf8=False):
        """The environment for a started program: the runner's, without any
        locale or project setting it happens to carry, plus extra (a value of
        None removes the entry).

        native: LC_ALL=C so console bytes pass unchanged, or C.UTF-8 when utf8
        is true (the console then converts code page 949 <-> UTF-8).
        win32: the Wine entries of wine_env(); utf8 does not apply."""
        env = {k: v for k, v in os.environ.items()
               if not (k.startswith(("LC_", "GRADEWELL_", "STANDIN_"))
                       or k in ("LANG", "LANGUAGE"))}
        if self.win32:
            env.update(wine_env(self.bin_dir))
        else:
            env["LC_ALL"] = "C.UTF-8" if utf8 else "C"
        for key, value in (extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def normalise(self, raw, final):
        """Console output as the tests compare it: a win32 program's stdout
        and stderr on a pipe carry CR LF for each LF, read back here as LF.
        While the stream is still open (final false) a trailing CR is held
        back, since its LF may be still on the way."""
        if not self.win32:
            return bytes(raw)
        data = bytes(raw)
        if not final and data.endswith(b"\r"):
            data = data[:-1]
        return data.replace(b"\r\n", b"\n")


TARGET = Target(os.environ.get("GW_TARGET", "native"),
                os.environ.get("GW_BIN_DIR",
                               os.path.join(os.path.dirname(__file__),
                                            "..", "..", "build", "native")),
                os.environ.get("GW_PROGRAM_DIR") or None)


def timeout_of(seconds):
    """A bounded wait of seconds on native, stretched for the target."""
    return seconds * TARGET.scale


def ssh_url(login, password, address):
    """The URL argument of the SSH launch (bytes in, bytes out) on this
    target: POSIX keeps the password out of it (see ssh_fd3)."""
    if TARGET.secret_on_fd3:
        return b"ssh://" + login + b"@" + address + b":8022"
    return b"ssh://" + login + b":" + password + b"@" + address + b":8022"


def ssh_fd3(password):
    """What the SSH launch reads on its descriptor 3 on this target: the
    password and one line end on POSIX, None (closed) on Windows."""
    return password + b"\n" if TARGET.secret_on_fd3 else None


DEFAULT_TIMEOUT = timeout_of(5)

# ---------------------------------------------------------------------------
# Sockets and ports.


# Ports the tests hand to the programs they start: below the system's range
# of ephemeral ports, so that no outgoing connection of another program (a
# student, a look, another suite) takes one as its local port between the
# choice and the program's bind; and drawn at random, so that suites running
# side by side seldom draw the same one.
FREE_PORTS = range(20000, 32768)
_port_draw = random.Random()


def free_port():
    """A TCP port that nothing on this machine uses right now, on any address
    (the station binds every address)."""
    for _ in range(200):
        port = _port_draw.choice(FREE_PORTS)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("", port))
            except OSError:
                continue
        return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def tcp_sockets():
    """This machine's TCP sockets as /proc/net/tcp and tcp6 list them: for each,
    (local port, remote port, its fields). Nothing is ever connected to look."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9:
                yield (int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16),
                       fields)


def tcp_queues(local_port, remote_port):
    """(state, send queue, receive queue) of the socket from local_port to
    remote_port, or None when the table has none. The state is the table's
    hex ("01" established, "08" the peer's end seen); the send queue counts
    bytes the peer has not acknowledged yet, the receive queue bytes that
    arrived and are not read yet. The kernel's table: it works on both targets."""
    for local, remote, fields in tcp_sockets():
        if (local, remote) == (local_port, remote_port):
            send, receive = fields[4].split(":")
            return fields[3], int(send, 16), int(receive, 16)
    return None


def port_listening(port):
    """True when some socket listens on TCP port (state 0A in /proc/net/tcp).
    This never connects: a probe connection would become a student."""
    return any(local == port and fields[3] == "0A" for local, _, fields in tcp_sockets())


def wait_until(predicate, timeout, interval=0.01):
    """Polls predicate until it is true or timeout seconds pass; its result."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


# ---------------------------------------------------------------------------
# Processes.


def processes_of(launch_log):
    """Process ids whose environment points at launch_log: the station and
    every stand-in it started for one test (under Wine, its Wine processes)."""
    mark = b"STANDIN_LOG=" + TARGET.host_path(launch_log.path).encode() + b"\0"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if mark in f.read() + b"\0":
                    found.append(int(entry))
        except OSError:
            pass
    return found
