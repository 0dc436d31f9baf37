"""The station's SSH login look with the stand-in as its client, on both
targets (ssh_login_probe runs the look alone). Natively the stand-in plays
gradewell-ssh's login check (the password on descriptor 3); under Wine it
plays the OpenSSH client Windows ships and checks that the password reaches it
only through its askpass program: the look's own executable in its askpass
role, reading an inherited pipe. The real sshd cases are in
tools/ssh-client/tests/test_login_check.py."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import TARGET

import harness_target

BOUND_S = 5.0
KOREAN = "비밀번호"


class LoginLook(unittest.TestCase):
    def setUp(self):
        if TARGET.win32:
            reason = harness_target.wine_not_ready(TARGET.bin_dir)
            if reason:
                self.fail(reason)
        self.dir = tempfile.mkdtemp(prefix="gw-login-look-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.log = os.path.join(self.dir, "standin.log")
        self.launches = os.path.join(self.dir, "launches.log")

    def look(self, password, accepted=None, login="kim", address="10.0.0.7", **extra):
        """(outcome, host key, words, ms) of one look; accepted is the
        password (text) the stand-in takes."""
        settings = {"GRADEWELL_SSH_LOGIN": TARGET.host_path(TARGET.program("standin")),
                    "STANDIN_LOGIN_LOG": TARGET.host_path(self.log),
                    "STANDIN_LOG": TARGET.host_path(self.launches)}
        if accepted is not None:
            settings["STANDIN_LOGIN_PASSWORD"] = accepted.encode("utf-8").hex()
        settings.update(extra)
        env = TARGET.environment(settings, utf8=True)
        line = password.encode("cp949") + b"\n"
        r = subprocess.run(TARGET.command("ssh_login_probe", [address, login]), input=line,
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60 * TARGET.scale)
        out = TARGET.normalise(r.stdout, True).decode("utf-8", "replace").rstrip("\n")
        fields = out.split("\t")
        if len(fields) != 4:
            raise AssertionError("probe printed %r (stderr %r)" % (r.stdout, r.stderr))
        return fields[0], fields[1], fields[2], int(fields[3])

    def key_look(self, **extra):
        """(host key, ms) of the key exchange alone, by the same client."""
        settings = {"GRADEWELL_SSH_LOGIN": TARGET.host_path(TARGET.program("standin")),
                    "STANDIN_LOGIN_LOG": TARGET.host_path(self.log)}
        settings.update(extra)
        r = subprocess.run(TARGET.command("ssh_login_probe", ["--host-key", "10.0.0.7"]),
                           env=TARGET.environment(settings, utf8=True), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60 * TARGET.scale)
        fields = TARGET.normalise(r.stdout, True).decode("utf-8", "replace").rstrip("\n")
        fields = fields.split("\t")
        if len(fields) != 2:
            raise AssertionError("probe printed %r (stderr %r)" % (r.stdout, r.stderr))
        return fields[0], int(fields[1])

    def test_the_host_key_alone_needs_no_login_and_no_password(self):
        for what, extra, want in [("a key", {}, "ssh-ed25519 SHA256:standin-10.0.0.7"),
                                  ("none shown", {"STANDIN_LOGIN_HOST_KEY": "none"}, "")]:
            with self.subTest(case=what):
                open(self.log, "w").close()
                key, _ = self.key_look(**extra)
                self.assertEqual(key, want)
                lines = self.standin_lines()
                self.assertEqual(len(lines), 1, lines)  # no askpass was ever asked
                args = [bytes.fromhex(a).decode() for a in lines[0].split()[1:]]
                if TARGET.win32:
                    self.assertIn("StrictHostKeyChecking=yes", args)
                    self.assertIn("BatchMode=yes", args)
                    self.assertNotIn("-l", args)
                    self.assertEqual(args[-3:], ["--", "10.0.0.7", "exit"])
                else:
                    self.assertEqual(args, ["--host-key", "-url", "ssh://10.0.0.7:8022"])

    def test_a_key_exchange_that_never_ends_is_ended_at_the_bound(self):
        start = time.monotonic()
        key, ms = self.key_look(STANDIN_LOGIN="stall")
        self.assertEqual(key, "")
        self.assertGreaterEqual(ms, 3000 - 100)
        self.assertLess(ms, 3000 + 1500)
        self.assertLess(time.monotonic() - start, 3 + 10 * TARGET.scale)

    def standin_lines(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def test_the_password_decides_and_travels_only_the_platform_s_way(self):
        cases = [("Pw-look-7q3x", "Pw-look-7q3x", "accepted"), ("other", "Pw-look-7q3x", "refused"),
                 (KOREAN, KOREAN, "accepted"), ("", "", "accepted")]
        for password, accepted, want in cases:
            with self.subTest(password=password):
                open(self.log, "w").close()
                outcome, key, why, ms = self.look(password, accepted)
                self.assertEqual(outcome, want, why)
                self.assertEqual(why, "")  # the outcome says it all
                self.assertEqual(key, "ssh-ed25519 SHA256:standin-10.0.0.7")
                # The look is no launch: the launch log stays empty.
                self.assertFalse(os.path.exists(self.launches))
                lines = self.standin_lines()
                args = [bytes.fromhex(a) if a != "-" else b"" for a in lines[0].split()[1:]
                        if not a.startswith("fd3:")]
                if password:
                    self.assertNotIn(password.encode("utf-8"), b" ".join(args))
                if TARGET.win32:
                    self.assertIn("askpass:" + (password.encode("utf-8").hex() or "-"), lines)
                    self.assertIn("checks:ok", lines)
                else:
                    wire = password.encode("utf-8") + b"\n"
                    self.assertEqual(lines[0].split()[-1], "fd3:" + wire.hex())

    def test_a_second_prompt_gets_nothing(self):
        if not TARGET.win32:
            self.skipTest("gradewell-ssh's own one hand-out is tested in test_arguments.py")
        outcome, _, why, _ = self.look("Pw-look-7q3x", "Pw-look-7q3x", STANDIN_LOGIN="twice")
        self.assertEqual(outcome, "accepted", why)
        self.assertIn("second:refused", self.standin_lines())

    def test_a_client_that_answers_nothing_is_ended_at_the_bound(self):
        start = time.monotonic()
        outcome, key, why, ms = self.look("Pw-look-7q3x", "Pw-look-7q3x", STANDIN_LOGIN="stall")
        self.assertEqual(outcome, "no-answer", why)
        self.assertEqual(key, "")
        self.assertGreaterEqual(ms, BOUND_S * 1000 - 100)
        self.assertLess(ms, BOUND_S * 1000 + 1500)
        self.assertLess(time.monotonic() - start, BOUND_S + 10 * TARGET.scale)

    def test_without_a_client_the_login_is_not_checked(self):
        env_missing = {"GRADEWELL_SSH_LOGIN": None}
        if not TARGET.win32:
            # The stand-in as the SSH client is no gradewell-ssh.
            env_missing["GRADEWELL_SSH_CLIENT"] = TARGET.program("standin")
        outcome, _, why, _ = self.look("Pw-look-7q3x", "Pw-look-7q3x", **env_missing)
        self.assertEqual(outcome, "not-checked")
        self.assertTrue(why.startswith("the login was not checked: "), why)
        self.assertIn("OpenSSH" if TARGET.win32 else "gradewell-ssh", why)


if __name__ == "__main__":
    unittest.main()
