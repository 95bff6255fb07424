"""A headless Chromium driven over the DevTools protocol, for the page tests
and the latency benchmark of qelview. Standard library only: the browser
talks over a pipe (--remote-debugging-pipe), one JSON message per NUL.

Chromium is found in $QELVIEW_CHROMIUM, else as chromium or
chromium-browser on PATH; find_chromium() gives None when there is none.
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time


class BrowserError(Exception):
    pass


def find_chromium():
    wanted = os.environ.get("QELVIEW_CHROMIUM")
    if wanted:
        return wanted if os.access(wanted, os.X_OK) else None
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """One Chromium process with its own empty profile, ended by close()."""

    # Without the background-networking flags the browser's own connections
    # are refused on a closed network and slow every start.
    FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-default-apps", "--disable-extensions", "--mute-audio",
             # A container's /dev/shm is often too small for fifty pages.
             "--disable-dev-shm-usage",
             "--remote-debugging-pipe"]

    def __init__(self, chromium):
        self.profile = tempfile.mkdtemp(prefix="qelview-chromium-")
        args = [chromium] + self.FLAGS + ["--user-data-dir=" + self.profile]
        if getattr(os, "getuid", lambda: 1)() == 0:
            args.append("--no-sandbox")  # the sandbox refuses to run as root
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def pipes():
            # The browser reads fd 3 and writes fd 4; dup2 onto them clears
            # close-on-exec, which a plain dup2 of an fd onto itself would not.
            a, b = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.log_path = os.path.join(self.profile, "chromium.log")
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen(args + ["about:blank"], preexec_fn=pipes, close_fds=False,
                                     stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log,
                                     start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next_id = 1
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._answers = {}
        self.events = []  # (sessionId, method, params), as they came
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.call("Target.setDiscoverTargets", {"discover": False})

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                with self._cond:
                    self._closed = True
                    self._cond.notify_all()
                return
            buf += chunk
            while b"\0" in buf:
                raw, _, buf = buf.partition(b"\0")
                msg = json.loads(raw)
                with self._cond:
                    if "id" in msg:
                        self._answers[msg["id"]] = msg
                    else:
                        self.events.append((msg.get("sessionId"), msg.get("method"), msg.get("params")))
                    self._cond.notify_all()

    def call(self, method, params=None, session=None, timeout=30):
        with self._cond:
            mid = self._next_id
            self._next_id += 1
        msg = {"id": mid, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._to_browser, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._cond:
            while mid not in self._answers:
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise BrowserError("no answer to %s (%s)" % (method, "browser ended" if self._closed else "timeout"))
                self._cond.wait(left)
            answer = self._answers.pop(mid)
        if "error" in answer:
            raise BrowserError("%s: %s" % (method, answer["error"].get("message")))
        return answer.get("result", {})

    def new_context(self):
        """A browser context of its own: its own cookies and its own
        connections, as another user's browser would have."""
        return self.call("Target.createBrowserContext", {"disposeOnDetach": True})["browserContextId"]

    def new_page(self, url, context=None, width=1400, height=1000):
        params = {"url": "about:blank"}
        if context:
            params["browserContextId"] = context
        target = self.call("Target.createTarget", params)["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, target, session)
        page.call("Page.enable")
        page.call("Runtime.enable")
        page.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        page.navigate(url)
        return page

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except BrowserError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait(10)
        os.close(self._to_browser)
        self._log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    def __init__(self, browser, target, session):
        self.browser = browser
        self.target = target
        self.session = session

    def call(self, method, params=None, timeout=30):
        return self.browser.call(method, params, session=self.session, timeout=timeout)

    def navigate(self, url):
        self.call("Page.navigate", {"url": url})
        self.wait_for("document.readyState === 'complete'")

    def evaluate(self, expression, timeout=30):
        """The value of a JavaScript expression (a promise is awaited)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise BrowserError("%s: %s" % (expression[:80], text))
        return result["result"].get("value")

    def wait_for(self, expression, timeout=10, interval=0.02):
        """Evaluates until the expression is truthy; gives its value."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                last = self.evaluate(expression)
            except BrowserError as e:
                last = e
            if last and not isinstance(last, BrowserError):
                return last
            if time.monotonic() > deadline:
                raise BrowserError("not in %.1f s: %s (last: %r)" % (timeout, expression[:200], last))
            time.sleep(interval)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def console_errors(self):
        """Exceptions and console errors the page has had, as texts."""
        out = []
        for session, method, params in list(self.browser.events):
            if session != self.session:
                continue
            if method == "Runtime.exceptionThrown":
                out.append(params["exceptionDetails"].get("text", "exception"))
            elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
                out.append(" ".join(str(a.get("value", a.get("description"))) for a in params.get("args", [])))
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                out.append(params["entry"].get("text", ""))
        return out

    def close(self):
        self.browser.call("Target.closeTarget", {"targetId": self.target})
