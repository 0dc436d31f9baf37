"""Shared helpers of the gradewell-ssh tests: running the program, the
stand-in terminal and ssh programs, and a real OpenSSH server with a test user."""

import json
import os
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
time.sleep(float(os.environ.get("FAKE_SSH_SLEEP", "0")))
with open("/proc/%%d/cmdline" %% os.getppid(), "rb") as f:
    parent = f.read().hex()
with open(os.environ["FAKE_SSH_LOG"], "w") as f:
    json.dump({"argv": argv, "env": dict(os.environ), "answers": answers,
               "parent_cmdline": parent}, f)
sys.exit(int(os.environ.get("FAKE_SSH_STATUS", "0")))
'''


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text % {"python": sys.executable})
    os.chmod(path, 0o755)


def run_program(args, env, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL):
    """Runs gradewell-ssh in a session of its own (no controlling terminal, so
    nothing can ever be asked on the developer's terminal)."""
    return subprocess.run([PROGRAM] + list(args), env=env, stdin=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, start_new_session=True)


def base_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("GRADEWELL_") and not k.startswith("SSH_")}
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


class TestUser:
    """A local account with a known password (needs root)."""

    def __init__(self):
        self.name = "gwssh" + secrets.token_hex(4)
        self.password = make_password()

    def create(self):
        # Other suites may edit /etc/passwd at the same moment; its lock then
        # makes useradd fail for a while.
        for attempt in range(20):
            r = subprocess.run(["useradd", "-m", "-s", "/bin/sh", self.name],
                               stderr=subprocess.PIPE, timeout=30)
            if r.returncode == 0:
                break
            if attempt == 19:
                raise RuntimeError("useradd: " + r.stderr.decode("utf-8", "replace"))
            time.sleep(0.25)
        subprocess.run(["chpasswd"], input=("%s:%s\n" % (self.name, self.password)).encode(),
                       check=True, timeout=30)

    def remove(self):
        for _ in range(20):
            r = subprocess.run(["userdel", "-r", self.name], stderr=subprocess.PIPE, timeout=30)
            if r.returncode in (0, 6):  # 6: no such user
                return
            time.sleep(0.25)
        subprocess.run(["userdel", "-r", "-f", self.name], timeout=30)


class SshServer:
    """OpenSSH's sshd on 127.0.0.1 with its own host key, for one test user."""

    def __init__(self, user):
        self.user = user
        self.dir = tempfile.mkdtemp(prefix="gwssh-sshd-")
        self.proc = None
        self.port = None
        self.key = os.path.join(self.dir, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key],
                       check=True, timeout=30)

    def host_key_line(self):
        with open(self.key + ".pub") as f:
            kind, blob = f.read().split()[:2]
        return "[127.0.0.1]:%d %s %s\n" % (self.port, kind, blob)

    def _config(self):
        path = os.path.join(self.dir, "sshd_config")
        lines = ["ListenAddress 127.0.0.1", "Port %d" % self.port, "HostKey " + self.key,
                 "PidFile " + os.path.join(self.dir, "sshd.pid"), "UsePAM no",
                 "PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                 "PubkeyAuthentication no", "PermitRootLogin no", "AllowUsers " + self.user,
                 "UseDNS no", "PrintMotd no", "LogLevel VERBOSE", "MaxStartups 50"]
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def _ready(self, deadline):
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.settimeout(2)
                    if s.recv(4).startswith(b"SSH-"):
                        return True
            except OSError:
                time.sleep(0.1)
        return False

    def start(self):
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for _ in range(3):  # the free port may be taken between check and bind
            self.port = free_port()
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
