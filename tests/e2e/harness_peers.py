"""What the station talks to over TCP in the end-to-end harness: students
(Student) and scripted servers (ScriptedServer, and FakeDns, the scripted DNS
registration service). Tests import these names from harness, not from this
module. Standard library only.
"""

import socket
import threading
import time

from harness_station import Station
from harness_target import (DEFAULT_TIMEOUT, REFUSAL, cp949, missed, no_earlier_miss, tcp_queues,
                            tcp_sockets, wait_until)

# ---------------------------------------------------------------------------
# Students.


class Student:
    """A raw TCP student connected to the station on 127.0.0.1.

    Student(test, station) or Student(test, port). Replies are read with one
    receive, as the client reads them. source="127.x.y.z": the student's PC is
    that loopback address instead of 127.0.0.1."""

    def __init__(self, test, station, timeout=DEFAULT_TIMEOUT, source=None):
        self.test = test
        self.station = station if isinstance(station, Station) else None
        self.station_port = station.port if self.station else station
        self.sock = socket.create_connection(("127.0.0.1", self.station_port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.port = self.sock.getsockname()[1]
        test.addCleanup(self.close)

    def _describe(self):
        return self.station.describe() if self.station else ""

    def wait_let_in(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the station has taken this connection from its listen
        queue: its start-up, looks included, is over. For a listening socket
        the kernel's table gives the queue's length as its receive queue."""
        def taken():
            listener = tcp_queues(self.station_port, 0)
            return listener is not None and listener[2] == 0
        if not wait_until(taken, timeout):
            self.test.fail("the station did not let the student in within %ss%s"
                           % (timeout, self._describe()))

    def send(self, data):
        """Sends data exactly (the caller includes any zero byte)."""
        self.sock.sendall(data)

    def request(self, text):
        """Sends one request: text (str as code page 949, or bytes) and its zero byte."""
        self.send(cp949(text) + b"\0")

    def recv_reply(self, timeout=DEFAULT_TIMEOUT):
        """The bytes of one receive; fails when nothing comes or the link closes."""
        no_earlier_miss(self.test)
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            missed(self.test, "no reply within %ss%s" % (timeout, self._describe()))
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

    def wait_taken(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the station's receive has taken all this student sent:
        its end acknowledged every byte, and none is left unread there."""
        def acknowledged():
            mine = tcp_queues(self.port, self.station_port)
            return mine is not None and mine[1] == 0

        def read():
            theirs = tcp_queues(self.station_port, self.port)
            return theirs is not None and theirs[2] == 0
        # In that order: a byte still on its way is in neither queue.
        if not (wait_until(acknowledged, timeout) and wait_until(read, timeout)):
            self.test.fail("the station did not read what was sent within %ss%s"
                           % (timeout, self._describe()))

    def leave(self, timeout=DEFAULT_TIMEOUT):
        """Closes the connection (a reset when SO_LINGER says so) and waits
        until the station's end of it has seen that: no longer established in
        the kernel's table, so the station finds a student gone whenever it
        looks."""
        self.close()

        def seen():
            theirs = tcp_queues(self.station_port, self.port)
            return theirs is None or theirs[0] != "01"
        if not wait_until(seen, timeout):
            self.test.fail("the station's end did not see the student leave within %ss%s"
                           % (timeout, self._describe()))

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
        no_earlier_miss(self.test)
        with self._cond:
            if not self._cond.wait_for(lambda: sum(map(len, self.connections)) >= count,
                                       timeout):
                missed(self.test, "%s: expected %d chunk(s) within %ss, got %r"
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
        no_earlier_miss(self.test)
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.connections) >= count, timeout):
                missed(self.test, "fake DNS: %d connection(s) within %ss, expected %d"
                       % (len(self.connections), timeout, count))
            return len(self.connections)

    def live_links(self):
        """How many connections to this service are established this moment,
        accepted or still in its listen queue, from the kernel's table: a
        station that the harness started again after a port clash has ended,
        and the link of its first try is established no more."""
        return sum(1 for _, remote, fields in tcp_sockets()
                   if remote == self.port and fields[3] == "01")

    def settled_connections(self, quiet=0.3):
        """The number of connections once any still in the listen queue has
        been accepted (the accept loop looks every 0.1 s): use it after the
        station has ended to check that it never connected."""
        time.sleep(quiet)
        with self._cond:
            return len(self.connections)
