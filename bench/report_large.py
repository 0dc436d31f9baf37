#!/usr/bin/env python3
"""gradewell-report on large records: for each shape, a record of about 100 MB
is made in a temporary folder and reported (the terminal table, the page and
the sheet), and the time and peak memory are printed. A benchmark, not a test:
it asserts nothing.

    bench/report_large.py [BUILD_DIR] [MEGABYTES]     (default build/native, 100)

Shapes: every row its own student (770,000 and more distinct students), one
connection with every row, one student over many connections with a new
virtual machine name on each row, and a record of version 1.0 with every row
under a new name.
"""
import os
import subprocess
import sys
import tempfile
import time

HEADER = ("time,station,client_id,student_address,request,name,host_name,address,login,"
          "outcome,detail,evidence,student,connection")
HEADER_1_0 = HEADER.rsplit(",", 2)[0]


def rows(shape, n):
    for i in range(n):
        t = "2026-12-%02dT%02d:%02d:%02d+09:00" % (1 + i // 86400 % 28, i // 3600 % 24,
                                                   i // 60 % 60, i % 60)
        addr = "10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255)
        if shape == "distinct students":
            yield (t, "9000", str(i % 50), addr, "registration", "[s%d]" % i,
                   "w%d.netlab.example" % i, addr, "", "registered", "the DNS service answered: 0 ok", "", "s%d" % i,
                   "20261218T000000Z/%d" % (i + 1))
        elif shape == "one connection":
            yield (t, "9000", "0", "127.0.0.1", "web", "[kim]", "web1.netlab.example", "127.0.0.1",
                   "", "1234"[i % 4], "\"IP테스트, DNS테스트 모두 통과\"", "evidence %d" % i, "kim",
                   "20261218T000000Z/1")
        elif shape == "one student, many names":
            yield (t, "9000", "0", "127.0.0.1", "vm", "이름%d" % i, "", "127.0.0.20", "u%d" % i,
                   "1", "\"Web Server 테스트, SSH테스트 모두 통과\"", "", "kim",
                   "20261218T000000Z/%d" % (i % 5000 + 1))
        else:
            yield (t, "9000", str(i % 50), "127.0.0.1", "vm", "이름%d" % i, "", "127.0.0.20",
                   "u%d" % i, "2", "Web Server 테스트 only 통과", "")


def make(path, shape, megabytes):
    header = HEADER_1_0 if shape == "version 1.0, every row a new name" else HEADER
    limit = megabytes * 1024 * 1024
    count = 0
    with open(path, "wb") as f:
        f.write(b"\xef\xbb\xbf" + header.encode() + b"\r\n")
        for r in rows(shape, 1 << 30):
            f.write((",".join(r) + "\r\n").encode("utf-8"))
            count += 1
            if f.tell() >= limit:
                break
    return count


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/native"
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    program = os.path.join(build, "gradewell-report")
    shapes = ("distinct students", "one connection", "one student, many names",
              "version 1.0, every row a new name")
    print("gradewell-report on %d MB records, %s, load %.1f" %
          (megabytes, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.getloadavg()[0]))
    print("%-36s %10s %10s %10s" % ("shape", "rows", "seconds", "peak MB"))
    with tempfile.TemporaryDirectory(prefix="gw-bench-report-") as work:
        for shape in shapes:
            record = os.path.join(work, "record.csv")
            count = make(record, shape, megabytes)
            start = time.monotonic()
            child = subprocess.Popen([program, "--html", os.path.join(work, "room.html"),
                                      "--sheet", os.path.join(work, "sheet.csv"), record],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(child.pid, 0)
            seconds = time.monotonic() - start
            child.returncode = os.waitstatus_to_exitcode(status)
            print("%-36s %10d %10.2f %10d%s" % (shape, count, seconds, usage.ru_maxrss // 1024,
                                                "" if child.returncode == 0 else "  FAILED"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
