"""The practical's browser helper: which addresses it opens and how, the name
looked up in the practical's DNS and a failed lookup told from a name that is
not registered (by open-page too), and the real Chromium on a virtual display,
one browser of its own per page."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from fixtures import (BROWSER, CHROMES, HOST, OPEN_PAGE, PageServer, QUIET, WAIT, base_env, browser_runs,
                      need_build, skip_name, split_profile, stand_in_browser, start_dnsregd)


def stand_in_dns(test, rcode):
    """A DNS server on 127.0.0.1 that answers every query with rcode (None:
    it never answers); its port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((HOST, 0))
    test.addCleanup(sock.close)
    if rcode is not None:
        def answer():
            while True:
                try:
                    query, peer = sock.recvfrom(512)
                except OSError:
                    return
                if len(query) >= 12:
                    sock.sendto(query[:2] + struct.pack(">H", 0x8180 | rcode) + query[4:6] + b"\0" * 6
                                + question_of(query), peer)
        threading.Thread(target=answer, daemon=True).start()
    return sock.getsockname()[1]


def question_of(query):
    """The question section of a query with one question."""
    end = skip_name(query, 12)
    return query[12:end + 4]


def closed_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class BrowserHelperTest(unittest.TestCase):
    def setUp(self):
        stand_in_browser(self)

    def test_browser_helper(self):
        dns_port = start_dnsregd(self, {"web1": "10.0.0.5", "web-2": "192.0.2.9"})
        record = os.path.join(self.tools, "browser.json")
        log = os.path.join(self.tools, "browser.log")
        profiles = os.path.join(self.tools, "profiles")
        os.mkdir(profiles)
        rules = "--host-resolver-rules=MAP %s %s"
        cases = [
            # address, user (None: not root's SUDO_USER), browser argv (None: not started), printed
            ("10.0.0.5/wordpress", None, ["--", "http://10.0.0.5/wordpress"], ""),
            ("10.0.0.5:8080", None, ["--", "http://10.0.0.5:8080"], ""),
            ("web1.netlab.example/wordpress", None,
             [rules % ("web1.netlab.example", "10.0.0.5"), "--", "http://web1.netlab.example/wordpress"],
             "web1.netlab.example is 10.0.0.5 in the practical's DNS"),
            ("WEB-2.netlab.example/wordpress", None,
             [rules % ("WEB-2.netlab.example", "192.0.2.9"), "--", "http://WEB-2.netlab.example/wordpress"], ""),
            ("web3.netlab.example/wordpress", None,
             [rules % ("web3.netlab.example", "~NOTFOUND"), "--", "http://web3.netlab.example/wordpress"],
             "web3.netlab.example is not registered in the practical's DNS (no such name)"),
            (".netlab.example/wordpress", None, None, "neither a host name"),
            ("/wordpress", None, None, "has no host"),
            ("-x.netlab.example/wordpress", None, None, "neither a host name"),
            ("a_b.netlab.example/wordpress", None, None, "neither a host name"),
            ("10.0.0.256/wordpress", None, None, "neither a host name"),
            ("010.0.0.5/wordpress", None, None, "neither a host name"),
            ("a" * 64 + ".example/wordpress", None, None, "neither a host name"),
            ("10.0.0.5:0/wordpress", None, None, "not 1 to 65535"),
            ("10.0.0.5:65536", None, None, "not 1 to 65535"),
            ("10.0.0.5:80x", None, None, "not 1 to 65535"),
            ("10.0.0.5 /wordpress", None, None, "holds a blank or a control byte"),
            ("10.0.0.5\x1b[2J/wordpress", None, None, "\"10.0.0.5?[2J/wordpress\" holds a blank"),
        ]
        if os.geteuid() == 0:
            cases += [
                ("web1.netlab.example/wordpress", "nobody",
                 [rules % ("web1.netlab.example", "10.0.0.5"), "--", "http://web1.netlab.example/wordpress"], ""),
                ("10.0.0.5/wordpress", "root", None, "open-page: no browser here; open http://10.0.0.5/wordpress"),
                ("10.0.0.5/wordpress", "", None, "open-page: no browser here; open http://10.0.0.5/wordpress"),
            ]
        for address, user, argv, printed in cases:
            with self.subTest(address=address, user=user):
                for path in (record, log):
                    if os.path.exists(path):
                        os.remove(path)
                env = base_env(None, GW_BROWSER_PROGRAM=self.fake, GW_BROWSER_DNS="%s:%d" % (HOST, dns_port),
                               GW_BROWSER_LOG=log, FAKE_BROWSER_RECORD=record, GW_BROWSER_PROFILES=profiles)
                if os.geteuid() == 0:
                    env["SUDO_USER"] = user or "nobody"
                    if user == "":
                        del env["SUDO_USER"]
                done = subprocess.run([BROWSER, address], capture_output=True, env=env, timeout=WAIT)
                self.assertEqual(done.returncode, 0, done.stderr)
                output = (done.stdout + done.stderr).decode("ascii", "replace")
                self.assertIn(printed, output)
                self.assertNotIn("\x1b", output)
                self.assertNotIn("ERROR:", output)
                if argv is None:
                    self.assertFalse(os.path.exists(record), "the browser was started")
                    continue
                got = browser_runs(record)[-1]
                _, page = split_profile(self, got["argv"], "/tmp" if os.geteuid() == 0 else profiles)
                self.assertEqual(page, argv)
                self.assertEqual(got["profile"], {"empty": True, "writable": True})
                self.assertEqual(got["uid"], 65534 if os.geteuid() == 0 else os.geteuid())
                with open(log) as f:
                    self.assertIn("ERROR: the browser's own noise", f.read())
        if os.geteuid() == 0:
            # Run as a user, not root: the profile is made in GW_BROWSER_PROFILES.
            os.chmod(profiles, 0o777)
            env = base_env(None, GW_BROWSER_PROGRAM=self.fake, GW_BROWSER_DNS="%s:%d" % (HOST, dns_port),
                           FAKE_BROWSER_RECORD=record, GW_BROWSER_PROFILES=profiles)
            done = subprocess.run(["runuser", "-u", "nobody", "--", BROWSER, "10.0.0.5/wordpress"],
                                  capture_output=True, env=env, timeout=WAIT)
            self.assertEqual(done.returncode, 0, done.stderr)
            got = browser_runs(record)[-1]
            self.assertEqual(split_profile(self, got["argv"], profiles)[1], ["--", "http://10.0.0.5/wordpress"])
            self.assertEqual(got["profile"], {"empty": True, "writable": True})

    @unittest.skipIf(shutil.which("dig") is None, "no dig here")
    def test_a_failed_lookup_is_told_from_a_name_that_is_not_registered(self):
        # Only the server saying the name is not there opens the page as "not
        # found"; a lookup that failed opens nothing and says how it failed.
        dnsregd = start_dnsregd(self, {"web1": "10.0.0.5"})
        servers = {"dnsregd": dnsregd, "SERVFAIL": stand_in_dns(self, 2), "silent": stand_in_dns(self, None),
                   "closed": closed_udp_port()}
        record = os.path.join(self.tools, "browser.json")
        profiles = os.path.join(self.tools, "profiles")
        os.mkdir(profiles)
        unknown = "is registered is not known"
        cases = [
            # server, name, the browser's rule (None: not started), what both helpers say
            ("dnsregd", "web3.netlab.example", "~NOTFOUND",
             "web3.netlab.example is not registered in the practical's DNS (no such name), so the page cannot "
             "open by name"),
            ("dnsregd", "netlab.example", "~NOTFOUND",
             "netlab.example is not registered in the practical's DNS (no address), so the page cannot open"),
            ("dnsregd", "web1.other.example", None,
             "the practical's DNS on 127.0.0.1:%(port)d refused the query (REFUSED); whether web1.other.example "
             + unknown),
            ("SERVFAIL", "web1.netlab.example", None,
             "the practical's DNS on 127.0.0.1:%(port)d answered with the error SERVFAIL; whether "
             "web1.netlab.example " + unknown),
            ("silent", "web1.netlab.example", None,
             "no answer from the practical's DNS on 127.0.0.1:%(port)d (dig: timed out); whether "
             "web1.netlab.example " + unknown),
            ("closed", "web1.netlab.example", None,
             "no answer from the practical's DNS on 127.0.0.1:%(port)d (dig: connection refused)"),
        ]
        for server, name, rule, said in cases:
            said = said % {"port": servers[server]}
            for helper in (BROWSER, OPEN_PAGE):
                with self.subTest(server=server, name=name, helper=os.path.basename(helper)):
                    if os.path.exists(record):
                        os.remove(record)
                    env = base_env(None, GW_BROWSER_PROGRAM=self.fake, GW_BROWSER_DNS="%s:%d" % (HOST, servers[server]),
                                   FAKE_BROWSER_RECORD=record, GW_BROWSER_PROFILES=profiles, SUDO_USER="nobody")
                    done = subprocess.run([helper, name + "/wordpress"], capture_output=True, env=env,
                                          timeout=WAIT + 5)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    output = (done.stdout + done.stderr).decode("ascii", "replace")
                    self.assertIn(said, output)
                    self.assertNotIn("curl", output)
                    if helper == OPEN_PAGE:
                        continue
                    if rule is None:
                        self.assertIn("browser: not opened: ", output)
                        self.assertFalse(os.path.exists(record), "the browser was started")
                    else:
                        argv = browser_runs(record)[-1]["argv"]
                        self.assertIn("--host-resolver-rules=MAP %s %s" % (name, rule), argv)


# ------------------------------------------------------------ a real browser

CHROME_WAIT = 60.0       # a real browser's start on a loaded machine


def chrome_path():
    return next((p for p in CHROMES if os.access(p, os.X_OK)), None)


def cmdline(pid):
    """The process's arguments; none once it is gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode("utf-8", "replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def children_of(pid):
    """(pid, argv) of the processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid:
            found.append((int(entry), cmdline(int(entry))))
    return found


def processes_with(text):
    """The pids whose command line holds text."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


def wait_until(predicate, bound):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


@unittest.skipIf(chrome_path() is None or shutil.which("Xvfb") is None,
                 "needs Chromium and Xvfb (scripts/install-deps browser)")
class RealBrowserTest(unittest.TestCase):
    """The browser helper with the real Chromium on a virtual display, while
    the same user's own Chromium runs on its usual profile, as the
    examiner's may. As root the browser runs as nobody (SUDO_USER), as the
    helper does for sudo; otherwise as this user."""

    def setUp(self):
        need_build()
        if os.geteuid() == 0:
            try:
                subprocess.run(["id", "-u", "nobody"], check=True, capture_output=True)
            except (OSError, subprocess.CalledProcessError):
                self.skipTest("no user nobody for the browser")
        self.top = tempfile.mkdtemp(prefix="practical-chrome-")
        self.addCleanup(shutil.rmtree, self.top, True)
        os.chmod(self.top, 0o777)   # the browser may run as nobody
        for sub in ("config", "home", "profiles"):
            os.mkdir(os.path.join(self.top, sub))
            os.chmod(os.path.join(self.top, sub), 0o777)
        self.display = self.start_display()
        # The user's usual profile is the one in XDG_CONFIG_HOME; HOME is the
        # test's own when the browser runs as this user.
        self.env = base_env(None, DISPLAY=self.display, XDG_CONFIG_HOME=os.path.join(self.top, "config"),
                            HOME=os.path.join(self.top, "home"))
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)

    def start_display(self):
        """Xvfb on a display number it picks itself; ":N"."""
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        os.close(write)
        self.addCleanup(lambda: (xvfb.kill(), xvfb.wait(WAIT)))
        number = b""
        deadline = time.monotonic() + WAIT
        import select
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip().isdigit():
            self.fail("Xvfb gave no display number: %r" % number)
        return ":" + number.strip().decode()

    def as_user(self, argv):
        return (["runuser", "-u", "nobody", "--"] if os.geteuid() == 0 else []) + argv

    def start_own_browser(self):
        """The user's own Chromium on the usual profile, already running."""
        singleton = os.path.join(self.top, "config", "chromium", "SingletonLock")
        own = subprocess.Popen(self.as_user([chrome_path()] + QUIET + ["about:blank"]), env=self.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
        self.addCleanup(self.end_group, own)
        if not wait_until(lambda: os.path.lexists(singleton), CHROME_WAIT):
            self.fail("the user's own Chromium did not start")
        return own

    def end_group(self, proc):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(proc.pid, sig)
            except OSError:
                return
            try:
                proc.wait(WAIT)
                return
            except subprocess.TimeoutExpired:
                continue

    def test_each_page_opens_in_a_browser_of_its_own_that_is_waited_for(self):
        dns_port = start_dnsregd(self, {"web1": HOST})
        web = PageServer(self)
        own = self.start_own_browser()
        page = ("/wordpress", "web1.netlab.example:%d" % web.port)
        profiles = os.path.join(self.top, "profiles")
        env = dict(self.env, GW_BROWSER_PROGRAM=chrome_path(), GW_BROWSER_DNS="%s:%d" % (HOST, dns_port),
                   GW_BROWSER_LOG=os.path.join(self.top, "browser.log"), GW_BROWSER_PROFILES=profiles)
        if os.geteuid() == 0:
            env["SUDO_USER"] = "nobody"
        cases = [
            # how the page ends, what is signalled, the helper's status
            ("its window is closed", "browser", 0),
            ("the station ends", "helper", 143),
        ]
        for n, (what, target, status) in enumerate(cases, 1):
            with self.subTest(what):
                helper = subprocess.Popen([BROWSER, "web1.netlab.example:%d/wordpress" % web.port], env=env,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
                self.addCleanup(self.end_group, helper)
                opened = web.wait_for(page, n, CHROME_WAIT)
                self.assertIsNone(helper.poll(), "the helper did not wait for its browser")
                self.assertTrue(opened, "the page by name never reached the web server: %r" % web.requests)
                launched = [argv for _, argv in children_of(helper.pid)]
                self.assertEqual(len(launched), 1, launched)
                profile = [a for a in launched[0] if a.startswith("--user-data-dir=")][0].split("=", 1)[1]
                self.assertTrue(os.path.isdir(profile))
                self.assertEqual(os.path.dirname(profile), "/tmp" if os.geteuid() == 0 else profiles)

                if target == "browser":
                    # The browser's main process; as root, the one runuser started.
                    main = [pid for pid in processes_with("--user-data-dir=" + profile)
                            if cmdline(pid)[:1] != ["runuser"]
                            and not any(a.startswith("--type=") for a in cmdline(pid))]
                    self.assertTrue(main, "no browser process with the profile")
                    for pid in main:
                        os.kill(pid, signal.SIGTERM)
                else:
                    helper.send_signal(signal.SIGTERM)
                try:
                    self.assertEqual(helper.wait(CHROME_WAIT), status)
                except subprocess.TimeoutExpired:
                    self.fail("the helper did not end with its browser")
                said = helper.stdout.read().decode("ascii", "replace")
                helper.stdout.close()
                self.assertIn("browser: web1.netlab.example is 127.0.0.1 in the practical's DNS\n", said)
                self.assertFalse(os.path.exists(profile), "the profile was left behind")
                self.assertTrue(wait_until(lambda: processes_with(profile) == [], WAIT),
                                "processes of the helper's browser are left")
                self.assertIsNone(own.poll(), "the user's own browser ended")


if __name__ == "__main__":
    unittest.main()
