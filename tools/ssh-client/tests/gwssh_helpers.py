"""Shared helpers of the gradewell-ssh tests: running the program, the
stand-in terminal and ssh programs, and a real OpenSSH server with a test user."""

import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time

BIN_DIR = os.environ.get("GW_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", "native"))
PROGRAM = os.path.realpath(os.path.join(BIN_DIR, "gradewell-ssh"))
RUN_TIMEOUT = 60

# Stand-in terminal: records its arguments, then runs the program after -e
# with the prepared input as its stdin, as a window would.
FAKE_TERMINAL = r'''#!%(python)s
import json, os, subprocess, sys
args = [os.fsencode(a).hex() for a in sys.argv[1:]]
with open(os.environ["FAKE_TERM_LOG"], "w") as f:
    json.dump({"args": args}, f)
cmd = sys.argv[sys.argv.index("-e") + 1:]
stdin = open(os.environ.get("FAKE_TERM_INPUT", os.devnull), "rb")
out = open(os.environ["FAKE_TERM_OUT"], "wb")
mode = os.environ.get("FAKE_TERM_MODE", "run")
if mode == "none":  # a terminal that never runs its command
    sys.exit(0)
if mode == "detach":  # a terminal that hands the window to a server and returns
    subprocess.Popen(cmd, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                     start_new_session=True)
    sys.exit(0)
sys.exit(subprocess.call(cmd, stdin=stdin, stdout=out, stderr=subprocess.STDOUT))
'''

# Stand-in ssh: records its arguments, its environment and its parent's
# command line, then asks its askpass program the prompts it is given, the
# way OpenSSH does (prompt as the only argument, answer on stdout).
FAKE_SSH = r'''#!%(python)s
import hashlib, json, os, subprocess, sys, time
try:
    os.fstat(3)
    fd3_open = True
except OSError:
    fd3_open = False
argv = sys.argv[1:]
user = argv[argv.index("-l") + 1]
host = argv[argv.index("--") + 1]
prompts = json.loads(os.environ.get("FAKE_SSH_PROMPTS", "[]"))
answers = []
for p in prompts:
    p = p.replace("{id}", user).replace("{host}", host)
    r = subprocess.run([os.environ["SSH_ASKPASS"], p], stdout=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=30)
    answers.append({"prompt": p, "rc": r.returncode,
                    "sha": hashlib.sha256(r.stdout).hexdigest()})
sys.stderr.write(os.environ.get("FAKE_SSH_STDERR", ""))
sys.stderr.flush()
with open("/proc/%%d/cmdline" %% os.getppid(), "rb") as f:
    parent = f.read().hex()
record = {"argv": argv, "env": dict(os.environ), "answers": answers, "parent_cmdline": parent,
          "pgid": os.getpgrp(), "pid": os.getpid(), "fd3_open": fd3_open}
if os.isatty(0):
    record["foreground"] = os.tcgetpgrp(0)
with open(os.environ["FAKE_SSH_LOG"], "w") as f:
    json.dump(record, f)
if os.environ.get("FAKE_SSH_NOECHO") and os.isatty(0):
    import termios  # as ssh's prompt does, and a Ctrl-C then leaves it so
    modes = termios.tcgetattr(0)
    modes[3] &= ~termios.ECHO
    termios.tcsetattr(0, termios.TCSANOW, modes)
# A session that stays open as long as the test asks (Ctrl-C may end it sooner).
time.sleep(float(os.environ.get("FAKE_SSH_SLEEP", "0")))
sys.exit(int(os.environ.get("FAKE_SSH_STATUS", "0")))
'''


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text % {"python": sys.executable})
    os.chmod(path, 0o755)


# Starts a program with the read end of a pipe as its descriptor 3, as the
# station does (exec keeps the pid, so the program is the child itself).
FD3_EXEC = ("import os, sys; fd = int(sys.argv[1])\n"
            "if fd != 3:\n    os.dup2(fd, 3, inheritable=True); os.close(fd)\n"
            "os.execv(sys.argv[2], sys.argv[2:])")


class PasswordPipe:
    """The station's side of descriptor 3: the password and one line end,
    written and closed before the program starts. Pass pass_fds=(p.fd,) and
    p.argv(...) to Popen, then close()."""

    def __init__(self, data):
        self.fd, w = os.pipe()
        os.write(w, data)
        os.close(w)

    def argv(self, program_argv):
        return [sys.executable, "-c", FD3_EXEC, str(self.fd)] + list(program_argv)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
        self.fd = -1


class OpenDescriptor:
    """A descriptor the test opened, to stand as descriptor 3 as it is."""

    def __init__(self, fd):
        self.fd = fd

    def argv(self, program_argv):
        return [sys.executable, "-c", FD3_EXEC, str(self.fd)] + list(program_argv)


def password_line(password):
    if password is None:
        return None
    data = password if isinstance(password, bytes) else password.encode()
    return data + b"\n"


def popen_program(args, env, password, **kw):
    """Popen of gradewell-ssh with password (text, or the raw bytes of
    descriptor 3 when bytes; an OpenDescriptor as it is; None: descriptor 3
    not open)."""
    argv = [PROGRAM] + list(args)
    if password is None:
        return subprocess.Popen(argv, env=env, **kw)
    if isinstance(password, OpenDescriptor):
        return subprocess.Popen(password.argv(argv), env=env, pass_fds=(password.fd,), **kw)
    pipe = PasswordPipe(password if isinstance(password, bytes) else password_line(password))
    try:
        return subprocess.Popen(pipe.argv(argv), env=env, pass_fds=(pipe.fd,), **kw)
    finally:
        pipe.close()


def run_program(args, env, password="", timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL):
    """Runs gradewell-ssh in a session of its own (no controlling terminal, so
    nothing can ever be asked on the developer's terminal), with the password
    line on descriptor 3."""
    proc = popen_program(args, env, password, stdin=stdin, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def base_env(**extra):
    drop = ("GRADEWELL_", "SSH_", "XDG_STATE_HOME", "DISPLAY", "WAYLAND_DISPLAY")
    env = {k: v for k, v in os.environ.items() if not k.startswith(drop)}
    env.update(extra)
    return env


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_password():
    # ':' and '@' inside the password: the URL split must use the first ':'
    # and the last '@'.
    return "Gw:" + secrets.token_hex(6) + "@pw!"


# A test account's name: "gwssh", the creating process's ID in hex, "x", a
# random part, and the caller's suffix. A run that was killed cannot remove
# its accounts; the next one does, for every account whose creator is gone.
ACCOUNT_PREFIX = "gwssh"
ACCOUNT_NAME = re.compile(r"^gwssh([0-9a-f]+)x[0-9a-f]{6}")


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def leftover_accounts(passwd_lines):
    """The test accounts in passwd_lines (of /etc/passwd) whose creating
    process has ended: a killed run's."""
    names = []
    for line in passwd_lines:
        name = line.split(":", 1)[0]
        m = ACCOUNT_NAME.match(name)
        if m and not process_alive(int(m.group(1), 16)):
            names.append(name)
    return names


def remove_account(name):
    for _ in range(20):
        r = subprocess.run(["userdel", "-r", name], stderr=subprocess.PIPE, timeout=30)
        if r.returncode in (0, 6):  # 6: no such user
            return
        time.sleep(0.25)
    subprocess.run(["userdel", "-r", "-f", name], timeout=30)


def sweep_leftover_accounts():
    with open("/etc/passwd") as f:
        lines = f.read().splitlines()
    for name in leftover_accounts(lines):
        remove_account(name)


class TestUser:
    """A local account with a known password (needs root); suffix "@lab"
    makes a login ID of the user@domain form that directory accounts have."""

    def __init__(self, suffix=""):
        self.name = "%s%xx%s%s" % (ACCOUNT_PREFIX, os.getpid(), secrets.token_hex(3), suffix)
        self.password = make_password()

    def create(self):
        sweep_leftover_accounts()
        # Other suites may edit /etc/passwd at the same moment; its lock then
        # makes useradd fail for a while.
        for attempt in range(20):
            # useradd takes an '@' only past its name check.
            extra = ["--badname"] if "@" in self.name else []
            r = subprocess.run(["useradd", "-m", "-s", "/bin/sh"] + extra + [self.name],
                               stderr=subprocess.PIPE, timeout=30)
            if r.returncode == 0:
                break
            if attempt == 19:
                raise RuntimeError("useradd: " + r.stderr.decode("utf-8", "replace"))
            time.sleep(0.25)
        subprocess.run(["chpasswd"], input=("%s:%s\n" % (self.name, self.password)).encode(),
                       check=True, timeout=30)

    def remove(self):
        remove_account(self.name)


class SshServer:
    """OpenSSH's sshd on 127.0.0.1 (or another loopback address) with its own
    host key, for one test user; on a free port, or on the port given."""

    def __init__(self, user, address="127.0.0.1", port=None):
        self.user = user
        self.address = address
        self.fixed_port = port
        self.dir = tempfile.mkdtemp(prefix="gwssh-sshd-")
        self.proc = None
        self.port = None
        self.key = os.path.join(self.dir, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key],
                       check=True, timeout=30)

    def host_key_line(self):
        with open(self.key + ".pub") as f:
            kind, blob = f.read().split()[:2]
        return "[%s]:%d %s %s\n" % (self.address, self.port, kind, blob)

    def _config(self):
        path = os.path.join(self.dir, "sshd_config")
        lines = ["ListenAddress " + self.address, "Port %d" % self.port, "HostKey " + self.key,
                 "PidFile " + os.path.join(self.dir, "sshd.pid"), "UsePAM no",
                 "PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                 "PubkeyAuthentication no", "PermitRootLogin no", "AllowUsers " + self.allow_pattern(),
                 "UseDNS no", "PrintMotd no", "LogLevel VERBOSE", "MaxStartups 50"]
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def allow_pattern(self):
        # sshd reads what follows an '@' in a pattern as the client's host;
        # '?' stands for the '@' of a login ID instead.
        return self.user.replace("@", "?")

    def _ready(self, deadline):
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with socket.create_connection((self.address, self.port), timeout=1) as s:
                    s.settimeout(2)
                    if s.recv(4).startswith(b"SSH-"):
                        return True
            except OSError:
                time.sleep(0.1)
        return False

    def start(self):
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for _ in range(3 if self.fixed_port is None else 1):
            # A free port may be taken between check and bind.
            self.port = self.fixed_port or free_port()
            log = open(os.path.join(self.dir, "sshd.log"), "ab")
            self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", self._config()],
                                         stdout=log, stderr=log, stdin=subprocess.DEVNULL)
            log.close()
            if self._ready(time.monotonic() + 10):
                return
            self.stop()
        raise RuntimeError("sshd did not start; see " + os.path.join(self.dir, "sshd.log"))

    def log_text(self):
        with open(os.path.join(self.dir, "sshd.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def read_json(path):
    with open(path) as f:
        return json.load(f)


class PtyRun:
    """A shell script on a new pseudo-terminal of its own, as a station's
    console: the script is the session leader and its process group has the
    terminal. read_until() reads what the terminal shows, write() types."""

    def __init__(self, script, env):
        import pty
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve("/bin/sh", ["sh", "-c", script], env)
            finally:
                os._exit(127)
        self.shown = b""

    def read_until(self, needle, timeout=RUN_TIMEOUT):
        import select
        deadline = time.monotonic() + timeout
        while needle not in self.shown:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                return needle in self.shown
            if not chunk:
                return needle in self.shown
            self.shown += chunk
        return True

    def write(self, data):
        os.write(self.fd, data)

    def modes(self):
        import termios
        return termios.tcgetattr(self.fd)

    def foreground(self):
        return os.tcgetpgrp(self.fd)

    def close(self):
        try:
            os.kill(self.pid, 9)
        except OSError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except OSError:
            pass
        os.close(self.fd)


def marked_processes(mark):
    """Pids of every process whose environment holds GWSSH_TEST_MARK=mark."""
    needle = ("GWSSH_TEST_MARK=%s" % mark).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"
