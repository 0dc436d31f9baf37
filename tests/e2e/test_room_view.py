"""The room view file through the real station: who is in, the dialogue in
progress, the waiting list in the order served, each connection's latest
outcomes; rewritten without changes too; a folder that cannot be written
never stops the station; no password, login or request text in it at any
moment of a "$3". Every wait is bounded and generous (no speed goals)."""

import json
import os
import threading
import time
import unittest

from harness import (APPROVAL_END, TARGET, FakeDns, Station, Student, cp949, timeout_of,
                     wait_until)

VM_WEB_LINE_END = "--> (VM Web Server 테스팅시작) "
VM_SSH_LINE_END = "--> (VM SSH 접속 테스팅시작) "
VM_VERDICT_PROMPT = "결과: (1)Web&SSH통과, (2)Web-only통과, (3)SSH-only통과, (4)실패 ? "
VM_REFUSED = b"\n error:Virtual Machine data is bad. try another value.\n\0"
REGISTERED = b"ok: your name is registered in DNS database.\0"
WEB_FIRST_END = " --> (IP주소-테스팅시작) "
WEB_SECOND_END = " --> (도메인주소-테스팅시작) "
WEB_VERDICT_PROMPT = "결과: (1)DNS&IP통과, (2)IP통과, (3)DNS통과, (4)실패 ? "
VIEW_NAME = "gradewell-room.json"
NAME = '김"철\\수'


def view_path(station):
    return os.path.join(station.folder, VIEW_NAME)


def read_view(station):
    """The room view as parsed JSON, or None while there is none to read
    (not yet written, or between the two renames of a Windows replace)."""
    try:
        with open(view_path(station), "rb") as f:
            data = f.read()
    except OSError:
        return None
    return json.loads(data.decode("utf-8"))


def wait_view(test, station, predicate, timeout=None, what="the room view"):
    """The first view for which predicate holds, within a generous bound."""
    seen = []

    def ok():
        v = read_view(station)
        seen[:] = [v]
        return v is not None and predicate(v)
    if not wait_until(ok, timeout or timeout_of(10)):
        test.fail("%s never showed; last view:\n%s%s"
                  % (what, json.dumps(seen[0] if seen else None, indent=1,
                                      ensure_ascii=False), station.describe()))
    return seen[0]


def waiting_ids(view):
    return [w["client_id"] for w in view["waiting"]]


class RoomViewFile(unittest.TestCase):
    def test_three_students_a_dialogue_and_two_waiting(self):
        dns = FakeDns(self, replies=[b"0 ok\0"])
        station = Station(self, option=1, dns=dns)
        one, two, three = (Student(self, station) for _ in range(3))
        wait_view(self, station, lambda v: len(v["students"]) == 3, what="three students")

        # A name in Korean with a quote and a backslash: UTF-8 and escaped in the file.
        one.request('$1 [' + NAME + '] web7 10.0.0.7')
        station.expect(APPROVAL_END)
        station.send_line("0")
        self.assertEqual(one.recv_reply(), REGISTERED)

        one.request("$3 kim 10.0.0.7 lee pw-one")
        station.expect(APPROVAL_END)
        two.request("$2")
        wait_view(self, station, lambda v: waiting_ids(v) == [1], what="ID 1 waiting")
        three.request("$3 park 10.0.0.9 park pw-three")
        view = wait_view(self, station, lambda v: waiting_ids(v) == [1, 2],
                         what="IDs 1 and 2 waiting in that order")

        self.assertEqual(view["format"], "gradewell-room 1")
        self.assertEqual(view["station"], station.port)
        dialogue = view["dialogue"]
        self.assertEqual((dialogue["client_id"], dialogue["request"], dialogue["student"],
                          dialogue["student_address"]), (0, "vm", NAME, "127.0.0.1"))
        self.assertRegex(dialogue["connection"], r"^\d{8}T\d{6}Z/1$")
        self.assertEqual([w["request"] for w in view["waiting"]], ["web", "vm"])
        self.assertEqual([s["client_id"] for s in view["students"]], [0, 1, 2])
        first = view["students"][0]
        self.assertEqual(first["student"], NAME)
        self.assertEqual(first["latest"]["registration"]["outcome"], "registered")
        self.assertEqual(first["latest"]["registration"]["host_name"], "web7.netlab.example")
        self.assertIsNone(first["latest"]["web"])
        self.assertIsNone(first["latest"]["vm"])
        self.assertEqual([s["student"] for s in view["students"][1:]], ["", ""])
        for key in ("started", "updated", "connected"):
            value = view.get(key) or first[key]
            self.assertRegex(value, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
        labels = [s["connection"] for s in view["students"]]
        self.assertEqual(len(set(labels)), 3)

        # The refusal ends the dialogue: ID 1 has the console, ID 2 waits alone.
        station.send_line("1")
        self.assertEqual(one.recv_reply(), VM_REFUSED)
        view = wait_view(self, station, lambda v: waiting_ids(v) == [2] and v["dialogue"]
                         and v["dialogue"]["client_id"] == 1, what="ID 1 at the console")
        self.assertEqual(view["students"][0]["latest"]["vm"]["outcome"], "refused")
        self.assertEqual(view["students"][0]["latest"]["vm"]["host_name"], "")

        # ID 2 leaves while it waits; once ID 1's check ends, its turn is
        # skipped and it leaves the view.
        three.close()
        for wait_at, answer in [(WEB_FIRST_END, "n"), (WEB_SECOND_END, "n"),
                                (WEB_VERDICT_PROMPT, "2")]:
            station.expect(wait_at)
            station.send_line(answer)
        two.recv_reply()
        view = wait_view(self, station, lambda v: [s["client_id"] for s in v["students"]] == [0, 1]
                         and v["waiting"] == [] and v["dialogue"] is None,
                         timeout=timeout_of(30), what="IDs 0 and 1 left, nobody waiting")
        self.assertEqual(view["students"][1]["latest"]["web"]["outcome"], "2")

    def test_rewritten_when_nothing_changes(self):
        station = Station(self)
        first = wait_view(self, station, lambda v: True)
        before = os.stat(view_path(station)).st_mtime_ns
        # Without any change the file is written again: a stale one means a station gone.
        self.assertTrue(wait_until(lambda: os.stat(view_path(station)).st_mtime_ns != before
                                   and read_view(station) is not None, timeout_of(15)),
                        "the room view was not rewritten" + station.describe())
        self.assertEqual(read_view(station)["students"], first["students"])

    def test_a_folder_that_cannot_be_written(self):
        missing = os.path.join(self.id_folder(), "no-such-folder", "room.json")
        station = Station(self, env={"GRADEWELL_ROOM": TARGET.host_path(missing)})
        station.expect("# room view: ")
        student = Student(self, station)
        for _ in range(2):
            student.request("$3 kim 10.0.0.7 lee pw")
            station.expect(APPROVAL_END)
            station.send_line("1")
            self.assertEqual(student.recv_reply(), VM_REFUSED)
        out = station.stdout().decode("cp949", "replace")
        self.assertEqual(out.count("room view"), 1, out)
        self.assertIn("cannot be written", out)
        self.assertTrue(station.running())

    def id_folder(self):
        import tempfile
        folder = tempfile.TemporaryDirectory(prefix="gw-e2e-room-")
        self.addCleanup(folder.cleanup)
        return folder.name

    def test_off_keeps_no_file(self):
        station = Station(self, env={"GRADEWELL_ROOM": "off"})
        student = Student(self, station)
        student.request("$3 kim 10.0.0.7 lee pw")
        station.expect(APPROVAL_END)
        station.send_line("1")
        self.assertEqual(student.recv_reply(), VM_REFUSED)
        self.assertEqual([n for n in os.listdir(station.folder) if n.startswith("gradewell-room")],
                         [])

    def test_no_password_login_or_request_at_any_moment_of_a_vm_check(self):
        station = Station(self)
        secrets = [b"pw-zq81", b"login-zq81", b"vmname-zq81", b"$3"]
        seen, stop = [], threading.Event()

        def keep_reading():
            while not stop.is_set():
                for name in os.listdir(station.folder):
                    if name.startswith("gradewell-room"):
                        try:
                            with open(os.path.join(station.folder, name), "rb") as f:
                                seen.append(f.read())
                        except OSError:
                            pass
                time.sleep(0.005)
        reader = threading.Thread(target=keep_reading, daemon=True)
        reader.start()
        self.addCleanup(stop.set)
        student = Student(self, station)
        student.request("$3 vmname-zq81 10.0.0.7 login-zq81 pw-zq81")
        for wait_at, answer in [(APPROVAL_END, "0"), (VM_WEB_LINE_END, "n"),
                                (VM_SSH_LINE_END, "n"), (VM_VERDICT_PROMPT, "1")]:
            station.expect(wait_at)
            wait_view(self, station, lambda v: v["dialogue"] is not None)
            station.send_line(answer)
        student.recv_reply()
        wait_view(self, station, lambda v: v["students"][0]["latest"]["vm"] is not None
                  and v["students"][0]["latest"]["vm"]["outcome"] == "1")
        stop.set()
        reader.join(timeout_of(5))
        self.assertGreater(len(seen), 10)
        for data in seen:
            for secret in secrets:
                self.assertNotIn(secret, data)


class WholeFileReplace(unittest.TestCase):
    def test_replaced_while_a_reader_holds_it_open(self):
        if not TARGET.win32:
            self.skipTest("the Windows replace around a reader runs only in the win32 build")
        import wine
        wine.assert_checks_hold(self, TARGET, "wine_whole_file", 7)


if __name__ == "__main__":
    unittest.main()
