"""A minimal W3C WebDriver client over HTTP (standard library only)."""
import json
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """Starts WebKitWebDriver and one session on our own binary."""

    def __init__(self, binary, env, log_path, timeout=180):
        self.port = free_port()
        # The driver's and the program's diagnostics go to a file: an unread
        # pipe would fill up and stall them.
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.time() + 20
        while True:
            try:
                self._req("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError, WebDriverError):
                if time.time() > deadline or self.proc.poll() is not None:
                    raise WebDriverError("WebKitWebDriver did not come up")
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []},
            "timeouts": {"script": timeout * 1000}}}}
        value = self._req("POST", "/session", caps, timeout=timeout)
        self.session = value["sessionId"]

    def _req(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"null")
            raise WebDriverError(json.dumps(payload.get("value", payload))[:2000])
        return payload.get("value") if isinstance(payload, dict) else payload

    def cmd(self, method, path, body=None, timeout=60):
        return self._req(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    def wait_for(self, script, *args, timeout=120, what="a condition", interval=0.1):
        """Runs `script` until it returns something true (a string counts as an error)."""
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = self.execute(script, *args)
            except WebDriverError as e:
                last = str(e)
            if last is True or (last and last is not False and not isinstance(last, str)):
                return last
            time.sleep(interval)
        raise AssertionError(f"timed out waiting for {what}: {last}")

    def quit(self):
        try:
            self.cmd("DELETE", "", timeout=10)
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
