"""The room report's HTML page in a real browser: Debian's Chromium renders it
headless, and the rendered document (--dump-dom) must hold the counts and one
row per student. In a 1280 px window the page must fit its width (nothing
behind a scroll bar) and no name cell may wrap: a copy of the page with a
small measuring script added (the page itself has none) reports both. A
screenshot (build/report/room.png) and the printed form (build/report/room.pdf)
are kept as artefacts.

    python3 tests/browser/render_report.py [BUILD_DIR]     (default build/native)

Chromium is found as GW_CHROMIUM, or chromium on PATH. Its flags keep it off
the network (this machine's network is closed) and, as root only, without its
sandbox, which does not start as root.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from test_report import DAY_RECORDS, record_bytes  # noqa: E402

WAIT = 60
WIDTH = 1280

# Added to a copy of the page only: the page's width against the window's, and
# every name cell whose text takes more than one line.
MEASURE = """<script>
(function () {
  var wrapped = [];
  document.querySelectorAll("td.name").forEach(function (td) {
    var range = document.createRange();
    range.selectNodeContents(td);
    var tops = {};
    Array.prototype.forEach.call(range.getClientRects(), function (r) {
      if (r.width > 0) tops[Math.round(r.top)] = true;
    });
    if (Object.keys(tops).length > 1) wrapped.push(td.textContent);
  });
  var root = document.documentElement;
  var out = document.createElement("pre");
  out.id = "measured";
  out.textContent = JSON.stringify({window: window.innerWidth, client: root.clientWidth,
                                    page: root.scrollWidth, names: document.querySelectorAll(
                                    "td.name").length, wrapped: wrapped});
  document.body.appendChild(out);
})();
</script>"""


def chromium():
    path = os.environ.get("GW_CHROMIUM") or shutil.which("chromium")
    if not path:
        sys.exit("render_report: no chromium (scripts/install-deps browser)")
    return path


def browser_command(profile):
    cmd = [chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--disable-dev-shm-usage", "--user-data-dir=" + profile]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.append("--no-sandbox")
    return cmd


def run_browser(cmd):
    """Runs one headless Chromium to its end and returns what it printed. It runs in a
    session of its own, and the whole session is killed at the end: its helper processes
    hold the output pipes, so a browser killed alone would leave the read waiting."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        kill_session(proc)
        raise RuntimeError("chromium did not finish within %d s: %s" % (WAIT, " ".join(cmd)))
    kill_session(proc)
    if proc.returncode != 0:
        raise RuntimeError("chromium ended with status %d: %s\n%s" %
                           (proc.returncode, " ".join(cmd), err.decode("utf-8", "replace")[-2000:]))
    return out


def kill_session(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "native"))
    out_dir = os.path.join(ROOT, "build", "report")
    os.makedirs(out_dir, exist_ok=True)
    page = os.path.join(out_dir, "room.html")
    shot = os.path.join(out_dir, "room.png")
    pdf = os.path.join(out_dir, "room.pdf")
    with tempfile.TemporaryDirectory(prefix="gw-render-") as work:
        records = []
        for name, rows, port in DAY_RECORDS:
            records.append(os.path.join(work, name))
            with open(records[-1], "wb") as f:
                f.write(record_bytes(rows, port=port))
        subprocess.run([os.path.join(build, "gradewell-report"), "--html", page] + records,
                       check=True, stdout=subprocess.DEVNULL, timeout=WAIT)
        url = "file://" + page
        dom = run_browser(browser_command(os.path.join(work, "p1")) + ["--dump-dom", url]).decode("utf-8")
        measuring = os.path.join(work, "measure.html")
        with open(page, encoding="utf-8") as f:
            html = f.read()
        with open(measuring, "w", encoding="utf-8") as f:
            f.write(html.replace("</body>", MEASURE + "</body>"))
        measured_dom = run_browser(
            browser_command(os.path.join(work, "p4")) +
            ["--window-size=%d,900" % WIDTH, "--dump-dom", "file://" + measuring]).decode("utf-8")
        run_browser(browser_command(os.path.join(work, "p2")) +
                    ["--window-size=%d,1100" % WIDTH, "--screenshot=" + shot, url])
        # The printed form, for a look at the print styles.
        run_browser(browser_command(os.path.join(work, "p3")) +
                    ["--no-pdf-header-footer", "--print-to-pdf=" + pdf, url])
    failures = []
    students = len(re.findall(r'<tr class="student">', dom))
    if students != 5:
        failures.append("%d student rows rendered, expected 5" % students)
    for want in ('<td id="count-students">5</td>', '<td id="count-registered">2</td>',
                 '<td id="count-rows">10</td>', "&lt;b&gt;x&lt;/b&gt;&amp;", "홍길동"):
        if want not in dom:
            failures.append("rendered document lacks %r" % want)
    found = re.search(r'<pre id="measured">([^<]*)</pre>', measured_dom)
    measured = json.loads(found.group(1).replace("&quot;", '"').replace("&amp;", "&")) if found else None
    if measured is None:
        failures.append("the measuring copy reported nothing")
    else:
        if measured["window"] != WIDTH:
            failures.append("the window is %d px wide, not %d" % (measured["window"], WIDTH))
        if measured["page"] > measured["client"]:
            failures.append("the page is %d px wide in a %d px window" %
                            (measured["page"], measured["client"]))
        if measured["names"] < 15:
            failures.append("only %d name cells measured" % measured["names"])
        if measured["wrapped"]:
            failures.append("name cells wrap: %r" % measured["wrapped"])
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
    print("render_report: rendered %d students; %d px page in a %d px window, %d name cells "
          "unwrapped; screenshot %s, printed %s" % (students, measured["page"], measured["client"],
                                                     measured["names"], shot, pdf))
    return 0


if __name__ == "__main__":
    sys.exit(main())
