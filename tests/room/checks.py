"""What a practical in the room must have left: each student's own answers,
the grading record (every row, with the right student_address), the room
report (one line per student, every outcome right; of several stations'
records at once, with the station column and the grade sheet), the evidence lines (each
student's own page title and SSH greeting) and what the station's browser and
SSH client saw. Each check returns a list of faults, empty when all held.

Record columns are found by their header names, so that columns added at the
end change nothing here. Standard library only."""

import csv
import io
import json
import re
import subprocess

from practical import REGISTERED

RECORD_BOM = b"\xef\xbb\xbf"


def read_record(path):
    """The record's rows as dicts by header name (the header itself left out)."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(RECORD_BOM):
        data = data[len(RECORD_BOM):]
    rows = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
    if not rows:
        return []
    header = rows[0]
    return [dict(zip(header, r)) for r in rows[1:]]


def plain(cell):
    """A record cell as the station meant it: the formula guard taken off."""
    return cell[1:] if cell.startswith("'") and cell[1:2] in ("=", "+", "-", "@", "\t", "\r") else cell


def runs(p, runs_):
    """Every student run ended well: its own answers, status 0."""
    faults = []
    p.operator.settle()
    for r in runs_:
        faults += r.errors
        if not r.errors and r.quit and r.status != 0:
            faults.append("%s: askwell ended with status %s" % (r.s.ns, r.status))
    faults += p.operator.errors
    return faults


def expected_rows(s, kinds=("registration", "web", "vm")):
    out = {"registration": "registered", "web": str(s.web_verdict), "vm": str(s.vm_verdict)}
    return [(k, out[k]) for k in kinds]


def record(p, students, expect=None, extra_ok=lambda row: False):
    """The record holds, for each student, exactly the rows expect(student)
    gives (request, outcome), in order, each with the student's own address,
    name, host name, address and login; rows for which extra_ok is true may
    come between them (refused registrations in a partition, say). No row
    names an address outside the room."""
    expect = expect or expected_rows
    faults = []
    try:
        rows = read_record(p.record)
    except (OSError, UnicodeDecodeError, csv.Error) as e:
        return ["the grading record %s cannot be read: %s" % (p.record, e)]
    by_address = {}
    known = {s.address for s in p.room.students}
    for row in rows:
        address = row.get("student_address", "")
        if address not in known:
            faults.append("a record row from %r, which is no student PC: %r" % (address, row))
        by_address.setdefault(address, []).append(row)
    for s in students:
        mine = [r for r in by_address.get(s.address, []) if not extra_ok(r)]
        got = [(r.get("request"), r.get("outcome")) for r in mine]
        want = expect(s)
        if got != want:
            faults.append("%s: record rows %r, expected %r" % (s.address, got, want))
            continue
        for r in mine:
            faults += row_values(s, r)
    return faults


def row_values(s, r):
    faults = []
    kind = r.get("request")
    if kind in ("registration", "web"):
        want = {"name": "[%s]" % s.client, "host_name": s.host_name, "address": s.address}
    else:
        want = {"name": s.korean, "address": s.address, "login": s.login, "host_name": ""}
    if "student" in r:
        want["student"] = s.client
    for key, value in want.items():
        if plain(r.get(key, "")) != value:
            faults.append("%s: the %s row's %s is %r, not %r" % (s.address, kind, key, r.get(key), value))
    if s.password in ",".join(r.values()):
        faults.append("%s: the password is in the record" % s.address)
    return faults


def connections(p, s):
    """The distinct connection values of the student's rows, when the record has them."""
    return {r["connection"] for r in read_record(p.record)
            if r.get("student_address") == s.address and "connection" in r}


def report(p, students, native, kinds=("registration", "web", "vm")):
    """gradewell-report on the record: one line per student, naming their
    address and host name, and every outcome of theirs on it."""
    done = subprocess.run([native + "/gradewell-report", p.record], capture_output=True,
                          env={"LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"}, timeout=60)
    if done.returncode != 0:
        return ["gradewell-report ended with status %d: %s"
                % (done.returncode, done.stderr.decode("utf-8", "replace"))]
    text = done.stdout.decode("utf-8", "replace")
    p.report_text = text
    lines = text.splitlines()
    header = next((re.split(r"\s{2,}", line.strip()) for line in lines
                   if line.startswith("address")), None)
    if header is None:
        return ["the report has no header line: %r" % lines[:3]]
    faults = []
    for s in students:
        mine = [line for line in lines if line.split()[:1] == [s.address]]
        if len(mine) != 1:
            faults.append("%s: %d report lines, expected 1: %r" % (s.address, len(mine), mine))
            continue
        cells = dict(zip(header, re.split(r"\s{2,}", mine[0].strip())))
        if "registration" in kinds and cells.get("host name") != s.host_name:
            faults.append("%s: the report line names the host %r, not %s"
                          % (s.address, cells.get("host name"), s.host_name))
        for kind, outcome in expected_rows(s, kinds):
            column = cells.get(kind, "")
            if column.split()[:1] != [outcome]:
                faults.append("%s: the report's %s column is %r, expected %s first"
                              % (s.address, kind, column, outcome))
    students_lines = [line for line in lines if line.startswith(p.room.net + ".")]
    if len(students_lines) != len(students):
        faults.append("the report has %d student lines, expected %d"
                      % (len(students_lines), len(students)))
    return faults


def report_lines(text):
    """The report's header (its column names) and its lines, by the first
    cell (the student's address)."""
    lines = text.splitlines()
    header = next((re.split(r"\s{2,}", line.strip()) for line in lines
                   if line.startswith("address")), None)
    by_address = {}
    for line in lines:
        if header is not None and line[:1].isdigit():
            by_address.setdefault(line.split()[0], []).append(
                dict(zip(header, re.split(r"\s{2,}", line.strip()))))
    return header, by_address


def joint_report(practicals, halves, native, sheet, figures=None):
    """gradewell-report of every practical's record at once, with a grade
    sheet: one line per student over all the records, the station column
    naming the student's own station (its port), every outcome right, and
    the sheet's rows the same."""
    records = [p.record for p in practicals]
    done = subprocess.run([native + "/gradewell-report", "--sheet", sheet] + records,
                          capture_output=True, env={"LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"},
                          timeout=60)
    if done.returncode != 0:
        return ["gradewell-report of %d records ended with status %d: %s"
                % (len(records), done.returncode, done.stderr.decode("utf-8", "replace"))]
    text = done.stdout.decode("utf-8", "replace")
    header, lines = report_lines(text)
    if figures is not None:
        figures.append("joint report: columns %s; %d student lines; %s"
                       % (header, len(lines), text.strip().splitlines()[-4:]))
    if header is None or "station" not in header:
        return ["the report of both records has no station column: %r" % header]
    faults = []
    with open(sheet, "rb") as f:
        data = f.read()
    sheet_rows = list(csv.DictReader(io.StringIO(
        data[len(RECORD_BOM):].decode("utf-8") if data.startswith(RECORD_BOM) else data.decode(),
        newline="")))
    by_sheet = {}
    for row in sheet_rows:
        by_sheet.setdefault(row.get("student_address"), []).append(row)
    everyone = [s for half in halves for s in half]
    if len(lines) != len(everyone) or len(sheet_rows) != len(everyone):
        faults.append("the joint report has %d student lines and the sheet %d rows, expected %d"
                      % (len(lines), len(sheet_rows), len(everyone)))
    for p, half in zip(practicals, halves):
        for s in half:
            mine = lines.get(s.address, [])
            if len(mine) != 1:
                faults.append("%s: %d lines in the joint report, expected 1" % (s.address, len(mine)))
                continue
            cells = mine[0]
            if str(p.port) not in cells.get("station", ""):
                faults.append("%s: the station column says %r, not its station's port %d"
                              % (s.address, cells.get("station"), p.port))
            for kind, outcome in expected_rows(s):
                if cells.get(kind, "").split()[:1] != [outcome]:
                    faults.append("%s: the joint report's %s column is %r, expected %s first"
                                  % (s.address, kind, cells.get(kind), outcome))
            rows = by_sheet.get(s.address, [])
            want = {"student": s.client, "host_name": s.host_name, "registration": "registered",
                    "web": str(s.web_verdict), "vm": str(s.vm_verdict)}
            if len(rows) != 1 or any(plain(rows[0].get(k, "")) != v for k, v in want.items()):
                faults.append("%s: the sheet's rows %r, expected one with %r" % (s.address, rows, want))
    return faults


def watch_both(practicals, halves, native, seconds=3.0):
    """gradewell-report --watch of every practical's room view at once, on a
    terminal of its own for a few seconds: every student of every station
    is on the screen (the room views keep students until they leave; askwell
    of each is still connected when this is called), and Ctrl-C ends it with
    status 0."""
    import os
    import pty
    import select
    import signal
    import time
    views = [p.room_view for p in practicals]
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(native + "/gradewell-report", [native + "/gradewell-report", "--watch"] + views,
                  {"LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin", "TERM": "xterm",
                   "COLUMNS": "160", "LINES": "200"})
    import fcntl
    import struct
    import termios
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 200, 160, 0, 0))
    screen = bytearray()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                screen += os.read(fd, 65536)
            except OSError:
                break
    os.kill(pid, signal.SIGINT)
    status = None
    for _ in range(50):
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(code)
            break
        try:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                screen += os.read(fd, 65536)
        except OSError:
            time.sleep(0.1)
    if status is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    os.close(fd)
    text = screen.decode("utf-8", "replace")
    faults = []
    if status != 0:
        faults.append("gradewell-report --watch of %d room views ended with %s after Ctrl-C, not 0"
                      % (len(views), status))
    missing = [s.address for half in halves for s in half if s.address not in text]
    if missing:
        faults.append("gradewell-report --watch of both room views never showed %s: %r"
                      % (missing, text[-600:]))
    return faults


def dialogues_of(p, s, kind):
    return [d for d in p.operator.dialogues if d.student is s and d.kind == kind]


def evidence(p, students):
    """The evidence lines of each student's checks name the student's own page
    title (by address and by name), the registered address, the VM page's
    title and the SSH greeting; the record's evidence cell holds them too."""
    faults = []
    rows = read_record(p.record)
    for s in students:
        web, vm = dialogues_of(p, s, "web"), dialogues_of(p, s, "vm")
        if len(web) != 1 or len(vm) != 1:
            faults.append("%s: %d web and %d VM dialogues seen, expected 1 each"
                          % (s.address, len(web), len(vm)))
            continue
        title = ('title "%s"' % s.title).encode("cp949")
        vm_title = ('title "%s"' % s.vm_title).encode("cp949")
        wants = [
            (web[0], 0, b"page by address http://%s/wordpress" % s.address.encode(), title),
            (web[0], 1, b"page by name %s: %s, the registered address" % (s.host_name.encode(),
                                                                         s.address.encode()), title),
            (vm[0], 0, b"VM web server http://%s:8080/" % s.address.encode(), vm_title),
            (vm[0], 1, b"VM SSH server %s:8022: SSH-2.0-OpenSSH" % s.address.encode(),
             s.ssh_mark.encode()),
        ]
        for d, i, start, holds in wants:
            line = d.evidence[i] if i < len(d.evidence) else b""
            if not line.startswith(start) or holds not in line:
                faults.append("%s: evidence line %d of the %s check is %r; expected %r ... %r"
                              % (s.address, i + 1, d.kind, line, start, holds))
        for r in rows:
            if r.get("student_address") != s.address or r.get("request") not in ("web", "vm"):
                continue
            cell = r.get("evidence", "")
            want = s.title if r["request"] == "web" else s.ssh_mark
            if want not in cell:
                faults.append("%s: the %s row's evidence %r lacks %r"
                              % (s.address, r["request"], cell, want))
    return faults


def browser_and_ssh(p, students, only=False):
    """Native station: the room's browser opened each student's own pages
    (by address, by name, the VM's), and the SSH client logged in to each
    student's VM with the student's own login and password; with only, the
    browser opened nobody else's."""
    faults = []
    seen = {}
    try:
        with open(p.browser_log, encoding="utf-8") as f:
            for line in f:
                entry = json.loads(line)
                seen.setdefault(entry.get("arg"), []).append(entry)
    except OSError as e:
        return ["the browser's log %s: %s" % (p.browser_log, e)]
    for s in students:
        for arg, title in (("%s/wordpress" % s.address, s.title),
                           ("%s/wordpress" % s.host_name, s.title),
                           ("%s:8080" % s.address, s.vm_title)):
            entries = seen.get(arg, [])
            if len(entries) != 1 or entries[0].get("title") != title \
                    or entries[0].get("address") != s.address:
                faults.append("%s: the browser opened %s as %r; expected the title %r"
                              % (s.address, arg, entries, title))
        vm = dialogues_of(p, s, "vm")
        login = b"room-login " + s.login.encode()
        if len(vm) != 1 or login not in vm[0].lines:
            faults.append("%s: no SSH login as %s seen in the VM check: %r"
                          % (s.address, s.login, vm[0].lines if vm else None))
    if only:
        mine = set()
        for s in students:
            mine |= {"%s/wordpress" % s.address, "%s/wordpress" % s.host_name, "%s:8080" % s.address}
        others = sorted(arg for arg in seen if arg not in mine)
        if others:
            faults.append("the browser opened pages given on evidence only: %r" % others)
    return faults


def quick(p, students):
    """Quick dialogues: each check's suggestion is the verdict the student's
    servers really earn, the operator took every one (at once with nothing
    opened, or for every fourth student at the verdict prompt after opening),
    and the record's detail says how. Returns (faults, figures)."""
    faults, taken, at_prompt = [], 0, 0
    rows = [r for r in read_record(p.record) if r.get("request") in ("web", "vm")]
    for s in students:
        for kind, real in (("web", s.web_verdict), ("vm", s.vm_verdict)):
            ds = dialogues_of(p, s, kind)
            if len(ds) != 1:
                faults.append("%s: %d %s dialogues seen, expected 1" % (s.address, len(ds), kind))
                continue
            d = ds[0]
            if d.suggested != real:
                faults.append("%s: the %s check suggested %r, its servers earn %d (%r)"
                              % (s.address, kind, d.suggested, real, d.notes))
                continue
            prefix = "suggested: " if s.index % 4 == 3 else "evidence only: "
            mine = [r for r in rows if r.get("student_address") == s.address
                    and r.get("request") == kind]
            if len(mine) != 1 or mine[0].get("outcome") != str(real) \
                    or not mine[0].get("detail", "").startswith(prefix):
                faults.append("%s: the %s row is %r; expected verdict %d, its detail beginning %r"
                              % (s.address, kind, mine, real, prefix))
                continue
            if d.taken:
                taken += 1
            else:
                at_prompt += 1
    opened = [s for s in students if s.index % 4 == 3]
    faults += browser_and_ssh(p, opened, only=True)
    return faults, ["verdicts on evidence only: %d, suggestions taken at the verdict prompt: %d, "
                    "each the servers' real state" % (taken, at_prompt)]


def decode_launch(line):
    fields = line.split(b" ")
    if fields[-1].startswith(b"fd3:"):
        fields.pop()
    return [b"" if f == b"-" else bytes.fromhex(f.decode()) for f in fields[1:]]


def launches(p, students):
    """Windows station: each student's launches, with their own values (the
    password is in the SSH URL on Windows, as Xshell takes it)."""
    faults = []
    try:
        with open(p.launch_log, "rb") as f:
            got = [decode_launch(line) for line in f.read().split(b"\n") if line]
    except OSError as e:
        return ["the launch log %s: %s" % (p.launch_log, e)]
    for s in students:
        a = s.address.encode()
        for want in ([a + b"/wordpress"], [s.host_name.encode() + b"/wordpress"], [a + b":8080"],
                     [b"-newtab", s.korean.encode("cp949"), b"-url",
                      b"ssh://%s:%s@%s:8022" % (s.login.encode(), s.password.encode(), a)]):
            if got.count(want) != 1:
                faults.append("%s: launch %r made %d times, expected once"
                              % (s.address, want, got.count(want)))
    return faults


def registered(p, s, name_seen_as=REGISTERED):
    return any(kind == "registration" and reply == name_seen_as
               for r in p.runs if r.s is s for kind, reply, _ in r.replies)
