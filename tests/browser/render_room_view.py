"""The watcher's live page in a real browser: gradewell-report --watch writes
it from a room view file, Debian's Chromium keeps it open headless, and two
screenshots, one before the file changes and one once the page shows the
change, must differ, the second showing the new student: the page refreshed itself (meta refresh; no
script runs in it). The screenshots stay in build/report/ as artefacts.

    python3 tests/browser/render_room_view.py [BUILD_DIR]   (default build/native)

Chromium is driven over its DevTools pipe (descriptors 3 and 4), standard
library only, with the flags of render_report.py (off the network; without
its sandbox only as root).
"""
import base64
import json
import os
import select
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("GW_TARGET", "native")
os.environ.setdefault("GW_BIN_DIR", os.path.join(ROOT, "build", "native"))
from render_report import browser_command, kill_session  # noqa: E402
from test_room_watch import known_view, who, local_time, write_view  # noqa: E402

WAIT = 60


class DevTools:
    """Chromium's DevTools protocol over its pipe: JSON messages ended by a zero byte."""

    def __init__(self, cmd, log):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def descriptors():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)
        # A session of its own, so that closing kills its helper processes too.
        self.proc = subprocess.Popen(cmd + ["--remote-debugging-pipe"], pass_fds=(to_child_r, from_child_w, 3, 4),
                                     preexec_fn=descriptors, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=log,
                                     start_new_session=True)
        os.close(to_child_r)
        os.close(from_child_w)
        self.next_id, self.pending = 0, b""

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + WAIT
        while True:
            while b"\0" in self.pending:
                raw, self.pending = self.pending.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise RuntimeError("%s: %s" % (method, reply["error"]))
                    return reply["result"]
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_child], [], [], left)[0]:
                break
            data = os.read(self.from_child, 65536)
            if not data:
                raise RuntimeError("chromium closed its pipe")
            self.pending += data
        raise RuntimeError("%s: no answer within %d s" % (method, WAIT))

    def page_text(self, session):
        """The page's text, or "" while a reload has none yet (or no context to evaluate in)."""
        try:
            return self.call("Runtime.evaluate", session,
                             expression="document.body ? document.body.innerText : ''")["result"].get("value", "")
        except RuntimeError:
            return ""

    def wait_for_text(self, session, want):
        """Waits until the page shows want: the first load, or a refresh after the file changed."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            text = self.page_text(session)
            if want in text:
                return text
            time.sleep(0.1)
        raise RuntimeError("the page did not show %r within %d s" % (want, WAIT))

    def close(self):
        kill_session(self.proc)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "native"))
    out_dir = os.path.join(ROOT, "build", "report")
    os.makedirs(out_dir, exist_ok=True)
    shots = [os.path.join(out_dir, "room-view-%d.png" % n) for n in (1, 2)]
    failures = []
    with tempfile.TemporaryDirectory(prefix="gw-render-room-") as work:
        view, page = os.path.join(work, "room.json"), os.path.join(work, "room.html")
        write_view(view, known_view())
        watcher = subprocess.Popen([os.path.join(build, "gradewell-report"), "--watch", view,
                                    "--html", page], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL)
        browser = None
        log_path = os.path.join(out_dir, "room-view-chromium.log")
        log = open(log_path, "wb")
        try:
            deadline = time.monotonic() + WAIT
            while not os.path.exists(page) and time.monotonic() < deadline:
                time.sleep(0.05)
            browser = DevTools(browser_command(os.path.join(work, "profile")) +
                               ["--window-size=1200,900", "about:blank"], log)
            # The browser's own first tab, brought to the front: a tab in the
            # background may never paint, and its screenshot would never come.
            tabs = [t for t in browser.call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
            session = browser.call("Target.attachToTarget", targetId=tabs[0]["targetId"],
                                   flatten=True)["sessionId"]
            browser.call("Page.bringToFront", session)
            browser.call("Page.navigate", session, url="file://" + page)
            browser.wait_for_text(session, "김철수")
            images = [browser.call("Page.captureScreenshot", session)["data"]]
            newcomer = known_view()
            newcomer["students"].append(dict(who(9, "새학생", "10.0.0.99", 10),
                                             connected=local_time(),
                                             latest={"registration": None, "web": None, "vm": None}))
            write_view(view, newcomer)
            text = browser.wait_for_text(session, "새학생")
            images.append(browser.call("Page.captureScreenshot", session)["data"])
        except RuntimeError as e:
            # What Chromium said of itself is the first place to look.
            log.flush()
            with open(log_path, "rb") as f:
                said = f.read()[-3000:].decode("utf-8", "replace")
            print("render_room_view: %s\nChromium's last words (%s):\n%s" % (e, log_path, said),
                  file=sys.stderr)
            return 1
        finally:
            if browser:
                browser.close()
            log.close()
            watcher.kill()
            watcher.wait(WAIT)
    for path, data in zip(shots, images):
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        if os.path.getsize(path) < 10000:
            failures.append("no screenshot at %s" % path)
    if images[0] == images[1]:
        failures.append("the screenshots before and after the change are the same: the page did not refresh")
    for want in ("새학생", "10.0.0.99", "김철수", "Students (4)"):
        if want not in text:
            failures.append("the refreshed page lacks %r" % want)
    for f in failures:
        print("render_room_view: " + f, file=sys.stderr)
    if failures:
        return 1
    print("render_room_view: the page refreshed itself; screenshots %s and %s" % tuple(shots))
    return 0


if __name__ == "__main__":
    sys.exit(main())
