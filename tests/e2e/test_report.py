"""gradewell-report through the real binary: records of several students and
several days, the latest outcome of each check, the counts, the HTML page
(escaped, one row per student), bad files and bad lines (status 1, file and
line named, no partial report), input left unchanged, and a record that a real
station wrote."""

import csv
import hashlib
import io
import os
import re
import subprocess
import tempfile
import unittest

from harness import (APPROVAL_END, RECORD_BOM, RECORD_HEADER, TARGET, FakeDns, Station, Student,
                     timeout_of)

DAY1 = [  # time, client_id, student_address, request, name, host_name, address, login, outcome, detail
    ("2026-12-18T14:00:00+09:00", "0", "10.0.0.7", "registration", "[kim]", "web1.netlab.example",
     "10.0.0.7", "", "registered", "the DNS service answered: 0 ok"),
    ("2026-12-18T14:05:00+09:00", "0", "10.0.0.7", "web", "[kim]", "web1.netlab.example",
     "10.0.0.7", "", "4", "IP테스트/DNS테스트 오류"),
    ("2026-12-18T14:06:00+09:00", "1", "10.0.0.8", "registration", "[lee]", "web2.netlab.example",
     "10.0.0.8", "", "dns-error", "the DNS service answered: 1 bad"),
    ("2026-12-18T14:07:00+09:00", "2", "127.0.0.1", "registration", "[park]",
     "park.netlab.example", "127.0.0.1", "", "registered", "ok"),
    ("2026-12-18T14:08:00+09:00", "3", "127.0.0.1", "registration", "[choi]",
     "choi.netlab.example", "127.0.0.1", "", "refused", "refused by the operator"),
    ("2026-12-18T14:09:00+09:00", "0", "10.0.0.7", "vm", "홍길동", "", "10.0.0.7", "hong",
     "2", "Web Server 테스트 only 통과"),
]
DAY2 = [
    # 05:10 UTC, so later than every row of day 1 although its clock reads earlier.
    ("2026-12-19T06:10:00+01:00", "0", "10.0.0.7", "web", "[kim]", "web1.netlab.example",
     "10.0.0.7", "", "1", "IP테스트, DNS테스트 모두 통과"),
    ("2026-12-19T06:11:00+01:00", "2", "127.0.0.1", "web", "[park]", "park.netlab.example",
     "127.0.0.1", "", "fallback", "에러. 재시도할 것!!!"),
    ("2026-12-19T06:12:00+01:00", "4", "10.0.0.9", "vm", "<b>x</b>&", "", "10.0.0.9", "=cmd",
     "console-ended", "a \"quoted\", detail\r\nover two lines"),
]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def record_bytes(rows, port="40000"):
    out = io.StringIO(newline="")
    w = csv.writer(out, lineterminator="\r\n")
    w.writerow(RECORD_HEADER)
    for r in rows:
        cells = [r[0], port] + list(r[1:]) + [""]
        w.writerow(["'" + c if c[:1] in ("=", "+", "-", "@") else c for c in cells])
    return RECORD_BOM + out.getvalue().encode("utf-8")


class Report(unittest.TestCase):

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="gw-e2e-report-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_report(self, args, utf8=False):
        """Status, stdout and stderr (bytes, LF line ends) of one run."""
        argv = [TARGET.host_path(a) if isinstance(a, str) and os.path.isabs(a) else a
                for a in args]
        done = subprocess.run(TARGET.command("gradewell-report", argv), capture_output=True,
                              env=TARGET.environment(utf8=utf8), timeout=timeout_of(10),
                              cwd=self.folder)
        return (done.returncode, TARGET.normalise(done.stdout, True),
                TARGET.normalise(done.stderr, True))

    def student_lines(self, out, encoding="cp949"):
        lines = out.decode(encoding).split("\n")
        return {line.split()[0] + " " + line.split()[1]: line for line in lines[1:]
                if line[:1].isdigit()}

    def test_students_days_and_counts(self):
        day1 = self.write("day1.csv", record_bytes(DAY1))
        day2 = self.write("day2.csv", record_bytes(DAY2, port="40001"))
        before = [digest(p) for p in (day1, day2)]
        status, out, err = self.run_report([day1, day2])
        self.assertEqual((status, err), (0, b""))
        lines = self.student_lines(out)
        self.assertEqual(list(lines), ["10.0.0.7 [kim],", "10.0.0.8 [lee]", "10.0.0.9 <b>x</b>&",
                                       "127.0.0.1 [choi]", "127.0.0.1 [park]"])
        kim = lines["10.0.0.7 [kim],"]
        self.assertIn("[kim], 홍길동", kim)   # the vm check joined the only student there
        self.assertIn("registered 2026-12-18 14:00", kim)
        self.assertIn("1 DNS&IP 2026-12-19 06:10", kim)   # day 2 is later
        self.assertIn("2 Web only 2026-12-18 14:09", kim)
        self.assertIn("dns-error", lines["10.0.0.8 [lee]"])
        self.assertIn("fallback 2026-12-19 06:11", lines["127.0.0.1 [park]"])
        self.assertIn("console-ended", lines["10.0.0.9 <b>x</b>&"])
        text = out.decode("cp949")
        self.assertIn("students 5, registered 2, rows 9", text)
        self.assertIn("web: 1 DNS&IP 1; 2 IP only 0; 3 DNS only 0; 4 failed 0; fallback 1; "
                      "not checked 3", text)
        self.assertIn("vm: 1 Web&SSH 0; 2 Web only 1; 3 SSH only 0; 4 failed 0; "
                      "console-ended 1; not checked 3", text)
        # Columns line up: every student line has its registration column at one place.
        starts = {line.encode("cp949").find(b"registered") for line in text.split("\n")
                  if "registered 2026" in line}
        self.assertEqual(len(starts), 1, text)
        after = [digest(p) for p in (day1, day2)]
        self.assertEqual(before, after)

    @unittest.skipIf(TARGET.win32, "a UTF-8 terminal is a POSIX locale")
    def test_utf8_terminal(self):
        day1 = self.write("day1.csv", record_bytes(DAY1))
        status, out, _ = self.run_report([day1], utf8=True)
        self.assertEqual(status, 0)
        self.assertIn("[kim], 홍길동", out.decode("utf-8"))

    def test_html_page(self):
        day1 = self.write("day1.csv", record_bytes(DAY1))
        day2 = self.write("day2.csv", record_bytes(DAY2))
        page = os.path.join(self.folder, "room.html")
        status, out, err = self.run_report(["--html", page, day1, day2])
        self.assertEqual((status, err), (0, b""))
        with open(page, "rb") as f:
            html = f.read().decode("utf-8")
        self.assertEqual(html.count('<tr class="student">'), 5)
        self.assertEqual(html.count('<tr class="row '), 9)
        self.assertIn('<td id="count-students">5</td>', html)
        self.assertIn("&lt;b&gt;x&lt;/b&gt;&amp;", html)
        self.assertNotIn("<b>x</b>", html)
        self.assertIn("<td>=cmd</td>", html)           # the formula guard is taken off
        self.assertIn("홍길동", html)
        self.assertNotRegex(html, r"<script|https?://|<link|@import")
        self.assertRegex(html, r'class="passed"[^>]*>1 DNS&amp;IP')
        self.assertRegex(html, r'class="failed"[^>]*>dns-error')
        self.assertRegex(html, r'class="partly"[^>]*>2 Web only')
        self.assertIn('class="not-checked">not checked', html)
        # Students in address order: 10.0.0.7 .. 10.0.0.9 before 127.0.0.1.
        order = re.findall(r'<tr class="student"><td>([^<]*)</td>', html)
        self.assertEqual(order, ["10.0.0.7", "10.0.0.8", "10.0.0.9", "127.0.0.1", "127.0.0.1"])

    def test_korean_file_name(self):
        path = self.write("1반 월요일.csv", record_bytes(DAY1))
        page = os.path.join(self.folder, "page.html")
        arg = TARGET.host_path(path).encode("cp949") if TARGET.win32 else path
        status, _, err = self.run_report(["--html", page, arg], utf8=not TARGET.win32)
        self.assertEqual((status, err), (0, b""))
        with open(page, encoding="utf-8") as f:
            self.assertIn("1반 월요일.csv", f.read())

    def test_bad_files_and_lines(self):
        good = record_bytes(DAY1[:2]).decode("utf-8")
        body = good.split("\r\n", 1)[1]
        row = body.split("\r\n")[0]
        head = good.split("\r\n", 1)[0] + "\r\n"
        cases = [  # file text, line named, what the message says
            (head + row + "\r\n" + '"open quote,' + "\r\n", 3, "quoted cell does not end"),
            (head + row + "\r\n" + row + ",extra\r\n", 3, "not 12 cells"),
            (head + row.replace("2026-12-18T14:00:00+09:00", "2026-12-18 14:00") + "\r\n", 2,
             "the time"),
            (head + row.replace("registered", "passed") + "\r\n", 2, "outcome"),
            (head + row, 2, "no line end"),
            (head + row + "\n", 2, "CR LF"),
            ("name,grade\r\nkim,A\r\n", 1, "not a grading record"),
            ("", 1, "not a grading record"),
        ]
        good_path = self.write("good.csv", record_bytes(DAY1))
        for i, (text, line, why) in enumerate(cases):
            with self.subTest(case=i, why=why):
                bad = self.write("bad%d.csv" % i, text.encode("utf-8"))
                status, out, err = self.run_report([good_path, bad])
                self.assertEqual(status, 1)
                self.assertEqual(out, b"", "no partial report")
                self.assertIn(("bad%d.csv:%d: " % (i, line)).encode(), err)
                self.assertIn(why.encode(), err)

    def test_command_line(self):
        good = self.write("good.csv", record_bytes(DAY1))
        for args in ([], ["--html"], ["--html", "x.html"], ["--bogus", good]):
            with self.subTest(args=args):
                status, out, err = self.run_report(args)
                self.assertEqual((status, out), (1, b""))
                self.assertIn(b"usage: gradewell-report [--html FILE] RECORD.csv...", err)
        status, _, err = self.run_report(["--html", good, good])
        self.assertEqual(status, 1)
        with open(good, "rb") as f:
            self.assertEqual(f.read(), record_bytes(DAY1))
        status, _, err = self.run_report([os.path.join(self.folder, "missing.csv")])
        self.assertEqual(status, 1)
        self.assertIn(b"missing.csv", err)

    def test_a_record_the_station_wrote(self):
        dns = FakeDns(self)
        station = Station(self, option=1, dns=dns)
        student = Student(self, station)
        student.request("$1 [kim] web1 10.0.0.7")
        station.expect(APPROVAL_END)
        station.send_line("0")
        student.recv_reply()
        student.request("$3 홍길동 10.0.0.7 hong Pw-distinctive-93x")
        station.expect(APPROVAL_END)
        station.send_line("1")
        student.recv_reply()
        station.stop()
        status, out, err = self.run_report([station.record_path])
        self.assertEqual((status, err), (0, b""))
        text = out.decode("cp949")
        self.assertRegex(text, r"127\.0\.0\.1 +\[kim\], 홍길동 +web1\.netlab\.example +registered")
        self.assertIn("refused", text)
        self.assertIn("students 1, registered 1, rows 2", text)


if __name__ == "__main__":
    unittest.main()
