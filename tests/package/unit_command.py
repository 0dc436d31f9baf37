"""Runs the command line of an installed dnsregd unit as systemd would build
it, outside systemd (CI has no running systemd): the unit's EnvironmentFile
read, its $VAR (split into words) and ${VAR} (one word) expanded, %S and the
credentials directory given here. Passes when dnsregd prints its ready line,
so the options that the unit and /etc/default/dnsregd hand it are ones it
takes.

    python3 unit_command.py UNIT STATE_ROOT CREDENTIALS_DIR [KEY=VALUE...]

KEY=VALUE entries replace settings of the environment file (for example free
ports in place of 5300 and 53). Standard library only.
"""

import os
import re
import select
import shlex
import subprocess
import sys
import time


def unit_entries(path, key):
    with open(path) as f:
        return [line.split("=", 1)[1].strip() for line in f
                if line.startswith(key + "=")]


def environment_file(path):
    """KEY=VALUE lines, with the outer quotes removed, as systemd reads them."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            key, value = line.split("=", 1)
            values[key] = " ".join(shlex.split(value)) if value else ""
    return values


def expand(command, values, state_root):
    argv = []
    for word in command.replace("%S", state_root).split():
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            argv += values.get(whole.group(1), "").split()
            continue
        argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}",
                           lambda m: values.get(m.group(1), ""), word))
    return argv


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    unit, state_root, credentials = argv[1:4]
    values = {}
    for env_file in unit_entries(unit, "EnvironmentFile"):
        values.update(environment_file(env_file.lstrip("-")))
    for entry in argv[4:]:
        key, value = entry.split("=", 1)
        values[key] = value
    values["CREDENTIALS_DIRECTORY"] = credentials
    for state in unit_entries(unit, "StateDirectory"):
        os.makedirs(os.path.join(state_root, state), exist_ok=True)
    command = expand(unit_entries(unit, "ExecStart")[0], values, state_root)
    env = dict(os.environ)
    env.update({k: v for k, v in values.items() if k == "GRADEWELL_DOMAIN"})
    print("unit_command: %s" % " ".join(shlex.quote(a) for a in command))
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        deadline = time.monotonic() + 10
        line = b""
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                line += chunk
        if b"ready" not in line:
            proc.kill()
            _, err = proc.communicate(timeout=5)
            sys.stderr.write("unit_command: %s did not get ready: %r %r\n"
                             % (os.path.basename(unit), line, err))
            return 1
        print("unit_command: %s" % line.decode("utf-8", "replace").strip())
        return 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
