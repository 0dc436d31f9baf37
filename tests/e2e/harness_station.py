"""The station side of the end-to-end harness: Station (gradewell started for
one test, with its scripted operator console), the capture of its output, and
the LaunchLog of the stand-in browser / SSH client with the encoding of its
records (tests/standin/standin.cpp writes them). Tests import these names from
harness, not from this module. Standard library only.
"""

import os
import select
import signal
import subprocess
import tempfile
import threading
import time

from harness_record import read_record
from harness_target import (DEFAULT_TIMEOUT, TARGET, assert_no_sanitizer_report, free_port,
                            missed, no_earlier_miss, port_listening, wait_until, wine_not_ready)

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
        no_earlier_miss(self.test)
        if not wait_until(lambda: len(self.launches()) >= count, timeout):
            missed(self.test, "expected %d launch(es) within %ss, got %r%s"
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
        no_earlier_miss(self.test)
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
        missed(self.test, "expected %r on %s within %ss%s"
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
        if self.proc is None:
            return  # it never started: the test has already failed with the reason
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
