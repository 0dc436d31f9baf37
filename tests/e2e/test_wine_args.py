"""Arguments and program paths through the real Windows launch path, under Wine.

Three parts:
  - ArgumentTable: tests/wine/wine_argtable.exe calls pf_launch_and_wait with a
    table of awkward arguments (blanks, quotes, backslashes before quotes, a
    trailing backslash, empty ones, & | < > ^ %, code page 949 bytes). The
    launched program records what it received: the stand-in as the C runtime
    reads its command line, wine_wargs.exe as CommandLineToArgvW reads it.
  - StationLaunches: the real gradewell.exe, with the stand-ins at the Windows
    candidate paths inside the private prefix, launches them for "$3" and "$2"
    with student text that holds the same kinds of signs.
  - CandidateChoice: what gradewell.exe makes of candidate paths that hold
    nothing, or a folder that passes the existence test but does not start.

Runs only for the win32 build (GW_TARGET=win32) in the prefix that
tests/wine/setup-prefix.sh made.
"""

import os
import subprocess
import tempfile
import unittest

import wine
from harness import APPROVAL_END, TARGET, FakeDns, Station, Student, cp949, decode_launch_record

NO_BROWSER = b"error: cannot find Goole Chrome\n"
NO_SSH_CLIENT = b"error: cannot find Xshell program\n"
NOT_WIN32 = "the Windows launch path exists only in the win32 build under Wine (GW_TARGET=win32)"

BROWSER_X86, BROWSER = wine.BROWSER_CANDIDATES
SSH_C_X86, SSH_C, SSH_D_X86, SSH_D = wine.SSH_CANDIDATES

VM_APPROVED = b"\n ok: your VM is registered in database.\n"
VM_VERDICT_1 = " Web Server 테스트, SSH테스트 모두 통과"
VM_VERDICT_PROMPT = "(4)실패 ? "
WEB_VERDICT_1 = "IP테스트, DNS테스트 모두 통과"
WEB_VERDICT_PROMPT = "(4)실패 ? "
DOMAIN = "netlab.example"


class WineTest(unittest.TestCase):
    def setUp(self):
        if not TARGET.win32:
            self.skipTest(NOT_WIN32)
        reason = wine.not_ready(TARGET.bin_dir)
        if reason:
            self.fail(reason)


class ArgumentTable(WineTest):
    """Every launch of the table arrives with exactly its arguments."""

    def run_table(self, program):
        table = TARGET.program("wine_argtable")
        if not os.path.exists(table):
            self.fail("%s missing: the win32 build must build tests/wine "
                      "(add_subdirectory(wine) in tests/CMakeLists.txt)" % table)
        folder = tempfile.TemporaryDirectory(prefix="gw-wine-args-")
        self.addCleanup(folder.cleanup)
        log = os.path.join(folder.name, "launches.log")
        env = TARGET.environment({"STANDIN_LOG": wine.windows_path(log)})
        done = subprocess.run(wine.command(table, [wine.windows_path(program)]), env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        out = done.stdout.replace(b"\r\n", b"\n").split(b"\n")
        failures = [line for line in out if line.startswith(b"fail ")]
        self.assertEqual(failures, [], done.stderr)
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = [decode_launch_record(line[len(b"launch "):])
                    for line in out if line.startswith(b"launch ")]
        with open(log, "rb") as f:
            logged = [decode_launch_record(line) for line in f.read().split(b"\n")[:-1]]
        self.assertGreater(len(expected), 60)
        self.assertEqual(len(logged), len(expected))
        for i, (want, got) in enumerate(zip(expected, logged)):
            self.assertEqual(got, want, "launch %d" % i)

    def test_c_runtime_reads_back_every_argument(self):
        self.run_table(TARGET.program("standin"))

    def test_command_line_to_argv_reads_back_every_argument(self):
        self.run_table(TARGET.program("wine_wargs"))


def quoted(win_path):
    """A tool path as the station shows it on its console."""
    return b'"' + win_path.encode("ascii") + b'"'


class StationLaunches(WineTest):
    """gradewell.exe finds the stand-ins at the candidate paths and hands them
    student text unchanged."""

    # Tokens of one request: no blanks (blanks split tokens), none starting
    # with "-" or "/" (such values are never launched).
    NAME = cp949('"홍길동\\"&|<>^%\\')
    ADDRESS = cp949('1.2.3.4"\\^%PATH%')
    LOGIN = cp949('k"i\\m')
    PASSWORD = cp949('p\\\\"w&|')

    def vm_check(self, station, student):
        """One approved "$3" graded 1; returns the two console launch lines."""
        student.request(b" ".join([b"$3", self.NAME, self.ADDRESS, self.LOGIN, self.PASSWORD]))
        station.expect(APPROVAL_END)
        station.send_line("0")
        web_line = station.expect("--> (VM Web Server ")
        station.send_line("n")
        station.launches.wait(1, timeout=60)
        ssh_line = station.expect("--> (VM SSH ")
        station.send_line("n")
        station.launches.wait(2, timeout=60)
        station.expect(VM_VERDICT_PROMPT)
        station.send_line("1")
        self.assertEqual(student.recv_reply(), VM_APPROVED + cp949(VM_VERDICT_1) + b"\0")
        return web_line, ssh_line

    def test_vm_check_launches_from_the_first_candidates(self):
        wine.use_candidates(self, TARGET.bin_dir, [BROWSER_X86, BROWSER, SSH_C_X86, SSH_D])
        station = Station(self, option=3, tools=False)
        web_line, ssh_line = self.vm_check(station, Student(self, station))
        self.assertTrue(web_line.endswith(quoted(BROWSER_X86) + b" " + self.ADDRESS + b":8080"),
                        web_line)
        self.assertIn(quoted(SSH_C_X86) + b" -newtab " + self.NAME, ssh_line)
        url = b"ssh://" + self.LOGIN + b":" + self.PASSWORD + b"@" + self.ADDRESS + b":8022"
        self.assertEqual(station.launches.launches(), [
            [self.ADDRESS + b":8080"],
            [b"-newtab", self.NAME, b"-url", url],
        ])

    def test_ssh_client_only_on_the_second_disk(self):
        wine.use_candidates(self, TARGET.bin_dir, [BROWSER, SSH_D])
        station = Station(self, option=3, tools=False)
        web_line, ssh_line = self.vm_check(station, Student(self, station))
        self.assertIn(quoted(BROWSER) + b" ", web_line)
        self.assertIn(quoted(SSH_D) + b" -newtab ", ssh_line)
        self.assertEqual(len(station.launches.launches()), 2)

    def test_web_check_launches_address_and_host_name(self):
        wine.use_candidates(self, TARGET.bin_dir, [BROWSER_X86, SSH_C])
        dns = FakeDns(self, replies=[b"0 ok\0"])
        station = Station(self, option=1, dns=dns, tools=False,
                          env={"GRADEWELL_DOMAIN": DOMAIN})
        student = Student(self, station)
        # The label must be a DNS label; the address carries what quoting must keep.
        label = b"web-1"
        address = cp949('웹a\\"b&c\\')
        student.request(b" ".join([b"$1", cp949("[김]"), label, address]))
        station.expect(APPROVAL_END)
        station.send_line("0")
        self.assertTrue(student.recv_reply().startswith(b"ok"))
        student.request("$2")
        for count in (1, 2):
            station.expect("테스팅시작) ")
            station.send_line("n")
            station.launches.wait(count, timeout=60)
        station.expect(WEB_VERDICT_PROMPT)
        station.send_line("1")
        self.assertEqual(student.recv_reply(), cp949(WEB_VERDICT_1) + b"\0")
        self.assertEqual(station.launches.launches(), [
            [address + b"/wordpress"],
            [label + b"." + DOMAIN.encode() + b"/wordpress"],
        ])


class CandidateChoice(WineTest):
    def assert_ends(self, present, stdout):
        wine.use_candidates(self, TARGET.bin_dir, present)
        for args in ([], ["0", "127.0.0.1", "1", "3"]):
            with self.subTest(present=present, args=args):
                station = Station(self, args=args, tools=False)
                self.assertEqual((station.wait_exit(timeout=60), station.stdout()), (1, stdout),
                                 station.describe())

    def test_no_program_at_any_candidate(self):
        self.assert_ends([], NO_BROWSER)

    def test_no_ssh_client_at_any_candidate(self):
        self.assert_ends([BROWSER], NO_SSH_CLIENT)

    def test_browser_that_does_not_start_leaves_the_dialogue_going(self):
        wine.use_candidates(self, TARGET.bin_dir, [SSH_C], folders=[BROWSER_X86])
        station = Station(self, option=3, tools=False)
        student = Student(self, station)
        student.request("$3 kim 10.0.0.7 kim pw")
        station.expect(APPROVAL_END)
        station.send_line("0")
        self.assertIn(quoted(BROWSER_X86), station.expect("--> (VM Web Server "))
        station.send_line("n")
        self.assertIn(quoted(SSH_C), station.expect("--> (VM SSH "))
        self.assertEqual(station.launches.launches(), [])
        station.send_line("n")
        station.launches.wait(1, timeout=60)
        station.expect(VM_VERDICT_PROMPT)
        station.send_line("1")
        self.assertEqual(student.recv_reply(), VM_APPROVED + cp949(VM_VERDICT_1) + b"\0")
        self.assertEqual(station.launches.launches(),
                         [[b"-newtab", b"kim", b"-url", b"ssh://kim:pw@10.0.0.7:8022"]])


if __name__ == "__main__":
    unittest.main()
