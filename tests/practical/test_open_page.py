"""open-page, the practical's address helper where no browser is used: what it
prints or hands to xdg-open, and how it tells the way to a page by name by
hand."""
import os
import shutil
import subprocess
import tempfile
import unittest

from fixtures import (HOST, OPEN_PAGE, PageServer, WAIT, base_env, stand_in_browser, start_dnsregd,
                      write_program)


class OpenPageTest(unittest.TestCase):
    def setUp(self):
        stand_in_browser(self)

    def test_open_page(self):
        with tempfile.TemporaryDirectory() as tools:
            log = os.path.join(tools, "opened")
            write_program(os.path.join(tools, "xdg-open"), 'printf "%%s\\n" "$@" >> %s' % log)
            desktop = {"DISPLAY": ":99", "PATH": tools + os.pathsep + os.environ["PATH"]}
            cases = [
                # args, desktop, status, printed, handed to xdg-open
                (["10.0.0.5/wordpress"], False, 0, "open http://10.0.0.5/wordpress in a browser", None),
                (["10.0.0.5:8080"], True, 0, "opening http://10.0.0.5:8080 with xdg-open", "http://10.0.0.5:8080"),
                (["web1.netlab.example/wordpress"], True, 0, "opening http://web1.netlab.example/wordpress",
                 "http://web1.netlab.example/wordpress"),
                (["https://10.0.0.5/"], False, 0, "open https://10.0.0.5/ in", None),
                (["10.0.0.5\x1b]0;x\x07/wordpress"], False, 0, "open http://10.0.0.5?]0;x?/wordpress in", None),
                ([], False, 2, "usage: open-page ADDRESS", None),
                (["a", "b"], True, 2, "usage: open-page ADDRESS", None),
            ]
            for args, on_desktop, status, printed, opened in cases:
                with self.subTest(args=args, desktop=on_desktop):
                    if os.path.exists(log):
                        os.remove(log)
                    env = base_env(None, **(desktop if on_desktop else {}))
                    done = subprocess.run([OPEN_PAGE] + args, capture_output=True, env=env, timeout=WAIT)
                    self.assertEqual(done.returncode, status)
                    output = (done.stdout + done.stderr).decode("ascii", "replace")
                    self.assertIn(printed, output)
                    self.assertNotIn("\x1b", output)
                    got = None
                    if os.path.exists(log):
                        with open(log) as f:
                            got = f.read().splitlines()
                    self.assertEqual(got, None if opened is None else [opened])

    @unittest.skipIf(shutil.which("dig") is None, "no dig here")
    def test_open_page_says_how_to_open_a_page_by_name_by_hand(self):
        dns_port = start_dnsregd(self, {"web1": HOST})
        web = PageServer(self)
        desktop = {"DISPLAY": ":99", "PATH": self.tools + os.pathsep + os.environ["PATH"]}
        write_program(os.path.join(self.tools, "xdg-open"), "exit 0")
        name = "web1.netlab.example"
        cases = [
            # address, on a desktop, the curl line (None: none), run it
            ("%s:%d/wordpress" % (name, web.port), False,
             "curl --resolve %s:%d:%s http://%s:%d/wordpress" % (name, web.port, HOST, name, web.port), True),
            (name + "/wordpress", False, "curl --resolve %s:80:%s http://%s/wordpress" % (name, HOST, name), False),
            (name + "/wordpress", True, "curl --resolve %s:80:%s http://%s/wordpress" % (name, HOST, name), False),
            ("https://%s/" % name, False, "curl --resolve %s:443:%s https://%s/" % (name, HOST, name), False),
            ("127.0.0.1/wordpress", False, None, False),
        ]
        for address, on_desktop, line, run_it in cases:
            with self.subTest(address=address, desktop=on_desktop):
                env = base_env(None, GW_BROWSER_DNS="%s:%d" % (HOST, dns_port), **(desktop if on_desktop else {}))
                done = subprocess.run([OPEN_PAGE, address], capture_output=True, env=env, timeout=WAIT)
                self.assertEqual(done.returncode, 0, done.stderr)
                output = done.stdout.decode("ascii", "replace")
                if line is None:
                    self.assertNotIn("curl", output)
                    self.assertNotIn("practical's DNS", output)
                    continue
                self.assertIn("open-page: %s is %s in the practical's DNS, which this machine's resolver does "
                              "not know; by hand:\n  %s\n" % (name, HOST, line), output)
                if run_it and shutil.which("curl"):
                    import shlex
                    argv = shlex.split(line)
                    subprocess.run(argv[:1] + ["-s", "-o", "/dev/null", "--noproxy", "*", "--max-time", str(WAIT)]
                                   + argv[1:], check=True, timeout=WAIT + 5)
                    self.assertTrue(web.wait_for(("/wordpress", "%s:%d" % (name, web.port))), web.requests)


if __name__ == "__main__":
    unittest.main()
