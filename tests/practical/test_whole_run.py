"""The whole practical through ./practical: the guide it prints, a registration
looked up in its DNS, the web check through the address helper or a browser,
how every way of ending it stops everything, and what it says and leaves
when it cannot start."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

from fixtures import (CHROMES, END_WAIT, HERE, HOST, MENU_END, PROMPT_1_END, Practical, ROOT, SCRIPT,
                      Student, WAIT, base_env, browser_runs, cp949, dns_query, free_port, marked_processes,
                      need_build, split_profile, stand_in_browser, test_folders, write_program)


def dns_query_or_none(port, name):
    """None when nothing answers on the port any more (a UDP port that is closed)."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(1.0)
            s.connect((HOST, port))
            s.send(b"\0" * 12)
            s.recv(512)
            return "answered"
    except (ConnectionRefusedError, socket.timeout):
        return None


class WholePracticalTest(unittest.TestCase):
    def setUp(self):
        need_build()

    def assert_all_gone(self, run):
        self.assertEqual(run.left_over(), [], "processes of the practical are still running")
        self.assertEqual(run.work_folders(), [], "the work folder was not removed")
        self.assertEqual(run.log, os.path.join(run.state, "dnsregd.log"))

    def test_registration_resolves_and_console_end_stops_everything(self):
        cases = [
            ("free port, default domain", False, {}, "netlab.example"),
            ("given port, own domain", True, {"GRADEWELL_DOMAIN": "lab.school.test"}, "lab.school.test"),
        ]
        for what, given, env, domain in cases:
            with self.subTest(what):
                # Chosen just before the run: on a busy machine a port chosen
                # a whole run earlier can be taken by another program meanwhile.
                port = free_port()
                args = [str(port)] if given else []
                run = Practical(self, args, **env)
                run.guide()
                self.assertIn(b"domain " + domain.encode(), run.out.data)
                if args:
                    self.assertEqual(run.port, port)
                run.wait_listening()
                names = sorted(name for _, name in run.left_over())
                self.assertIn("gradewell", names)
                self.assertIn("dnsregd", names)

                student = Student(self, run)
                student.register(run, "web1", HOST)
                self.assertEqual(dns_query(run.dns_port, "web1." + domain), [HOST])
                self.assertEqual(dns_query(run.dns_port, "web2." + domain), [])
                self.check_printed_dig(run, domain)

                # The station reads its console only in a dialogue: the next
                # request finds the end, gets its one reply, and the station ends.
                run.proc.stdin.close()
                student.answer(MENU_END, "1")
                student.answer(PROMPT_1_END, "web2 " + HOST)
                run.expect(rb"operator console closed", run.err)
                self.assertEqual(run.wait_end(), 1)
                self.assert_all_gone(run)
                self.assertEqual(dns_query_or_none(run.dns_port, "web1." + domain), None)
                self.check_room_report(run, domain)

    def check_room_report(self, run, domain):
        """The guide names the record; at the end the room is printed from it and
        its page lies in the state folder."""
        record = os.path.join(run.state, "gradewell-record.csv")
        self.assertIn(("record  : %s (one row per dialogue;" % record).encode(), run.out.data)
        run.expect(re.escape(("practical: the room, from the grading record %s:\n" % record).encode()))
        line = run.expect(rb"\n(127\.0\.0\.1 +kim +web1\." + re.escape(domain.encode())
                          + rb" +[^\n]*)\n").group(1)
        # The second registration ended with the console: it hides nothing.
        self.assertIn(b" registered ", line)
        self.assertNotIn(b"console-ended", line)
        run.expect(rb"students 1, registered 1, rows 2\n")
        page = os.path.join(run.state, "room-report.html")
        run.expect(re.escape(("practical: the room report page: %s\n" % page).encode()))
        with open(page, encoding="utf-8") as f:
            self.assertEqual(f.read().count('<tr class="student">'), 1)

    def check_printed_dig(self, run, domain):
        self.assertEqual(run.dig, "dig @127.0.0.1 -p %d web1.%s" % (run.dns_port, domain))
        if shutil.which("dig") is None:
            return
        done = subprocess.run(run.dig.split() + ["+short", "+time=5", "+tries=1"],
                              capture_output=True, timeout=WAIT)
        self.assertEqual(done.stdout.decode().split(), [HOST])

    def test_signals_stop_everything(self):
        slow = os.path.join(HERE, "slow-browser")
        cases = [
            ("Ctrl-C: SIGINT to the whole group", "group", signal.SIGINT, 130, False),
            ("SIGINT to the script alone", "script", signal.SIGINT, 130, False),
            ("SIGTERM to the script", "script", signal.SIGTERM, 143, False),
            ("terminal closed: SIGHUP to the group", "group", signal.SIGHUP, 129, False),
            ("Ctrl-C while a page is open", "group", signal.SIGINT, 130, True),
        ]
        for what, target, sig, status, in_launch in cases:
            with self.subTest(what):
                run = Practical(self, GRADEWELL_BROWSER=slow)
                run.guide()
                run.wait_listening()
                if in_launch:
                    self.open_first_page(run)
                if target == "group":
                    os.killpg(run.proc.pid, sig)
                else:
                    run.proc.send_signal(sig)
                self.assertEqual(run.wait_end(), status)
                self.assert_all_gone(run)

    def open_first_page(self, run):
        student = Student(self, run)
        student.register(run, "web1", HOST)
        student.answer(MENU_END, "2")
        run.expect(re.escape(cp949("(IP주소-테스팅시작) ")))
        run.send_line("n")
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if "sleep" in [name for _, name in run.left_over()]:
                return
            time.sleep(0.05)
        run.fail("the stand-in browser never started")

    @unittest.skipIf(any(os.path.exists(p) for p in CHROMES) and os.geteuid() != 0,
                     "this machine has Chrome or Chromium")
    def test_web_check_through_the_address_helper(self):
        # As root (SUDO_USER is not passed on) a Chromium found is not used either.
        run = Practical(self)
        run.guide()
        self.assertRegex(run.out.data, rb"scripts/practical/open-page(\n            |, which )prints http://<address>")
        run.wait_listening()
        student = Student(self, run)
        student.register(run, "web1", HOST)
        student.answer(MENU_END, "2")
        # Evidence is on in the practical, and names are looked up on its dnsregd.
        run.expect(re.escape(b"# evidence: page by address http://127.0.0.1/wordpress: "))
        run.expect(re.escape(cp949("(IP주소-테스팅시작) ")))
        run.send_line("n")
        run.expect(re.escape(b"open-page: no browser here; open http://127.0.0.1/wordpress in a browser\n"))
        run.expect(re.escape(b"# evidence: page by name web1.netlab.example: 127.0.0.1, the registered address; "))
        run.expect(re.escape(cp949("(도메인주소-테스팅시작) ")))
        run.send_line("n")
        run.expect(re.escape(b"open http://web1.netlab.example/wordpress in a browser\n"))
        # The system's resolver knows nothing of the practical's zone: the way by hand.
        run.expect(re.escape(b"open-page: web1.netlab.example is 127.0.0.1 in the practical's DNS, which this "
                             b"machine's resolver does not know; by hand:\n"
                             b"  curl --resolve web1.netlab.example:80:127.0.0.1 http://web1.netlab.example/wordpress\n"))
        run.expect(re.escape(cp949("결과: (1)DNS&IP통과")))
        run.send_line("1")
        student.expect(cp949("IP테스트, DNS테스트 모두 통과"))
        run.proc.send_signal(signal.SIGINT)
        self.assertEqual(run.wait_end(), 130)
        self.assert_all_gone(run)


class BrowserInPracticalTest(unittest.TestCase):
    """Chrome or Chromium (a stand-in here) through the practical's browser helper."""

    def setUp(self):
        need_build()
        stand_in_browser(self)

    @unittest.skipUnless(os.geteuid() == 0, "the browser's user is tested as root")
    def test_web_check_opens_the_name_through_dnsregd_as_the_sudo_user(self):
        record = os.path.join(self.tools, "browser.json")
        run = Practical(self, GW_CHROME=self.fake, SUDO_USER="nobody", FAKE_BROWSER_RECORD=record)
        run.guide()
        self.assertIn(("(%s, as nobody) through" % self.fake).encode(), run.out.data)
        run.wait_listening()
        student = Student(self, run)
        student.register(run, "web1", HOST)
        student.answer(MENU_END, "2")
        run.expect(re.escape(cp949("(IP주소-테스팅시작) ")))
        run.send_line("n")
        run.expect(re.escape(cp949("(도메인주소-테스팅시작) ")))
        run.send_line("n")
        run.expect(re.escape(b"browser: web1.netlab.example is 127.0.0.1 in the practical's DNS\n"))
        run.expect(re.escape(cp949("결과: (1)DNS&IP통과")))
        run.send_line("1")
        student.expect(cp949("IP테스트, DNS테스트 모두 통과"))
        runs = browser_runs(record)
        # The station waited for each launch, whose profile was its own and is gone.
        profiles, pages = zip(*(split_profile(self, r["argv"], "/tmp") for r in runs))
        self.assertEqual(list(pages), [
            ["--", "http://127.0.0.1/wordpress"],
            ["--host-resolver-rules=MAP web1.netlab.example 127.0.0.1", "--", "http://web1.netlab.example/wordpress"]])
        self.assertEqual(len(set(profiles)), 2)
        self.assertEqual([r["profile"] for r in runs], [{"empty": True, "writable": True}] * 2)
        self.assertEqual({r["uid"] for r in runs}, {65534})
        self.assertNotIn(b"ERROR:", run.out.data + run.err.data)
        with open(os.path.join(run.state, "browser.log")) as f:
            self.assertIn("ERROR: the browser's own noise", f.read())
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait_end(), 143)
        self.assertEqual(run.left_over(), [])
        self.assertFalse(os.path.exists(os.path.join(run.state, "browser-profiles")))


class StartTest(unittest.TestCase):
    """What the script prints and leaves when it cannot start, and its choices of tools."""

    def setUp(self):
        need_build()

    def run_briefly(self, args=(), folders=None, **env_extra):
        token = uuid.uuid4().hex
        xdg, tmp = folders or test_folders(self)
        env = base_env(token, XDG_STATE_HOME=xdg, TMPDIR=tmp)
        env.update(env_extra)
        done = subprocess.run([SCRIPT] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                              env=env, cwd=ROOT, timeout=END_WAIT)
        self.assertEqual(marked_processes(token), [])
        return done.returncode, done.stdout.decode("ascii", "replace"), done.stderr.decode("ascii", "replace")

    def test_bad_command_lines(self):
        for args in (["abc"], ["0"], ["65536"], ["-1"], ["0900"], ["9000", "9001"], ["9000x"], [""],
                     ["--state"], ["--state", ""], ["--state", "/tmp", "9000", "9001"], ["--stat", "/tmp"]):
            with self.subTest(args=args):
                status, out, err = self.run_briefly(args)
                self.assertEqual(status, 2)
                self.assertIn("usage: ./practical [--state DIR] [port]", err)
                self.assertEqual(out, "")

    def test_bad_domain_is_refused_and_nothing_stays(self):
        for domain in ("", "bad..name", "-lab.example", ".netlab.example"):
            with self.subTest(domain=domain):
                status, out, err = self.run_briefly(GRADEWELL_DOMAIN=domain)
                self.assertEqual(status, 1)
                self.assertIn("GRADEWELL_DOMAIN", err)
                self.assertIn("practical: dnsregd did not start", err)
                self.assertNotIn("station :", out)

    def test_help(self):
        for arg in ("-h", "--help"):
            with self.subTest(arg=arg):
                self.assertEqual(self.run_briefly([arg]), (0, "usage: ./practical [--state DIR] [port]\n"
                                 "  port: the station's TCP port, 1 to 65535 (default: the saved one, or a free one)\n"
                                 "  --state DIR: the state folder (default: $XDG_STATE_HOME/gradewell or "
                                 "~/.local/state/gradewell)\n", ""))

    def test_port_in_use_ends_the_station_and_dnsregd(self):
        with socket.socket() as holder:
            holder.bind(("", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            status, out, err = self.run_briefly([str(port)])
        self.assertEqual(status, 1)
        self.assertIn("bind() error", err)
        self.assertIn("station : port %d " % port, out)
        self.assertIn("practical: stopped dnsregd and the station", err)

    def test_bin_dir_without_programs_builds_nothing(self):
        with tempfile.TemporaryDirectory() as empty:
            status, _, err = self.run_briefly(GW_BIN_DIR=empty)
            self.assertEqual(status, 1)
            self.assertIn("holds no gradewell", err)
            self.assertEqual(os.listdir(empty), [])

    def test_an_older_build_folder_is_configured_again_before_the_build(self):
        # A build folder made before a program was added does not know its
        # target: the script must configure before it builds, cache or not.
        with tempfile.TemporaryDirectory() as tree:
            shutil.copy(SCRIPT, os.path.join(tree, "practical"))
            os.makedirs(os.path.join(tree, "scripts"))
            os.makedirs(os.path.join(tree, "build", "native"))
            open(os.path.join(tree, "build", "native", "CMakeCache.txt"), "w").close()
            tools = os.path.join(tree, "tools")
            os.makedirs(tools)
            calls = os.path.join(tree, "cmake-calls")
            for name, body in (("scripts/install-deps", "exit 0"),
                               ("tools/cmake", 'echo "$*" >> %s; case "$1" in --build) exit 1;; esac'
                                % calls)):
                path = os.path.join(tree, name)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\n%s\n" % body)
                os.chmod(path, 0o755)
            token = uuid.uuid4().hex
            xdg, tmp = test_folders(self)
            env = base_env(token, XDG_STATE_HOME=xdg, TMPDIR=tmp)
            env.pop("GW_BIN_DIR", None)
            env["PATH"] = tools + os.pathsep + env["PATH"]
            done = subprocess.run([os.path.join(tree, "practical")], stdin=subprocess.DEVNULL,
                                  capture_output=True, env=env, cwd=tree, timeout=END_WAIT)
            self.assertEqual(marked_processes(token), [])
            self.assertEqual(done.returncode, 1, done.stderr)
            with open(calls) as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[0], "--preset native", lines)
            self.assertTrue(lines[1].startswith("--build --preset native"), lines)
            self.assertIn("gradewell-report", lines[1])

    def test_choice_of_browser_and_terminal(self):
        with tempfile.TemporaryDirectory() as tools:
            for name in ("xdg-open", "x-terminal-emulator"):
                write_program(os.path.join(tools, name), "exit 0")
            desktop = {"DISPLAY": ":99", "PATH": tools + os.pathsep + os.environ["PATH"]}
            cases = [
                ("no desktop", {}, "open-page\n            prints http://<address> for you to open",
                 "this console is no terminal, so SSH\n            sessions cannot open"),
                ("desktop", desktop, "open-page\n            hands http://<address> to xdg-open",
                 "new x-terminal-emulator window"),
                ("settings kept", dict(GRADEWELL_BROWSER="/bin/true", GRADEWELL_TERMINAL="/bin/true"),
                 "browser : GRADEWELL_BROWSER=/bin/true", "gradewell-ssh in GRADEWELL_TERMINAL=/bin/true"),
                ("SSH client setting kept", dict(GRADEWELL_SSH_CLIENT="/bin/true"), "browser :",
                 "SSH     : GRADEWELL_SSH_CLIENT=/bin/true"),
            ]
            for what, env, browser, ssh in cases:
                with self.subTest(what):
                    if "GRADEWELL_BROWSER" not in env and any(os.path.exists(p) for p in CHROMES):
                        browser = "this runs as\n            root without SUDO_USER" if os.geteuid() == 0 \
                            else "Google Chrome or Chromium"
                    run = Practical(self, **env)
                    run.guide()
                    text = run.out.data.decode("ascii", "replace")
                    self.assertIn(browser, text)
                    self.assertIn(ssh, text)
                    run.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(run.wait_end(), 143)
                    self.assertEqual(run.left_over(), [])


if __name__ == "__main__":
    unittest.main()
