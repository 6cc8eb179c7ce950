"""A small client of Chromium's DevTools protocol over one page's WebSocket.

The browser runs in a network namespace of its own; its debugging port is
reached through a UNIX socket that a relay inside that namespace serves, so
nothing of the browser listens on this machine's network.

Commands wait for their answer; events that arrive meanwhile are handled on
the spot: every paused request is let through, the login challenge is
answered with the account the test holds, and dialogs are accepted.
"""
import base64
import http.client
import json
import socket
import time

import websocket


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=5):
        super().__init__("127.0.0.1", 9222, timeout=timeout)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


class DevToolsError(Exception):
    pass


class Page:
    def __init__(self, devtools_socket, connect_seconds=20):
        self.path = devtools_socket
        self.next_id = 0
        self.user = None
        self.password = None
        self.challenges = 0  # challenges answered since the last request that got through
        self.exceptions = []
        self.console = []
        self.requests = []  # URLs the page asked for
        self.ws = self._connect(connect_seconds)

    def _page_url(self):
        conn = UnixHTTPConnection(self.path)
        try:
            conn.request("GET", "/json/list")
            targets = json.loads(conn.getresponse().read())
        finally:
            conn.close()
        for t in targets:
            if t.get("type") == "page":
                return t["webSocketDebuggerUrl"]
        raise DevToolsError("the browser shows no page")

    def _connect(self, seconds):
        end = time.monotonic() + seconds
        while True:
            try:
                url = self._page_url()
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(self.path)
                return websocket.create_connection(url, socket=sock, suppress_origin=True, timeout=30)
            except (OSError, http.client.HTTPException, ValueError, DevToolsError, websocket.WebSocketException):
                if time.monotonic() > end:
                    raise
                time.sleep(0.2)

    def login_as(self, user, password):
        self.user, self.password = user, password

    def _post(self, method, params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params or {}}))
        return self.next_id

    def send(self, method, params=None, timeout=30):
        wanted = self._post(method, params)
        end = time.monotonic() + timeout
        while True:
            self.ws.settimeout(max(0.1, end - time.monotonic()))
            try:
                message = json.loads(self.ws.recv())
            except websocket.WebSocketTimeoutException:
                raise DevToolsError("%s: no answer within %d s" % (method, timeout))
            if message.get("id") == wanted:
                if "error" in message:
                    raise DevToolsError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self._event(message["method"], message.get("params", {}))

    def pump(self, seconds):
        """Handles events for a while (requests the page makes on its own)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.ws.settimeout(max(0.05, end - time.monotonic()))
            try:
                message = json.loads(self.ws.recv())
            except websocket.WebSocketTimeoutException:
                return
            if "method" in message:
                self._event(message["method"], message.get("params", {}))

    def _event(self, method, params):
        if method == "Fetch.requestPaused":
            self.requests.append(params["request"]["url"])
            self._post("Fetch.continueRequest", {"requestId": params["requestId"]})
        elif method == "Fetch.authRequired":
            self.challenges += 1
            # a refused account is not offered again and again
            if self.user is None or self.challenges > 3:
                answer = {"response": "CancelAuth"}
            else:
                answer = {"response": "ProvideCredentials", "username": self.user, "password": self.password}
            self._post("Fetch.continueWithAuth", {"requestId": params["requestId"], "authChallengeResponse": answer})
        elif method == "Network.responseReceived":
            if params["response"].get("status") != 401:
                self.challenges = 0
        elif method == "Page.javascriptDialogOpening":
            self._post("Page.handleJavaScriptDialog", {"accept": True})
        elif method == "Runtime.exceptionThrown":
            d = params["exceptionDetails"]
            self.exceptions.append(d.get("exception", {}).get("description") or d.get("text"))
        elif method == "Runtime.consoleAPICalled":
            self.console.append(" ".join(str(a.get("value", a.get("description", ""))) for a in params["args"]))

    def start(self, width=1400, height=1000):
        self.send("Page.enable")
        self.send("Runtime.enable")
        self.send("Network.enable")
        self.send("Fetch.enable", {"patterns": [{"urlPattern": "*"}], "handleAuthRequests": True})
        self.resize(width, height)

    def evaluate(self, expression, timeout=30):
        r = self.send("Runtime.evaluate",
                      {"expression": expression, "awaitPromise": True, "returnByValue": True}, timeout)
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            raise DevToolsError("script failed: %s" % (d.get("exception", {}).get("description") or d.get("text")))
        return r["result"].get("value")

    def wait_for(self, expression, seconds, what):
        end = time.monotonic() + seconds
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > end:
                raise DevToolsError("%s: not within %d s" % (what, seconds))
            self.pump(0.2)

    def navigate(self, url):
        self.send("Page.navigate", {"url": url})

    def set_files(self, selector, paths):
        r = self.send("Runtime.evaluate", {"expression": "document.querySelector(%s)" % json.dumps(selector)})
        object_id = r["result"].get("objectId")
        if object_id is None:
            raise DevToolsError("no element %s" % selector)
        self.send("DOM.setFileInputFiles", {"files": paths, "objectId": object_id})

    def screenshot(self, element_id, path):
        box = self.evaluate(
            "(() => { const r = document.getElementById(%s).getBoundingClientRect();"
            " return {x: r.left + scrollX, y: r.top + scrollY, width: r.width, height: r.height}; })()"
            % json.dumps(element_id))
        box["scale"] = 1
        r = self.send("Page.captureScreenshot", {"format": "png", "clip": box, "captureBeyondViewport": True})
        with open(path, "wb") as f:
            f.write(base64.b64decode(r["data"]))

    def resize(self, width, height):
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def screenshot_page(self, path):
        """The whole page, as tall as it is, at the viewport's width (the
        capture lays the page out without a scroll bar)."""
        size = self.evaluate("({width: innerWidth, height: document.documentElement.scrollHeight})")
        clip = {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}
        r = self.send("Page.captureScreenshot", {"format": "png", "clip": clip, "captureBeyondViewport": True})
        with open(path, "wb") as f:
            f.write(base64.b64decode(r["data"]))

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
