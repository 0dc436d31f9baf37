"""Wine specifics of the end-to-end suite: the private prefix and its
environment, the Windows form of paths and arguments, and the stand-ins at the
Windows candidate paths of the browser and the SSH client.

The prefix lives in the win32 build folder (<bin_dir>/wineprefix) and is made
by tests/wine/setup-prefix.sh, which also starts one resident Wine process so
that each program start costs milliseconds; tests/wine/stop-prefix.sh ends it.
Both take the environment from this file:

    python3 tests/e2e/wine.py shell-env <bin_dir>   # export lines for sh
    python3 tests/e2e/wine.py check <bin_dir>       # exit 1 with the reason

Code page: Wine takes the ANSI code page from the Unix locale, so every Windows
program runs under ko_KR.UTF-8 and sees code page 949. Its Unix arguments and
environment are read as UTF-8 and arrive as their code page 949 bytes, which is
why unix_arg() turns code page 949 bytes into UTF-8 for the wine command line.

The candidate paths are shared by every test that runs in the same prefix:
tests that place stand-ins there (use_candidates) must not run at the same time
as each other, nor with tests that expect a tool to be missing.

Standard library only.
"""

import os
import shutil
import sys

PREFIX_NAME = "wineprefix"
READY_MARK = "gradewell-ready"
LOCALE = "ko_KR.UTF-8"
CODE_PAGE = 949

BROWSER_CANDIDATES = (
    r"C:\Program Files (x86)\Google\Chrome\Application\chrome.exe",
    r"C:\Program Files\Google\Chrome\Application\chrome.exe",
)
SSH_CANDIDATES = (
    r"C:\Program Files (x86)\NetSarang\Xshell 5\Xshell.exe",
    r"C:\Program Files\NetSarang\Xshell 5\Xshell.exe",
    r"D:\Program Files (x86)\NetSarang\Xshell 5\Xshell.exe",
    r"D:\Program Files\NetSarang\Xshell 5\Xshell.exe",
)
CANDIDATES = BROWSER_CANDIDATES + SSH_CANDIDATES


def prefix(bin_dir):
    """The private Wine prefix of the win32 build in bin_dir."""
    return os.path.join(os.path.abspath(bin_dir), PREFIX_NAME)


def env(bin_dir):
    """Environment entries for every Windows program of this build.

    WINEDLLOVERRIDES keeps Wine from offering to install Mono and Gecko, which
    nothing here needs and which cannot be fetched."""
    return {
        "WINEPREFIX": prefix(bin_dir),
        "WINEARCH": "win32",
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
        "LANG": LOCALE,
        "LC_ALL": LOCALE,
    }


def not_ready(bin_dir):
    """None when the prefix has been set up, else what is missing and how to
    make it."""
    mark = os.path.join(prefix(bin_dir), READY_MARK)
    if os.path.exists(mark):
        return None
    return ("the Wine prefix %s is not set up (no %s): run "
            "tests/wine/setup-prefix.sh %s first"
            % (prefix(bin_dir), READY_MARK, os.path.abspath(bin_dir)))


def windows_path(unix_path):
    """The Windows form of a Unix path: Wine maps drive Z: to the Unix root.
    /tmp/x/log -> Z:\\tmp\\x\\log"""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def unix_path(bin_dir, win_path):
    """The Unix path behind a drive-letter Windows path in this build's prefix,
    through the prefix's drive links (C: and D: are its own folders, Z: is /)."""
    drive, rest = win_path[:2].lower(), win_path[2:]
    if len(drive) != 2 or drive[1] != ":" or not rest.startswith("\\"):
        raise ValueError("not a drive-letter path: %r" % win_path)
    parts = [p for p in rest.split("\\") if p]
    return os.path.join(prefix(bin_dir), "dosdevices", drive, *parts)


def unix_arg(arg):
    """One argument for the wine command line, as bytes: a str as UTF-8, and
    bytes taken as code page 949 text and given in UTF-8, so that the Windows
    program receives those code page 949 bytes. Bytes with no code page 949
    form cannot reach a Windows program through Wine and raise ValueError."""
    if isinstance(arg, str):
        return arg.encode("utf-8")
    try:
        return arg.decode("cp949").encode("utf-8")
    except UnicodeDecodeError:
        raise ValueError("%r has no code page 949 form" % (arg,))


def command(program, args):
    """The argv that runs the Windows program (a Unix path) under Wine."""
    return ["wine", program] + [unix_arg(a) for a in args]


# ---------------------------------------------------------------------------
# Stand-ins at the candidate paths.


def place_standin(bin_dir, win_path):
    """Puts a copy of the stand-in (standin.exe of bin_dir) at win_path."""
    target = unix_path(bin_dir, win_path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(os.path.join(os.path.abspath(bin_dir), "standin.exe"), target)


def place_folder(bin_dir, win_path):
    """Puts an empty folder at win_path: it passes the existence test but
    cannot be started as a program."""
    os.makedirs(unix_path(bin_dir, win_path), exist_ok=True)


def remove_standin(bin_dir, win_path):
    """Removes the file or empty folder at win_path; the folders above stay, so
    that only the program itself is missing, as after an uninstall."""
    target = unix_path(bin_dir, win_path)
    try:
        if os.path.isdir(target) and not os.path.islink(target):
            os.rmdir(target)
        else:
            os.unlink(target)
    except FileNotFoundError:
        pass


def clear_candidates(bin_dir):
    """Empties every candidate path of the browser and the SSH client."""
    for path in CANDIDATES:
        remove_standin(bin_dir, path)


def placed_candidates(bin_dir):
    """The candidate paths that hold a file now, in candidate order."""
    return [p for p in CANDIDATES if os.path.exists(unix_path(bin_dir, p))]


def use_candidates(test, bin_dir, present, folders=()):
    """For the rest of a unittest test, exactly the candidate paths in present
    hold the stand-in and those in folders an empty folder; at the test's end
    every candidate is empty again."""
    unknown = [p for p in list(present) + list(folders) if p not in CANDIDATES]
    if unknown:
        raise ValueError("not candidate paths: %r" % unknown)
    clear_candidates(bin_dir)
    test.addCleanup(clear_candidates, bin_dir)
    for path in present:
        place_standin(bin_dir, path)
    for path in folders:
        place_folder(bin_dir, path)


# ---------------------------------------------------------------------------
# Command line for the shell scripts.


def assert_checks_hold(test, target, name, at_least):
    """Runs the check program name (tests/wine/NAME.exe, one "ok ..." or
    "fail ..." line per check) under Wine and fails test unless every check
    held, it ended with status 0 and it made at least at_least checks."""
    import subprocess
    program = target.program(name)
    if not os.path.exists(program):
        test.fail("%s missing: the win32 build must build tests/wine "
                  "(add_subdirectory(wine) in tests/CMakeLists.txt)" % program)
    done = subprocess.run(command(program, []), env=target.environment(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    lines = done.stdout.replace(b"\r\n", b"\n").decode("ascii", "replace").splitlines()
    test.assertEqual([line for line in lines if not line.startswith("ok ")], [], done.stderr)
    test.assertEqual(done.returncode, 0, done.stderr)
    test.assertGreaterEqual(len(lines), at_least, lines)


def _shell_quote(value):
    return "'" + value.replace("'", "'\\''") + "'"


def main(argv):
    if len(argv) != 3 or argv[1] not in ("shell-env", "check"):
        sys.stderr.write("usage: wine.py shell-env|check <win32 build folder>\n")
        return 2
    bin_dir = argv[2]
    if argv[1] == "shell-env":
        for key, value in sorted(env(bin_dir).items()):
            sys.stdout.write("export %s=%s\n" % (key, _shell_quote(value)))
        return 0
    reason = not_ready(bin_dir)
    if reason:
        sys.stderr.write(reason + "\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
