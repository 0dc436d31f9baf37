"""gradewell-ssh without a server: the four arguments, the window and batch
launches and the askpass route, with stand-in terminal and ssh programs."""

import hashlib
import json
import os
import shutil
import tempfile
import unittest

import gwssh_helpers as h

PASSWORD = h.make_password()
GOOD_URL = "ssh://student1:%s@192.0.2.7:8022" % PASSWORD
KOREAN = "홍길동".encode("cp949")

# (label, arguments, a phrase the message must hold)
MALFORMED = [
    ("no arguments", [], "expected exactly 4 arguments"),
    ("three arguments", ["-newtab", "n", "-url"], "expected exactly 4 arguments"),
    ("five arguments", ["-newtab", "n", "-url", GOOD_URL, "x"], "expected exactly 4 arguments"),
    ("missing -newtab", ["-tab", "n", "-url", GOOD_URL], "must be -newtab"),
    ("missing -url", ["-newtab", "n", "-uri", GOOD_URL], "must be -url"),
    ("swapped pairs", ["-url", GOOD_URL, "-newtab", "n"], "must be -newtab"),
    ("no ssh://", ["-newtab", "n", "-url", "student1:pw@192.0.2.7:8022"], "ssh://"),
    ("other scheme", ["-newtab", "n", "-url", "telnet://student1:pw@192.0.2.7:8022"], "ssh://"),
    ("no @", ["-newtab", "n", "-url", "ssh://student1:pw192.0.2.7:8022"], "no '@'"),
    ("no password part", ["-newtab", "n", "-url", "ssh://student1@192.0.2.7:8022"], "no ':'"),
    ("no port", ["-newtab", "n", "-url", "ssh://student1:pw@192.0.2.7"], "no port"),
    ("empty port", ["-newtab", "n", "-url", "ssh://student1:pw@192.0.2.7:"], "port"),
    ("port not numeric", ["-newtab", "n", "-url", "ssh://student1:pw@192.0.2.7:80x2"],
     "not a decimal number"),
    ("port signed", ["-newtab", "n", "-url", "ssh://student1:pw@192.0.2.7:+22"],
     "not a decimal number"),
    ("port zero", ["-newtab", "n", "-url", "ssh://student1:pw@192.0.2.7:0"], "out of the range"),
    ("port too big", ["-newtab", "n", "-url", "ssh://student1:pw@192.0.2.7:65536"],
     "out of the range"),
    ("port huge", ["-newtab", "n", "-url", "ssh://student1:pw@192.0.2.7:99999999999999999999"],
     "out of the range"),
    ("empty ID", ["-newtab", "n", "-url", "ssh://:pw@192.0.2.7:8022"], "login ID in the URL is empty"),
    ("empty host", ["-newtab", "n", "-url", "ssh://student1:pw@:8022"], "host in the URL is empty"),
    ("name begins with -", ["-newtab", "-oProxyCommand=x", "-url", GOOD_URL], "name begins with '-'"),
    ("name is --", ["-newtab", "--", "-url", GOOD_URL], "name begins with '-'"),
    ("name with control byte", ["-newtab", "a\x1b]0;x", "-url", GOOD_URL], "control byte"),
    ("host begins with -", ["-newtab", "n", "-url", "ssh://student1:pw@-oProxyCommand=x:8022"],
     "host begins with '-'"),
    ("ID begins with -", ["-newtab", "n", "-url", "ssh://-oProxyCommand=x:pw@192.0.2.7:8022"],
     "login ID begins with '-'"),
    ("ID with blank", ["-newtab", "n", "-url", "ssh://stu dent:pw@192.0.2.7:8022"], "login ID may hold only"),
    ("ID with @", ["-newtab", "n", "-url", "ssh://stu@dent:pw@192.0.2.7:8022"], "login ID may hold only"),
    ("ID with control byte", ["-newtab", "n", "-url", "ssh://stu\x01dent:pw@192.0.2.7:8022"],
     "login ID may hold only"),
    ("host with blank", ["-newtab", "n", "-url", "ssh://student1:pw@192.0.2 .7:8022"], "host may hold only"),
    ("host with control byte", ["-newtab", "n", "-url", "ssh://student1:pw@192.0.2.7\x7f:8022"],
     "host may hold only"),
    ("host with slash", ["-newtab", "n", "-url", "ssh://student1:pw@192.0.2.7/x:8022"], "host may hold only"),
    ("host with colons unbracketed", ["-newtab", "n", "-url", "ssh://student1:pw@::1:8022"], "host may hold only"),
    ("bad IPv6 literal", ["-newtab", "n", "-url", "ssh://student1:pw@[fe80::1%eth0]:8022"], "IPv6"),
    ("password with line break", ["-newtab", "n", "-url", "ssh://student1:p\nw@192.0.2.7:8022"],
     "line break"),
    ("ID too long", ["-newtab", "n", "-url", "ssh://%s:pw@192.0.2.7:8022" % ("a" * 65)], "too long"),
    ("name too long", ["-newtab", "n" * 256, "-url", GOOD_URL], "too long"),
]

# (label, URL, expected ID, host and port as ssh receives them)
ACCEPTED = [
    ("plain", "ssh://student1:pw@192.0.2.7:8022", "student1", "192.0.2.7", "8022"),
    ("signs in the password", "ssh://u_1.x:a:b@c@@10.0.0.1:22", "u_1.x", "10.0.0.1", "22"),
    ("empty password", "ssh://student1:@host-1.example:8022", "student1", "host-1.example", "8022"),
    ("upper-case scheme", "SSH://student1:pw@192.0.2.7:8022", "student1", "192.0.2.7", "8022"),
    ("leading zeros in port", "ssh://student1:pw@192.0.2.7:08022", "student1", "192.0.2.7", "8022"),
    ("IPv6 literal", "ssh://student1:pw@[::1]:8022", "student1", "::1", "8022"),
]


class StandIns(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gwssh-test-")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        h.write_script(os.path.join(self.bin, "ssh"), h.FAKE_SSH)
        self.terminal = os.path.join(self.dir, "terminal")
        h.write_script(self.terminal, h.FAKE_TERMINAL)
        self.term_log = os.path.join(self.dir, "terminal.json")
        self.term_out = os.path.join(self.dir, "terminal.out")
        self.ssh_log = os.path.join(self.dir, "ssh.json")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def env(self, **extra):
        env = h.base_env(PATH=self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                         GRADEWELL_TERMINAL=self.terminal, FAKE_TERM_LOG=self.term_log,
                         FAKE_TERM_OUT=self.term_out, FAKE_SSH_LOG=self.ssh_log, TMPDIR=self.dir)
        env.update(extra)
        return env

    def terminal_args(self):
        return [bytes.fromhex(a) for a in h.read_json(self.term_log)["args"]]

    def assert_password_hidden(self, record):
        self.assertNotIn(PASSWORD, json.dumps(record["env"]))
        self.assertNotIn(PASSWORD, " ".join(record["argv"]))
        self.assertNotIn(PASSWORD.encode(), bytes.fromhex(record["parent_cmdline"]))


class MalformedArguments(StandIns):
    def test_each_malformed_form_is_refused_and_starts_nothing(self):
        for label, args, phrase in MALFORMED:
            with self.subTest(label):
                for mode in ({}, {"GRADEWELL_SSH_BATCH": "true"}):
                    r = h.run_program(args, self.env(**mode))
                    err = r.stderr.decode("utf-8", "replace")
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn("gradewell-ssh: ", err)
                    self.assertIn(phrase, err)
                    self.assertIn("usage: gradewell-ssh -newtab NAME -url", err)
                    self.assertNotIn("pw@", err)
                    self.assertNotIn(PASSWORD, err)
                    self.assertEqual(r.stdout, b"")
                    self.assertFalse(os.path.exists(self.term_log), "terminal started")
                    self.assertFalse(os.path.exists(self.ssh_log), "ssh started")

    def test_empty_batch_command_is_refused(self):
        r = h.run_program(["-newtab", "n", "-url", GOOD_URL], self.env(GRADEWELL_SSH_BATCH=""))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"GRADEWELL_SSH_BATCH", r.stderr)
        self.assertFalse(os.path.exists(self.ssh_log))

    def test_missing_terminal_program_is_reported(self):
        r = h.run_program(["-newtab", "n", "-url", GOOD_URL],
                          self.env(GRADEWELL_TERMINAL=os.path.join(self.dir, "no-such-terminal")))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"cannot start", r.stderr)
        self.assertNotIn(PASSWORD.encode(), r.stderr)


class BatchLaunch(StandIns):
    def run_batch(self, url, prompts, status="0"):
        r = h.run_program(["-newtab", "n", "-url", url],
                          self.env(GRADEWELL_SSH_BATCH="echo hi; exit 3",
                                   FAKE_SSH_PROMPTS=json.dumps(prompts), FAKE_SSH_STATUS=status))
        return r, h.read_json(self.ssh_log)

    def test_accepted_urls_reach_ssh_as_separate_values(self):
        for label, url, uid, host, port in ACCEPTED:
            with self.subTest(label):
                r, rec = self.run_batch(url, [])
                self.assertEqual(r.returncode, 0, r.stderr)
                argv = rec["argv"]
                self.assertEqual(argv[-7:], ["-p", port, "-l", uid, "--", host, "echo hi; exit 3"])
                os.unlink(self.ssh_log)

    def test_batch_options_and_askpass_environment(self):
        r, rec = self.run_batch(GOOD_URL, [], status="42")
        self.assertEqual(r.returncode, 42)
        self.assertFalse(os.path.exists(self.term_log), "batch mode opened a window")
        argv = rec["argv"]
        for opt in (["-F", "none"], ["-o", "StrictHostKeyChecking=no"],
                    ["-o", "UserKnownHostsFile=/dev/null"], ["-o", "NumberOfPasswordPrompts=1"]):
            self.assertIn(opt, [argv[i:i + 2] for i in range(len(argv) - 1)])
        self.assertEqual(rec["env"]["SSH_ASKPASS_REQUIRE"], "force")
        self.assertEqual(rec["env"]["SSH_ASKPASS"], h.PROGRAM)
        self.assert_password_hidden(rec)

    def test_password_goes_only_to_the_password_prompt_and_only_once(self):
        prompts = ["Are you sure you want to continue connecting (yes/no/[fingerprint])? ",
                   "other@{host}'s password: ",
                   "{id}@{host}'s password: ",
                   "{id}@{host}'s password: "]
        r, rec = self.run_batch(GOOD_URL, prompts)
        want = hashlib.sha256((PASSWORD + "\n").encode()).hexdigest()
        got = [(a["rc"], a["sha"] == want) for a in rec["answers"]]
        self.assertEqual(got, [(1, False), (1, False), (0, True), (1, False)])
        self.assertNotIn(PASSWORD.encode(), r.stdout + r.stderr)
        self.assert_password_hidden(rec)

    def test_keyboard_interactive_password_prompt_is_answered(self):
        r, rec = self.run_batch(GOOD_URL, ["({id}@{host}) Password: "])
        want = hashlib.sha256((PASSWORD + "\n").encode()).hexdigest()
        self.assertEqual([(a["rc"], a["sha"]) for a in rec["answers"]], [(0, want)])

    def test_socket_folder_is_removed_afterwards(self):
        self.run_batch(GOOD_URL, ["{id}@{host}'s password: "])
        left = [n for n in os.listdir(self.dir) if n.startswith("gwssh.")]
        self.assertEqual(left, [])


class WindowLaunch(StandIns):
    def run_window(self, name, locale, prompts=(), status="0"):
        env = self.env(LC_ALL=locale, FAKE_SSH_PROMPTS=json.dumps(list(prompts)),
                       FAKE_SSH_STATUS=status)
        return h.run_program([b"-newtab", name, b"-url", GOOD_URL.encode()], env)

    def test_korean_name_becomes_the_utf8_title_and_no_student_value_reaches_the_terminal(self):
        r = self.run_window(KOREAN, "C.UTF-8", status="7")
        self.assertEqual(r.returncode, 7, r.stderr)
        args = self.terminal_args()
        self.assertEqual(args[:4], [b"-T", "홍길동".encode("utf-8"), b"-e", h.PROGRAM.encode()])
        self.assertEqual(args[4], b"--session")
        self.assertEqual(len(args), 6)
        self.assertTrue(args[5].startswith(self.dir.encode() + b"/gwssh."))
        for value in (b"student1", b"192.0.2.7", PASSWORD.encode()):
            self.assertFalse(any(value in a for a in args), value)
        rec = h.read_json(self.ssh_log)
        self.assertEqual(rec["argv"][-6:], ["-p", "8022", "-l", "student1", "--", "192.0.2.7"])
        self.assertNotIn("-F", rec["argv"])

    def test_korean_name_passes_unchanged_under_the_c_locale(self):
        r = self.run_window(KOREAN, "C")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.terminal_args()[1], KOREAN)

    def test_name_bytes_that_do_not_convert_become_question_marks(self):
        r = self.run_window(b"\xc8\xab\xff" + b"x", "C.UTF-8")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.terminal_args()[1], "홍".encode() + b"?x")

    def test_empty_name_gives_the_account_as_title(self):
        r = self.run_window(b"", "C.UTF-8")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.terminal_args()[1], b"student1@192.0.2.7")

    def test_window_session_gets_the_password_once_and_other_prompts_go_to_the_operator(self):
        prompts = ["{id}@{host}'s password: ", "{id}@{host}'s password: "]
        r = self.run_window(b"n", "C.UTF-8", prompts)
        self.assertEqual(r.returncode, 0, r.stderr)
        rec = h.read_json(self.ssh_log)
        want = hashlib.sha256((PASSWORD + "\n").encode()).hexdigest()
        # The second prompt is relayed to the terminal; the test has none.
        self.assertEqual([(a["rc"], a["sha"] == want) for a in rec["answers"]],
                         [(0, True), (1, False)])
        self.assert_password_hidden(rec)
        with open(self.term_out, "rb") as f:
            shown = f.read()
        self.assertIn(b"session with student1@192.0.2.7 ended", shown)
        self.assertNotIn(PASSWORD.encode(), shown + r.stdout + r.stderr)

    def test_terminal_that_returns_at_once_is_waited_past_until_the_session_ends(self):
        env = self.env(FAKE_TERM_MODE="detach", FAKE_SSH_SLEEP="2", FAKE_SSH_STATUS="5",
                       FAKE_SSH_PROMPTS=json.dumps(["{id}@{host}'s password: "]))
        r = h.run_program([b"-newtab", b"n", b"-url", GOOD_URL.encode()], env)
        self.assertEqual(r.returncode, 5, r.stderr)
        rec = h.read_json(self.ssh_log)  # written just before the stand-in ssh ends
        want = hashlib.sha256((PASSWORD + "\n").encode()).hexdigest()
        self.assertEqual([a["sha"] for a in rec["answers"]], [want])

    def test_terminal_that_never_runs_the_session_is_given_up_on(self):
        r = h.run_program([b"-newtab", b"n", b"-url", GOOD_URL.encode()],
                          self.env(FAKE_TERM_MODE="none"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"the terminal ended before the SSH session started", r.stderr)
        self.assertFalse(os.path.exists(self.ssh_log))
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("gwssh.")], [])


if __name__ == "__main__":
    unittest.main()
