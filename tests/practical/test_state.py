"""The practical's state folder: what it holds and what the station is told,
what a restart takes from it (the ports, the registrations), its lock against
a second start, and a saved port that another program took."""
import os
import re
import signal
import socket
import subprocess
import time
import unittest
import uuid

from fixtures import (END_WAIT, HOST, MENU_END, Practical, ROOT, SCRIPT, Student, WAIT, base_env, dns_query,
                      free_port, marked_processes, need_build, test_folders)


# The running station's room view, which it rewrites at least every 5 s
# whatever else happens (and its new copy on the way in).
LIVE_FILES = ("gradewell-room.json", "gradewell-room.json.new")


def folder_snapshot(top):
    """Every entry below top but the live room view: its kind, mode, size,
    modification time and bytes."""
    found = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.relpath(path, top) in LIVE_FILES:
                continue
            st = os.lstat(path)
            data = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    data = f.read()
            found[os.path.relpath(path, top)] = (st.st_mode, st.st_size, st.st_mtime_ns, data)
    return found


class StateTest(unittest.TestCase):
    """The state folder: what it holds, and what a restart takes from it."""

    def setUp(self):
        need_build()

    def station_environ(self, run):
        pids = [pid for pid, name in run.left_over() if name == "gradewell"]
        self.assertEqual(len(pids), 1, run.left_over())
        with open("/proc/%d/environ" % pids[0], "rb") as f:
            entries = f.read().split(b"\0")
        return dict(e.decode().split("=", 1) for e in entries if b"=" in e)

    def start(self, args=(), **options):
        """A practical started (args, Practical's options) that has shown its
        guide and whose station listens."""
        run = Practical(self, list(args), **options)
        run.guide()
        run.wait_listening()
        return run

    def end(self, run):
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait_end(), 143)
        self.assertEqual(run.left_over(), [])

    def test_where_the_state_folder_is_and_what_the_station_is_told(self):
        xdg, tmp = test_folders(self)
        home = os.path.join(tmp, "home")
        given = os.path.join(tmp, "given")
        cases = [
            ("XDG_STATE_HOME", [], {}, os.path.join(xdg, "gradewell")),
            ("HOME", [], {"XDG_STATE_HOME": "", "HOME": home},
             os.path.join(home, ".local", "state", "gradewell")),
            ("--state", ["--state", given], {}, given),
            ("--state=", ["--state=" + given + "2"], {}, given + "2"),
        ]
        for what, args, env, state in cases:
            with self.subTest(what):
                run = self.start(args, folders=(xdg, tmp), **env)
                self.assertIn(("state   : %s " % state).encode(), run.out.data)
                self.assertEqual(run.log, os.path.join(state, "dnsregd.log"))
                environ = self.station_environ(run)
                self.assertEqual(environ["GRADEWELL_RECORD"], os.path.join(state, "gradewell-record.csv"))
                room = os.path.join(state, "gradewell-room.json")
                self.assertEqual(environ["GRADEWELL_ROOM"], room)
                page = os.path.join(state, "room-live.html")
                self.assertRegex(run.out.data.decode(), r"\n +\S*gradewell-report --watch %s --html %s\n"
                                 % (re.escape(room), re.escape(page)))
                deadline = time.monotonic() + WAIT
                while not os.path.exists(room) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(room), "no room view in " + state)
                self.assertEqual(environ["GRADEWELL_SSH_KNOWN_HOSTS"], os.path.join(state, "known_hosts"))
                with open(os.path.join(state, "ports")) as f:
                    self.assertEqual(f.read(), "station %d\nlink %d\ndns %d\n" % (
                        run.port, int(re.search(rb"link port (\d+)", run.out.data).group(1)), run.dns_port))
                self.assertEqual(os.stat(state).st_mode & 0o777, 0o700)
                self.end(run)

    def test_a_good_start_prints_the_guide_and_nothing_else(self):
        run = self.start()
        student = Student(self, run)
        student.answer(MENU_END, "9")
        time.sleep(0.3)   # a pause: the student's coming and going must print nothing
        self.assertEqual(run.err.data, b"")
        self.assertTrue(run.out.data.startswith(b"practical: a whole practical on this machine"), run.out.data)
        self.assertTrue(run.out.data.endswith(b"Ctrl-C ends the practical.\n\n"), run.out.data)
        self.end(run)

    def test_restart_keeps_the_ports(self):
        folders = test_folders(self)
        first = self.start(folders=folders)
        self.end(first)
        second = self.start(folders=folders)
        self.assertEqual((second.port, second.dns_port, second.dig), (first.port, first.dns_port, first.dig))
        self.end(second)

    def test_restart_keeps_the_registrations(self):
        folders = test_folders(self)
        first = self.start(folders=folders)
        Student(self, first).register(first, "web1", HOST)
        self.end(first)
        second = self.start(folders=folders)
        self.assertEqual(dns_query(second.dns_port, "web1.netlab.example"), [HOST])
        self.end(second)

    def test_a_saved_port_that_is_taken_stops_the_start(self):
        folders = test_folders(self)
        first = self.start(folders=folders)
        self.end(first)
        cases = [("station", socket.SOCK_STREAM, "", first.port, "choose another: ./practical --state"),
                 ("DNS query", socket.SOCK_DGRAM, HOST, first.dns_port, "delete")]
        for which, kind, address, port, how in cases:
            with self.subTest(which):
                with socket.socket(socket.AF_INET, kind) as holder:
                    holder.bind((address, port))
                    if kind == socket.SOCK_STREAM:
                        holder.listen(1)
                    status, out, err = self.run_briefly(folders)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertIn("practical: the saved %s port %d " % (which, port), err)
                self.assertIn("is taken by another program now; free it, or " + how, err)
        # Given another port, the station starts there.
        run = self.start([str(free_port())], folders=folders)
        self.end(run)

    def test_a_second_start_on_a_state_folder_in_use_is_refused_and_changes_nothing(self):
        folders = test_folders(self)
        first = self.start(folders=folders)
        Student(self, first).register(first, "web1", HOST)
        link = int(re.search(rb"link port (\d+)", first.out.data).group(1))
        # Only the practical's script holds the lock: a program it started
        # (and what that leaves running) could keep the folder locked.
        lock = os.path.join(first.state, "lock")
        for pid, name in first.left_over():
            if pid == first.proc.pid:
                continue
            try:
                fds = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
            except OSError:
                continue
            self.assertNotIn(lock, fds, "%s (%d) holds the state folder's lock" % (name, pid))
        before = folder_snapshot(first.state)
        alias = os.path.join(folders[1], "same-state")
        os.symlink(first.state, alias)
        cases = [
            ("the saved ports", [], first.state),
            ("another port", [str(free_port())], first.state),
            ("the same folder by another path", ["--state", alias], alias),
        ]
        for what, args, shown in cases:
            with self.subTest(what):
                status, out, err = self.run_briefly(folders, args)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertEqual(err, "practical: the state folder %s is in use by the practical with PID %d "
                                 "(station port %d, DNS port %d, link port %d); end that one first (Ctrl-C in "
                                 "its console), or give this one another: ./practical --state DIR\n"
                                 % (shown, first.proc.pid, first.port, first.dns_port, link))
                self.assertEqual(folder_snapshot(first.state), before)
        self.assertEqual(dns_query(first.dns_port, "web1.netlab.example"), [HOST])
        self.end(first)
        # Once the first has ended, the folder is free again.
        second = self.start(folders=folders)
        self.assertEqual(dns_query(second.dns_port, "web1.netlab.example"), [HOST])
        self.end(second)

    def run_briefly(self, folders, args=()):
        token = uuid.uuid4().hex
        env = base_env(token, XDG_STATE_HOME=folders[0], TMPDIR=folders[1])
        done = subprocess.run([SCRIPT] + list(args), stdin=subprocess.DEVNULL, capture_output=True, env=env,
                              cwd=ROOT, timeout=END_WAIT)
        self.assertEqual(marked_processes(token), [])
        return done.returncode, done.stdout.decode("ascii", "replace"), done.stderr.decode("ascii", "replace")

    def test_a_killed_script_leaves_no_service_running(self):
        run = self.start()
        os.kill(run.proc.pid, signal.SIGKILL)
        run.proc.wait(WAIT)
        deadline = time.monotonic() + WAIT
        while run.left_over() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(run.left_over(), [])


if __name__ == "__main__":
    unittest.main()
