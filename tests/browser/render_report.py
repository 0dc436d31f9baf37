"""The room report's HTML page in a real browser: Debian's Chromium renders it
headless, and the rendered document (--dump-dom) must hold the counts and one
row per student; a screenshot (build/report/room.png) and the printed form
(build/report/room.pdf) are kept as artefacts.

    python3 tests/browser/render_report.py [BUILD_DIR]     (default build/native)

Chromium is found as GW_CHROMIUM, or chromium on PATH. Its flags keep it off
the network (this machine's network is closed) and, as root only, without its
sandbox, which does not start as root.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from test_report import DAY1, DAY2, record_bytes  # noqa: E402

WAIT = 60


def chromium():
    path = os.environ.get("GW_CHROMIUM") or shutil.which("chromium")
    if not path:
        sys.exit("render_report: no chromium (scripts/install-deps browser)")
    return path


def browser_command(profile):
    cmd = [chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--user-data-dir=" + profile]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.append("--no-sandbox")
    return cmd


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "native"))
    out_dir = os.path.join(ROOT, "build", "report")
    os.makedirs(out_dir, exist_ok=True)
    page = os.path.join(out_dir, "room.html")
    shot = os.path.join(out_dir, "room.png")
    pdf = os.path.join(out_dir, "room.pdf")
    with tempfile.TemporaryDirectory(prefix="gw-render-") as work:
        records = []
        for name, rows in (("day1.csv", DAY1), ("day2.csv", DAY2)):
            records.append(os.path.join(work, name))
            with open(records[-1], "wb") as f:
                f.write(record_bytes(rows))
        subprocess.run([os.path.join(build, "gradewell-report"), "--html", page] + records,
                       check=True, stdout=subprocess.DEVNULL, timeout=WAIT)
        url = "file://" + page
        dom = subprocess.run(browser_command(os.path.join(work, "p1")) + ["--dump-dom", url],
                             check=True, capture_output=True, timeout=WAIT).stdout.decode("utf-8")
        subprocess.run(browser_command(os.path.join(work, "p2")) +
                       ["--window-size=1400,1100", "--screenshot=" + shot, url],
                       check=True, capture_output=True, timeout=WAIT)
        # The printed form, for a look at the print styles.
        subprocess.run(browser_command(os.path.join(work, "p3")) +
                       ["--no-pdf-header-footer", "--print-to-pdf=" + pdf, url],
                       check=True, capture_output=True, timeout=WAIT)
    failures = []
    students = len(re.findall(r'<tr class="student">', dom))
    if students != 5:
        failures.append("%d student rows rendered, expected 5" % students)
    for want in ('<td id="count-students">5</td>', '<td id="count-registered">2</td>',
                 '<td id="count-rows">9</td>', "&lt;b&gt;x&lt;/b&gt;&amp;", "홍길동"):
        if want not in dom:
            failures.append("rendered document lacks %r" % want)
    if "<b>x</b>" in dom:
        failures.append("a student's markup was rendered as markup")
    if not os.path.exists(shot) or os.path.getsize(shot) < 10000:
        failures.append("no screenshot at %s" % shot)
    if not os.path.exists(pdf) or os.path.getsize(pdf) < 1000:
        failures.append("no printed page at %s" % pdf)
    for f in failures:
        print("render_report: " + f, file=sys.stderr)
    if failures:
        return 1
    print("render_report: rendered %d students; screenshot %s, printed %s" % (students, shot, pdf))
    return 0


if __name__ == "__main__":
    sys.exit(main())
