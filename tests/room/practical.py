"""One practical in a room: dnsregd and the station in the station's PC, a
scripted operator at the station's console, and askwell in the students' PCs,
each driven by its own thread that plays the student.

    p = Practical(room, name, target="native"|"win32", windows_students=(...))
    p.start_dns(allow=True); p.start_station()
    p.run_students(plan); p.stop()

A practical's station may run on the room's second station PC (station=1,
another port); dnsregd always runs on the first, and one practical's dnsregd
may allow other stations too (start_dns(also=...)).

The operator approves every registration and virtual machine, starts every
launch, and gives each student the verdicts of its own (room.Student); hooks
let an item act at a given student's prompt (pull a cable, say). Everything it
read is kept per dialogue: the student, the kind, the evidence lines, the
station's other added lines, and the times.

On win32 the station, and askwell on the students named, are the Windows
builds under Wine, each PC with a copy of the build's Wine prefix of its own:
Wine's sockets belong to its wineserver, which must run in that PC's
namespace.

Standard library only."""

import bisect
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import room as roomlib
from room import RoomError, netns_exec, wait_for

STATION_PORT = 9000
DNS_LINK_PORT = 5300
DNS_QUERY_PORT = 53

# The station's and askwell's texts (code page 949 on the wire and the consoles).
APPROVAL_END = b"(0)ok, (1)error ? "
REG_ECHO = "(도메인등록)  --> ".encode("cp949")
WEB_FIRST_END = " --> (IP주소-테스팅시작) ".encode("cp949")
WEB_SECOND_END = " --> (도메인주소-테스팅시작) ".encode("cp949")
WEB_VERDICT_PROMPT = "결과: (1)DNS&IP통과, (2)IP통과, (3)DNS통과, (4)실패 ? ".encode("cp949")
VM_ECHO = "(가상머신등록) --> ".encode("cp949")
VM_WEB_END = "--> (VM Web Server 테스팅시작) ".encode("cp949")
VM_SSH_END = "--> (VM SSH 접속 테스팅시작) ".encode("cp949")
VM_VERDICT_PROMPT = "결과: (1)Web&SSH통과, (2)Web-only통과, (3)SSH-only통과, (4)실패 ? ".encode("cp949")
PROMPTS = {APPROVAL_END: "approval", WEB_FIRST_END: "web-first", WEB_SECOND_END: "web-second",
           WEB_VERDICT_PROMPT: "web-verdict", VM_WEB_END: "vm-web", VM_SSH_END: "vm-ssh",
           VM_VERDICT_PROMPT: "vm-verdict"}

MENU = "기능(1~3) : (1)도메인등록 (2)웹서버테스트 (3) VirtualBox테스트 (9)종료 ==>> ? ".encode("cp949")
PROMPT_1_END = b"' ? "
PROMPT_3_END = b"' \n  ? "
START_2 = "웹서버 동작상태 원격테스트 (시작).... ".encode("cp949")
START_3 = "Virtual Machine 설치상태 원격테스트 (시작).... ".encode("cp949")
OWN_ADDRESS = "내IP주소: ".encode("cp949")

REGISTERED = b"ok: your name is registered in DNS database."
NOT_REGISTERED = b"error: DNS name or IP address is bad. try another value."
WEB_REPLIES = {1: "IP테스트, DNS테스트 모두 통과", 2: "IP테스트 only 통과",
               3: "DNS테스트 only 통과", 4: "IP테스트/DNS테스트 오류"}
VM_OK = "\n ok: your VM is registered in database.\n"
VM_REPLIES = {1: " Web Server 테스트, SSH테스트 모두 통과", 2: " Web Server 테스트 only 통과",
              3: " SSH테스트 only 통과", 4: " Web Server 테스트 / SSH테스트 전체오류"}

WINE_ENV = {"WINEARCH": "win32", "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "LANG": "ko_KR.UTF-8", "LC_ALL": "ko_KR.UTF-8"}
# Files of a Wine prefix that Wine never writes in place: shared by hard links
# between the copies, so that a copy costs little. Everything else is copied.
WINE_SHARED = (".dll", ".exe", ".drv", ".sys", ".ocx", ".tlb", ".nls", ".cpl", ".acm",
               ".ax", ".ds", ".mui", ".ttf", ".fon", ".msstyles", ".sfd", ".vxd", ".com")


def web_reply(verdict):
    return WEB_REPLIES[verdict].encode("cp949")


def vm_reply(verdict):
    return (VM_OK + VM_REPLIES[verdict]).encode("cp949")


def base_env():
    """This runner's environment without locale or project settings."""
    return {k: v for k, v in os.environ.items()
            if not (k.startswith(("LC_", "GRADEWELL_", "STANDIN_", "WINE", "ROOM_"))
                    or k in ("LANG", "LANGUAGE", "DISPLAY", "WAYLAND_DISPLAY"))}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def copy_prefix(source, target):
    """A Wine prefix of its own for one PC, from the win32 build's prefix."""
    def link_or_copy(src, dst):
        if src.lower().endswith(WINE_SHARED):
            os.link(src, dst)
        else:
            shutil.copy2(src, dst)
    shutil.copytree(source, target, symlinks=True, copy_function=link_or_copy,
                    ignore=shutil.ignore_patterns("gradewell-ready"))


class Output:
    """A process's standard output read by a thread into memory: a cursor,
    bounded waits for a text after it, and the moment each piece arrived."""

    def __init__(self, pipe, win32):
        self.raw = bytearray()
        self.done = False
        self.cursor = 0
        self.win32 = win32
        self.arrivals = []          # (length of the text so far, when it came), per piece
        self._length = 0
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        fd = pipe.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self.cond:
                if chunk:
                    if self.win32:
                        joined = self.raw.endswith(b"\r") and chunk.startswith(b"\n")
                        self._length += len(chunk) - chunk.count(b"\r\n") - (1 if joined else 0)
                    else:
                        self._length += len(chunk)
                    self.raw += chunk
                    self.arrivals.append((self._length, time.monotonic()))
                else:
                    self.done = True
                self.cond.notify_all()
            if not chunk:
                return

    def text(self):
        data = bytes(self.raw)
        if self.win32:
            if not self.done and data.endswith(b"\r"):
                data = data[:-1]
            data = data.replace(b"\r\n", b"\n")
        return data

    def time_at(self, offset):
        """When the text's byte at offset came."""
        with self.cond:
            at = bisect.bisect_right(self.arrivals, (offset, float("inf")))
            return self.arrivals[min(at, len(self.arrivals) - 1)][1] if self.arrivals else 0.0

    def next_of(self, markers, timeout):
        """Waits until one of markers follows the cursor; (marker, text up to
        and including it), the cursor then after it. (None, rest) when the
        stream ended or the wait ran out. self.start: where that text began."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                data = self.text()
                best = None
                for m in markers:
                    at = data.find(m, self.cursor)
                    if at >= 0 and (best is None or at < best[0]):
                        best = (at, m)
                if best is not None:
                    end = best[0] + len(best[1])
                    piece = data[self.cursor:end]
                    self.start, self.cursor = self.cursor, end
                    return best[1], piece
                left = deadline - time.monotonic()
                if left <= 0 or self.done:
                    self.start = self.cursor
                    return None, data[self.cursor:]
                self.cond.wait(min(left, 0.2))

    def take_lines(self):
        """The whole lines after the cursor (up to its last line end), the
        cursor then after them."""
        with self.cond:
            data = self.text()
            end = data.rfind(b"\n", self.cursor)
            if end < 0:
                return b""
            piece = data[self.cursor:end + 1]
            self.start, self.cursor = self.cursor, end + 1
            return piece

    def expect(self, marker, timeout, what):
        found, piece = self.next_of([marker], timeout)
        if found is None:
            raise RoomError("%s: %r did not come within %g s; got %r"
                            % (what, marker, timeout, piece[-400:]))
        return piece[:-len(marker)]


class Dialogue:
    """One dialogue as the operator saw it."""

    def __init__(self, kind, student, started):
        self.kind = kind            # registration, web, vm
        self.student = student      # room.Student or None when not recognised
        self.started = started      # when its first line came
        self.ended = None           # when its last answer went
        self.last_line = started    # when its last line came (a DNS answer, say)
        self.evidence = []          # texts after "# evidence: "
        self.suggested = 0          # the verdict the station suggested (quick), or 0
        self.taken = 0              # that verdict, given with Enter at the first pause
        self.notes = []             # the station's other added lines, after "# "
        self.lines = []             # every other line (an SSH session's output, say)

    def seconds(self):
        return max(self.ended or time.monotonic(), self.last_line) - self.started


class Operator:
    """The scripted operator at the station's console."""

    def __init__(self, practical, station, output):
        self.p = practical
        self.station = station
        self.out = output
        self.dialogues = []
        self.hooks = {}             # (student index, prompt kind) -> callable(dialogue)
        self.errors = []
        self.notes_between = []     # added lines with no dialogue (before the first)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self._settle = threading.Event()
        self._settled = threading.Event()
        self.by_label = {s.host_name.encode(): s for s in practical.room.students}
        self.by_address = {s.address.encode(): s for s in practical.room.students}

    def start(self):
        self.thread.start()

    def current(self):
        return self.dialogues[-1] if self.dialogues else None

    def _begin(self, kind, student, started):
        d = Dialogue(kind, student, started)
        self.dialogues.append(d)
        return d

    def settle(self, timeout=10):
        """Files the lines the station printed after the last prompt (the DNS
        service's answer to the last registration, say). Call it once every
        reply has come: the station prints a dialogue's lines before its reply."""
        self._settled.clear()
        self._settle.set()
        if not self._settled.wait(timeout) and self.thread.is_alive():
            self.errors.append("operator: the console's last lines were not taken in time")

    def _run(self):
        while True:
            kind_marker, piece = self.out.next_of(list(PROMPTS), 0.25)
            if kind_marker is None:
                if self.out.done:
                    self._take_lines(piece.split(b"\n"), None)
                    self._settled.set()
                    return
                if self._settle.is_set():
                    self._settle.clear()
                    self._take_lines(self.out.take_lines().split(b"\n")[:-1], None)
                    self._settled.set()
                continue
            kind = PROMPTS[kind_marker]
            lines = piece.split(b"\n")
            d = self._take_lines(lines[:-1], kind, prompt_line=lines[-1])
            try:
                self._answer(kind, d)
            except (BrokenPipeError, OSError, ValueError):
                return
            except Exception as e:     # a hook's failure ends the practical's checks, not the room
                self.errors.append("operator: %s: %r" % (kind, e))

    def _take_lines(self, lines, kind, prompt_line=b""):
        """Files the lines before a prompt: added lines that come before the
        prompt's dialogue starts belong to the dialogue before it."""
        d = self.current()
        starts = self._start_of(lines + [prompt_line], kind)
        offset = self.out.start
        for i, line in enumerate(lines + [prompt_line]):
            came = self.out.time_at(offset + len(line))
            offset += len(line) + 1
            if starts is not None and i == starts[0]:
                d = self._begin(starts[1], starts[2], came)
            if d is not None and line:
                d.last_line = max(d.last_line, came)
            is_prompt = i == len(lines)
            if is_prompt:
                if d is not None and d.student is None:
                    d.student = self._student_in(line)
                continue
            if not line:
                continue
            if line.startswith(b"# evidence: "):
                if d is not None:
                    d.evidence.append(line[len(b"# evidence: "):])
            elif line.startswith(b"# "):
                (d.notes if d is not None else self.notes_between).append(line[2:])
            elif d is not None:
                d.lines.append(line)
                if d.student is None:
                    d.student = self._student_in(line)
        return d

    def _start_of(self, lines, kind):
        """(index, kind, student) of the line that starts a new dialogue in
        lines, or None when the prompt continues the current one."""
        for i, line in enumerate(lines):
            if line.startswith(REG_ECHO):
                return i, "registration", self._student_in(line)
            if line.startswith(VM_ECHO):
                return i, "vm", self._student_in(line)
        if kind == "web-first":
            for i, line in enumerate(lines):
                if line.startswith(b"# evidence: page by address") or i == len(lines) - 1:
                    return i, "web", self._student_in(lines[-1])
        return None

    def _student_in(self, line):
        """The student a console line names: by host name, else by address."""
        for label, s in self.by_label.items():
            if label + b" " in line or label + b"/" in line or line.endswith(label):
                return s
        for found in re.finditer(rb"\d+\.\d+\.\d+\.\d+", line):
            s = self.by_address.get(found.group(0))
            if s is not None:
                return s
        return None

    @staticmethod
    def _suggestion(d):
        for note in d.notes:
            found = re.match(rb"suggested verdict (\d) ", note)
            if found:
                return int(found.group(1))
        return 0

    def _answer(self, kind, d):
        student = d.student if d is not None else None
        hook = self.hooks.get((student.index if student else None, kind))
        if hook is not None:
            hook(d)
        quick = self.p.evidence == "quick" and d is not None and student is not None
        if quick and kind in ("web-verdict", "vm-verdict") and d.taken:
            # The station gave the suggestion itself and printed this prompt
            # with the number, as if typed: nothing to answer.
            d.ended = time.monotonic()
            return
        if quick and kind in ("web-first", "vm-web"):
            d.suggested = self._suggestion(d)
        if kind == "approval":
            answer = b"0"
        elif quick and kind in ("web-first", "vm-web") and d.suggested \
                and student.index % 4 != 3:
            # Every suggestion is taken: at once here, with nothing opened;
            # every fourth student's pages are opened first and the suggestion
            # taken at the verdict prompt instead.
            answer = b""
            d.taken = d.suggested
        elif quick and kind in ("web-verdict", "vm-verdict") and d.suggested:
            answer = b""
        elif kind in ("web-first", "web-second", "vm-web", "vm-ssh"):
            answer = b"n"
        elif kind == "web-verdict":
            answer = str(student.web_verdict if student else 4).encode()
        else:
            answer = str(student.vm_verdict if student else 4).encode()
        if student is None:
            self.errors.append("operator: a %s prompt whose student is not known: %r"
                               % (kind, d.lines[-3:] if d else None))
        self.station.stdin.write(answer + b"\n")
        self.station.stdin.flush()
        if d is not None and kind in ("web-verdict", "vm-verdict") or \
                (d is not None and kind == "approval" and d.kind == "registration"):
            d.ended = time.monotonic()

    def join(self, timeout):
        self.thread.join(timeout)


class StudentRun:
    """One student at their PC: askwell there, and the student's answers."""

    def __init__(self, practical, student, plan, windows, quit=True):
        self.p = practical
        self.s = student
        self.plan = plan
        self.quit = quit            # menu 9 at the end; else askwell stays connected
        self.windows = windows
        self.replies = []           # (kind, reply bytes, time)
        self.errors = []
        self.own_address = None
        self.started = self.ended = None
        self.status = None
        self.proc = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _command(self):
        p, s = self.p, self.s
        args = [p.station_address, str(p.port), s.client]
        if not self.windows:
            return netns_exec(s.ns, [os.path.join(p.native, "askwell")] + args), \
                dict(base_env(), LC_ALL="C")
        prefix = p.prefix_for(s.ns)
        env = dict(base_env(), WINEPREFIX=prefix, **WINE_ENV)
        return netns_exec(s.ns, ["wine", os.path.join(p.win32, "askwell.exe")] + args), env

    def launch(self):
        argv, env = self._command()
        log = open(self.p.room.log_path("askwell-%s-%d" % (self.p.name, self.s.host)), "ab")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=log, start_new_session=True, cwd=self.p.room.dir)
        log.close()
        self.p.procs.append(self.proc)
        self.out = Output(self.proc.stdout, self.windows)

    def _send(self, line):
        self.proc.stdin.write(line.encode("cp949") + b"\n")
        self.proc.stdin.flush()

    def _reply_after(self, start_marker, what):
        """The reply that askwell prints after start_marker (or at once when it
        is None), up to the next menu."""
        if start_marker is not None:
            self.out.expect(start_marker, self.p.bound, what)
        text = self.out.expect(MENU, self.p.bound, what)
        return text[:-1] if text.endswith(b"\n") else text

    def _run(self):
        self.started = time.monotonic()
        try:
            self.launch()
            first = self.out.expect(MENU, self.p.bound, "%s: askwell's menu" % self.s.ns)
            if OWN_ADDRESS in first:
                self.own_address = first.split(OWN_ADDRESS, 1)[1].split(b"\n", 1)[0].strip()
            for step in self.plan:
                step(self)
            if self.quit:
                self._send("9")
                self.status = self.proc.wait(self.p.bound)
        except (RoomError, OSError, subprocess.TimeoutExpired) as e:
            self.errors.append("%s (%s): %s" % (self.s.ns, self.s.client, e))
        finally:
            self.ended = time.monotonic()

    # -- the steps a plan is made of -------------------------------------------------

    def register(self, want=REGISTERED):
        self._send("1")
        self.out.expect(PROMPT_1_END, self.p.bound, "%s: the registration prompt" % self.s.ns)
        self._send("%s %s" % (self.s.label, self.s.address))
        reply = self._reply_after(None, "%s: the registration's reply" % self.s.ns)
        self.replies.append(("registration", reply, time.monotonic()))
        if want is not None and reply != want:
            self.errors.append("%s: registration answered %r, not %r" % (self.s.ns, reply, want))
        return reply

    def web(self):
        self._send("2")
        reply = self._reply_after(START_2, "%s: the web check's reply" % self.s.ns)
        self.replies.append(("web", reply, time.monotonic()))
        if reply != web_reply(self.s.web_verdict):
            self.errors.append("%s: web check answered %r, not %r"
                               % (self.s.ns, reply, web_reply(self.s.web_verdict)))
        return reply

    def vm(self):
        self._send("3")
        self.out.expect(PROMPT_3_END, self.p.bound, "%s: the VM prompt" % self.s.ns)
        password = getattr(self.s, "typed_password", self.s.password)
        self._send("%s %s %s %s" % (self.s.korean, self.s.address, self.s.login, password))
        reply = self._reply_after(START_3, "%s: the VM check's reply" % self.s.ns)
        self.replies.append(("vm", reply, time.monotonic()))
        if reply != vm_reply(self.s.vm_verdict):
            self.errors.append("%s: VM check answered %r, not %r"
                               % (self.s.ns, reply, vm_reply(self.s.vm_verdict)))
        return reply


def step_register(run):
    run.register()


def step_register_until_ok(deadline_s):
    """Registers again after each refusal, until one is registered or deadline_s
    seconds have passed since the first try."""
    def step(run):
        until = time.monotonic() + deadline_s
        while True:
            reply = run.register(want=None)
            if reply == REGISTERED:
                return
            if reply != NOT_REGISTERED:
                run.errors.append("%s: registration answered %r" % (run.s.ns, reply))
                return
            if time.monotonic() > until:
                run.errors.append("%s: still not registered after %d s" % (run.s.ns, deadline_s))
                return
    return step


def step_web(run):
    run.web()


def step_vm(run):
    run.vm()


UNREGISTERED = "도메인 등록이 안되어 있음. 등록한 다음에 테스트 신청바람.\n".encode("cp949")


def step_web_unregistered(run):
    """Menu 2 before any registration of this run: askwell says the student
    has not registered and sends nothing."""
    run._send("2")
    text = run.out.expect(MENU, run.p.bound, "%s: the answer to menu 2" % run.s.ns)
    if UNREGISTERED not in text:
        run.errors.append("%s: menu 2 before a registration showed %r, not %r"
                          % (run.s.ns, text[-200:], UNREGISTERED))


WHOLE = (step_register, step_web, step_vm)


class Practical:
    """dnsregd, the station and its operator, and the students, in a room."""

    def __init__(self, room, name, target="native", windows_students=(), evidence=True,
                 native="build/native", win32="build/win32", bound=None, station=0,
                 port=STATION_PORT):
        self.room = room
        self.name = name
        self.station_ns = room.station_nss[station]
        self.station_address = room.station_addresses[station]
        self.port = port
        self.target = target
        self.windows_students = set(windows_students)
        self.evidence = evidence
        self.native = os.path.abspath(native)
        self.win32 = os.path.abspath(win32)
        self.record = os.path.join(room.dir, "record-%s.csv" % name)
        self.room_view = os.path.join(room.dir, "room-%s.json" % name)
        self.zone = os.path.join(room.dir, "zone-%s" % name)
        self.browser_log = os.path.join(room.dir, "browser-%s.log" % name)
        self.launch_log = os.path.join(room.dir, "launches-%s.log" % name)
        self.known_hosts = os.path.join(room.dir, "known_hosts-%s" % name)
        # A reply may wait for every other student's dialogues first.
        slow = 4 if (target == "win32" or windows_students) else 1
        self.bound = bound or (120 + 15 * room.n) * slow
        self.procs = []
        self.prefixes = {}
        self.dns = None
        self.station = None
        self.operator = None
        self.runs = []

    # -- the Wine prefixes -----------------------------------------------------------

    def prefix_for(self, ns):
        """The Wine prefix of the PC of namespace ns, made on first use."""
        if ns not in self.prefixes:
            source = os.path.join(self.win32, "wineprefix")
            if not os.path.exists(os.path.join(source, "system.reg")):
                raise RoomError("no Wine prefix in %s: run tests/wine/setup-prefix.sh %s"
                                % (self.win32, self.win32))
            target = os.path.join(self.room.dir, "wine-%s-%s" % (self.name, ns.rsplit("-", 1)[1]))
            copy_prefix(source, target)
            self.prefixes[ns] = target
        return self.prefixes[ns]

    # -- dnsregd ---------------------------------------------------------------------

    def start_dns(self, allow=True, also=()):
        """dnsregd in the first station's PC, on its room address, with its
        zone file in the room's folder (kept across a restart, as the
        practical's); allow: with -a for that station's address, else with its
        default (loopback only); also: more station addresses to allow."""
        if self.dns is not None:
            self.stop_dns()
        address = self.room.station_address
        argv = [os.path.join(self.native, "dnsregd", "dnsregd")]
        if allow:
            argv += ["-a", address]
        for other in also:
            argv += ["-a", other]
        argv += ["-d", roomlib.DOMAIN, "-q", str(DNS_QUERY_PORT), "-z", self.zone,
                 address, str(DNS_LINK_PORT)]
        self.dns_argv = argv
        self.dns_log = self.room.log_path("dnsregd-%s" % self.name)
        if os.path.exists(self.dns_log):
            os.unlink(self.dns_log)
        # Its output goes to its log, not to a pipe of this runner's: a room
        # left up (--keep) outlives the runner.
        self.dns = self.room.start("dnsregd-%s" % self.name, self.room.station_ns, argv,
                                   env=base_env())
        self.procs.append(self.dns)
        wait_for(lambda: "dnsregd: ready" in self.dns_log_text() or self.dns.poll() is not None,
                 20, "dnsregd's start")
        if self.dns.poll() is not None:
            raise RoomError("dnsregd did not start (see %s)" % self.dns_log)

    def stop_dns(self):
        stop(self.dns)
        self.dns = None

    def dns_log_text(self):
        with open(self.dns_log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # -- the station -----------------------------------------------------------------

    def start_station(self):
        room = self.room
        env = base_env()
        env.update({"GRADEWELL_DOMAIN": roomlib.DOMAIN,
                    "GRADEWELL_EVIDENCE": ("quick" if self.evidence == "quick"
                                           else "on" if self.evidence else "off"),
                    "GRADEWELL_DNS_SERVER": "%s:%d" % (room.station_address, DNS_QUERY_PORT),
                    # The room's browser finds the names on dnsregd itself (ROOM_DNS),
                    # so the station PC's own resolver need not know the domain.
                    "GRADEWELL_RESOLVER_CHECK": "off"})
        args = [str(self.port), room.station_address, str(DNS_LINK_PORT), "1"]
        if self.target == "native":
            env.update({"LC_ALL": "C", "GRADEWELL_RECORD": self.record,
                        "GRADEWELL_ROOM": self.room_view,
                        "GRADEWELL_BROWSER": os.path.join(roomlib.HERE, "browser"),
                        "GRADEWELL_SSH_CLIENT": os.path.join(self.native, "gradewell-ssh"),
                        "GRADEWELL_SSH_BATCH": "echo room-login $(id -un)",
                        "GRADEWELL_SSH_KNOWN_HOSTS": self.known_hosts,
                        "ROOM_BROWSER_LOG": self.browser_log,
                        "ROOM_DNS": "%s:%d" % (room.station_address, DNS_QUERY_PORT)})
            argv = [os.path.join(self.native, "gradewell")] + args
            listen_bound = 20
        else:
            standin = windows_path(os.path.join(self.win32, "standin.exe"))
            env.update(WINE_ENV)
            env.update({"WINEPREFIX": self.prefix_for(self.station_ns),
                        "GRADEWELL_RECORD": windows_path(self.record),
                        "GRADEWELL_ROOM": windows_path(self.room_view),
                        "GRADEWELL_BROWSER": standin, "GRADEWELL_SSH_CLIENT": standin,
                        "STANDIN_LOG": windows_path(self.launch_log)})
            argv = ["wine", os.path.join(self.win32, "gradewell.exe")] + args
            listen_bound = 180
        self.started = time.monotonic()
        self.station = room.start("station-%s" % self.name, self.station_ns, argv, env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.procs.append(self.station)
        self.console = Output(self.station.stdout, self.target == "win32")
        wait_for(lambda: roomlib.listening(self.station_ns, self.port)
                 or self.station.poll() is not None, listen_bound, "the station's port")
        if self.station.poll() is not None:
            raise RoomError("the station ended at start-up with status %s (see %s)"
                            % (self.station.returncode, room.log_path("station-" + self.name)))
        self.operator = Operator(self, self.station, self.console)
        self.operator.start()

    def station_stderr(self):
        with open(self.room.log_path("station-" + self.name), "rb") as f:
            return f.read()

    # -- the students ----------------------------------------------------------------

    def run_students(self, students, plan=WHOLE, wait=True, quit=True):
        """Starts one student run per student, all at once; waits for them
        all unless wait is false. quit false: askwell stays connected after
        the plan. The runs."""
        runs = [StudentRun(self, s, plan, s.index in self.windows_students, quit)
                for s in students]
        self.runs += runs
        if any(r.windows for r in runs):
            for r in runs:
                if r.windows:
                    self.prefix_for(r.s.ns)
        for r in runs:
            r.start()
        if wait:
            self.wait_runs(runs)
        return runs

    def wait_runs(self, runs):
        deadline = time.monotonic() + self.bound + 30
        for r in runs:
            r.thread.join(max(1, deadline - time.monotonic()))
            if r.thread.is_alive():
                r.errors.append("%s: the student's run did not end within the bound" % r.s.ns)

    # -- the end ---------------------------------------------------------------------

    def stop(self):
        """Ends the station, dnsregd and every askwell, and the Wine servers of
        this practical's prefixes. The console as the operator saw it stays
        in the room's folder (console-NAME.txt, code page 949)."""
        for proc in reversed(self.procs):
            stop(proc)
        if self.station is not None:
            with open(os.path.join(self.room.dir, "console-%s.txt" % self.name), "wb") as f:
                f.write(self.console.text())
        if self.operator is not None:
            self.operator.join(10)
        for prefix in self.prefixes.values():
            env = dict(base_env(), WINEPREFIX=prefix, **WINE_ENV)
            subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=60)
        for prefix in self.prefixes.values():
            wait_for(lambda: not wineserver_of(prefix), 30, "the wineserver of " + prefix)
            shutil.rmtree(prefix, ignore_errors=True)
        self.prefixes = {}

    def station_text(self):
        return self.console.text() if self.station else b""


def wineserver_of(prefix):
    """True while a Wine process of prefix runs (by its environment)."""
    mark = b"WINEPREFIX=" + prefix.encode() + b"\0"
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if mark in f.read() + b"\0":
                    return True
        except OSError:
            pass
    return False


def stop(proc, grace=5):
    """Ends a process started with its own session: TERM to its group, KILL
    after grace seconds."""
    if proc is None or proc.poll() is not None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(grace)
            return
        except subprocess.TimeoutExpired:
            continue
