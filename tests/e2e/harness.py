"""End-to-end test harness: runs the real gradewell and askwell binaries.

Everything here is standard library only. The target comes from the environment
that ctest sets (tests/e2e/CMakeLists.txt):

    GW_TARGET   native | win32
    GW_BIN_DIR  build folder holding gradewell, askwell and standin (.exe for win32)
    GW_PROGRAM_DIR  optional: the folder of the programs under test when they
                come from an installed or unpacked package; the test helpers
                (standin) and the Wine prefix stay those of GW_BIN_DIR

Pieces, each bound to a unittest.TestCase so that it cleans up after itself:

    Station(test, option=3, ...)   the station on a free port, started and
                                   listening; scripted operator console
    Student(test, station)         a raw TCP student on 127.0.0.1
    FakeDns(test, replies=[...])   a scripted DNS registration service
    station.launches               what the stand-in browser / SSH client was
                                   started with (a LaunchLog), and what it read
                                   on its descriptor 3 (native)

Texts of the system are code page 949: write them as Python str; every method
that takes a text takes str (encoded for the console, cp949 by default) or
bytes (sent as they are).

Example:

    import unittest
    from harness import Station, Student, FakeDns, REFUSAL

    class Example(unittest.TestCase):
        def test_vm_check_refused(self):
            station = Station(self, option=3)
            student = Student(self, station)
            student.request("$3 홍길동 10.0.0.7 kim pw")
            station.expect("(0)ok, (1)error ? ")
            station.send_line("1")
            self.assertEqual(
                student.recv_reply(),
                b"\\n error:Virtual Machine data is bad. try another value.\\n\\0")
            self.assertEqual(station.launches.launches(), [])

        def test_registration(self):
            dns = FakeDns(self, replies=[b"0 ok\\0"])
            station = Station(self, option=1, dns=dns)
            student = Student(self, station)
            student.request("$1 [kim] web1 10.0.0.7")
            station.expect("(0)ok, (1)error ? ")
            station.send_line("0")
            self.assertTrue(student.recv_reply().startswith(b"ok"))
            self.assertEqual(dns.wait_chunks(1), [b"web1 10.0.0.7\\0"])

Running one file by hand, from tests/e2e, after a build:

    GW_TARGET=native GW_BIN_DIR=../../build/native python3 -m unittest -v test_dispatch
    GW_TARGET=win32  GW_BIN_DIR=../../build/win32  python3 -m unittest -v test_dispatch
    (win32 needs the Wine prefix first: tests/wine/setup-prefix.sh build/win32)

Every wait is bounded; a wait that runs out fails the test with what the
station printed on stdout and stderr so far. All platform differences live in
the Target class below (program path, environment, path form, line ends).
"""

import os
import select
import signal
import socket
import subprocess
import tempfile
import threading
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

    HELPERS = ("standin", "wine_probe")   # built for the tests, never packaged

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


def free_port():
    """A TCP port that nothing on 127.0.0.1 uses right now (the OS chooses)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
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
# The stand-in's launch log.


def encode_launch_record(args):
    """One launch record as the stand-in writes it: the argument count, then
    each argument in hex, an empty one as "-". [b"a b", b""] -> b"2 612062 -"."""
    fields = [str(len(args)).encode()]
    fields += [a.hex().encode() if a else b"-" for a in args]
    return b" ".join(fields)


# What a record says of a descriptor 3 that was open but no pipe, or whose
# end never came.
FD3_UNREADABLE = "unreadable"


def decode_fd3(line):
    """What the launch of one record line read on its descriptor 3: bytes,
    None when it was closed (always so on win32), or FD3_UNREADABLE."""
    last = line.rsplit(b" ", 1)[-1]
    if not last.startswith(b"fd3:"):
        return None
    value = last[len(b"fd3:"):]
    if value == b"?":
        return FD3_UNREADABLE
    return b"" if value == b"-" else bytes.fromhex(value.decode())


def decode_launch_record(line):
    """The argument list (bytes) of one record line; the inverse of
    encode_launch_record. Raises ValueError for a damaged record."""
    fields = line.split(b" ")
    if fields[-1].startswith(b"fd3:"):
        fields.pop()
    count = int(fields[0])
    args = [b"" if f == b"-" else bytes.fromhex(f.decode()) for f in fields[1:]]
    if len(args) != count:
        raise ValueError("launch record %r: %d arguments announced, %d found"
                         % (line, count, len(args)))
    return args


class LaunchLog:
    """The file the stand-ins append their records to, and the hold file that
    makes them wait. Released (stand-ins exit at once) until hold() is called."""

    def __init__(self, test, folder, describe=lambda: ""):
        self.test = test
        self._describe = describe   # added to failure messages
        self.path = os.path.join(folder, "launches.log")
        self.hold_path = os.path.join(folder, "standin.release")
        open(self.path, "wb").close()
        self.release()
        # Last: a stand-in still holding when a test ends must not linger.
        test.addCleanup(self.release)

    def env(self):
        """The entries that point a stand-in at this log and hold file."""
        return {"STANDIN_LOG": TARGET.host_path(self.path),
                "STANDIN_HOLD": TARGET.host_path(self.hold_path)}

    def _lines(self):
        with open(self.path, "rb") as f:
            data = f.read()
        return data.split(b"\n")[:-1]   # a last line without LF is still being written

    def launches(self):
        """Every launch so far, oldest first, as lists of argument bytes."""
        return [decode_launch_record(line) for line in self._lines()]

    def descriptor3(self):
        """Per launch so far, what it read on its descriptor 3 (decode_fd3)."""
        return [decode_fd3(line) for line in self._lines()]

    def wait(self, count, timeout=DEFAULT_TIMEOUT):
        """Waits until at least count launches are logged; returns them all."""
        if not wait_until(lambda: len(self.launches()) >= count, timeout):
            self.test.fail("expected %d launch(es) within %ss, got %r%s"
                           % (count, timeout, self.launches(), self._describe()))
        return self.launches()

    def hold(self):
        """From now on every stand-in that starts waits until release()."""
        if os.path.exists(self.hold_path):
            os.unlink(self.hold_path)

    def release(self):
        """Lets every waiting stand-in, and every later one, exit."""
        open(self.hold_path, "wb").close()


# ---------------------------------------------------------------------------
# Output capture.


class _Stream:
    """One output pipe read by a thread into memory, with a read cursor."""

    def __init__(self, pipe, cond):
        self.raw = bytearray()
        self.done = False
        self.cursor = 0   # in the normalised text
        self._pipe = pipe
        self._cond = cond
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        fd = pipe.fileno()
        while True:
            # Waits outside the lock, then reads what is there and keeps it in
            # one step under the lock, so that drained() never sees bytes that
            # have left the pipe but are not kept yet.
            try:
                waiter = select.poll()
                waiter.register(fd, select.POLLIN)
                waiter.poll()
            except (OSError, ValueError):
                pass
            with self._cond:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    chunk = b""
                if chunk:
                    self.raw += chunk
                else:
                    self.done = True
                self._cond.notify_all()
            if not chunk:
                pipe.close()
                return

    def text(self):
        return TARGET.normalise(self.raw, self.done)

    def drained(self):
        """True when every byte written to the pipe so far has been read in
        and kept (the pipe holds nothing)."""
        import fcntl
        import termios
        with self._cond:
            if self.done:
                return True
            try:
                unread = fcntl.ioctl(self._pipe.fileno(), termios.FIONREAD, b"\0\0\0\0")
            except (OSError, ValueError):
                return True
            return int.from_bytes(unread, "little") == 0

    def join(self, timeout):
        self._thread.join(timeout)


# ---------------------------------------------------------------------------
# The station.


class Station:
    """gradewell, started for one test and killed at its end.

    Station(test)                     option 3, free port, stand-in tools
    Station(test, option=1, dns=dns)  options 1 and 2 connect to a FakeDns
    Station(test, args=[...])         exact arguments (str or bytes); no wait
                                      for a listening port unless listen=True
    env={...}      entries over the defaults (None removes one), for example
                   {"GRADEWELL_BROWSER": "/nonexistent"}
    tools=False    leaves GRADEWELL_BROWSER / GRADEWELL_SSH_CLIENT unset
    utf8=True      native only: a UTF-8 locale, console converts to UTF-8;
                   str texts given to expect/send_line are then UTF-8
    port=N         this port instead of a free one (no retry on "bind() error")
    stdin=fd       this descriptor as the operator console (a pty, say) instead
                   of a pipe; send_line and close_console then do not apply
    preexec=f      run f in the child before the station starts (resource limits)
    record=...     the grading record (GRADEWELL_RECORD): by default a file of
                   its own in the test's folder (record_path), so that parallel
                   stations never share one; "off" for none; None leaves the
                   setting unset, so the station keeps gradewell-record.csv in
                   its working directory, which is the test's folder too;
                   any other text is the path itself (unix form)
    file_size_limit=N  the station may not make any file bigger than N bytes
                   (RLIMIT_FSIZE, SIGXFSZ ignored): a write past it fails as on
                   a full disk, for root too

    Without args it waits (bounded) until the port listens, retrying with
    another free port when the station fails with "bind() error". Attributes:
    port, launches (LaunchLog), proc, port_opened (runs with listen false: was
    the port ever seen listening while the station ran), folder (the test's
    own folder, also the station's working directory), record_path (the
    record's unix path, or None for "off").
    """

    OWN_RECORD = "own"

    def __init__(self, test, option=3, dns=None, dnsip=None, dnsport=None,
                 port=None, args=None, env=None, tools=True, utf8=False,
                 listen=None, stdin=None, preexec=None, record=OWN_RECORD,
                 file_size_limit=None):
        self.test = test
        self.encoding = "utf-8" if utf8 else "cp949"
        self.proc = None
        self.port_opened = False
        self._stdin = subprocess.PIPE if stdin is None else stdin
        self._preexec = preexec
        folder = tempfile.TemporaryDirectory(prefix="gw-e2e-")
        test.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.launches = LaunchLog(test, self.folder, self.describe)
        self.file_size_limit = file_size_limit
        self._record_setting(record)
        test.addCleanup(self.stop)
        # Runs before the stop above (cleanups run last first) and stops it itself.
        test.addCleanup(self._no_sanitizer_report)
        self._env = self._build_env(env, tools, utf8)
        if dns is not None:
            dnsip, dnsport = dnsip or "127.0.0.1", dnsport or str(dns.port)
        self._dns = (dnsip or "127.0.0.1", dnsport or "1")
        if listen is None:
            listen = args is None
        self._start(option, port, args, listen)

    def _record_setting(self, record):
        if record == self.OWN_RECORD:
            self.record_path = os.path.join(self.folder, "record.csv")
            self._record_env = TARGET.host_path(self.record_path)
        elif record is None:
            self.record_path = os.path.join(self.folder, "gradewell-record.csv")
            self._record_env = None
        elif record == "off":
            self.record_path, self._record_env = None, "off"
        else:
            self.record_path, self._record_env = record, TARGET.host_path(record)

    def record_rows(self):
        """The grading record's rows as lists of cells (header first), read
        with Python's csv module after its byte order mark."""
        return read_record(self.record_path)

    def _build_env(self, env, tools, utf8):
        extra = self.launches.env()
        extra["GRADEWELL_RECORD"] = self._record_env
        if tools and TARGET.tools_by_setting:
            standin = TARGET.host_path(TARGET.program("standin"))
            extra["GRADEWELL_BROWSER"] = standin
            extra["GRADEWELL_SSH_CLIENT"] = standin
        extra.update(env or {})
        return TARGET.environment(extra, utf8)

    def _start(self, option, port, args, listen):
        attempts = 1 if (port is not None or args is not None) else 5
        for _ in range(attempts):
            self.port = port if port is not None else free_port()
            argv = args if args is not None else [
                str(self.port), self._dns[0], str(self._dns[1]), str(option)]
            self._spawn(argv)
            if not listen:
                threading.Thread(target=self._watch_port, daemon=True).start()
                return
            if self._wait_listening():
                return
            if b"bind() error" not in self.stderr() or attempts == 1:
                break
            self.stop()
        self.test.fail("station did not start listening on port %d%s"
                       % (self.port, self.describe()))

    def _spawn(self, argv):
        if TARGET.win32 and wine_not_ready(TARGET.bin_dir):
            self.test.fail(wine_not_ready(TARGET.bin_dir))
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(
            TARGET.command("gradewell", argv), env=self._env, cwd=self.folder,
            stdin=self._stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True, preexec_fn=self._limits())
        self._out = _Stream(self.proc.stdout, self._cond)
        self._err = _Stream(self.proc.stderr, self._cond)

    def _limits(self):
        """What runs in the child before the station: preexec, then the file size limit."""
        limit, first = self.file_size_limit, self._preexec
        if limit is None:
            return first

        def apply():
            import resource
            if first is not None:
                first()
            # Ignored, not caught, so that it stays ignored across exec.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return apply

    def _wait_listening(self):
        deadline = time.monotonic() + TARGET.listen_timeout
        while time.monotonic() < deadline:
            if port_listening(self.port):
                return True
            if self.proc.poll() is not None:
                self._drain()
                return False
            time.sleep(0.01)
        return False

    def _watch_port(self):
        while self.proc.poll() is None:
            if port_listening(self.port):
                self.port_opened = True
            time.sleep(0.005)

    # -- console ------------------------------------------------------------

    def _bytes(self, text):
        return text if isinstance(text, bytes) else text.encode(self.encoding)

    def expect(self, want, timeout=DEFAULT_TIMEOUT, stream="stdout"):
        """Waits until the output after the cursor holds want (str or bytes);
        moves the cursor past it and returns what came before it."""
        want = self._bytes(want)
        s = self._out if stream == "stdout" else self._err
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                text = s.text()
                i = text.find(want, s.cursor)
                if i >= 0:
                    before, s.cursor = text[s.cursor:i], i + len(want)
                    return before
                left = deadline - time.monotonic()
                if left <= 0 or s.done:
                    break
                self._cond.wait(min(left, 0.1))
        self.test.fail("expected %r on %s within %ss%s"
                       % (want, stream, timeout, self.describe()))

    def expect_stderr(self, want, timeout=DEFAULT_TIMEOUT):
        return self.expect(want, timeout, "stderr")

    def settle_output(self, timeout=DEFAULT_TIMEOUT):
        """Waits until everything the station has written to stdout so far has
        been read in: after a reply, whatever it printed before sending it."""
        if not wait_until(self._out.drained, timeout):
            self.test.fail("stdout was not read in within %ss%s" % (timeout, self.describe()))

    def pending(self, stream="stdout"):
        """Output after the cursor, which stays where it is."""
        s = self._out if stream == "stdout" else self._err
        with self._cond:
            return s.text()[s.cursor:]

    def assert_quiet(self, within=0.5):
        """Waits within seconds and asserts nothing new on stdout or stderr."""
        time.sleep(within)
        self.test.assertEqual((self.pending(), self.pending("stderr")), (b"", b""),
                              "station printed unexpectedly" + self.describe())

    def send_line(self, text):
        """Writes one operator line (str or bytes, without its line end)."""
        self.send_raw(self._bytes(text) + b"\n")

    def send_raw(self, data):
        """Writes console bytes exactly as given."""
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            self.test.fail("station console is closed" + self.describe())

    def close_console(self):
        """Ends the operator console's input."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()

    def stdout(self):
        """All stdout so far, normalised (LF line ends)."""
        with self._cond:
            return self._out.text()

    def stderr(self):
        with self._cond:
            return self._err.text()

    def describe(self):
        """What the station has printed so far, for failure messages."""
        state = "running" if self.proc and self.proc.poll() is None \
            else "exited with %s" % (self.proc.returncode if self.proc else "-")
        return "\n  station %s\n  stdout: %r\n  stderr: %r" % (
            state, self.stdout() if self.proc else b"",
            self.stderr() if self.proc else b"")

    # -- process ------------------------------------------------------------

    def running(self):
        return self.proc.poll() is None

    def threads(self):
        """How many threads the station process has now (0 once it has ended).
        A student thread ends only after it has removed its connection, so a
        drop tells that a student who left is gone from the client table."""
        try:
            return len(os.listdir("/proc/%d/task" % self.proc.pid))
        except OSError:
            return 0

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the station ends; its exit status. All its output has
        been read when this returns."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.test.fail("station still running after %ss%s"
                           % (timeout, self.describe()))
        self._drain()
        return status

    def _drain(self):
        self._out.join(DEFAULT_TIMEOUT)
        self._err.join(DEFAULT_TIMEOUT)

    def _no_sanitizer_report(self):
        self.stop()
        assert_no_sanitizer_report(self.test, self.stderr(), "the station")

    def stop(self):
        """Kills the station and everything it started (its process group).
        Held stand-ins are released first, since they may hold its output open."""
        if self.proc is None:
            return
        self.launches.release()
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        self._drain()


RECORD_BOM = b"\xef\xbb\xbf"
RECORD_HEADER = ["time", "station", "client_id", "student_address", "request", "name",
                 "host_name", "address", "login", "outcome", "detail", "evidence", "student",
                 "connection"]
# The record of version 1.0, which the station no longer adds to.
RECORD_HEADER_1_0 = RECORD_HEADER[:12]


def read_record(path):
    """A grading record's rows as lists of str cells, the header first."""
    import csv
    import io
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(RECORD_BOM):
        data = data[len(RECORD_BOM):]
    return list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))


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


# ---------------------------------------------------------------------------
# Students.


class Student:
    """A raw TCP student connected to the station on 127.0.0.1.

    Student(test, station) or Student(test, port). Replies are read with one
    receive, as the client reads them."""

    def __init__(self, test, station, timeout=DEFAULT_TIMEOUT):
        self.test = test
        self.station = station if isinstance(station, Station) else None
        port = station.port if self.station else station
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        test.addCleanup(self.close)

    def _describe(self):
        return self.station.describe() if self.station else ""

    def send(self, data):
        """Sends data exactly (the caller includes any zero byte)."""
        self.sock.sendall(data)

    def request(self, text):
        """Sends one request: text (str as code page 949, or bytes) and its zero byte."""
        self.send(cp949(text) + b"\0")

    def recv_reply(self, timeout=DEFAULT_TIMEOUT):
        """The bytes of one receive; fails when nothing comes or the link closes."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            self.test.fail("no reply within %ss%s" % (timeout, self._describe()))
        except ConnectionError as e:
            self.test.fail("connection lost (%s) waiting for a reply%s"
                           % (e, self._describe()))
        if not data:
            self.test.fail("connection closed waiting for a reply" + self._describe())
        return data

    def refused_at_once(self, within):
        """Sends "$1" and tells whether the option 3 refusal came back within
        seconds: False when the connection is closed or nothing comes."""
        try:
            self.request("$1")
            self.sock.settimeout(within)
            return self.sock.recv(100) == REFUSAL
        except OSError:
            return False

    def assert_no_reply(self, within=0.5):
        """Asserts nothing arrives within seconds and the link stays open."""
        self.sock.settimeout(within)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return
        except ConnectionError as e:
            self.test.fail("connection lost (%s)%s" % (e, self._describe()))
        self.test.fail("unexpected %s%s" % (
            "close" if not data else "reply %r" % data, self._describe()))

    def closed(self, timeout=DEFAULT_TIMEOUT):
        """True when the station closes this connection within timeout seconds
        (data that arrives first is skipped); False when it stays open."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                if not self.sock.recv(4096):
                    return True
            except socket.timeout:
                return False
            except ConnectionError:
                return True

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------------------
# The DNS registration service.


class ScriptedServer:
    """A TCP server on 127.0.0.1, on a port the system chooses, that answers
    every chunk it receives with the next entry of its script (bytes to send,
    CLOSE, or an action of the kind below), then with default. It records the
    chunks of each connection; the test's clean-up closes it.

    With listening false it holds its port without listening, so connections
    to it are refused."""

    CLOSE = ("close",)
    name = "scripted server"

    def __init__(self, test, replies, default, listening=True):
        self.test = test
        self.script = list(replies)
        self.default = default
        self.connections = []      # per connection: its list of chunks
        self.closed_by_peer = []   # per connection: the peer ended it
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._socks = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        test.addCleanup(self.close)
        if listening:
            self.sock.listen(5)
            self.sock.settimeout(0.1)
            threading.Thread(target=self._accept_loop, daemon=True).start()

    def set_replies(self, replies):
        """Replaces the rest of the script."""
        with self._cond:
            self.script = list(replies)

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self.connections.append([])
                self.closed_by_peer.append(False)
                index = len(self.connections) - 1
                self._socks.append(conn)
                self._cond.notify_all()
            threading.Thread(target=self._serve, args=(conn, index), daemon=True).start()

    def _serve(self, conn, index):
        try:
            conn.settimeout(0.1)
        except OSError:
            return   # closed by the test's clean-up before this thread began
        while not self._stop.is_set():
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            with self._cond:
                if chunk:
                    self.connections[index].append(chunk)
                    action = self.script.pop(0) if self.script else self.default
                else:
                    self.closed_by_peer[index] = True
                self._cond.notify_all()
            if not chunk or not self._answer(conn, action):
                return

    def _answer(self, conn, action):
        """Carries out one script entry; False when the link is closed."""
        try:
            if action == self.CLOSE:
                conn.close()
                return False
            data = self._reply_bytes(action)
            if data is None:
                return not self._stop.is_set()
            conn.sendall(data)
            return True
        except OSError:
            return False

    def _reply_bytes(self, action):
        """The bytes an action sends, or None to send nothing."""
        return action

    def chunks(self):
        """Every chunk received, over all connections, in order."""
        with self._cond:
            return [c for conn in self.connections for c in conn]

    def connection_count(self):
        with self._cond:
            return len(self.connections)

    def used_connections(self):
        """How many connections carried at least one chunk: a station that
        the harness started again after a port clash leaves behind the link
        of its first try, which never carried anything."""
        with self._cond:
            return len([conn for conn in self.connections if conn])

    def wait_chunks(self, count, timeout=DEFAULT_TIMEOUT):
        """Waits until count chunks have arrived in all; returns them all."""
        with self._cond:
            if not self._cond.wait_for(lambda: sum(map(len, self.connections)) >= count,
                                       timeout):
                self.test.fail("%s: expected %d chunk(s) within %ss, got %r"
                               % (self.name, count, timeout, self.connections))
        return self.chunks()

    def close(self):
        self._stop.set()
        for s in [self.sock] + self._socks:
            try:
                s.close()
            except OSError:
                pass


class FakeDns(ScriptedServer):
    """A scripted DNS registration service on 127.0.0.1, OS-chosen port.

    Every chunk received on every connection is recorded (connections[i] is
    the list of chunks of the i-th connection). Each chunk is answered by the
    next entry of the script, shared by all connections, then by default:

        b"..."               sent as it is (garbage too)
        FakeDns.CLOSE        the link is closed
        FakeDns.SILENT       no answer; the link stays open
        FakeDns.later(s, b)  b is sent after s seconds

    FakeDns(test, listening=False) holds a port on which nothing listens, so
    connections to it are refused.
    """

    SILENT = ("silent",)
    name = "fake DNS"

    @staticmethod
    def later(seconds, data):
        return ("later", seconds, data)

    def __init__(self, test, replies=(), default=b"0 ok\0", listening=True):
        super().__init__(test, replies, default, listening)

    def _reply_bytes(self, action):
        if action == self.SILENT:
            return None
        if isinstance(action, tuple) and action[0] == "later":
            return None if self._stop.wait(action[1]) else action[2]
        return action

    def wait_connections(self, count=1, timeout=DEFAULT_TIMEOUT):
        """Waits until count connections have been accepted."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.connections) >= count, timeout):
                self.test.fail("fake DNS: %d connection(s) within %ss, expected %d"
                               % (len(self.connections), timeout, count))
            return len(self.connections)

    def settled_connections(self, quiet=0.3):
        """The number of connections once any still in the listen queue has
        been accepted (the accept loop looks every 0.1 s): use it after the
        station has ended to check that it never connected."""
        time.sleep(quiet)
        with self._cond:
            return len(self.connections)
