"""The grading record (GRADEWELL_RECORD) through the real station: one row per
finished dialogue with each outcome, the row on disk at the moment the student
holds the reply, the setting's three forms, start-up failures, appending
across a restart, a write that fails mid-practical, the formula guard and
quoting, and the password in no file."""

import os
import re
import time
import unittest

from harness import (APPROVAL_END, RECORD_BOM, RECORD_HEADER, RECORD_HEADER_1_0, TARGET, FakeDns,
                     Station, Student, cp949, read_record, timeout_of, wait_until)
from test_room_view import waiting_ids, wait_view

HEADER_LINE = RECORD_BOM + ",".join(RECORD_HEADER).encode() + b"\r\n"
PASSWORD = "Zq7-distinctive-Pw-4810-xyzzy"
REGISTERED = b"ok: your name is registered in DNS database.\0"
NOT_REGISTERED = b"error: DNS name or IP address is bad. try another value.\0"
VM_REFUSED = b"\n error:Virtual Machine data is bad. try another value.\n\0"
WEB_VERDICT_PROMPT_END = cp949("(4)실패 ? ")
WEB_TEXTS = {"1": "IP테스트, DNS테스트 모두 통과", "2": "IP테스트 only 통과",
             "3": "DNS테스트 only 통과", "4": "IP테스트/DNS테스트 오류"}
WEB_FALLBACK = "에러. 재시도할 것!!!"
VM_TEXTS = {"1": "Web Server 테스트, SSH테스트 모두 통과", "2": "Web Server 테스트 only 통과",
            "3": "SSH테스트 only 통과", "4": "Web Server 테스트 / SSH테스트 전체오류"}
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
CONNECTION = re.compile(r"^(\d{8}T\d{6}Z)/([1-9]\d*)$")
NOT_A_LABEL = ("the domain label is not a DNS label (1 to 63 letters, digits and hyphens, "
               "no hyphen first or last)")
# A whole row of this version, as a hand edit or another run left it.
WHOLE_ROW = (b"2026-12-18T14:00:00+09:00,40000,0,10.0.0.7,web,[kim],w.x,10.0.0.7,,1,ok,,kim,"
             b"20261218T050000Z/1")


def col(name):
    return RECORD_HEADER.index(name)


def cells(row, *names):
    return tuple(row[col(n)] for n in names)


class RecordCase(unittest.TestCase):
    """Helpers: a station under option 1 with a fake DNS service."""

    def start(self, replies=(), **kw):
        self.dns = FakeDns(self, replies=replies)
        self.station = Station(self, option=1, dns=self.dns, **kw)
        return self.station

    def register(self, student, request, answer):
        student.request(request)
        self.station.expect(APPROVAL_END)
        self.station.send_line(answer)
        return student.recv_reply()

    def web_check(self, student, verdict):
        student.request("$2")
        self.station.expect(" --> ")
        self.station.send_line("n")
        self.station.expect(" --> ")
        self.station.send_line("n")
        self.station.expect(WEB_VERDICT_PROMPT_END)
        self.station.send_line(verdict)
        return student.recv_reply()

    def vm_check(self, student, verdict, name="kim", password=PASSWORD):
        student.request("$3 %s 10.0.0.9 lee %s" % (name, password))
        self.station.expect(APPROVAL_END)
        if verdict is None:
            self.station.send_line("1")
            return student.recv_reply()
        self.station.send_line("0")
        self.station.expect("테스팅시작) ".encode("cp949"))
        self.station.send_line("n")
        self.station.expect("테스팅시작) ".encode("cp949"))
        self.station.send_line("n")
        self.station.expect(cp949("(4)실패 ? "))
        self.station.send_line(verdict)
        return student.recv_reply()

    def last_row(self):
        """The record's last row, read at once: the row must already be there."""
        rows = self.station.record_rows()
        self.assertEqual(rows[0], RECORD_HEADER)
        return rows[-1]

    def assert_password_nowhere(self):
        """The password is in no file of the test's folder, the record included,
        but the stand-in's own log of what it was handed."""
        for folder, _, files in os.walk(self.station.folder):
            for name in files:
                if os.path.join(folder, name) == self.station.launches.path:
                    continue
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn(PASSWORD.encode(), f.read(), name)


class Outcomes(RecordCase):
    """Each outcome's row, read as soon as the student holds the reply."""

    def test_registration_outcomes(self):
        self.start(replies=[b"0 registered\0", b"1 bad name\0", b"2 two\r\nlines\x1b[2J\0"])
        student = Student(self, self.station)
        cases = [  # request, operator's answer, reply, outcome, detail
            ("$1 [kim] web1 10.0.0.7", "0", REGISTERED, "registered",
             "the DNS service answered: 0 registered"),
            ("$1 [kim] web2 10.0.0.8", "0", NOT_REGISTERED, "dns-error",
             "the DNS service answered: 1 bad name"),
            ("$1 [kim] web3 10.0.0.9", "1", NOT_REGISTERED, "refused", "refused by the operator"),
            # A cell keeps to one line and holds no control bytes.
            ("$1 [kim] web4 10.0.0.9", "0", NOT_REGISTERED, "dns-error",
             "the DNS service answered: 2 two  lines?[2J"),
        ]
        for request, answer, reply, outcome, detail in cases:
            with self.subTest(request=request):
                self.assertEqual(self.register(student, request, answer), reply)
                row = self.last_row()
                label, address = request.split()[2:4]
                self.assertEqual(cells(row, "request", "name", "host_name", "address", "login",
                                       "outcome", "detail", "evidence"),
                                 ("registration", "[kim]", label + ".netlab.example", address,
                                  "", outcome, detail, ""))
                self.assertRegex(row[col("time")], TIME)
                self.assertEqual(cells(row, "station", "client_id", "student_address"),
                                 (str(self.station.port), "0", "127.0.0.1"))
        self.assertEqual(len(self.station.record_rows()), 1 + len(cases))

    def test_time_carries_the_utc_offset(self):
        for zone, offset in (("KST-9", "+09:00"), ("NST+3:30", "-03:30"), ("UTC0", "+00:00")):
            with self.subTest(zone=zone):
                self.start(env={"TZ": zone})
                student = Student(self, self.station)
                self.register(student, "$1 [kim] web1 10.0.0.7", "1")
                self.assertTrue(self.last_row()[col("time")].endswith(offset),
                                self.last_row()[col("time")])
                self.station.stop()

    def test_value_not_valid(self):
        self.start()
        student = Student(self, self.station)
        student.request("$1 [%s] web1 10.0.0.7" % ("k" * 60))
        self.assertEqual(student.recv_reply(), NOT_REGISTERED)
        self.assertEqual(cells(self.last_row(), "request", "outcome", "detail"),
                         ("registration", "refused", "the name is longer than 49 bytes"))
        # Refused without asking; the row names who asked for which address,
        # never the label that was refused. (Before the "$3" below, whose text
        # is longer than one receive: its rest could swallow a request after it.)
        student.request("$1 kim 127.0.20.9/wordpress? 127.0.20.9")
        self.assertEqual(student.recv_reply(), NOT_REGISTERED)
        self.assertEqual(cells(self.last_row(), "request", "name", "host_name", "address",
                               "outcome", "detail", "student"),
                         ("registration", "kim", "", "127.0.20.9", "refused", NOT_A_LABEL,
                          "kim"))
        self.assertNotIn(b"(0)ok", self.station.stdout())
        student.request("$3 kim 10.0.0.9 %s %s" % ("l" * 55, PASSWORD))
        self.assertEqual(student.recv_reply(), VM_REFUSED)
        self.assertEqual(cells(self.last_row(), "request", "outcome", "detail"),
                         ("vm", "refused", "the login ID is longer than 49 bytes"))
        self.assert_password_nowhere()

    def test_unfit_requests_are_refused(self):
        self.start()
        student = Student(self, self.station)
        self.register(student, "$1 [kim] web1 10.0.0.7", "1")
        cases = [  # request, its reply, row's request, detail
            (b"$1 [kim] web1\x1b[2J 10.0.0.7", NOT_REGISTERED, "registration",
             "the request holds a control byte"),
            (b"$2 \x07", cp949(WEB_FALLBACK) + b"\0", "web", "the request holds a control byte"),
            (b"$3 kim\xb0 10.0.0.9 lee pw", VM_REFUSED, "vm",
             "the request is not well-formed code page 949"),
        ]
        for request, reply, kind, detail in cases:
            with self.subTest(request=request):
                student.send(request + b"\0")
                self.assertEqual(student.recv_reply(), reply)
                self.assertEqual(cells(self.last_row(), "request", "outcome", "detail"),
                                 (kind, "refused", detail))

    def test_left_before_their_turn(self):
        cases = [  # request, row's request, name, host_name, address, login, student
            ("$1 [lee] web2 10.0.0.8", "registration", "[lee]", "web2.netlab.example",
             "10.0.0.8", "", "lee"),
            ("$3 lee 10.0.0.8 leeid %s" % PASSWORD, "vm", "lee", "", "10.0.0.8", "leeid", ""),
            ("$2", "web", "", "", "", "", ""),
        ]
        for request, kind, name, host_name, address, login, student in cases:
            with self.subTest(request=request):
                self.start()
                first, leaver = Student(self, self.station), Student(self, self.station)
                # Both in the room first: one who connects during a dialogue is
                # let in only when it ends.
                wait_view(self, self.station, lambda v: len(v["students"]) == 2,
                          what="two students")
                first.request("$3 kim 10.0.0.7 kim pw")
                self.station.expect(APPROVAL_END)
                leaver.request(request)
                wait_view(self, self.station, lambda v: waiting_ids(v) == [1],
                          what="ID 1 waiting")
                leaver.leave()
                self.station.send_line("1")
                self.assertEqual(first.recv_reply(), VM_REFUSED)
                self.station.expect("had left before their")
                # The row follows the skip line: no reply tells when it is there.
                self.assertTrue(wait_until(lambda: len(self.station.record_rows()) == 3,
                                           timeout_of(5)), self.station.record_rows())
                row = self.last_row()
                self.assertEqual(cells(row, "client_id", "request", "name", "host_name", "address",
                                       "login", "outcome", "student"),
                                 ("1", kind, name, host_name, address, login, "left", student))
                self.assertIn("nothing was asked", row[col("detail")])
                self.assert_password_nowhere()
                self.station.stop()

    def test_web_verdicts_and_fallback(self):
        self.start()
        student = Student(self, self.station)
        self.register(student, "$1 [kim] web1 10.0.0.7", "0")
        for verdict, outcome, text in [("1", "1", WEB_TEXTS["1"]), ("2", "2", WEB_TEXTS["2"]),
                                       ("3", "3", WEB_TEXTS["3"]), ("4", "4", WEB_TEXTS["4"]),
                                       ("7", "fallback", WEB_FALLBACK),
                                       ("x", "fallback", WEB_FALLBACK)]:
            with self.subTest(verdict=verdict):
                self.assertEqual(self.web_check(student, verdict), cp949(text) + b"\0")
                self.assertEqual(cells(self.last_row(), "request", "name", "host_name",
                                       "address", "outcome", "detail"),
                                 ("web", "[kim]", "web1.netlab.example", "10.0.0.7", outcome,
                                  text))

    def test_vm_verdicts_refusal_and_no_password(self):
        self.start()
        student = Student(self, self.station)
        for verdict in ("1", "2", "3", "4", None):
            with self.subTest(verdict=verdict):
                reply = self.vm_check(student, verdict, name="홍길동")
                row = self.last_row()
                self.assertEqual(cells(row, "request", "name", "host_name", "address", "login"),
                                 ("vm", "홍길동", "", "10.0.0.9", "lee"))
                if verdict is None:
                    self.assertEqual(reply, VM_REFUSED)
                    self.assertEqual(cells(row, "outcome", "detail"),
                                     ("refused", "refused by the operator"))
                else:
                    self.assertTrue(reply.endswith(cp949(VM_TEXTS[verdict]) + b"\0"))
                    self.assertEqual(cells(row, "outcome", "detail"),
                                     (verdict, VM_TEXTS[verdict]))
        self.assert_password_nowhere()

    def test_console_ended_wins(self):
        self.start()
        student = Student(self, self.station)
        self.register(student, "$1 [kim] web1 10.0.0.7", "0")
        student.request("$2")
        self.station.expect(" --> ")
        self.station.close_console()
        self.assertEqual(student.recv_reply(), cp949(WEB_FALLBACK) + b"\0")
        self.assertEqual(self.station.wait_exit(), 1)
        self.assertEqual(cells(self.last_row(), "request", "outcome", "detail"),
                         ("web", "console-ended", WEB_FALLBACK))

    def test_formula_guard_and_quoting(self):
        self.start()
        student = Student(self, self.station)
        names = ["=1+1", "+cmd", "-2", "@SUM(A1)", 'a,"b"']
        for name in names:
            with self.subTest(name=name):
                self.register(student, "$1 %s web1 10.0.0.7" % name, "1")
        with open(self.station.record_path, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(HEADER_LINE))
        self.assertTrue(data.endswith(b"\r\n"))
        self.assertNotIn(b"\n", data.replace(b"\r\n", b""))
        for written in (b",'=1+1,", b",'+cmd,", b",'-2,", b",'@SUM(A1),", b',"a,""b""",'):
            self.assertIn(written, data)
        got = [r[col("name")] for r in read_record(self.station.record_path)[1:]]
        self.assertEqual(got, ["'=1+1", "'+cmd", "'-2", "'@SUM(A1)", 'a,"b"'])


class Setting(RecordCase):
    """GRADEWELL_RECORD unset, a path, off; start-up failures; a restart."""

    def one_registration(self, station):
        student = Student(self, station)
        student.request("$1 [kim] web1 10.0.0.7")
        station.expect(APPROVAL_END)
        station.send_line("1")
        self.assertEqual(student.recv_reply(), NOT_REGISTERED)

    def test_default_is_the_working_directory(self):
        station = self.start(record=None)
        self.one_registration(station)
        self.assertEqual(os.path.basename(station.record_path), "gradewell-record.csv")
        self.assertEqual(len(station.record_rows()), 2)

    def test_parallel_stations_keep_their_own(self):
        first, second = self.start(), Station(self, option=3)
        self.assertNotEqual(first.record_path, second.record_path)
        for station in (first, second):
            self.assertEqual(station.record_rows(), [RECORD_HEADER])

    def test_a_path(self):
        path = os.path.join(self.start_folder(), "room 101.csv")
        station = self.start(record=path)
        self.one_registration(station)
        self.assertEqual(read_record(path)[1][col("outcome")], "refused")

    def test_off_keeps_nothing(self):
        # The room view, on by default, is a file of its own setting.
        station = self.start(record="off", env={"GRADEWELL_ROOM": "off"})
        self.one_registration(station)
        station.stop()
        self.assertEqual(sorted(os.listdir(station.folder)), ["launches.log", "standin.release"])

    def start_folder(self):
        import tempfile
        folder = tempfile.TemporaryDirectory(prefix="gw-e2e-record-")
        self.addCleanup(folder.cleanup)
        return folder.name

    def test_startup_failures(self):
        folder = self.start_folder()
        other = os.path.join(folder, "other.csv")
        with open(other, "wb") as f:
            f.write(b"name,grade\r\nkim,A\r\n")
        cases = [os.path.join(folder, "no such folder", "r.csv"),
                 folder,
                 other]
        for path in cases:
            with self.subTest(path=path):
                dns = FakeDns(self)
                station = Station(self, args=["0", "127.0.0.1", str(dns.port), "1"],
                                  record=path)
                self.assertEqual(station.wait_exit(), 1)
                self.assertIn(TARGET.host_path(path).encode(), station.stderr())
                self.assertIn(b"GRADEWELL_RECORD", station.stderr())
                # Opened before the DNS link: nothing reached the service.
                self.assertEqual(dns.settled_connections(), 0)
        with open(other, "rb") as f:
            self.assertEqual(f.read(), b"name,grade\r\nkim,A\r\n")

    def test_header_forms(self):
        # As a spreadsheet or an editor may save it: the byte order mark or none,
        # CR LF or LF after the header; rows always go on with CR LF.
        header = ",".join(RECORD_HEADER).encode()
        for bom in (RECORD_BOM, b""):
            for end in (b"\r\n", b"\n"):
                with self.subTest(bom=bom, end=end):
                    path = os.path.join(self.start_folder(), "r.csv")
                    before = bom + header + end + WHOLE_ROW + b"\r\n"
                    with open(path, "wb") as f:
                        f.write(before)
                    station = self.start(record=path)
                    self.one_registration(station)
                    with open(path, "rb") as f:
                        data = f.read()
                    self.assertTrue(data.startswith(before), data)
                    self.assertTrue(data.endswith(b"\r\n"))
                    self.assertEqual(data[len(before):].count(b"\n"), 1)
                    self.assertEqual(len(read_record(path)), 3)
                    station.stop()

    def test_a_record_of_version_1_0_is_refused(self):
        path = os.path.join(self.start_folder(), "day1.csv")
        old = (RECORD_BOM + ",".join(RECORD_HEADER_1_0).encode() + b"\r\n"
               + b"2026-12-18T14:00:00+09:00,40000,0,10.0.0.7,web,[kim],w.x,10.0.0.7,,1,ok,\r\n")
        for tail in (b"", b"2026-12-18T14:01"):
            with self.subTest(tail=tail):
                with open(path, "wb") as f:
                    f.write(old + tail)
                dns = FakeDns(self)
                station = Station(self, args=["0", "127.0.0.1", str(dns.port), "1"], record=path)
                self.assertEqual(station.wait_exit(), 1)
                err = station.stderr()
                self.assertIn(TARGET.host_path(path).encode(), err)
                self.assertIn(b"version 1.0", err)
                self.assertIn(b"start a new record", err)
                self.assertEqual(dns.settled_connections(), 0)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), old + tail)

    def test_the_last_line_at_start_up(self):
        quoted = WHOLE_ROW.replace(b",ok,", b',"o,k ""x""",')
        long_tail = b"2026-12-18T14:01:00+09:00,\xea\xb9\x80\\" + b"x" * 300
        cases = [  # what follows the header, what stays of it, the added line
            (WHOLE_ROW + b"\r\n2026-12-18T14:01:00+09:00,40000,0,10.0", WHOLE_ROW + b"\r\n",
             b'cut off 38 bytes of a row that was never finished: '
             b'"2026-12-18T14:01:00+09:00,40000,0,10.0"'),
            # Escaped, at most 200 bytes of it.
            (long_tail, b"",
             b"cut off %d bytes of a row that was never finished: " % len(long_tail)
             + b'"2026-12-18T14:01:00+09:00,\\xEA\\xB9\\x80\\\\' + b"x" * 170
             + b'" (the first 200 shown)'),
            # One cell short, or a quote left open: no whole row.
            (WHOLE_ROW.rsplit(b",", 1)[0], b"",
             b"cut off %d bytes of a row that was never finished: " % (len(WHOLE_ROW) - 19)),
            (WHOLE_ROW.replace(b",ok,", b',"ok,'), b"",
             b"cut off %d bytes of a row that was never finished: " % (len(WHOLE_ROW) + 1)),
            # A whole row that lacks only its line end (a hand edit) is kept.
            (WHOLE_ROW, WHOLE_ROW + b"\r\n", b"its last row had no line end"),
            (WHOLE_ROW + b"\r", WHOLE_ROW + b"\r\n", b"its last row had no line end"),
            (quoted, quoted + b"\r\n", b"its last row had no line end"),
            (b"", b"", None),
        ]
        for rows, kept, note in cases:
            with self.subTest(rows=rows[:60], note=note):
                path = os.path.join(self.start_folder(), "r.csv")
                with open(path, "wb") as f:
                    f.write(HEADER_LINE + rows)
                station = self.start(record=path)
                if note is not None:
                    station.expect(b"# grading record: " + note)
                self.one_registration(station)
                with open(path, "rb") as f:
                    data = f.read()
                self.assertTrue(data.startswith(HEADER_LINE + kept + b"2026-"), data)
                self.assertEqual(len(read_record(path)), 2 + kept.count(b"\n"))
                self.assertEqual(read_record(path)[-1][col("outcome")], "refused")
                station.stop()

    def test_a_header_without_its_line_end(self):
        path = os.path.join(self.start_folder(), "r.csv")
        with open(path, "wb") as f:
            f.write(HEADER_LINE[:-2])
        station = self.start(record=path)
        self.one_registration(station)
        with open(path, "rb") as f:
            self.assertTrue(f.read().startswith(HEADER_LINE + b"2026-"))

    def test_appends_across_a_restart(self):
        path = os.path.join(self.start_folder(), "r.csv")
        for run in range(2):
            station = self.start(record=path)
            self.one_registration(station)
            station.stop()
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data.count(RECORD_BOM), 1)
        self.assertEqual(data.count(b"time,station"), 1)
        rows = read_record(path)
        self.assertEqual(len(rows), 3)
        # Two runs, one connection each, most often within one second: the
        # second run's label must still differ from the first's.
        labels = [r[col("connection")] for r in rows[1:]]
        self.assertEqual(len(set(labels)), 2, labels)


class Removed(RecordCase):
    """A record removed while the station runs: a new one is started at its
    path, and the next rows are found there."""

    def test_a_new_record_at_the_same_path(self):
        station = self.start()
        student = Student(self, station)
        self.register(student, "$1 [kim] web1 10.0.0.7", "1")
        os.remove(station.record_path)
        self.register(student, "$1 [kim] web2 10.0.0.7", "1")
        station.expect(b"# grading record: ")
        self.assertIn(b"was removed; a new one is started there", station.expect(b"\n"))
        rows = station.record_rows()
        self.assertEqual([r[col("host_name")] for r in rows[1:]], ["web2.netlab.example"])
        with open(station.record_path, "rb") as f:
            self.assertTrue(f.read().startswith(HEADER_LINE))


class WhoAndWhich(RecordCase):
    """The student column (the latest "$1"'s name, brackets off) and the
    connection column (the station's start in UTC and the connection's number)."""

    def test_student_and_connection(self):
        self.start()
        kim = Student(self, self.station)
        self.web_check(kim, "4")                               # before any "$1"
        self.register(kim, "$1 [kim] web1 10.0.0.7", "1")
        self.vm_check(kim, None, name="김민수")                 # the VM form's name
        lee = Student(self, self.station)
        self.register(lee, "$1 lee web2 10.0.0.8", "1")
        self.register(kim, "$1 [park] web3 10.0.0.7", "1")     # the latest "$1" names it
        self.register(kim, "$1", "1")                          # no name: no change
        kim.close()
        # A new connection starts with nobody's name, whichever client ID it gets.
        choi = Student(self, self.station)
        self.web_check(choi, "4")
        rows = self.station.record_rows()[1:]
        got = [cells(r, "request", "name", "student") for r in rows]
        self.assertEqual(got, [("web", "", ""), ("registration", "[kim]", "kim"),
                               ("vm", "김민수", "kim"), ("registration", "lee", "lee"),
                               ("registration", "[park]", "park"), ("registration", "", "park"),
                               ("web", "", "")])
        self.assertEqual([r[col("client_id")] for r in rows[:6]], ["0", "0", "0", "1", "0", "0"])
        connections = [CONNECTION.match(r[col("connection")]) for r in rows]
        self.assertTrue(all(connections), [r[col("connection")] for r in rows])
        self.assertEqual([m.group(2) for m in connections], ["1", "1", "1", "2", "1", "1", "3"])
        # One run, one start: taken in UTC, not long before the first row.
        self.assertEqual(len({m.group(1) for m in connections}), 1)
        start = time.mktime(time.strptime(connections[0].group(1), "%Y%m%dT%H%M%SZ"))
        self.assertLess(abs(start - time.mktime(time.gmtime())), 600)


class NotDelivered(RecordCase):
    """A student who leaves while the operator grades: the verdict keeps its
    outcome, and its detail says that it reached nobody."""

    def test_verdict_of_a_student_who_left(self):
        launch_end = cp949("테스팅시작) ")
        cases = [  # the request, each prompt and its answer before the verdict, the verdict, its text
            ("$2", [(launch_end, "n"), (launch_end, "n")], WEB_VERDICT_PROMPT_END, "1",
             WEB_TEXTS["1"]),
            ("$3 kim 10.0.0.9 lee %s" % PASSWORD,
             [(APPROVAL_END, "0"), (launch_end, "n"), (launch_end, "n")], cp949("(4)실패 ? "),
             "3", VM_TEXTS["3"]),
        ]
        for request, answers, prompt, verdict, text in cases:
            with self.subTest(request=request[:2]):
                self.start()
                student = Student(self, self.station)
                self.register(student, "$1 [kim] web1 10.0.0.7", "1")
                student.request(request)
                for shown, answer in answers:
                    self.station.expect(shown)
                    self.station.send_line(answer)
                self.station.expect(prompt)
                student.leave()
                self.station.send_line(verdict)
                self.station.expect(b"# ID(0) has left: the reply reaches nobody\n")
                self.assertTrue(wait_until(lambda: len(self.station.record_rows()) == 3,
                                           timeout_of(5)), self.station.record_rows())
                self.assertEqual(cells(self.last_row(), "outcome", "detail", "student"),
                                 (verdict, "not delivered: " + text, "kim"))
                self.assertTrue(self.station.running())
                self.station.stop()


class OneStation(RecordCase):
    """The record is locked for the station's life: a second station on it
    stops at start-up, naming it, and touches nothing."""

    def second_station(self, path):
        dns = FakeDns(self)
        station = Station(self, args=["0", "127.0.0.1", str(dns.port), "1"], record=path)
        self.assertEqual(station.wait_exit(), 1)
        err = station.stderr()
        self.assertIn(TARGET.host_path(path).encode(), err)
        self.assertIn(b"another station is using it", err)
        self.assertEqual(dns.settled_connections(), 0)

    def test_a_second_station_stops(self):
        folder = Setting.start_folder(self)
        path = os.path.join(folder, "room.csv")
        first = self.start(record=path)
        student = Student(self, first)
        self.register(student, "$1 [kim] web1 10.0.0.7", "1")
        # A row half-written as the second starts must not be cut by it.
        with open(path, "ab") as f:
            f.write(b"2026-12-18T14:01:00+09:00,4")
        with open(path, "rb") as f:
            before = f.read()
        self.second_station(path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertTrue(first.running())
        first.stop()
        # Given up with the station: the next one starts on it.
        again = self.start(record=path)
        again.expect(b"# grading record: cut off 27 bytes")
        self.assertEqual(len(again.record_rows()), 2)


class Replaced(RecordCase):
    """A record replaced by rename while the station runs (a spreadsheet's
    save) is checked as at start-up before the next row, and one line says
    what happened."""

    def replace(self, data):
        path = self.station.record_path
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.replace(path + ".new", path)

    def row_after(self, student, label):
        self.register(student, "$1 [kim] %s 10.0.0.7" % label, "1")

    def test_replaced_by_a_record(self):
        cases = [  # the new file, the line, what it holds before the next row
            (",".join(RECORD_HEADER).encode() + b"\n" + WHOLE_ROW, b"its header is checked",
             ",".join(RECORD_HEADER).encode() + b"\n" + WHOLE_ROW + b"\r\n"),
            (b"", b"it was empty and is begun anew", HEADER_LINE),
        ]
        for data, said, kept in cases:
            with self.subTest(said=said):
                self.start()
                student = Student(self, self.station)
                self.row_after(student, "web1")
                self.replace(data)
                self.row_after(student, "web2")
                self.station.expect(b"# grading record: %s was replaced by another file (a save "
                                    b"by rename?); %s, and the rows go on in it\n"
                                    % (TARGET.host_path(self.station.record_path).encode(), said))
                with open(self.station.record_path, "rb") as f:
                    got = f.read()
                self.assertTrue(got.startswith(kept + b"2026-"), got)
                self.assertEqual(self.last_row()[col("host_name")], "web2.netlab.example")
                # The station holds the new file's lock.
                OneStation.second_station(self, self.station.record_path)
                self.station.stop()

    def test_replaced_by_another_file(self):
        cases = [  # the new file, the reason shown
            (b"name,grade\r\nkim,A\r\n", b"its first line is not the grading record's header"),
            (RECORD_BOM + ",".join(RECORD_HEADER_1_0).encode() + b"\r\n", b"version 1.0"),
        ]
        for data, why in cases:
            with self.subTest(why=why):
                self.start()
                path = self.station.record_path
                shown_path = TARGET.host_path(path).encode()
                student = Student(self, self.station)
                self.row_after(student, "web1")
                self.replace(data)
                self.row_after(student, "web2")
                self.station.expect(b"# grading record: %s was replaced by another file, which "
                                    b"cannot be used: " % shown_path)
                self.assertIn(why, self.station.expect(b"\n"))
                self.station.expect(b"# grading record: this row is not in %s (" % shown_path)
                self.assertIn(b"web2.netlab.example", self.station.expect(b"\n"))
                # Still not usable at the next row: that row is shown, nothing more.
                self.row_after(student, "web3")
                self.assertNotIn(b"#", self.station.expect(b"\n# grading record: this row is not in"))
                self.assertIn(b"web3.netlab.example", self.station.expect(b"\n"))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
                # A grading record there again: the rows go on in it.
                self.replace(HEADER_LINE)
                self.row_after(student, "web4")
                self.station.expect(b"# grading record: %s can be used again; the rows go on "
                                    b"there\n" % shown_path)
                self.assertEqual([r[col("host_name")] for r in self.station.record_rows()[1:]],
                                 ["web4.netlab.example"])
                self.assertTrue(self.station.running())
                self.station.stop()


class WriteFailure(RecordCase):
    """A record that can grow no more (a file size limit, which binds root as
    it binds anyone): the row is cut back, the whole outcome is on the console,
    the student gets the reply and the station serves on."""

    def test_failed_rows_are_shown_and_cut_back(self):
        station = self.start(file_size_limit=len(HEADER_LINE) + 30)
        student = Student(self, station)
        for label in ("web1", "web2"):
            self.assertEqual(self.register(student, "$1 [kim] %s 10.0.0.7" % label, "1"),
                             NOT_REGISTERED)
            station.expect(b"# grading record: ")
            note = station.expect(b"\n")
            self.assertRegex(note, rb"^this row is not in .*: "
                             rb"\d{4}-.*, 0, 127\.0\.0\.1, registration, \[kim\], "
                             + label.encode() + rb"\.netlab\.example, 10\.0\.0\.7, , refused, "
                             rb"refused by the operator, , kim, \d{8}T\d{6}Z/1$")
            with open(station.record_path, "rb") as f:
                self.assertEqual(f.read(), HEADER_LINE)
        self.assertEqual(self.vm_check(student, None), VM_REFUSED)
        station.expect(b"# grading record: this row is not in")
        self.assertTrue(station.running())


if __name__ == "__main__":
    unittest.main()
