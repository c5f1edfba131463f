"""Runs the bridge as a real child process over pipes, as the desk does."""

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

BRIDGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if BRIDGE_DIR not in sys.path:
    sys.path.insert(0, BRIDGE_DIR)


class BridgeChild:
    """One bridge process; lines from its standard output arrive as raw bytes."""

    def __init__(self, fake=True, scenario=None, env=None, extra_args=(), pid=0, solve_seconds="0.6"):
        self.tmp = tempfile.TemporaryDirectory()
        self.trace_path = os.path.join(self.tmp.name, "logs", "bridge-trace.jsonl")
        child_env = dict(os.environ)
        child_env.pop("QUORIN_BRIDGE_SCENARIO", None)
        child_env["PYTHONIOENCODING"] = "utf-8"
        child_env["QUORIN_BRIDGE_SOLVE_SECONDS"] = solve_seconds
        if scenario is not None:
            path = os.path.join(self.tmp.name, "scenario.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(scenario, f)
            child_env["QUORIN_BRIDGE_SCENARIO"] = path
        child_env.update(env or {})
        args = [sys.executable, "-m", "quorin_bridge", "--trace", self.trace_path, "--pid", str(pid)]
        args += list(extra_args)
        if fake:
            args.append("--fake")
        self.stderr_path = os.path.join(self.tmp.name, "stderr.log")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(args, cwd=BRIDGE_DIR, env=child_env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self._stderr)
        self.lines = queue.Queue()
        self._next_id = 1
        self._stash = []  # lines read while waiting for something else
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                self.lines.put(None)
                return
            self.lines.put(line)

    # --- raw access --------------------------------------------------------

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def next_line(self, timeout=60.0):
        """The next raw line (bytes, with its line end), or None at end of output."""
        if self._stash:
            return self._stash.pop(0)
        return self.lines.get(timeout=timeout)

    # --- messages ----------------------------------------------------------

    def send(self, method, params=None, req_id=None):
        if req_id is None:
            req_id = self._next_id
            self._next_id += 1
        msg = {"id": req_id, "jsonrpc": "2.0", "method": method, "params": {} if params is None else params}
        self.send_raw(json.dumps(msg, separators=(",", ":")).encode("utf-8") + b"\n")
        return req_id

    def wait_for(self, predicate, timeout=60.0):
        """The first parsed message that satisfies predicate; others are kept for later."""
        deadline = time.monotonic() + timeout
        for i, raw in enumerate(self._stash):
            msg = _parse(raw)
            if msg is not None and predicate(msg):
                del self._stash[i]
                return msg
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching message from the bridge in time")
            try:
                raw = self.lines.get(timeout=left)
            except queue.Empty:
                raise AssertionError("no matching message from the bridge in time")
            if raw is None:
                raise AssertionError("bridge output ended; stderr:\n" + self.stderr())
            msg = _parse(raw)
            if msg is not None and predicate(msg):
                return msg
            self._stash.append(raw)

    def answered(self, req_id):
        """Whether an answer to req_id has arrived so far (it stays for response())."""
        while True:
            try:
                raw = self.lines.get_nowait()
            except queue.Empty:
                break
            if raw is None:
                self.lines.put(None)
                break
            self._stash.append(raw)
        for raw in self._stash:
            msg = _parse(raw)
            if msg is not None and msg.get("id") == req_id and ("result" in msg or "error" in msg):
                return True
        return False

    def response(self, req_id, timeout=60.0):
        return self.wait_for(lambda m: m.get("id") == req_id and ("result" in m or "error" in m), timeout)

    def notification(self, method, timeout=60.0):
        return self.wait_for(lambda m: m.get("method") == method and "id" not in m, timeout)

    def request(self, method, params=None, timeout=60.0):
        return self.response(self.send(method, params), timeout)

    def result(self, method, params=None, timeout=60.0):
        msg = self.request(method, params, timeout)
        if "error" in msg:
            raise AssertionError(f"{method} failed: {msg['error']}")
        return msg["result"]

    def error(self, method, params=None, timeout=60.0):
        msg = self.request(method, params, timeout)
        if "error" not in msg:
            raise AssertionError(f"{method} did not fail: {msg.get('result')}")
        return msg["error"]

    def wait_solving(self, busy=None, timeout=60.0):
        """Pings until the bridge reports a running calculation (and, when busy is
        given, that busy flag too); the last ping's answer."""
        deadline = time.monotonic() + timeout
        while True:
            ping = self.result("ping")
            if ping.get("solving") is True and (busy is None or ping.get("busy") is busy):
                return ping
            if time.monotonic() > deadline:
                raise AssertionError("the calculation did not start in time")
            time.sleep(0.01)

    def ready_and_attached(self):
        self.notification("bridge.ready")
        status = self.result("session.attach", {"pid": 0})
        assert status["connected"] is True, status
        return status

    def stderr(self):
        self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        else:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        self.proc.stdout.close()
        self._stderr.close()
        self.tmp.cleanup()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


def wait_until(predicate, timeout=60.0):
    """Polls predicate until it holds; fails when it never does within timeout."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("the condition did not hold in time")
        time.sleep(0.01)


def _parse(raw):
    try:
        msg = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return msg if isinstance(msg, dict) else None
