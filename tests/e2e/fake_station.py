"""A stand-in grading station for the student client's end-to-end tests, and a
runner for askwell itself.

    station = FakeStation(test, replies=[b"ok\\0", FakeStation.CLOSE])
    run = run_client(test, station.port, "1\\nweb1 10.0.0.1\\n", name="abc")
    run.status, run.stdout, run.stderr     # stdout with LF line ends
    station.chunks()                        # every chunk received, in order

The station listens on 127.0.0.1 at a port the OS chooses. Every chunk that
one receive returns is recorded and answered by the next entry of the script,
then by the default:

    b"..."                 sent as it is (with or without a zero byte)
    FakeStation.CLOSE      the connection is closed
    FakeStation.held(ev)   nothing is sent until the threading.Event ev is set,
                           then b"held\\0"
    FakeStation.finish(data, ev)
                           data is sent, then the station closes its sending
                           side (the client sees the connection closed) and
                           sets ev; it still records what the client sends
    FakeStation.finish_when(data, ev)
                           data is sent; once the test sets ev, the station
                           closes its sending side
    FakeStation.pieces(part, ..., sent=ev)
                           each bytes part is sent as a segment of its own, a
                           pause between them; a threading.Event among them
                           holds the rest until the test sets it; the station
                           sets sent (when given) once all are sent

Every wait is bounded. Standard library only.
"""

import socket
import subprocess
import threading
import time

from harness import (DEFAULT_TIMEOUT, TARGET, ScriptedServer, assert_no_sanitizer_report, timeout_of,
                     wine_not_ready)


class FakeStation(ScriptedServer):
    """A stand-in station: answers each request with the next scripted reply.

        b"..."                    sent as it is
        FakeStation.CLOSE         the connection is closed
        FakeStation.held(event)   b"held\\0" once event is set
        FakeStation.finish(data, event)   data, then its sending side closed
    """

    name = "fake station"

    @staticmethod
    def held(event):
        return ("held", event)

    @staticmethod
    def finish(data, event):
        return ("finish", data, event)

    @staticmethod
    def finish_when(data, event):
        return ("finish_when", data, event)

    # The pause between pieces, so that each leaves as a segment of its own
    # (the client's receive may still find two together; it must not matter).
    PIECE_PAUSE = 0.05

    @staticmethod
    def pieces(*parts, sent=None):
        return ("pieces", parts, sent)

    def _wait(self, event):
        """Waits for the test's event, or for the station's clean-up."""
        while not event.wait(0.1):
            if self._stop.is_set():
                return False
        return True

    def _send_pieces(self, conn, parts):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i, part in enumerate(parts):
            if isinstance(part, threading.Event):
                if not self._wait(part):
                    return False
                continue
            if i > 0:
                time.sleep(self.PIECE_PAUSE)
            conn.sendall(part)
        return True

    def __init__(self, test, replies=(), default=b"ok\0"):
        super().__init__(test, replies, default)

    def _answer(self, conn, action):
        try:
            if isinstance(action, tuple) and action[0] == "pieces":
                done = self._send_pieces(conn, action[1])
                if done and action[2] is not None:
                    action[2].set()
                return done
            if isinstance(action, tuple) and action[0] == "finish_when":
                conn.sendall(action[1])
                if self._wait(action[2]):
                    conn.shutdown(socket.SHUT_WR)
                return True
        except OSError:
            return False
        if isinstance(action, tuple) and action[0] == "finish":
            try:
                conn.sendall(action[1])
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                return False
            finally:
                action[2].set()
            return True
        return super()._answer(conn, action)

    def _reply_bytes(self, action):
        if isinstance(action, tuple) and action[0] == "held":
            while not action[1].wait(0.1):
                if self._stop.is_set():
                    return None
            return b"held\0"
        return action

    def wait_peer_closed(self, timeout=DEFAULT_TIMEOUT):
        """True when the client closed its first connection within timeout."""
        with self._cond:
            return self._cond.wait_for(
                lambda: bool(self.closed_by_peer) and self.closed_by_peer[0], timeout)


class ClientRun:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return "status %r\n  stdout: %r\n  stderr: %r" % (self.status, self.stdout, self.stderr)


def client_env(test, utf8=False):
    """askwell's environment; fails the test when the Wine prefix is missing."""
    if TARGET.win32:
        why = wine_not_ready(TARGET.bin_dir)
        if why:
            test.fail(why)
    return TARGET.environment(None, utf8)


def run_client(test, port, console=b"", name="abc", args=None, utf8=False,
               timeout=None):
    """Runs askwell to its end with console (str as code page 949, or as UTF-8
    when utf8; or bytes) as the whole of its standard input."""
    if args is None:
        args = ["127.0.0.1", str(port), name]
    if isinstance(console, str):
        console = console.encode("utf-8" if utf8 else "cp949")
    timeout = timeout or timeout_of(10)
    try:
        done = subprocess.run(TARGET.command("askwell", args), input=console,
                              capture_output=True, env=client_env(test, utf8), timeout=timeout)
    except subprocess.TimeoutExpired as e:
        test.fail("askwell still running after %ss; stdout %r" % (timeout, e.stdout))
    assert_no_sanitizer_report(test, done.stderr, "askwell")
    return ClientRun(done.returncode, TARGET.normalise(done.stdout, True),
                     TARGET.normalise(done.stderr, True))


class LiveClient:
    """askwell started with its standard input kept open, to watch what it
    shows before it blocks."""

    def __init__(self, test, port, name="abc", utf8=False):
        self.test = test
        self.proc = subprocess.Popen(
            TARGET.command("askwell", ["127.0.0.1", str(port), name]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=client_env(test, utf8))
        self.raw = bytearray()
        self._cond = threading.Condition()
        self._done = False
        threading.Thread(target=self._read, daemon=True).start()
        test.addCleanup(self.stop)

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            with self._cond:
                if chunk:
                    self.raw += chunk
                else:
                    self._done = True
                self._cond.notify_all()
            if not chunk:
                return

    def output(self):
        with self._cond:
            return TARGET.normalise(self.raw, self._done)

    def wait_output(self, want, timeout=DEFAULT_TIMEOUT):
        """Waits until stdout so far ends with want; fails otherwise."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not TARGET.normalise(self.raw, self._done).endswith(want):
                left = deadline - time.monotonic()
                if left <= 0 or self._done:
                    self.test.fail("askwell output %r does not end with %r"
                                   % (TARGET.normalise(self.raw, self._done), want))
                self._cond.wait(min(left, 0.1))

    def error_output(self):
        """Standard error, once askwell has ended."""
        return TARGET.normalise(self.proc.stderr.read(), True)

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.test.fail("askwell still running after %ss" % timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(DEFAULT_TIMEOUT)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except (OSError, BrokenPipeError):
                pass
