"""The harness's own pieces: the stand-in's record, the launch log, FakeDns.

These run the built stand-in directly (under Wine for win32), so a broken
stand-in or record format shows here and not as a puzzling station failure.
"""

import os
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (TARGET, APPROVAL_END, DEFAULT_TIMEOUT, FD3_UNREADABLE, FakeDns, LaunchLog,
                     Station, Student, decode_fd3, decode_launch_record, encode_launch_record,
                     processes_of, timeout_of, wait_until)

AWKWARD = [
    [],
    [b"plain"],
    [b""],
    [b"a b", b"", b"c"],
    [b'say "hi"', b"back\\slash", b"tail\\", b'\\"', b"\\\\\""],
    [b"%PATH% $HOME & | < > ^ ; * ?"],
    [b"-newtab", b"[kim]", b"-url", b"ssh://kim:p w@10.0.0.7:8022"],
]
# Code page 949 bytes, the extended syllables beyond EUC-KR included (똠).
KOREAN = [["홍길동".encode("cp949"), "가 나".encode("cp949"), "똠".encode("cp949")]]


class RecordFormat(unittest.TestCase):
    def test_round_trip(self):
        for args in AWKWARD + KOREAN:
            with self.subTest(args=args):
                self.assertEqual(decode_launch_record(encode_launch_record(args)), args)

    def test_known_form(self):
        self.assertEqual(encode_launch_record([b"a b", b""]), b"2 612062 -")
        self.assertEqual(decode_launch_record(b"0"), [])

    def test_damaged_record(self):
        with self.assertRaises(ValueError):
            decode_launch_record(b"2 61")

    def test_descriptor_3_field(self):
        cases = [(b"1 61", [b"a"], None), (b"1 61 fd3:70770a", [b"a"], b"pw\n"),
                 (b"0 fd3:-", [], b""), (b"1 - fd3:?", [b""], FD3_UNREADABLE)]
        for line, args, fd3 in cases:
            with self.subTest(line=line):
                self.assertEqual((decode_launch_record(line), decode_fd3(line)), (args, fd3))


class StandIn(unittest.TestCase):
    def setUp(self):
        if TARGET.win32:
            from harness import wine_not_ready
            reason = wine_not_ready(TARGET.bin_dir)
            if reason:
                self.fail(reason)
        folder = tempfile.TemporaryDirectory(prefix="gw-standin-")
        self.addCleanup(folder.cleanup)
        self.log = LaunchLog(self, folder.name)

    def run_standin(self, args, extra=None, timeout=DEFAULT_TIMEOUT):
        env = TARGET.environment(dict(self.log.env(), **(extra or {})))
        return subprocess.run(TARGET.command("standin", args), env=env,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout).returncode

    def test_arguments_arrive_exactly_and_in_order(self):
        cases = AWKWARD + KOREAN
        for args in cases:
            self.assertEqual(self.run_standin(args), 0)
        self.assertEqual(self.log.launches(), cases)

    @unittest.skipIf(TARGET.win32, "descriptor 3 carries a secret on POSIX only")
    def test_descriptor_3_is_recorded(self):
        def with_fd3(fd):
            # dup2 onto itself would leave the pipe's close-on-exec mark.
            return lambda: os.set_inheritable(3, True) if fd == 3 else os.dup2(fd, 3)
        read_end, write_end = os.pipe()
        os.write(write_end, b"S3cret pw\n")
        os.close(write_end)
        with tempfile.TemporaryFile() as regular:
            env = TARGET.environment(self.log.env())
            for fd in (read_end, regular.fileno()):
                subprocess.run(TARGET.command("standin", ["x"]), env=env, timeout=DEFAULT_TIMEOUT,
                               stdin=subprocess.DEVNULL, capture_output=True,
                               preexec_fn=with_fd3(fd), close_fds=False)
        os.close(read_end)
        self.assertEqual(self.run_standin(["y"]), 0)
        self.assertEqual(self.log.launches(), [[b"x"], [b"x"], [b"y"]])
        self.assertEqual(self.log.descriptor3(), [b"S3cret pw\n", FD3_UNREADABLE, None])

    def test_exit_status(self):
        for status in (0, 1, 7):
            with self.subTest(status=status):
                self.assertEqual(self.run_standin([], {"STANDIN_STATUS": str(status)}), status)

    def test_hold_until_release(self):
        self.log.hold()
        env = TARGET.environment(self.log.env())
        proc = subprocess.Popen(TARGET.command("standin", ["held"]), env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(proc.kill)
        self.assertEqual(self.log.wait(1, timeout_of(10)), [[b"held"]])
        time.sleep(0.3)   # a pause: held, it must not end by itself meanwhile
        self.assertIsNone(proc.poll(), "stand-in did not hold")
        self.log.release()
        self.assertEqual(proc.wait(timeout_of(5)), 0)


class FakeDnsService(unittest.TestCase):
    def connect(self, dns):
        s = socket.create_connection(("127.0.0.1", dns.port), timeout=DEFAULT_TIMEOUT)
        self.addCleanup(s.close)
        return s

    def test_script_then_default(self):
        dns = FakeDns(self, replies=[b"1 no\0", b"garbage"])
        s = self.connect(dns)
        answers = []
        for command in (b"a 1\0", b"b 2\0", b"c 3\0"):
            s.sendall(command)
            answers.append(s.recv(100))
            dns.wait_chunks(len(answers))
        self.assertEqual(answers, [b"1 no\0", b"garbage", b"0 ok\0"])
        self.assertEqual(dns.connections, [[b"a 1\0", b"b 2\0", b"c 3\0"]])

    def test_close_silent_later(self):
        dns = FakeDns(self, replies=[FakeDns.SILENT, FakeDns.later(0.2, b"0\0"), FakeDns.CLOSE])
        s = self.connect(dns)
        s.sendall(b"x\0")
        s.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            s.recv(100)
        s.settimeout(DEFAULT_TIMEOUT)
        s.sendall(b"y\0")
        self.assertEqual(s.recv(100), b"0\0")
        s.sendall(b"z\0")
        self.assertEqual(s.recv(100), b"")
        second = self.connect(dns)
        second.sendall(b"w\0")
        self.assertEqual(second.recv(100), b"0 ok\0")
        self.assertEqual(dns.connections, [[b"x\0", b"y\0", b"z\0"], [b"w\0"]])

    def test_not_listening_refuses(self):
        dns = FakeDns(self, listening=False)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", dns.port), timeout=DEFAULT_TIMEOUT)
        self.assertEqual(dns.connections, [])


class StationFixture(unittest.TestCase):
    def test_stop_leaves_no_process(self):
        station = Station(self, option=3)
        student = Student(self, station)
        station.launches.hold()
        student.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        station.send_line("0n")
        station.launches.wait(1)   # the browser stand-in now waits
        self.assertGreaterEqual(len(processes_of(station.launches)), 2)
        station.stop()
        self.assertTrue(wait_until(lambda: not processes_of(station.launches), DEFAULT_TIMEOUT),
                        "left behind: %r" % processes_of(station.launches))

    def test_port_watcher_sees_a_listening_station(self):
        station = Station(self, option=3, listen=False)
        self.assertTrue(wait_until(lambda: station.port_opened, TARGET.listen_timeout),
                        station.describe())

    def test_output_is_read_as_lf_lines(self):
        station = Station(self, args=[])
        station.wait_exit()
        self.assertTrue(station.stdout().endswith(b"<option>\n"), station.describe())
        self.assertNotIn(b"\r", station.stdout())



class FirstMiss(unittest.TestCase):
    """A test stops at its first missing output: a later wait fails at once."""

    def test_a_later_wait_fails_at_once(self):
        quiet = socket.socket()
        self.addCleanup(quiet.close)
        quiet.bind(("127.0.0.1", 0))
        quiet.listen(1)
        student = Student(self, quiet.getsockname()[1])
        with self.assertRaises(AssertionError):
            student.recv_reply(timeout=0.2)
        for wait in (lambda: student.recv_reply(timeout=60),
                     lambda: FakeDns(self).wait_connections(1, timeout=60)):
            start = time.monotonic()
            with self.assertRaises(AssertionError) as caught:
                wait()
            self.assertLess(time.monotonic() - start, 5)
            self.assertIn("an earlier wait failed (no reply within 0.2s", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
