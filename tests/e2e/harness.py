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
the Target class of harness_target.py (program path, environment, path form,
line ends).

This module only gathers the parts; tests import every name from here:

    harness_target.py   the target (Target, TARGET), fixed texts, bounded waits
                        (timeout_of, wait_until), ports, processes
    harness_station.py  Station, the capture of its output, and the stand-in's
                        LaunchLog with the encoding of its records
    harness_peers.py    Student, ScriptedServer and FakeDns
    harness_record.py   reading the grading record (read_record, RECORD_HEADER)

The rest of this folder: wine.py (the Wine specifics: prefix, paths,
arguments, candidate paths), fake_station.py (a stand-in station and a runner
for askwell's tests), and the test files, each test_*.py registered as a test
of its own by CMakeLists.txt.
"""

from harness_peers import FakeDns, ScriptedServer, Student  # noqa: F401
from harness_record import RECORD_BOM, RECORD_HEADER, RECORD_HEADER_1_0, read_record  # noqa: F401
from harness_station import (FD3_UNREADABLE, LaunchLog, Station, decode_fd3,  # noqa: F401
                             decode_launch_record, encode_launch_record)
from harness_target import (APPROVAL_END, APPROVAL_NOT_ZERO, DEFAULT_TIMEOUT,  # noqa: F401
                            NOT_A_VERDICT, REFUSAL, launch_hint,
                            SANITIZER_REPORTS, TARGET, Target, assert_no_sanitizer_report,
                            cp949, free_port, port_listening, processes_of, ssh_fd3, ssh_url,
                            tcp_queues, tcp_sockets, timeout_of, unfit_request, wait_until,
                            wine_env, wine_not_ready, wine_tools_by_setting)
