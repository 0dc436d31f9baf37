"""The virtual machine check's SSH launch end to end: the real station, the
real gradewell-ssh and a real OpenSSH server on a loopback address of its own
at port 8022, with a test account whose password is Korean. The student sends
the password as code page 949; the account, as every Linux account, has it in
UTF-8, and the station under a UTF-8 console hands it over as such.

Password login needs sshd running as root, and the test account needs root
too, so the file is skipped otherwise; and on Windows, whose SSH client takes
the password in its URL."""

import os
import random
import shutil
import sys
import tempfile
import unittest

from harness import TARGET, Station, Student, cp949

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tools", "ssh-client", "tests"))
import gwssh_helpers as ssh  # noqa: E402  (the real-server helpers of gradewell-ssh)

PASSWORD = "비밀번호"
NAME = cp949("홍길동")
VERDICT_PROMPT = "결과: (1)Web&SSH통과, (2)Web-only통과, (3)SSH-only통과, (4)실패 ? "


def real_sshd_missing(on_windows):
    """Why a test of gradewell-ssh against a real sshd cannot run here (on_windows
    says why not on Windows), or None when it can."""
    if TARGET.win32:
        return on_windows
    if os.geteuid() != 0:
        return "needs root: sshd password login and useradd"
    if not (os.path.exists("/usr/sbin/sshd") and shutil.which("ssh")):
        return "needs OpenSSH (openssh-server, openssh-client)"
    if not os.path.exists(TARGET.program("gradewell-ssh")):
        return "gradewell-ssh is not built"
    return None


def start_real_sshd(user_name):
    """A real sshd for user_name at port 8022, started on a loopback address of
    its own in 127.0.0.0/8 (the station always asks port 8022), which keeps it
    apart from any other test's server."""
    for _ in range(5):
        address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255),
                                    random.randint(1, 254))
        server = ssh.SshServer(user_name, address, 8022)
        try:
            server.start()
            return server
        except RuntimeError:
            server.cleanup()
    raise RuntimeError("no loopback address took sshd on port 8022")


UNUSABLE = real_sshd_missing("the SSH client there takes the password in its URL")


@unittest.skipIf(UNUSABLE, UNUSABLE)
class KoreanPassword(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.user = ssh.TestUser()
        cls.user.password = PASSWORD
        cls.user.create()
        try:
            cls.server = start_real_sshd(cls.user.name)
        except Exception:
            cls.user.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        cls.user.remove()

    def check(self, utf8):
        """One approved "$3" with the Korean password; the station's output."""
        folder = tempfile.mkdtemp(prefix="gw-ssh-login-")
        self.addCleanup(shutil.rmtree, folder, True)
        station = Station(self, option=3, utf8=utf8, env={
            "GRADEWELL_SSH_CLIENT": TARGET.program("gradewell-ssh"),
            "GRADEWELL_SSH_BATCH": "echo logged-in-as-$USER",
            "GRADEWELL_SSH_KNOWN_HOSTS": os.path.join(folder, "known_hosts"),
            "TMPDIR": folder})
        student = Student(self, station)
        student.request(b" ".join([b"$3", NAME, self.server.address.encode(),
                                   self.user.name.encode(), cp949(PASSWORD)]))
        station.expect("(0)ok, (1)error ? ")
        for line in ("0", "n", "n"):
            station.send_line(line)
        station.expect(VERDICT_PROMPT.encode(station.encoding), timeout=ssh.RUN_TIMEOUT)
        station.send_line("1")
        self.assertTrue(student.recv_reply().startswith(b"\n ok: your VM is registered"))
        return station.stdout() + station.stderr()

    def test_korean_password_logs_in_from_a_utf8_console(self):
        shown = self.check(utf8=True)
        self.assertIn(("logged-in-as-%s\n" % self.user.name).encode(), shown)
        for form in (PASSWORD.encode(), cp949(PASSWORD)):
            self.assertNotIn(form, shown)

    def test_code_page_949_password_is_what_a_c_locale_hands_over(self):
        # Under the C locale console bytes pass unchanged, the password too:
        # the UTF-8 account refuses it, which shows that the encoding is what
        # made the login above.
        shown = self.check(utf8=False)
        self.assertNotIn(b"logged-in-as-", shown)
        self.assertIn(b"Permission denied", shown)


if __name__ == "__main__":
    unittest.main()
