"""gradewell-report through the real binary: who a line belongs to (one table
of small hand-made records: the records, the lines with their outcomes, the
counts), records of both versions and every header form, the HTML page
(escaped, one row per student), the grade sheet, bad files and bad lines
(status 1, what is wrong named, no partial report), outputs that never go
over a record and replace a file only when whole, and a record that a real
station wrote."""

import csv
import hashlib
import io
import os
import re
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness import APPROVAL_END, TARGET, FakeDns, Station, Student, timeout_of, wait_until

BOM = b"\xef\xbb\xbf"
HEADER = ["time", "station", "client_id", "student_address", "request", "name", "host_name",
          "address", "login", "outcome", "detail", "evidence", "student", "connection"]
HEADER_1_0 = HEADER[:12]
SHEET_HEADER = ("student_address,student,names,host_name,registration,registration_time,"
                "web,web_time,vm,vm_time")
RUN_A = "20261218T050000Z/"   # the station's start in UTC, then the connection's number
RUN_B = "20261219T050000Z/"
DOMAIN = ".netlab.example"


def at(when):
    """'18 14:05' as a record's time on that day of December 2026, in Seoul."""
    day, clock = when.split()
    return "2026-12-%sT%s:00+09:00" % (day, clock)


def row(when, conn, student, request, name, outcome, host="", address="127.0.0.1",
        addr="127.0.0.1", detail="", login="", evidence="", client="0"):
    return {"time": when if "T" in when else at(when), "client_id": client,
            "student_address": addr, "request": request, "name": name, "host_name": host,
            "address": address, "login": login, "outcome": outcome, "detail": detail,
            "evidence": evidence, "student": student, "connection": conn}


def reg(when, conn, student, outcome, label="web1", addr="127.0.0.1", **kw):
    return row(when, conn, student, "registration", "[%s]" % student, outcome,
               host=label + DOMAIN, address=addr, addr=addr, **kw)


def web(when, conn, student, outcome, label="web1", addr="127.0.0.1", **kw):
    return row(when, conn, student, "web", "[%s]" % student, outcome, host=label + DOMAIN,
               address=addr, addr=addr, **kw)


def vm(when, conn, student, name, outcome, addr="127.0.0.1", login="vmuser", **kw):
    return row(when, conn, student, "vm", name, outcome, address="127.0.0.20", addr=addr,
               login=login, **kw)


def record_bytes(rows, port="40000", columns=HEADER, bom=True, header_end=b"\r\n"):
    """A record as the station writes it: the formula guard, RFC 4180, CR LF."""
    out = io.StringIO(newline="")
    w = csv.writer(out, lineterminator="\r\n")
    for r in rows:
        cells = [dict(r, station=port)[c] for c in columns]
        w.writerow(["'" + c if c[:1] in ("=", "+", "-", "@") else c for c in cells])
    head = ",".join(columns).encode() + header_end
    return (BOM if bom else b"") + head + out.getvalue().encode("utf-8")


# The report's lines as the sheet gives them, without times:
# "address|student|names|host_name|registration|web|vm".
GROUPING = [
    ("one connection with [kim] and a VM name, the VM checked before the registration",
     [("9000", [vm("18 14:00", RUN_A + "1", "", "김민수", "1"),
                reg("18 14:01", RUN_A + "1", "kim", "registered"),
                web("18 14:02", RUN_A + "1", "kim", "1")])],
     ["127.0.0.1|kim|김민수; kim|web1.netlab.example|registered|1|1"],
     ["students 1, registered 1, rows 3"]),
    ("two students at one address",
     [("9000", [reg("18 14:00", RUN_A + "1", "kim", "registered"),
                reg("18 14:01", RUN_A + "2", "lee", "registered", label="web2", client="1"),
                web("18 14:02", RUN_A + "1", "kim", "1"),
                web("18 14:03", RUN_A + "2", "lee", "4", label="web2", client="1"),
                vm("18 14:04", RUN_A + "2", "lee", "이영희", "2", client="1")])],
     ["127.0.0.1|kim|kim|web1.netlab.example|registered|1|",
      "127.0.0.1|lee|lee; 이영희|web2.netlab.example|registered|4|2"],
     ["students 2, registered 2, rows 5",
      "web: 1 DNS&IP 1; 2 IP only 0; 3 DNS only 0; 4 failed 1; not checked 0"]),
    ("a stranger's VM row is a line of its own, never the only registered student's",
     [("9000", [reg("18 14:00", RUN_A + "1", "kim", "registered"),
                vm("18 14:01", RUN_A + "2", "", "홍길동", "1", client="1")])],
     ["127.0.0.1|kim|kim|web1.netlab.example|registered||",
      "127.0.0.1||홍길동||||1"],
     ["students 2, registered 1, rows 2",
      "vm: 1 Web&SSH 1; 2 Web only 0; 3 SSH only 0; 4 failed 0; not checked 1"]),
    ("a pass then left, a verdict then console-ended",
     [("9000", [reg("18 14:00", RUN_A + "1", "kim", "registered"),
                web("18 14:01", RUN_A + "1", "kim", "1"),
                web("18 14:02", RUN_A + "1", "kim", "left"),
                vm("18 14:03", RUN_A + "1", "kim", "김민수", "2"),
                vm("18 14:04", RUN_A + "1", "kim", "김민수", "console-ended")])],
     ["127.0.0.1|kim|kim; 김민수|web1.netlab.example|registered|1|2"],
     ["web: 1 DNS&IP 1; 2 IP only 0; 3 DNS only 0; 4 failed 0; not checked 0",
      "vm: 1 Web&SSH 0; 2 Web only 1; 3 SSH only 0; 4 failed 0; not checked 0",
      "1 DNS&IP 2026-12-18 14:01"]),
    ("only a left: shown and counted as such, nothing on the sheet",
     [("9000", [reg("18 14:00", RUN_A + "1", "kim", "registered"),
                web("18 14:01", RUN_A + "1", "kim", "left")])],
     ["127.0.0.1|kim|kim|web1.netlab.example|registered||"],
     ["web: 1 DNS&IP 0; 2 IP only 0; 3 DNS only 0; 4 failed 0; left 1; not checked 0"]),
    ("the latest verdict wins, a fail after a pass included",
     [("9000", [reg("18 14:00", RUN_A + "1", "kim", "registered"),
                web("18 14:01", RUN_A + "1", "kim", "1"),
                web("18 14:02", RUN_A + "1", "kim", "4")])],
     ["127.0.0.1|kim|kim|web1.netlab.example|registered|4|"],
     ["web: 1 DNS&IP 0; 2 IP only 0; 3 DNS only 0; 4 failed 1; not checked 0"]),
    ("a registration then a refused one: still registered, marked",
     [("9000", [reg("18 14:00", RUN_A + "1", "kim", "registered"),
                reg("18 14:01", RUN_A + "1", "kim", "refused", label="web9")])],
     ["127.0.0.1|kim|kim|web1.netlab.example|registered||"],
     ["students 1, registered 1, rows 2",
      "registration: registered 1; dns-error 0; refused 0; not checked 0",
      "registered 2026-12-18 14:00, later refused"]),
    ("a refused registration then a registered one: no mark",
     [("9000", [reg("18 14:00", RUN_A + "1", "kim", "dns-error", label="web9"),
                reg("18 14:01", RUN_A + "1", "kim", "registered")])],
     ["127.0.0.1|kim|kim|web1.netlab.example|registered||"],
     ["registered 2026-12-18 14:01  ", "!later"]),
    ("two days, one PC, two students",
     [("9000", [reg("18 14:00", RUN_A + "1", "kim", "registered", addr="10.0.0.7"),
                web("18 14:01", RUN_A + "1", "kim", "1", addr="10.0.0.7"),
                vm("18 14:02", RUN_A + "1", "kim", "김민수", "1", addr="10.0.0.7")]),
      ("9000", [reg("19 14:00", RUN_B + "1", "lee", "registered", label="web2", addr="10.0.0.7"),
                web("19 14:01", RUN_B + "1", "lee", "4", label="web2", addr="10.0.0.7"),
                vm("19 14:02", RUN_B + "1", "lee", "이영희", "4", addr="10.0.0.7")])],
     ["10.0.0.7|kim|kim; 김민수|web1.netlab.example|registered|1|1",
      "10.0.0.7|lee|lee; 이영희|web2.netlab.example|registered|4|4"],
     ["students 2, registered 2, rows 6", "!station"]),
    ("one student over two days, at two stations",
     [("9000", [reg("18 14:00", RUN_A + "3", "kim", "registered", addr="10.0.0.7"),
                web("18 14:01", RUN_A + "3", "kim", "4", addr="10.0.0.7")]),
      ("9001", [reg("19 14:00", RUN_B + "1", "kim", "registered", addr="10.0.0.7"),
                web("19 14:01", RUN_B + "1", "kim", "1", addr="10.0.0.7"),
                vm("19 14:02", RUN_B + "1", "kim", "김민수", "1", addr="10.0.0.7")])],
     ["10.0.0.7|kim|kim; 김민수|web1.netlab.example|registered|1|1"],
     ["students 1, registered 1, rows 5", "station", "9000, 9001"]),
    ("a record of version 1.0: by address and name, brackets off, never by address alone",
     [("9000", [reg("18 14:00", "", "kim", "registered"),
                web("18 14:01", "", "kim", "1"),
                vm("18 14:02", "", "", "김민수", "2"),
                vm("18 14:03", "", "", "kim", "1")], HEADER_1_0)],
     ["127.0.0.1|kim|kim|web1.netlab.example|registered|1|1",
      "127.0.0.1||김민수||||2"],
     ["students 2, registered 1, rows 4"]),
    ("a record of version 1.0 and a new one: one student",
     [("9000", [reg("18 14:00", "", "kim", "registered"),
                web("18 14:01", "", "kim", "4")], HEADER_1_0),
      ("9000", [reg("19 14:00", RUN_B + "1", "kim", "registered"),
                web("19 14:01", RUN_B + "1", "kim", "1")])],
     ["127.0.0.1|kim|kim|web1.netlab.example|registered|1|"],
     ["students 1, registered 1, rows 4"]),
    ("a verdict that reached nobody is marked",
     [("9000", [reg("18 14:00", RUN_A + "1", "kim", "registered"),
                web("18 14:01", RUN_A + "1", "kim", "1",
                    detail="not delivered: IP테스트, DNS테스트 모두 통과")])],
     ["127.0.0.1|kim|kim|web1.netlab.example|registered|1|"],
     ["1 DNS&IP 2026-12-18 14:01, not delivered"]),
]

DAY1 = [
    reg("18 14:00", RUN_A + "1", "kim", "registered", addr="10.0.0.7",
        detail="the DNS service answered: 0 ok"),
    web("18 14:05", RUN_A + "1", "kim", "4", addr="10.0.0.7", detail="IP테스트/DNS테스트 오류"),
    reg("18 14:06", RUN_A + "2", "lee", "dns-error", label="web2", addr="10.0.0.8", client="1",
        detail="the DNS service answered: 1 bad"),
    reg("18 14:07", RUN_A + "3", "park", "registered", label="park", client="2"),
    reg("18 14:08", RUN_A + "4", "choi", "refused", label="choi", client="3",
        detail="refused by the operator"),
    vm("18 14:09", RUN_A + "1", "kim", "홍길동", "2", addr="10.0.0.7",
       detail="Web Server 테스트 only 통과"),
]
EVIDENCE = ("web page by address http://10.0.0.7/wordpress: HTTP/1.1 301 Moved Permanently, "
            "then http://10.0.0.7/wordpress/: HTTP/1.1 200 OK, title \"kim의 블로그 – 네트워크 실습\" "
            "(12 ms) | host name web1.netlab.example: 10.0.0.7, the registered address | page by "
            "name http://web1.netlab.example/wordpress/: HTTP/1.1 200 OK (9 ms)")
DAY2 = [
    # 05:09 UTC and later, so after every row of day 1 although its clock reads earlier.
    reg("2026-12-19T06:09:00+01:00", RUN_B + "1", "kim", "registered", addr="10.0.0.7"),
    web("2026-12-19T06:10:00+01:00", RUN_B + "1", "kim", "1", addr="10.0.0.7",
        detail="IP테스트, DNS테스트 모두 통과", evidence=EVIDENCE),
    web("2026-12-19T06:11:00+01:00", RUN_B + "2", "park", "fallback", label="park", client="2",
        detail="에러. 재시도할 것!!!"),
    vm("2026-12-19T06:12:00+01:00", RUN_B + "3", "", "<b>x</b>&", "console-ended",
       addr="10.0.0.9", client="4", login="=cmd", detail="a \"quoted\", detail\r\nover two lines"),
]
DAY_RECORDS = (("day1.csv", DAY1, "40000"), ("day2.csv", DAY2, "40001"))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def sheet_rows(data):
    assert data.startswith(BOM), data[:20]
    return list(csv.reader(io.StringIO(data[len(BOM):].decode("utf-8"), newline="")))


def counts_of(text):
    """{'web': {'1 DNS&IP': 1, ...}, ...} from the count lines."""
    counts = {}
    for line in text.split("\n"):
        m = re.match(r"(registration|web|vm): (.*)$", line)
        if m:
            counts[m.group(1)] = {k.rsplit(" ", 1)[0]: int(k.rsplit(" ", 1)[1])
                                  for k in m.group(2).split("; ")}
    return counts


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

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def run_report(self, args, utf8=False):
        """Status, stdout and stderr (bytes, LF line ends) of one run."""
        argv = [TARGET.host_path(a) if isinstance(a, str) and os.path.isabs(a) else a
                for a in args]
        done = subprocess.run(TARGET.command("gradewell-report", argv), capture_output=True,
                              env=TARGET.environment(utf8=utf8), timeout=timeout_of(30),
                              cwd=self.folder)
        return (done.returncode, TARGET.normalise(done.stdout, True),
                TARGET.normalise(done.stderr, True))

    def day_records(self):
        return [self.write(name, record_bytes(rows, port=port)) for name, rows, port in DAY_RECORDS]

    def test_who_a_line_belongs_to(self):
        for case, records, lines, shown in GROUPING:
            with self.subTest(case=case):
                paths = []
                for i, rec in enumerate(records):
                    port, rows = rec[0], rec[1]
                    columns = rec[2] if len(rec) > 2 else HEADER
                    paths.append(self.write("case%d.csv" % i,
                                            record_bytes(rows, port=port, columns=columns)))
                sheet = os.path.join(self.folder, "sheet.csv")
                status, out, err = self.run_report(["--sheet", sheet] + paths)
                self.assertEqual((status, err), (0, b""))
                text = out.decode("cp949")
                got = sheet_rows(self.read(sheet))
                self.assertEqual(",".join(got[0]), SHEET_HEADER)
                got_lines = ["|".join(r[i] for i in (0, 1, 2, 3, 4, 6, 8)) for r in got[1:]]
                self.assertEqual(got_lines, lines, text)
                for want in shown:
                    if want.startswith("!"):
                        self.assertNotIn(want[1:], text)
                    else:
                        self.assertIn(want, text)
                # Every count comes from the lines shown.
                table = text.split("\n\n")[0].split("\n")
                self.assertEqual(len(table) - 1, len(lines), text)
                registered = sum(1 for r in got[1:] if r[4] == "registered")
                self.assertIn("students %d, registered %d, rows %d" %
                              (len(lines), registered, sum(len(r[1]) for r in records)), text)
                for check, counts in counts_of(text).items():
                    self.assertEqual(sum(counts.values()), len(lines), (check, text))

    def test_days_stations_and_columns(self):
        status, out, err = self.run_report(self.day_records())
        self.assertEqual((status, err), (0, b""))
        text = out.decode("cp949")
        lines = text.split("\n\n")[0].split("\n")
        self.assertRegex(lines[0], r"^address +station +names +host name +registration +web +vm$")
        self.assertEqual([line.split()[0] for line in lines[1:]],
                         ["10.0.0.7", "10.0.0.8", "10.0.0.9", "127.0.0.1", "127.0.0.1"])
        kim = lines[1]
        self.assertRegex(kim, r"^10\.0\.0\.7 +40000, 40001 +kim, 홍길동 +web1\.netlab\.example ")
        self.assertIn("1 DNS&IP 2026-12-19 06:10", kim)   # day 2 is later
        self.assertIn("2 Web only 2026-12-18 14:09", kim)
        self.assertIn("students 5, registered 2, rows 10", text)
        self.assertIn("web: 1 DNS&IP 1; 2 IP only 0; 3 DNS only 0; 4 failed 0; fallback 1; "
                      "not checked 3", text)
        self.assertIn("vm: 1 Web&SSH 0; 2 Web only 1; 3 SSH only 0; 4 failed 0; "
                      "console-ended 1; not checked 3", text)
        # Columns line up: every check column starts at one place on each line.
        for label in ("registration", "web"):
            k = lines[0].encode("cp949").find(label.encode())
            for line in lines[1:]:
                b = line.encode("cp949")
                self.assertEqual(b[k - 2:k], b"  ", line)
                self.assertNotEqual(b[k:k + 1], b" ", line)

    @unittest.skipIf(TARGET.win32, "a UTF-8 terminal is a POSIX locale")
    def test_utf8_terminal(self):
        status, out, _ = self.run_report(self.day_records(), utf8=True)
        self.assertEqual(status, 0)
        self.assertIn("kim, 홍길동", out.decode("utf-8"))

    def test_header_forms(self):
        rows = [reg("18 14:00", RUN_A + "1", "kim", "registered")]
        for columns in (HEADER, HEADER_1_0):
            for bom in (True, False):
                for end in (b"\r\n", b"\n"):
                    with self.subTest(columns=len(columns), bom=bom, end=end):
                        path = self.write("rec.csv", record_bytes(rows, columns=columns, bom=bom,
                                                                  header_end=end))
                        status, out, err = self.run_report([path])
                        self.assertEqual((status, err), (0, b""))
                        self.assertIn(b"students 1, registered 1, rows 1", out)

    def test_rows_saved_with_lf(self):
        """An editor that saved the whole record with LF, rows too: it reads the same."""
        rows = [reg("18 14:00", RUN_A + "1", "kim", "registered"),
                reg("18 14:05", RUN_A + "2", "lee", "refused")]
        crlf = record_bytes(rows)
        expected = self.run_report([self.write("crlf.csv", crlf)])
        status, out, err = self.run_report([self.write("lf.csv", crlf.replace(b"\r\n", b"\n"))])
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out.replace(b"lf.csv", b"crlf.csv"), expected[1])

    def test_html_page(self):
        page = os.path.join(self.folder, "room.html")
        status, out, err = self.run_report(["--html", page] + self.day_records())
        self.assertEqual((status, err), (0, b""))
        html = self.read(page).decode("utf-8")
        self.assertEqual(html.count('<tr class="student">'), 5)
        self.assertEqual(html.count('<tr class="row '), 10)
        self.assertIn('<td id="count-students">5</td>', html)
        self.assertIn('<td id="count-registered">2</td>', html)
        self.assertIn("&lt;b&gt;x&lt;/b&gt;&amp;", html)
        self.assertNotIn("<b>x</b>", html)
        self.assertIn(">=cmd<", html)           # the formula guard is taken off
        self.assertNotIn("'=cmd", html)
        self.assertIn("홍길동", html)
        self.assertNotRegex(html, r"<script|<link|@import|href=|src=|url\(")
        self.assertRegex(html, r'class="passed"[^>]*>1 DNS&amp;IP')
        self.assertRegex(html, r'class="failed"[^>]*>dns-error')
        self.assertRegex(html, r'class="partly"[^>]*>2 Web only')
        self.assertIn('class="not-checked">not checked', html)
        self.assertIn("<th>station</th>", html)
        # Students in address order: 10.0.0.7 .. 10.0.0.9 before 127.0.0.1.
        order = re.findall(r'<tr class="student"><td>([^<]*)</td>', html)
        self.assertEqual(order, ["10.0.0.7", "10.0.0.8", "10.0.0.9", "127.0.0.1", "127.0.0.1"])
        # Names never wrap; the heading of every row starts the printed page.
        self.assertRegex(html, r'<td class="name">kim, 홍길동</td>')
        self.assertRegex(html, r'<section id="all-rows">\s*<h2>All rows</h2>')
        self.assertRegex(html, r"#all-rows \{ break-before: page;")

    def test_grade_sheet(self):
        rows = [
            vm("18 14:00", RUN_A + "1", "", "=김민수", "1"),
            reg("18 14:01", RUN_A + "1", "kim", "registered"),
            reg("18 14:02", RUN_A + "1", "kim", "refused", label="web9"),
            web("18 14:03", RUN_A + "1", "kim", "fallback"),
            web("18 14:04", RUN_A + "1", "kim", "console-ended"),
            vm("18 14:05", RUN_A + "2", "", 'a,"b"', "4", client="1"),
            reg("18 14:06", RUN_A + "3", "lee", "dns-error", client="2"),
            web("18 14:07", RUN_A + "3", "lee", "left", client="2"),
        ]
        record = self.write("rec.csv", record_bytes(rows))
        sheet = os.path.join(self.folder, "grades.csv")
        status, out, err = self.run_report(["--sheet", sheet, record])
        self.assertEqual((status, err), (0, b""))
        want = ("\ufeff" + SHEET_HEADER + "\r\n"
                "127.0.0.1,,\"a,\"\"b\"\"\",,,,,,4,2026-12-18T14:05:00+09:00\r\n"
                "127.0.0.1,kim,'=김민수; kim,web1.netlab.example,registered,"
                "2026-12-18T14:01:00+09:00,fallback,2026-12-18T14:03:00+09:00,1,"
                "2026-12-18T14:00:00+09:00\r\n"
                "127.0.0.1,lee,lee,,dns-error,2026-12-18T14:06:00+09:00,,,,\r\n")
        self.assertEqual(self.read(sheet).decode("utf-8"), want)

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
        head, body = good.split("\r\n", 1)
        head += "\r\n"
        line = body.split("\r\n")[0]
        old = record_bytes(DAY1[:1], columns=HEADER_1_0).decode("utf-8")
        old_head, old_line = old.split("\r\n")[:2]
        cases = [  # file bytes, line named, what the message says
            (head + line + "\r\n" + '"open quote,' + "\r\n", 3, "quoted cell does not end"),
            (head + line + "\r\n" + line + ",extra\r\n", 3, "not 14 cells"),
            (old_head + "\r\n" + old_line + ",extra\r\n", 2, "not 12 cells"),
            (head + line.replace("2026-12-18T14:00:00+09:00", "2026-12-18 14:00") + "\r\n", 2,
             "the time"),
            (head + line.replace("registered", "passed", 1) + "\r\n", 2, "outcome"),
            (head + line.replace(",registration,", ",dns,", 1) + "\r\n", 2,
             "the request is not registration, web or vm"),
            (head + line, 2, "no line end"),
            (head + line + "\r" + line + "\r\n", 2, "neither CR LF nor LF"),
            ("name,grade\r\nkim,A\r\n", 1,
             'not a grading record: cell 1 of its first line is "name" where the header has '
             '"time"'),
            (head.replace("host_name", "host"), 1,
             'cell 7 of its first line is "host" where the header has "host_name"'),
            (head.replace(",connection", ""), 1,
             "its first line has 13 cells; the header has 14 (12 in a record of version 1.0)"),
            (head.replace("\r\n", ",x\r\n"), 1, "its first line has 15 cells"),
            (head.rstrip("\r\n"), 1, "its first line has no line end"),
            (head.replace("\r\n", "\r") + line + "\r", 1, "ends in a CR without LF"),
            ("", 1, "not a grading record: the file is empty"),
            ("\ufefftime,station\u00e9\r\n", 1, 'cell 2 of its first line is "station\\xC3\\xA9"'),
        ]
        good_path = self.write("good.csv", record_bytes(DAY1))
        for i, (text, line_no, why) in enumerate(cases + [(None, 1, "UTF-16")]):
            with self.subTest(case=i, why=why):
                data = (head.encode("utf-16") if text is None else text.encode("utf-8"))
                bad = self.write("bad%d.csv" % i, data)
                status, out, err = self.run_report([good_path, bad])
                self.assertEqual(status, 1)
                self.assertEqual(out, b"", "no partial report")
                self.assertIn(("bad%d.csv:%d: " % (i, line_no)).encode(), err)
                self.assertIn(why.encode(), err)

    def test_outcomes_each_request_holds(self):
        # Every outcome word against every request: a row holds only its own
        # request's outcomes, and each of those is counted under its check.
        holds = {
            "registration": ["registered", "dns-error", "refused", "left", "console-ended"],
            "web": ["1", "2", "3", "4", "fallback", "refused", "left", "console-ended"],
            "vm": ["1", "2", "3", "4", "refused", "left", "console-ended"],
        }
        words = ["registered", "dns-error", "1", "2", "3", "4", "fallback", "refused", "left",
                 "console-ended", "passed", ""]
        made = {"registration": lambda o: reg("18 14:00", RUN_A + "1", "kim", o),
                "web": lambda o: web("18 14:00", RUN_A + "1", "kim", o),
                "vm": lambda o: vm("18 14:00", RUN_A + "1", "kim", "김민수", o)}
        for request, kept in holds.items():
            for outcome in words:
                with self.subTest(request=request, outcome=outcome):
                    path = self.write("one.csv", record_bytes([made[request](outcome)]))
                    status, out, err = self.run_report([path])
                    if outcome not in kept:
                        self.assertEqual((status, out), (1, b""))
                        self.assertIn(b"one.csv:2: the outcome is not one a grading record "
                                      b"holds for this request", err)
                        continue
                    self.assertEqual((status, err), (0, b""))
                    counts = counts_of(out.decode("cp949"))[request]
                    shown = [label for label, n in counts.items() if n == 1]
                    self.assertEqual(len(shown), 1, counts)
                    self.assertTrue(shown[0] == outcome or shown[0].startswith(outcome + " "),
                                    (shown, outcome))

    def test_command_line(self):
        good = self.write("good.csv", record_bytes(DAY1))
        for args in ([], ["--html"], ["--html", "x.html"], ["--sheet"], ["--bogus", good],
                     ["--html", "a", "--html", "b", good], ["--sheet", "a", "--sheet", "b", good]):
            with self.subTest(args=args):
                status, out, err = self.run_report(args)
                self.assertEqual((status, out), (1, b""))
                self.assertIn(b"usage: gradewell-report [--html FILE] [--sheet FILE] RECORD.csv...",
                              err)
        status, _, err = self.run_report([os.path.join(self.folder, "missing.csv")])
        self.assertEqual(status, 1)
        self.assertIn(b"missing.csv: cannot be read", err)
        # A folder given as a record says why it cannot be read.
        status, out, err = self.run_report([self.folder])
        self.assertEqual((status, out), (1, b""))
        self.assertIn(b"is a folder, not a grading record", err)

    def test_never_over_a_record(self):
        data = record_bytes(DAY1)
        rec = self.write("rec.csv", data)
        other = os.path.join(self.folder, "other.html")
        cases = [  # arguments, what the message says
            (["--html", "./rec.csv", "rec.csv"], b"./rec.csv: is the record rec.csv"),
            (["--sheet", rec, "rec.csv"], b"is the record rec.csv, which is only read; the sheet"),
            (["--html", "rec.csv", "--sheet", other, rec], b"the page goes to another file"),
            (["--html", other, "--sheet", other, rec], b"is named for both the page and the sheet"),
            (["rec.csv", "./rec.csv"], b"./rec.csv: is the same file as rec.csv"),
            (["--html", self.folder, rec], b"is a folder; the page needs a file name"),
        ]
        if TARGET.win32:
            # Windows names are the same file in any case.
            cases.append((["--html", "REC.CSV", "rec.csv"], b"is the record rec.csv"))
        else:
            os.symlink("rec.csv", os.path.join(self.folder, "link.csv"))
            os.link(rec, os.path.join(self.folder, "hard.csv"))
            cases += [(["--html", "link.csv", "rec.csv"], b"link.csv: is the record rec.csv"),
                      (["--sheet", "rec.csv", "hard.csv"], b"rec.csv: is the record hard.csv")]
        for args, why in cases:
            with self.subTest(args=args):
                status, out, err = self.run_report(args)
                self.assertEqual((status, out), (1, b""))
                self.assertIn(why, err)
                self.assertEqual(self.read(rec), data)
                self.assertFalse(os.path.exists(other))

    def test_outputs_replaced_whole(self):
        rec = self.write("rec.csv", record_bytes(DAY1))
        page = self.write("room.html", b"an older page")
        busy = self.write("room.html.new", b"somebody's file")
        sheet = os.path.join(self.folder, "grades.csv")
        status, _, err = self.run_report(["--html", page, "--sheet", sheet, rec])
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(self.read(page).startswith(b"<!DOCTYPE html>"))
        self.assertTrue(self.read(sheet).startswith(BOM + SHEET_HEADER.encode()))
        self.assertEqual(self.read(busy), b"somebody's file")
        self.assertEqual(sorted(os.listdir(self.folder)),
                         ["grades.csv", "rec.csv", "room.html", "room.html.new"])
        # A folder that does not exist: a clear message, nothing left anywhere.
        missing = os.path.join(self.folder, "no-such-folder", "room.html")
        status, _, err = self.run_report(["--html", missing, rec])
        self.assertEqual(status, 1)
        self.assertIn(b"no-such-folder", err)
        self.assertIn(b"cannot be written", err)
        self.assertEqual(len(os.listdir(self.folder)), 4)

    def test_output_cases(self):
        """Every output case as one table: what is given, whether it is refused
        and with what words; a refusal changes nothing and leaves no new file."""
        data = record_bytes(DAY1)
        rec = self.write("rec.csv", data)
        old = self.write("old.html", b"the old page")
        f = self.folder
        cases = [  # name, arguments, refusal's words (None: written)
            ("same new file twice", ["--html", "o.html", "--sheet", "./o.html", rec],
             b"is named for both the page and the sheet"),
            ("same new file twice through its folder",
             ["--html", "o.html", "--sheet", os.path.join(f, "o.html"), rec],
             b"is named for both the page and the sheet"),
            ("an output in a folder that is not there, after one that is fine",
             ["--html", old, "--sheet", os.path.join(f, "gone", "s.csv"), rec],
             b"the folder"),
            ("an output over the second's new file",
             ["--html", "s.csv.gradewell-new", "--sheet", "s.csv", rec],
             b"is named for both the page and the sheet"),
            ("a new file over the record",
             ["--html", "x", self.write("x.gradewell-new", data)],
             b"would write its new file over the record"),
            ("a folder in the way of the new file",
             ["--html", old, "--sheet", "busy.csv", rec], b"is a folder"),
            ("the live page over its room view",
             ["--watch", self.write("room.json", b"{}"), "--html", "./room.json"],
             b"is the room view"),
            ("the live page's new file over its room view",
             ["--watch", self.write("live.html.new", b"{}"), "--html", "live.html"],
             b"would write its new file over the room view"),
        ]
        os.mkdir(os.path.join(f, "busy.csv.gradewell-new"))
        if TARGET.win32:
            cases += [
                ("a name in another case", ["--html", "o.html", "--sheet", "O.HTML", rec],
                 b"is named for both the page and the sheet"),
                ("the record in another case", ["--html", "REC.csv", rec], b"is the record"),
                ("a device", ["--html", "NUL", rec], b"is not a plain file"),
            ]
        else:
            os.mkfifo(os.path.join(f, "fifo.html"))
            os.symlink(old, os.path.join(f, "link.html"))
            cases += [
                ("a device", ["--html", "/dev/null", rec], b"/dev/null: is not a plain file"),
                ("a FIFO", ["--html", "fifo.html", rec], b"fifo.html: is not a plain file"),
                ("a link", ["--html", "link.html", rec], b"link.html: is a link"),
            ]
        before = sorted(os.listdir(f))
        for name, args, why in cases:
            with self.subTest(case=name):
                status, out, err = self.run_report(args)
                self.assertEqual((status, out), (1, b""), err)
                self.assertIn(why, err)
                self.assertEqual(self.read(rec), data)
                self.assertEqual(self.read(old), b"the old page")
                self.assertEqual(sorted(os.listdir(f)), before)
        if not TARGET.win32:
            self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
            self.assertTrue(os.path.islink(os.path.join(f, "link.html")))

    def test_an_interrupted_write(self):
        """A new file an ended run left behind goes at the next run; a run
        ended while it writes removes its new file and leaves the old page."""
        rec = self.write("rec.csv", record_bytes(DAY1))
        page = self.write("room.html", b"the old page")
        self.write("room.html.gradewell-new", b"<!DOCTYPE html> half a page")
        status, _, err = self.run_report(["--html", page, rec])
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(self.read(page).startswith(b"<!DOCTYPE html>"))
        self.assertEqual(sorted(os.listdir(self.folder)), ["rec.csv", "room.html"])
        if TARGET.win32:
            return   # a signal is a POSIX ending; the console's Ctrl-C takes the same path
        # A record big enough that writing its page takes a while.
        rows = [web("18 14:%02d" % (i % 60), RUN_A + str(i), "s%d" % i, "1", addr="10.0.%d.%d" %
                    (i // 250, i % 250), evidence="x" * 2000) for i in range(20000)]
        big = self.write("big.csv", record_bytes(rows))
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                self.write("room.html", b"the old page")
                proc = subprocess.Popen(TARGET.command("gradewell-report", ["--html", page, big]),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=TARGET.environment(), cwd=self.folder)
                new = page + ".gradewell-new"
                seen = wait_until(lambda: os.path.exists(new) or proc.poll() is not None,
                                  timeout_of(60), interval=0.001)
                proc.send_signal(sig)
                proc.wait(timeout_of(30))
                proc.stderr.close()
                if not seen or proc.returncode == 0:
                    self.skipTest("the page was written before the signal came")
                self.assertEqual(proc.returncode, -sig)
                self.assertFalse(os.path.exists(new))
                self.assertEqual(self.read(page), b"the old page")

    def test_strict_text_and_real_dates(self):
        good = reg("18 14:00", RUN_A + "1", "kim", "registered")
        cases = [  # a name's bytes or a time, and whether the record reads
            ("overlong slash", b"\xc0\xaf", False),
            ("overlong three bytes", b"\xe0\x80\xaf", False),
            ("overlong four bytes", b"\xf0\x80\x80\xaf", False),
            ("a surrogate half", b"\xed\xa0\x80", False),
            ("past U+10FFFF", b"\xf4\x90\x80\x80", False),
            ("a lone continuation byte", b"\x80", False),
            ("Korean", "김민수".encode(), True),
            ("U+10FFFF", b"\xf4\x8f\xbf\xbf", True),
            ("U+FFFD", b"\xef\xbf\xbd", True),
        ]
        for name, raw, reads in cases:
            with self.subTest(case=name):
                data = record_bytes([good, dict(good, name="[x]")]).replace(b"[x]", raw)
                status, _, err = self.run_report([self.write("rec.csv", data)])
                self.assertEqual(status, 0 if reads else 1, err)
                if not reads:
                    self.assertIn(b"rec.csv:3: a cell that is not UTF-8", err)
        for when, reads in (("2026-02-29T10:00:00+09:00", False), ("2028-02-29T10:00:00+09:00", True),
                            ("2026-04-31T10:00:00+09:00", False), ("2026-12-31T23:59:60+09:00", True),
                            ("2026-06-00T10:00:00+09:00", False), ("2026-06-10T10:00:00+09:60", False),
                            ("2100-02-29T10:00:00+09:00", False), ("2000-02-29T10:00:00+09:00", True)):
            with self.subTest(time=when):
                data = record_bytes([good, dict(good, time=when)])
                status, _, err = self.run_report([self.write("rec.csv", data)])
                self.assertEqual(status, 0 if reads else 1, err)
                if not reads:
                    self.assertIn(b"rec.csv:3: the time is not like", err)

    def test_blank_lines_at_the_end(self):
        data = record_bytes([reg("18 14:00", RUN_A + "1", "kim", "registered")])
        for tail, reads in ((b"\r\n", True), (b"\n", True), (b"\r\n\r\n\n", True),
                            (b" \r\n", False), (b"\r", False)):
            with self.subTest(tail=tail):
                status, out, err = self.run_report([self.write("rec.csv", data + tail)])
                self.assertEqual(status, 0 if reads else 1, err)
                if reads:
                    self.assertIn(b"students 1, registered 1, rows 1", out)
        # A blank line between rows is still no row of a record.
        status, _, err = self.run_report([self.write("rec.csv", data + b"\r\n" + data.split(b"\r\n")[1] + b"\r\n")])
        self.assertEqual(status, 1)
        self.assertIn(b"rec.csv:3: not 14 cells", err)

    def test_a_cell_wide_with_names(self):
        """One connection with 20,000 names: its line stays short, says how
        many names are left out, and every other line keeps its width."""
        rows = [reg("18 14:00", RUN_A + "1", "kim", "registered"),
                reg("18 14:00", RUN_A + "2", "lee", "registered", label="web2", client="1")]
        rows += [dict(reg("18 14:01", RUN_A + "1", "kim", "refused", label="bad-"),
                      name="[n%05d]" % i) for i in range(19998)]
        status, out, err = self.run_report([self.write("rec.csv", record_bytes(rows))])
        self.assertEqual((status, err), (0, b""))
        lines = out.decode("cp949").split("\n\n")[0].split("\n")
        self.assertLess(max(len(line) for line in lines), 200, lines[:3])
        kim = [line for line in lines if " kim" in line][0]
        m = re.search(r"kim, n00000(?:, n\d{5})* \(\+(\d+)\)", kim)
        self.assertTrue(m, kim)
        shown = kim[m.start():m.end()].count(",") + 1
        self.assertEqual(shown + int(m.group(1)), 19999)
        # The page too shows the first names and how many more; All rows has them all.
        page = os.path.join(self.folder, "room.html")
        status, _, err = self.run_report(["--html", page, os.path.join(self.folder, "rec.csv")])
        self.assertEqual((status, err), (0, b""))
        html = self.read(page).decode("utf-8")
        self.assertRegex(html, r'<td class="name">kim, n00000(, n0000\d){6} \(\+19991\)</td>')
        self.assertIn("<td class=\"name\">[n19997]</td>", html)

    def test_marks_of_how_a_verdict_was_reached(self):
        rows = [
            reg("18 14:00", RUN_A + "1", "kim", "registered"),
            web("18 14:01", RUN_A + "1", "kim", "1", detail="evidence only: IP테스트, DNS테스트 모두 통과"),
            vm("18 14:02", RUN_A + "1", "kim", "김민수", "2", detail="suggested: Web Server 테스트 only 통과"),
            reg("18 14:03", RUN_A + "2", "lee", "registered", label="web2", client="1"),
            web("18 14:04", RUN_A + "2", "lee", "1", label="web2", client="1",
                evidence="web page by address: 200 OK own work: the same page as ID 0 kim"),
        ]
        rec = self.write("rec.csv", record_bytes(rows))
        page = os.path.join(self.folder, "room.html")
        status, out, err = self.run_report(["--html", page, rec])
        self.assertEqual((status, err), (0, b""))
        text = out.decode("cp949")
        self.assertIn("1 DNS&IP 2026-12-18 14:01, evidence only", text)
        self.assertIn("2 Web only 2026-12-18 14:02, suggested", text)
        self.assertIn("1 DNS&IP 2026-12-18 14:04, own work?", text)
        for legend in ("evidence only: the verdict was given on the station's evidence, nothing opened",
                       "suggested: the evidence's suggestion, taken at the verdict prompt",
                       "own work?: the evidence notes"):
            self.assertIn("\n" + legend, text)
        html = self.read(page).decode("utf-8")
        self.assertIn('<small class="mark">evidence only</small>', html)
        self.assertIn('<small class="mark">suggested</small>', html)
        self.assertIn('id="mark-legend">evidence only: ', html)
        self.assertEqual(html.count('class="detail own-work"'), 1)
        # Without such rows, no legend.
        status, out, _ = self.run_report([self.write("plain.csv", record_bytes(DAY1))])
        self.assertNotIn(b"evidence only", out)

    def test_two_stations_one_room(self):
        """Two operators, one room: students split between two stations the same
        day give one line each, with the station that served them."""
        a = [reg("18 14:0%d" % i, RUN_A + str(i + 1), "s%d" % i, "registered", label="web%d" % i,
                 addr="10.0.0.%d" % (10 + i), client=str(i)) for i in range(3)]
        b = [reg("18 14:0%d" % i, RUN_B + str(i + 1), "t%d" % i, "registered", label="vm%d" % i,
                 addr="10.0.1.%d" % (10 + i), client=str(i)) for i in range(3)]
        paths = [self.write("a.csv", record_bytes(a, port="9171")),
                 self.write("b.csv", record_bytes(b, port="9172"))]
        page, sheet = os.path.join(self.folder, "room.html"), os.path.join(self.folder, "s.csv")
        status, out, err = self.run_report(["--html", page, "--sheet", sheet] + paths)
        self.assertEqual((status, err), (0, b""))
        lines = out.decode("cp949").split("\n\n")[0].split("\n")
        self.assertRegex(lines[0], r"^address +station +names")
        self.assertEqual(len(lines), 7)
        for line in lines[1:]:
            port = "9171" if line.startswith("10.0.0.") else "9172"
            self.assertRegex(line, r"^10\.0\.[01]\.1\d +%s +[st]\d " % port)
        html = self.read(page).decode("utf-8")
        stations = re.findall(r'<tr class="student"><td>[^<]*</td><td>(\d+)</td>', html)
        self.assertEqual(sorted(stations), ["9171"] * 3 + ["9172"] * 3)
        got = sheet_rows(self.read(sheet))
        self.assertEqual(",".join(got[0]), SHEET_HEADER)   # the sheet's header stays as fixed
        self.assertEqual(len(got), 7)

    def test_version_and_help(self):
        status, out, err = self.run_report(["--version"])
        self.assertEqual((status, err), (0, b""))
        self.assertRegex(out, rb"^gradewell-report \d+\.\d+\.\d+\n$")
        status, out, err = self.run_report(["--help"])
        self.assertEqual((status, err), (0, b""))
        self.assertIn(b"usage: gradewell-report [--html FILE] [--sheet FILE] RECORD.csv...", out)
        self.assertIn(b"gradewell-report --watch ROOM.json... [--html FILE]", out)
        status, out, err = self.run_report(["--version", "x.csv"])
        self.assertEqual((status, out), (1, b""))
        self.assertIn(b"--watch ROOM.json", err)

    def test_a_record_near_the_cap(self):
        """A 200 MB record reads on both targets (the 32-bit program too)."""
        evidence = "web page by address http://10.0.0.7/wordpress/: HTTP/1.1 200 OK, " + "e" * 1900
        rows = [web("18 14:%02d" % (i % 60), RUN_A + str(i % 40 + 1), "s%d" % (i % 40), "1",
                    addr="10.0.0.%d" % (i % 40 + 10), client=str(i % 40), evidence=evidence)
                for i in range(2000)]
        chunk = record_bytes(rows)
        head, body = chunk.split(b"\r\n", 1)
        path = os.path.join(self.folder, "big.csv")
        with open(path, "wb") as f:
            f.write(head + b"\r\n")
            size = len(head) + 2
            while size + len(body) <= 200 * 1024 * 1024:
                f.write(body)
                size += len(body)
        self.assertGreater(size, 190 * 1024 * 1024)
        argv = [TARGET.host_path(path)]
        done = subprocess.run(TARGET.command("gradewell-report", argv), capture_output=True,
                              env=TARGET.environment(), timeout=timeout_of(300), cwd=self.folder)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertIn(b"students 40, registered 0, rows %d" % (size // len(body) * 2000 // 1),
                      TARGET.normalise(done.stdout, True))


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
        with open(station.record_path, "rb") as f:
            columns = f.readline().count(b",") + 1
        if columns == len(HEADER):
            # One connection: the virtual machine's owner is on the student's line.
            self.assertRegex(text, r"127\.0\.0\.1 +kim, 홍길동 +web1\.netlab\.example +registered")
            self.assertIn("students 1, registered 1, rows 2", text)
        else:
            # A record of version 1.0 has no connections: a check under another name stays apart.
            self.assertRegex(text, r"127\.0\.0\.1 +kim +web1\.netlab\.example +registered")
            self.assertIn("students 2, registered 1, rows 2", text)
        self.assertIn("refused", text)


if __name__ == "__main__":
    unittest.main()
