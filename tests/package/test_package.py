"""The programs of a package, run from where the package put them: askwell
against the station for one registration with the stand-in DNS service and one
virtual machine check with the recording stand-ins; where the package holds
dnsregd, one registration through the real service that then resolves; where
it holds start-station.cmd, the station started by it.

    GW_TARGET=native|win32   the target of the package
    GW_PROGRAM_DIR           the folder the package's programs are in (an
                             unpacked zip, or /usr/bin)
    GW_BIN_DIR               the build folder of the same target: the
                             stand-in programs and, for win32, the Wine prefix

tests/package/check-zip and tests/package/check-deb run it.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from fake_station import LiveClient   # noqa: E402
from harness import (APPROVAL_END, DEFAULT_TIMEOUT, REFUSAL, TARGET, FakeDns, Station,  # noqa: E402
                     Student, free_port, port_listening, timeout_of, wait_until)


def cp(text):
    return text.encode("cp949")


MENU = cp("기능(1~3) : (1)도메인등록 (2)웹서버테스트 (3) VirtualBox테스트 (9)종료 ==>> ? ")
PROMPT_1 = cp(" (입력) (ex)'myweb 192.168.0.10' ? ")
START_3 = cp("Virtual Machine 설치상태 원격테스트 (시작).... ")
VM_PASSED = (b"\n ok: your VM is registered in database.\n"
             + cp(" Web Server 테스트, SSH테스트 모두 통과") + b"\n")
VERDICT_PROMPT = cp("결과: (1)Web&SSH통과, (2)Web-only통과, (3)SSH-only통과, (4)실패 ? ")
VM_REFUSED = b"\n error:Virtual Machine data is bad. try another value.\n\0"


class FromThePackage(unittest.TestCase):
    def setUp(self):
        for name in ("gradewell", "askwell"):
            if not os.path.isfile(TARGET.program(name)):
                self.fail("%s is not in the package folder %s" % (name, TARGET.program_dir))

    def register(self, station, dns_check):
        """askwell registers web1 10.0.0.7, the operator approves; dns_check()
        runs once the station has the service's answer."""
        client = LiveClient(self, station.port, name="kim")
        client.wait_output(MENU)
        client.send(b"1\nweb1 10.0.0.7\n")
        client.wait_output(PROMPT_1)
        station.expect(APPROVAL_END)
        station.send_line("0")
        client.wait_output(MENU)
        dns_check()
        self.assertIn(PROMPT_1 + b"ok", client.output())
        client.close_input()
        self.assertEqual(client.wait_exit(), 0)

    def test_registration_with_the_stand_in_dns_service(self):
        dns = FakeDns(self, replies=[b"0 ok\0"])
        station = Station(self, option=1, dns=dns)
        self.register(station, lambda: self.assertEqual(dns.wait_chunks(1), [b"web1 10.0.0.7\0"]))

    def test_vm_check_with_the_stand_ins(self):
        station = Station(self, option=3)
        client = LiveClient(self, station.port, name="kim")
        client.wait_output(MENU)
        client.send(b"3\n" + cp("홍길동 10.0.0.7 kim pw1") + b"\n")
        client.wait_output(START_3)
        self.assertNotIn(b"pw1", station.expect(APPROVAL_END))
        station.send_line("0")
        station.expect(cp("(VM Web Server 테스팅시작) "))
        station.send_line("n")
        station.expect(cp("(VM SSH 접속 테스팅시작) "))
        station.send_line("n")
        station.expect(VERDICT_PROMPT)
        station.send_line("1")
        client.wait_output(START_3 + VM_PASSED + MENU)
        launches = station.launches.wait(2)
        self.assertEqual(launches[0], [b"10.0.0.7:8080"])
        self.assertEqual(launches[1][:2], [b"-newtab", cp("홍길동")])
        self.assertNotIn(b"pw1", station.stdout())
        client.close_input()
        self.assertEqual(client.wait_exit(), 0)

    def test_registration_through_the_packaged_dnsregd(self):
        dnsregd = TARGET.program("dnsregd")
        if TARGET.win32 or not os.path.isfile(dnsregd):
            self.skipTest("the package holds no dnsregd")
        dig = shutil.which("dig")
        if dig is None:
            self.skipTest("dig is not installed (bind9-dnsutils)")
        service = subprocess.Popen(
            [dnsregd, "-q", "0", "127.0.0.1", "0"], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=TARGET.environment())
        self.addCleanup(stop, service)
        ready = service.stdout.readline().decode("utf-8", "replace")
        link = re.search(r"station link on [\d.]+:(\d+)", ready)
        queries = re.search(r"DNS queries on [\d.]+:(\d+)", ready)
        if not (link and queries):
            self.fail("dnsregd did not get ready: %r, stderr %r" % (ready, stop(service)))
        station = Station(self, option=1, dnsip="127.0.0.1", dnsport=link.group(1))

        def resolves():
            answer = subprocess.run(
                [dig, "@127.0.0.1", "-p", queries.group(1), "+short", "+time=2", "+tries=2",
                 "web1.netlab.example"], capture_output=True, timeout=timeout_of(10))
            self.assertEqual(answer.stdout.split(), [b"10.0.0.7"], answer)
        self.register(station, resolves)

    def test_start_station_cmd_starts_the_station_with_its_values(self):
        script = os.path.join(TARGET.program_dir, "start-station.cmd")
        if not (TARGET.win32 and os.path.isfile(script)):
            self.skipTest("the package holds no start-station.cmd")
        # The examiner's edit: two of the values at the script's top.
        port = free_port()
        with open(script, "rb") as f:
            text = f.read()
        for name, value in ((b"PORT", str(port).encode()), (b"OPTION", b"3")):
            text, count = re.subn(b'set "' + name + b'=[^"]*"',
                                  b'set "' + name + b"=" + value + b'"', text)
            self.assertEqual(count, 1, "start-station.cmd sets %s once" % name)
        edited = os.path.join(TARGET.program_dir, "start-edited.cmd")
        with open(edited, "wb") as f:
            f.write(text)
        self.addCleanup(os.unlink, edited)
        standin = TARGET.host_path(TARGET.program("standin"))
        env = TARGET.environment({"GRADEWELL_BROWSER": standin, "GRADEWELL_SSH_CLIENT": standin})
        cmd = subprocess.Popen(["wine", "cmd", "/c", TARGET.host_path(edited)], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(kill_group, cmd)
        wait_until(lambda: port_listening(port) or cmd.poll() is not None, TARGET.listen_timeout)
        if not port_listening(port):
            self.fail("no station on port %d: %r" % (port, kill_group(cmd)))
        student = Student(self, port)
        self.assertTrue(student.refused_at_once(timeout_of(5)), "the station is not under option 3")
        # The end of the console ends the station (status 1) during a dialogue,
        # and the script reports the status before it ends too.
        student.request(cp("$3 홍길동 10.0.0.7 kim pw1"))
        cmd.stdin.close()
        self.assertEqual(student.recv_reply(), VM_REFUSED)
        try:
            cmd.wait(timeout_of(10))
        except subprocess.TimeoutExpired:
            self.fail("start-station.cmd did not end: %r" % (kill_group(cmd),))
        self.assertIn(cp("(종료 상태 1)"), cmd.stdout.read())

    def test_windows_reads_the_version_resource_of_each_program(self):
        unpacked = re.fullmatch(r"gradewell-(\d+\.\d+\.\d+)-win32",
                                os.path.basename(TARGET.program_dir))
        if not (TARGET.win32 and unpacked):
            self.skipTest("not the folder of an unpacked zip")
        version = unpacked.group(1)
        programs = sorted(n for n in os.listdir(TARGET.program_dir) if n.endswith(".exe"))
        self.assertIn("gradewell.exe", programs)
        for name in programs:
            shown = subprocess.run(
                TARGET.command("wine_probe", ["version", TARGET.host_path(
                    os.path.join(TARGET.program_dir, name))]),
                capture_output=True, env=TARGET.environment(), timeout=timeout_of(10))
            lines = TARGET.normalise(shown.stdout, True).decode("ascii", "replace").splitlines()
            self.assertEqual(lines[:3], ["%s.0 %s.0" % (version, version), "ProductName=gradewell",
                                         "ProductVersion=" + version], (name, shown))
            self.assertRegex(lines[3], r"^FileDescription=\S", name)


def kill_group(proc):
    """Ends proc and everything it started; what it printed."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(DEFAULT_TIMEOUT)
    with proc.stdout, proc.stderr:
        if not proc.stdin.closed:
            proc.stdin.close()
        return proc.stdout.read(), proc.stderr.read()


def stop(proc):
    """Ends proc; its standard error."""
    if proc.poll() is None:
        proc.kill()
    try:
        _, err = proc.communicate(timeout=DEFAULT_TIMEOUT)
    except subprocess.TimeoutExpired:
        err = b""
    return err


if __name__ == "__main__":
    unittest.main()
