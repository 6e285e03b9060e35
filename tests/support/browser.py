#!/ usr / bin / env python3
"""Drives Debian's Chromium, headless, through the DevTools protocol over a pipe (no port, no
library), for the tests of pages: browser.py PROGRAM.json prints one JSON object.

PROGRAM: {"login": "user:password" or null, "width": 1280, "height": 900,
          "steps": [STEP, ...]}
STEP, each giving one entry of "results":
  {"go": URL}                       navigates and waits for the page's load event; the entry is
                                    the main document's HTTP status
  {"eval": JS}                      the value of the expression (JSON), or {"error": TEXT}
  {"click": CSS, "dialog": "accept" or "dismiss", "wait_load": true}
                                    a real mouse click in the middle of the element, answering
                                    a dialog it opens (the entry is the dialog's text, or null);
                                    with wait_load, waits for the next page's load event
  {"screenshot": PATH}              the whole page as PNG at PATH
Output: {
  "results" : [...],
              "requests" : [ URL, ... ],
                           "statuses" : {URL : STATUS},
                                        "challenges" : [ WWW - Authenticate, ... ],
                                                       "exceptions" : [ TEXT, ... ],
                                                                      "dialogs" : [TEXT]}
"requests" is every request the page made, in order, as the browser's network layer saw it.

The browser resolves no host name but 127.0.0.1 (--host-resolver-rules), uses no proxy and
starts none of its background services, so nothing can leave loopback even if a page asked.
With "login", authentication challenges are answered with it; without, they are cancelled
(the page then shows the 401 answer). Every wait is bounded (TIMEOUT); on a failure the script
prints {"error": TEXT} and exits 1.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

TIMEOUT = 30.0  # seconds, for any one step


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError("chromium is not installed (make deps installs it)")


class Browser:
    def __init__(self, width, height):
        self.profile = tempfile.mkdtemp(prefix="notice-chromium-")
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def plumb():  # the child's fds 3 and 4 are the protocol's pipe (the only ones inherited)
            r, w = os.dup(to_child_r), os.dup(from_child_w)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self.proc = subprocess.Popen(
            [chromium(), "--headless=new", "--no-sandbox", "--disable-gpu",
             "--remote-debugging-pipe", "--user-data-dir=" + self.profile,
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-default-apps", "--disable-domain-reliability", "--no-pings",
             "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
             "--no-proxy-server", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
             "--window-size=%d,%d" % (width, height), "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=plumb, close_fds=False)
        os.close(to_child_r)
        os.close(from_child_w)
        self.next_id = 0
        self.replies = {}
        self.ended = False
        self.on_event = lambda ev: None  # called on the reader's thread
        self.cond = threading.Condition()
        self.write_lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        buf = b""
        while True:
            chunk = os.read(self.from_child, 1 << 16)
            if not chunk:
                with self.cond:
                    self.ended = True
                    self.cond.notify_all()
                return
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                msg = json.loads(raw)
                if "id" in msg:
                    with self.cond:
                        self.replies[msg["id"]] = msg
                        self.cond.notify_all()
                else:
#Answered at once(a paused request, a dialog), so that no command waits
#on an event nobody reads.
                    with self.cond:
                        self.on_event(msg)
                        self.cond.notify_all()

    def send(self, method, params=None, session=None):
        with self.write_lock:
            self.next_id += 1
            n = self.next_id
            msg = {
  "id" : n, "method" : method, "params" : params or {}}
            if session:
                msg["sessionId"] = session
            os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        return n

    def call(self, method, params=None, session=None):
        n = self.send(method, params, session)
        with self.cond:
            if not self.cond.wait_for(lambda: n in self.replies or self.ended, timeout=TIMEOUT):
                raise RuntimeError("no answer to %s within %ds" % (method, TIMEOUT))
            if n not in self.replies:
                raise RuntimeError("the browser ended")
            reply = self.replies.pop(n)
        if "error" in reply:
            raise RuntimeError("%s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def close(self):
        try:
            self.send("Browser.close")
            self.proc.wait(10)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    def __init__(self, browser, login, width, height):
        self.b = browser
        self.login = login
        self.out = {"results": [], "requests": [], "statuses": {}, "challenges": [],
                    "exceptions": [], "dialogs": []}
        targets = self.b.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.s = self.b.call("Target.attachToTarget",
                             {"targetId": page["targetId"], "flatten": True})["sessionId"]
        self.loaded = False
        self.dialog = None
        browser.on_event = self.handle
        for domain in ("Page", "Runtime", "Network"):
            self.call(domain + ".enable")
#Every request passes here, so that authentication challenges can be answered.
        self.call("Fetch.enable", {"patterns": [{"urlPattern": "*"}], "handleAuthRequests": True})
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def call(self, method, params=None):
        return self.b.call(method, params, self.s)

    def pump(self, until, timeout=TIMEOUT):
        """Waits until until() holds (events are handled on the reader's thread)."""
        with self.b.cond:
            if not self.b.cond.wait_for(lambda: until() or self.b.ended, timeout=timeout):
                raise RuntimeError("timed out waiting for the page")
            if not until():
                raise RuntimeError("the browser ended")

    def settle(self, seconds):
        """Lets the events of the last moment arrive."""
        time.sleep(seconds)

    def handle(self, ev):
        method, p = ev.get("method"), ev.get("params", {})
        if method == "Fetch.requestPaused":
            self.b.send("Fetch.continueRequest", {"requestId": p["requestId"]}, self.s)
        elif method == "Fetch.authRequired":
            self.out["challenges"].append(p["authChallenge"].get("scheme", "") + " realm=\"" +
                                          p["authChallenge"].get("realm", "") + "\"")
            if self.login:
                user, _, password = self.login.partition(":")
                answer = {
  "response" : "ProvideCredentials", "username" : user, "password" : password}
            else:
                answer = {"response": "CancelAuth"}
            self.b.send("Fetch.continueWithAuth",
                        {"requestId": p["requestId"], "authChallengeResponse": answer}, self.s)
        elif method == "Network.requestWillBeSent":
            self.out["requests"].append(p["request"]["url"])
        elif method == "Network.responseReceived":
            self.out["statuses"][p["response"]["url"]] = p["response"]["status"]
        elif method == "Page.loadEventFired":
            self.loaded = True
        elif method == "Page.javascriptDialogOpening":
            self.dialog = p["message"]
            self.out["dialogs"].append(p["message"])
            self.b.send("Page.handleJavaScriptDialog",
                        {"accept": self.accept_dialogs}, self.s)
        elif method == "Runtime.exceptionThrown":
            self.out["exceptions"].append(p["exceptionDetails"].get("text", ""))

    accept_dialogs = True

    def evaluate(self, js):
        r = self.call("Runtime.evaluate", {"expression": js, "returnByValue": True,
                                           "awaitPromise": True})
        if "exceptionDetails" in r:
            return {
  "error" : r["exceptionDetails"].get("text", "exception")}
        return r["result"].get("value")

    def step(self, st):
        if "go" in st:
            self.loaded = False
            url = st["go"]
            self.call("Page.navigate", {"url": url})
            self.pump(lambda: self.loaded)
            return self.evaluate("performance.getEntriesByType('navigation')[0]"
                                 ".responseStatus || null")
        if "eval" in st:
            return self.evaluate(st["eval"])
        if "click" in st:
            box = self.evaluate(
                "(function(){var e=document.querySelector(%s); if(!e) return null;"
                "e.scrollIntoView({block:'center'}); var r=e.getBoundingClientRect();"
                "return [r.left+r.width/2, r.top+r.height/2];})()" % json.dumps(st["click"]))
            if not box:
                raise RuntimeError("nothing matches %s" % st["click"])
            self.accept_dialogs = st.get("dialog", "accept") == "accept"
            self.dialog = None
            self.loaded = False
            for kind in ("mousePressed", "mouseReleased"):
#Sent without waiting : a dialog blocks the page until it is answered.
                self.b.send("Input.dispatchMouseEvent",
                            {"type": kind, "x": box[0], "y": box[1], "button": "left",
                             "clickCount": 1}, self.s)
            if st.get("wait_load"):
                self.pump(lambda: self.loaded)
            else:
                self.settle(0.5)
            return self.dialog
        if "screenshot" in st:
            height = self.evaluate("document.documentElement.scrollHeight")
            width = self.evaluate("document.documentElement.scrollWidth")
            shot = self.call("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
            with open(st["screenshot"], "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            return st["screenshot"]
        raise RuntimeError("unknown step %r" % st)


def main():
    with open(sys.argv[1]) as f:
        program = json.load(f)
    width, height = program.get("width", 1280), program.get("height", 900)
    browser = Browser(width, height)
    try:
        page = Page(browser, program.get("login"), width, height)
        for st in program["steps"]:
            page.out["results"].append(page.step(st))
        page.settle(0.2)  # late events of the last step
        print(json.dumps(page.out))
    except Exception as e:  # noqa: BLE001 - every failure is the test's to report
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}))
        sys.exit(1)
    finally:
        browser.close()


if __name__ == "__main__":
    main()
