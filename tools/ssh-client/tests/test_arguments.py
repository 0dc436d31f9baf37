"""gradewell-ssh without a server: the four arguments, the window and batch
launches and the askpass route, with stand-in terminal and ssh programs."""

import hashlib
import json
import os
import shutil
import tempfile
import termios
import time
import unittest

import gwssh_helpers as h

PASSWORD = h.make_password()
GOOD_URL = "ssh://student1@192.0.2.7:8022"
KOREAN = "홍길동".encode("cp949")

# (label, arguments, a phrase the message must hold)
MALFORMED = [
    ("no arguments", [], "expected exactly 4 arguments"),
    ("three arguments", ["-newtab", "n", "-url"], "expected exactly 4 arguments"),
    ("five arguments", ["-newtab", "n", "-url", GOOD_URL, "x"], "expected exactly 4 arguments"),
    ("missing -newtab", ["-tab", "n", "-url", GOOD_URL], "must be -newtab"),
    ("missing -url", ["-newtab", "n", "-uri", GOOD_URL], "must be -url"),
    ("swapped pairs", ["-url", GOOD_URL, "-newtab", "n"], "must be -newtab"),
    ("no ssh://", ["-newtab", "n", "-url", "student1@192.0.2.7:8022"], "ssh://"),
    ("other scheme", ["-newtab", "n", "-url", "telnet://student1@192.0.2.7:8022"], "ssh://"),
    ("no @", ["-newtab", "n", "-url", "ssh://student1:pw192.0.2.7:8022"], "no '@'"),
    ("password in the URL", ["-newtab", "n", "-url", "ssh://student1:pw@192.0.2.7:8022"],
     "cannot be split"),
    ("empty password in the URL", ["-newtab", "n", "-url", "ssh://student1:@192.0.2.7:8022"],
     "cannot be split"),
    # A login ID with ':' reads just like ID:PASSWORD@, so the URL has no one reading.
    ("':' in the login ID", ["-newtab", "n", "-url", "ssh://a:b@192.0.2.7:8022"],
     "or a login ID with ':'"),
    ("':' and '@' in the login ID", ["-newtab", "n", "-url", "ssh://kim@[::1]@192.0.2.7:8022"],
     "cannot be split"),
    ("no port", ["-newtab", "n", "-url", "ssh://student1@192.0.2.7"], "no port"),
    ("empty port", ["-newtab", "n", "-url", "ssh://student1@192.0.2.7:"], "port"),
    ("port not numeric", ["-newtab", "n", "-url", "ssh://student1@192.0.2.7:80x2"],
     "not a decimal number"),
    ("port signed", ["-newtab", "n", "-url", "ssh://student1@192.0.2.7:+22"],
     "not a decimal number"),
    ("port zero", ["-newtab", "n", "-url", "ssh://student1@192.0.2.7:0"], "out of the range"),
    ("port too big", ["-newtab", "n", "-url", "ssh://student1@192.0.2.7:65536"],
     "out of the range"),
    ("port huge", ["-newtab", "n", "-url", "ssh://student1@192.0.2.7:99999999999999999999"],
     "out of the range"),
    ("empty ID", ["-newtab", "n", "-url", "ssh://@192.0.2.7:8022"], "login ID in the URL is empty"),
    ("empty host", ["-newtab", "n", "-url", "ssh://student1@:8022"], "host in the URL is empty"),
    ("name begins with -", ["-newtab", "-oProxyCommand=x", "-url", GOOD_URL], "name begins with '-'"),
    ("name is --", ["-newtab", "--", "-url", GOOD_URL], "name begins with '-'"),
    ("name with control byte", ["-newtab", "a\x1b]0;x", "-url", GOOD_URL], "control byte"),
    ("host begins with -", ["-newtab", "n", "-url", "ssh://student1@-oProxyCommand=x:8022"],
     "host begins with '-'"),
    ("ID begins with -", ["-newtab", "n", "-url", "ssh://-oProxyCommand=x@192.0.2.7:8022"],
     "login ID begins with '-'"),
    ("ID with blank", ["-newtab", "n", "-url", "ssh://stu dent@192.0.2.7:8022"], "login ID may hold only"),
    ("ID with @ and brackets", ["-newtab", "n", "-url", "ssh://@SUM(1)@10.0.0.1:8022"],
     "login ID may hold only letters, digits, '.', '_', '-' and '@': \"@SUM(1)\""),
    ("ID with control byte", ["-newtab", "n", "-url", "ssh://stu\x01dent@192.0.2.7:8022"],
     "login ID may hold only"),
    ("host with blank", ["-newtab", "n", "-url", "ssh://student1@192.0.2 .7:8022"], "host may hold only"),
    ("host with control byte", ["-newtab", "n", "-url", "ssh://student1@192.0.2.7\x7f:8022"],
     "host may hold only"),
    ("host with slash", ["-newtab", "n", "-url", "ssh://student1@192.0.2.7/x:8022"], "host may hold only"),
    ("host with colons unbracketed", ["-newtab", "n", "-url", "ssh://student1@::1:8022"], "host may hold only"),
    ("bad IPv6 literal", ["-newtab", "n", "-url", "ssh://student1@[fe80::1%eth0]:8022"], "IPv6"),
    ("ID too long", ["-newtab", "n", "-url", "ssh://%s@192.0.2.7:8022" % ("a" * 65)], "too long"),
    ("name too long", ["-newtab", "n" * 256, "-url", GOOD_URL], "too long"),
]

# (label, URL, expected ID, host and port as ssh receives them)
ACCEPTED = [
    ("plain", "ssh://student1@192.0.2.7:8022", "student1", "192.0.2.7", "8022"),
    ("signs in the ID", "ssh://u_1.x@10.0.0.1:22", "u_1.x", "10.0.0.1", "22"),
    ("host name", "ssh://student1@host-1.example:8022", "student1", "host-1.example", "8022"),
    ("upper-case scheme", "SSH://student1@192.0.2.7:8022", "student1", "192.0.2.7", "8022"),
    ("leading zeros in port", "ssh://student1@192.0.2.7:08022", "student1", "192.0.2.7", "8022"),
    ("IPv6 literal", "ssh://student1@[::1]:8022", "student1", "::1", "8022"),
    # The login ID is everything before the last '@'.
    ("'@' in the ID", "ssh://stu@dent@192.0.2.7:8022", "stu@dent", "192.0.2.7", "8022"),
    ("ID begins with '@'", "ssh://@kim@10.0.0.1:8022", "@kim", "10.0.0.1", "8022"),
    ("'@' in the ID, IPv6 host", "ssh://kim@lab@[::1]:8022", "kim@lab", "::1", "8022"),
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
                         FAKE_TERM_OUT=self.term_out, FAKE_SSH_LOG=self.ssh_log, TMPDIR=self.dir,
                         XDG_STATE_HOME=os.path.join(self.dir, "state"))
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


class VersionAndHelp(StandIns):
    def test_version_and_help_print_and_end_well_without_a_password(self):
        import re
        r = h.run_program(["--version"], self.env(), password=None)
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout.decode(), r"^gradewell-ssh [0-9]+\.[0-9]+\.[0-9]+\n$")
        r = h.run_program(["--help"], self.env(), password=None)
        self.assertEqual(r.returncode, 0)
        text = r.stdout.decode()
        self.assertIn("usage: gradewell-ssh -newtab NAME -url", text)
        self.assertIn("gradewell-ssh --login-check -url", text)
        self.assertEqual(r.stderr, b"")
        self.assertFalse(os.path.exists(self.ssh_log), "ssh started")
        self.assertTrue(re.search(r"\bstatus 0 accepted, 3 refused, 4 no answer\b", text), text)


class LoginCheckLaunch(StandIns):
    def check(self, **extra):
        return h.run_program(["--login-check", "-url", GOOD_URL], self.env(**extra),
                             password=PASSWORD)

    def test_ssh_s_arguments_end_well_only_after_a_login(self):
        r = self.check(FAKE_SSH_PROMPTS=json.dumps(["{id}@{host}'s password: "]))
        argv = h.read_json(self.ssh_log)["argv"]
        for flag in ("-T", "-n", "-v"):
            self.assertIn(flag, argv)
        self.assertEqual(argv[-3:], ["--", "192.0.2.7", "exit"])
        self.assertEqual(argv[argv.index("-F") + 1], "none")
        # The first value of an option is the one ssh takes.
        timeouts = [a for a in argv if a.startswith("ConnectTimeout=")]
        self.assertEqual(timeouts[0], "ConnectTimeout=4")
        self.assertNotIn(PASSWORD, " ".join(argv))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"accepted\t\tlogin accepted\n")

    def test_the_line_and_the_status_follow_ssh(self):
        key = "debug1: Server host key: ssh-ed25519 SHA256:abc\n"
        cases = [
            ("accepted", {"FAKE_SSH_STDERR": key, "FAKE_SSH_STATUS": "0"}, 0,
             b"accepted\tssh-ed25519 SHA256:abc\tlogin accepted\n"),
            ("refused", {"FAKE_SSH_STDERR": key + "u@h: Permission denied (password).\n",
                         "FAKE_SSH_STATUS": "255"}, 3,
             b"refused\tssh-ed25519 SHA256:abc\tlogin refused\n"),
            ("a banner's claim", {"FAKE_SSH_STDERR": key + "Authenticated to h ([h]:22).\n",
                                  "FAKE_SSH_STATUS": "255"}, 4, None),
            ("ssh ended by a signal", {"FAKE_SSH_STDERR": key, "FAKE_SSH_SIGNAL": "15"}, 4, None),
            ("the server's shell printing", {"FAKE_SSH_STDERR": key, "FAKE_SSH_STATUS": "0",
                                             "FAKE_SSH_STDOUT": "refused\tx\tWelcome\n"}, 0,
             b"accepted\tssh-ed25519 SHA256:abc\tlogin accepted\n"),
            ("nothing within the bound", {"FAKE_SSH_SLEEP": "30"}, 4,
             b"no-answer\t\tno answer to the login within 4.0 s\n"),
        ]
        for label, extra, status, line in cases:
            with self.subTest(label):
                start = time.monotonic()
                r = self.check(**extra)
                self.assertEqual(r.returncode, status, r.stderr)
                if line is not None:
                    self.assertEqual(r.stdout, line)
                self.assertEqual(r.stdout.count(b"\n"), 1)
                self.assertEqual(r.stderr, b"")
                self.assertLess(time.monotonic() - start, 10)

    def test_a_yes_no_question_is_refused_and_the_password_handed_out_once(self):
        prompts = ["Are you sure you want to continue connecting (yes/no/[fingerprint])? ",
                   "{id}@{host}'s password: ", "{id}@{host}'s password: "]
        self.check(FAKE_SSH_PROMPTS=json.dumps(prompts))
        rec = h.read_json(self.ssh_log)
        self.assertEqual([a["rc"] for a in rec["answers"]], [1, 0, 1])

    def test_malformed_login_checks_start_nothing(self):
        for args in (["--login-check"], ["--login-check", "-url"],
                     ["--login-check", "-url", "ssh://-oProxyCommand=x@192.0.2.7:8022"],
                     ["--login-check", "-newtab", "n", "-url", GOOD_URL]):
            with self.subTest(args=args):
                r = h.run_program(args, self.env(), password=PASSWORD)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"usage: gradewell-ssh", r.stderr)
                self.assertFalse(os.path.exists(self.ssh_log), "ssh started")


class BatchLaunch(StandIns):
    def run_batch(self, url, prompts, status="0", password=PASSWORD):
        r = h.run_program(["-newtab", "n", "-url", url],
                          self.env(GRADEWELL_SSH_BATCH="echo hi; exit 3",
                                   FAKE_SSH_PROMPTS=json.dumps(prompts), FAKE_SSH_STATUS=status),
                          password=password)
        return r, h.read_json(self.ssh_log)

    def test_accepted_urls_reach_ssh_as_separate_values(self):
        for label, url, uid, host, port in ACCEPTED:
            with self.subTest(label):
                r, rec = self.run_batch(url, ["{id}@{host}'s password: "])
                self.assertEqual(r.returncode, 0, r.stderr)
                argv = rec["argv"]
                self.assertEqual(argv[-7:], ["-p", port, "-l", uid, "--", host, "echo hi; exit 3"])
                # The account's own prompt, with the whole login ID, gets the password.
                want = hashlib.sha256((PASSWORD + "\n").encode()).hexdigest()
                self.assertEqual([(a["rc"], a["sha"]) for a in rec["answers"]], [(0, want)])
                os.unlink(self.ssh_log)

    def test_batch_options_and_askpass_environment(self):
        r, rec = self.run_batch(GOOD_URL, [], status="42")
        self.assertEqual(r.returncode, 42)
        self.assertFalse(os.path.exists(self.term_log), "batch mode opened a window")
        argv = rec["argv"]
        known = os.path.join(self.dir, "state", "gradewell", "known_hosts")
        for opt in (["-F", "none"], ["-o", "StrictHostKeyChecking=accept-new"],
                    ["-o", "UserKnownHostsFile=" + known], ["-o", "NumberOfPasswordPrompts=1"],
                    ["-o", "GlobalKnownHostsFile=/dev/null"]):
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
        return h.run_program([b"-newtab", name, b"-url", GOOD_URL.encode()], env, password=PASSWORD)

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
        # The second prompt is refused: one attempt, never put to the operator.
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
        r = h.run_program([b"-newtab", b"n", b"-url", GOOD_URL.encode()], env, password=PASSWORD)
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


# (label, bytes on descriptor 3 or None for a descriptor that is not open,
#  a phrase of the message, or the password that ssh gets)
PASSWORD_LINES = [
    ("not open", None, "descriptor 3 is not open", None),
    ("closed at once", b"", "ended before the password's line end", None),
    ("no line end", b"secret", "ended before the password's line end", None),
    ("too long", b"a" * 256 + b"\n", "too long (at most 255 bytes)", None),
    ("carriage return", b"sec\r\n", "carriage return", None),
    ("zero byte", b"se\0c\n", "zero byte", None),
    # Descriptors that are open but no pipe to read: the real fault, at once.
    ("a folder", "folder", "descriptor 3 is a folder", None),
    ("write-only", "write-only", "descriptor 3 is open for writing only", None),
    ("empty line: empty password", b"\n", None, b""),
    ("longest", b"b" * 255 + b"\n", None, b"b" * 255),
    ("only the first line", b"first\nsecond\n", None, b"first"),
    ("signs and blanks", b" a:b@c d \n", None, b" a:b@c d "),
]


class PasswordDescriptor(StandIns):
    def test_each_form_of_descriptor_3(self):
        for label, data, phrase, password in PASSWORD_LINES:
            for mode in ({}, {"GRADEWELL_SSH_BATCH": "true"}):
                with self.subTest(label, mode=mode):
                    env = self.env(FAKE_SSH_PROMPTS=json.dumps(["{id}@{host}'s password: "]),
                                   **mode)
                    started = time.monotonic()
                    r = h.run_program(["-newtab", "n", "-url", GOOD_URL], env,
                                      password=self.descriptor(data))
                    if isinstance(data, str):
                        # Told at once, not after the 10 s wait for a line.
                        self.assertLess(time.monotonic() - started, 8, r.stderr)
                    if phrase is not None:
                        self.assertEqual(r.returncode, 1)
                        self.assertIn(phrase.encode(), r.stderr)
                        self.assertFalse(os.path.exists(self.ssh_log), "ssh started")
                        self.assertFalse(os.path.exists(self.term_log), "terminal started")
                        if isinstance(data, bytes) and data:
                            self.assertNotIn(data.strip(b"\n")[:6], r.stderr)
                        continue
                    self.assertEqual(r.returncode, 0, r.stderr)
                    rec = h.read_json(self.ssh_log)
                    want = hashlib.sha256(password + b"\n").hexdigest()
                    self.assertEqual([(a["rc"], a["sha"]) for a in rec["answers"]], [(0, want)])
                    os.unlink(self.ssh_log)

    def descriptor(self, data):
        """What run_program gets for descriptor 3: the bytes of a pipe, or an
        open descriptor of the kind named."""
        if data == "folder":
            fd = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        elif data == "write-only":
            fd = os.open(os.path.join(self.dir, "fd3-file"), os.O_WRONLY | os.O_CREAT, 0o600)
        else:
            return data
        self.addCleanup(os.close, fd)
        return h.OpenDescriptor(fd)

    def test_descriptor_3_is_not_handed_on(self):
        r = h.run_program(["-newtab", "n", "-url", GOOD_URL],
                          self.env(GRADEWELL_SSH_BATCH="true"), password=PASSWORD)
        self.assertEqual(r.returncode, 0, r.stderr)
        rec = h.read_json(self.ssh_log)
        self.assertFalse(rec["fd3_open"])


class OneAttempt(StandIns):
    PROMPTS = ["{id}@{host}'s password: ", "({id}@{host}) Password: ",
               "{id}@{host}'s password: ", "Verification code: "]

    def test_only_the_first_password_prompt_is_answered_in_every_mode(self):
        want = hashlib.sha256((PASSWORD + "\n").encode()).hexdigest()
        for mode in ({}, {"GRADEWELL_SSH_BATCH": "true"}):
            with self.subTest(mode=mode):
                env = self.env(FAKE_SSH_PROMPTS=json.dumps(self.PROMPTS), **mode)
                r = h.run_program(["-newtab", "n", "-url", GOOD_URL], env, password=PASSWORD)
                self.assertEqual(r.returncode, 0, r.stderr)
                rec = h.read_json(self.ssh_log)
                self.assertEqual([(a["rc"], a["sha"] == want) for a in rec["answers"]],
                                 [(0, True), (1, False), (1, False), (1, False)])
                os.unlink(self.ssh_log)

    def test_a_later_password_prompt_is_never_put_to_the_operator(self):
        # On a terminal a relayed prompt would wait for the operator's answer.
        env = self.env(FAKE_SSH_PROMPTS=json.dumps(self.PROMPTS), GWSSH_TEST_MARK="x")
        env.pop("GRADEWELL_TERMINAL")
        run = h.PtyRun("%s -newtab n -url %s 3<<'END'\n%s\nEND\necho \"after-status $?\"\nread x\n"
                       % (h.PROGRAM, GOOD_URL, PASSWORD), env)
        try:
            self.assertTrue(run.read_until(b"after-status", 30), run.shown)
            rec = h.read_json(self.ssh_log)
            self.assertEqual([a["rc"] for a in rec["answers"]], [0, 1, 1, 1])
            self.assertNotIn(b"assword", run.shown)
        finally:
            run.close()


class KnownHosts(StandIns):
    def known_option(self, env):
        r = h.run_program(["-newtab", "n", "-url", GOOD_URL], env, password=PASSWORD)
        self.assertEqual(r.returncode, 0, r.stderr)
        argv = h.read_json(self.ssh_log)["argv"]
        os.unlink(self.ssh_log)
        return [a for a in argv if a.startswith("UserKnownHostsFile=")]

    def test_the_file_is_the_settings_or_one_in_the_state_folder(self):
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        given = os.path.join(self.dir, "given_known_hosts")
        cases = [
            ("setting", {"GRADEWELL_SSH_KNOWN_HOSTS": given}, given),
            ("XDG_STATE_HOME", {"XDG_STATE_HOME": os.path.join(self.dir, "xdg")},
             os.path.join(self.dir, "xdg", "gradewell", "known_hosts")),
            ("HOME", {"XDG_STATE_HOME": "", "HOME": home},
             os.path.join(home, ".local", "state", "gradewell", "known_hosts")),
        ]
        for label, extra, path in cases:
            for mode in ({}, {"GRADEWELL_SSH_BATCH": "true"}):
                with self.subTest(label, mode=mode):
                    env = self.env(**mode)
                    env.update(extra)
                    self.assertEqual(self.known_option(env), ["UserKnownHostsFile=" + path])
                    folder = os.path.dirname(path)
                    self.assertTrue(os.path.isdir(folder))
                    if label != "setting":
                        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)

    CHANGED = ("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
               "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
               "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
               "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
               "Host key for [192.0.2.7]:8022 has changed and you have requested strict checking.\n"
               "Host key verification failed.\n")

    def test_a_changed_key_gives_one_line_naming_the_address_and_the_file(self):
        known = os.path.join(self.dir, "it's known")
        for mode in ({}, {"GRADEWELL_SSH_BATCH": "true"}):
            with self.subTest(mode=mode):
                env = self.env(GRADEWELL_SSH_KNOWN_HOSTS=known, FAKE_SSH_STATUS="255",
                               FAKE_SSH_STDERR="before\n" + self.CHANGED + "after\n", **mode)
                r = h.run_program(["-newtab", "n", "-url", GOOD_URL], env, password=PASSWORD)
                self.assertEqual(r.returncode, 255)
                if mode:
                    shown = r.stderr
                else:
                    with open(self.term_out, "rb") as f:
                        shown = f.read()
                lines = shown.decode().splitlines()
                self.assertEqual(lines[0], "before")
                self.assertIn("gradewell-ssh: the host key of [192.0.2.7]:8022 has changed", lines[1])
                self.assertTrue(lines[1].endswith(
                    "ssh-keygen -R '[192.0.2.7]:8022' -f '%s'" % known.replace("'", "'\\''")),
                    lines[1])
                self.assertEqual(lines[2], "after")
                self.assertNotIn("@@@", shown.decode())

    def test_other_warnings_pass_unchanged(self):
        other = "@@@@@@@@@@\n@ WARNING: something else @\n@@@@@@@@@@\nplain line\n"
        r = h.run_program(["-newtab", "n", "-url", GOOD_URL],
                          self.env(GRADEWELL_SSH_BATCH="true", FAKE_SSH_STDERR=other),
                          password=PASSWORD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode(), other)


class InlineSession(StandIns):
    """No terminal program and the console is a terminal: the session runs in
    the console, in a process group of its own that has the terminal."""

    def start(self, mark, **extra):
        env = self.env(GWSSH_TEST_MARK=mark, **extra)
        env.pop("GRADEWELL_TERMINAL")
        script = ("%s -newtab kim -url %s 3<<'END'\n%s\nEND\necho \"after-status $?\"\n"
                  "read x\n" % (h.PROGRAM, GOOD_URL, PASSWORD))
        run = h.PtyRun(script, env)
        self.addCleanup(run.close)
        return run

    def wait_for_ssh(self, run):
        """The stand-in's record once it is logged in: it writes its record,
        then turns the terminal's echo off, as ssh's password prompt leaves it."""
        def logged_in():
            try:
                h.read_json(self.ssh_log)
            except (OSError, ValueError):
                return False
            return not run.modes()[3] & termios.ECHO
        deadline = time.monotonic() + h.RUN_TIMEOUT
        while not logged_in() and time.monotonic() < deadline:
            time.sleep(0.05)
        return h.read_json(self.ssh_log)

    def left_over(self, run, mark):
        return [p for p in h.marked_processes(mark) if p != run.pid]

    def test_session_runs_in_the_console_and_needs_no_enter(self):
        run = self.start("inline-end", FAKE_SSH_STATUS="4",
                         FAKE_SSH_PROMPTS=json.dumps(["{id}@{host}'s password: "]))
        self.assertTrue(run.read_until(b"after-status 4"), run.shown)
        rec = h.read_json(self.ssh_log)
        self.assertIn(b"--inline-session", bytes.fromhex(rec["parent_cmdline"]))
        self.assertNotEqual(rec["pgid"], run.pid)
        self.assertEqual(rec["foreground"], rec["pgid"])
        self.assertEqual(run.foreground(), run.pid)
        self.assertIn(b'SSH session "kim" in this console; end it with exit, or ~. at the start of a '
                      b'line (Ctrl-C ends it only while it logs in) ---', run.shown)
        self.assertIn(b'SSH session "kim" ended (status 4)', run.shown)
        self.assertNotIn(b"Press Enter", run.shown)
        self.assertNotIn(PASSWORD.encode(), run.shown)

    def test_ctrl_c_ends_only_the_session_and_the_console_is_given_back(self):
        run = self.start("inline-ctrl-c", FAKE_SSH_SLEEP="60", FAKE_SSH_NOECHO="1")
        before = run.modes()
        rec = self.wait_for_ssh(run)
        self.assertEqual(rec["foreground"], rec["pgid"])
        self.assertNotEqual(run.modes()[3], before[3], "the stand-in left echo on")
        run.write(b"\x03")
        self.assertTrue(run.read_until(b"after-status 130"), run.shown)
        self.assertEqual(run.modes(), before)
        self.assertEqual(run.foreground(), run.pid)
        deadline = time.monotonic() + h.RUN_TIMEOUT
        while self.left_over(run, "inline-ctrl-c") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.left_over(run, "inline-ctrl-c"), [])

    def test_a_desktop_without_a_terminal_program_runs_the_session_in_the_console(self):
        run = self.start("inline-desktop", FAKE_SSH_STATUS="0", DISPLAY=":99", PATH=self.bin)
        self.assertTrue(run.read_until(b"after-status 0"), run.shown)
        self.assertIn(b'SSH session "kim" in this console', run.shown)
        self.assertIn(b"--inline-session", bytes.fromhex(h.read_json(self.ssh_log)["parent_cmdline"]))

    def test_without_a_terminal_console_the_window_is_still_tried(self):
        env = self.env(PATH=self.bin)
        env.pop("GRADEWELL_TERMINAL")
        r = h.run_program(["-newtab", "n", "-url", GOOD_URL], env, password=PASSWORD)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"cannot start x-terminal-emulator", r.stderr)


if __name__ == "__main__":
    unittest.main()
