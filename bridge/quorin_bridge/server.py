"""The bridge's side of the line-delimited JSON-RPC 2.0 protocol.

The main thread reads standard input. Quick methods ("ping",
"bridge.describe", "bridge.installations", "solver.stop") are answered on it
at once; session requests go to one worker thread in arrival order, as
QUORIN serves its automation calls one at a time. A calculation's apply
hands its wait to a thread of its own, so the worker and "ping" stay free
while QUORIN solves.
"""

import json
import os
import queue
import sys
import threading
import time
import traceback

from . import errors, model, tools, writes
from .scenario import Scenario

VERSION = "1.0.0"

QUICK_METHODS = {"ping", "bridge.describe", "bridge.installations", "solver.stop"}
SESSION_METHODS = {
    "session.attach", "session.status", "tool.call", "change.preview", "side.preview",
    "change.apply", "side.apply", "change.verify",
}

NOT_AVAILABLE = (
    "QUORIN's automation interface is not available on this system. "
    "Start the bridge with --fake to use the simulated QUORIN session."
)


def _log(text):
    try:
        sys.stderr.write(f"[quorin_bridge] {text}\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


class Trace:
    """Appends every line in and out to the trace file; a failing trace never stops the bridge."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = None
        if path:
            try:
                os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
                self._file = open(path, "a", encoding="utf-8")
            except OSError as exc:
                _log(f"cannot open trace file {path}: {exc}")

    def record(self, direction, raw):
        if self._file is None:
            return
        text = raw.decode("utf-8", errors="replace").rstrip("\r\n")
        try:
            message = json.loads(text)
        except ValueError:
            message = None
        entry = {"ts": round(time.time(), 3), "dir": direction}
        if message is not None:
            entry["msg"] = message
        else:
            entry["raw"] = text
        with self._lock:
            try:
                self._file.write(json.dumps(entry, ensure_ascii=False) + "\n")
                self._file.flush()
            except (OSError, ValueError) as exc:
                _log(f"trace write failed: {exc}")
                self._file = None


class Server:
    def __init__(self, out, trace, session=None, fatal_message=None, scenario=None):
        self._out = out
        self._out_lock = threading.Lock()
        self._trace = trace
        self.session = session
        self.fatal_message = fatal_message
        self.scenario = scenario or Scenario()
        self._work = queue.Queue()
        self._worker_active = False
        self._held = []  # [answers still to wait for, line]
        self._stop_reading = threading.Event()
        self._later = set()  # threads that answer calculations when they end
        self._worker_thread = threading.Thread(target=self._worker, name="quorin-session", daemon=True)
        self._worker_thread.start()

    # --- writing -------------------------------------------------------------

    def _write(self, line, counts_as_answer=False):
        with self._out_lock:
            try:
                self._out.write(line)
                self._out.flush()
            except (BrokenPipeError, OSError, ValueError):
                # Nobody reads our answers any more: the desk has gone.
                os._exit(0)
            self._trace.record("out", line)
            if counts_as_answer and self._held:
                released = []
                for entry in self._held:
                    entry[0] -= 1
                    if entry[0] <= 0:
                        released.append(entry)
                for entry in released:
                    self._held.remove(entry)
                    try:
                        self._out.write(entry[1])
                        self._out.flush()
                    except (BrokenPipeError, OSError, ValueError):
                        os._exit(0)
                    self._trace.record("out", entry[1])

    @staticmethod
    def _encode(message):
        return json.dumps(message, ensure_ascii=False, separators=(",", ":")).encode("utf-8")

    def notify(self, method, params=None, ending=b"\n"):
        message = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        self._write(self._encode(message) + ending)

    def respond(self, req_id, result=None, error=None, rule=None, has_error=False):
        actions = rule.actions if rule else []
        opts = rule.options if rule else {}
        message = {"jsonrpc": "2.0", "id": 0 if "id_zero" in actions else req_id}
        if has_error or error is not None:
            message["error"] = error
        else:
            pad = None
            if "long_line" in actions:
                pad = opts.get("bytes", 9000)
            if "big_result" in actions:
                pad = opts.get("bytes", 50000)
            if pad is not None and isinstance(result, dict):
                result = dict(result, padding="x" * int(pad))
            message["result"] = result
        line = self._encode(message) + (b"\r\n" if "crlf" in actions else b"\n")
        if "invalid_utf8" in actions:
            self._write(b'{"jsonrpc":"2.0","method":"log","params":{"text":"\xff\xfe"}}\n')
        if "invalid_json" in actions:
            self._write(b'{"jsonrpc":"2.0","id":' + json.dumps(req_id).encode() + b',\n')
            if opts.get("replace"):
                return
        if "exit" in actions:
            if opts.get("partial"):
                self._write(line[: len(line) // 2])
            _log("scenario: exiting in the middle of a request")
            os._exit(int(opts.get("code", 3)))
        if "hold" in actions:
            with self._out_lock:
                self._held.append([int(opts.get("after", 1)), line])
            return
        if threading.current_thread() is self._worker_thread:
            # Served: a ping that follows this answer must not see us busy.
            self._worker_active = False
        self._write(line, counts_as_answer=True)

    def respond_fault(self, req_id, fault, rule=None):
        self.respond(req_id, error=fault.to_error(), rule=rule)

    # --- reading -------------------------------------------------------------

    def serve(self, inp):
        """Reads requests until standard input ends (or a scenario stops the reading)."""
        while not self._stop_reading.is_set():
            raw = inp.readline()
            if not raw:
                break
            self._trace.record("in", raw)
            self._handle_line(raw)
        if self._stop_reading.is_set():
            _log("scenario: no longer reading standard input")
            while True:
                time.sleep(3600)
        self.shutdown()

    def shutdown(self):
        """Input has ended: answer what was already asked, end a calculation, then return."""
        done = threading.Event()
        self._work.put(done)
        done.wait(30)
        if self.session is not None and self.session.solver is not None:
            self.session.solver.stop_requested.set()
        for thread in list(self._later):
            thread.join(5)

    def _handle_line(self, raw):
        line = raw.rstrip(b"\r\n")
        if not line.strip():
            return
        try:
            message = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as exc:
            self.respond(None, error=errors.BridgeFault(
                "parse_error", f"The request is not valid JSON: {exc}", None, errors.PARSE_ERROR).to_error())
            return
        if not isinstance(message, dict):
            self.respond(None, error=errors.BridgeFault(
                "invalid_request", "A request must be a JSON object.", None, errors.INVALID_REQUEST).to_error())
            return
        if "id" not in message:
            return  # a notification to the bridge: nothing to answer
        req_id = message["id"]
        method = message.get("method")
        if not isinstance(method, str):
            self.respond(req_id, error=errors.BridgeFault(
                "invalid_request", "The request has no method.", None, errors.INVALID_REQUEST).to_error())
            return
        params = message.get("params")
        if params is None:
            params = {}
        rule = self.scenario.match(method, params)
        if rule is not None:
            self._before(rule)
        if method in QUICK_METHODS:
            if rule is not None and "delay" in rule.actions:
                threading.Thread(target=self._run, args=(req_id, method, params, rule), daemon=True).start()
            else:
                self._run(req_id, method, params, rule)
        else:
            self._work.put((req_id, method, params, rule))
        if rule is not None and "stop_reading" in rule.actions:
            self._stop_reading.set()

    def _before(self, rule):
        """The edits and notifications of a rule, before its request is handled."""
        for e in rule.edits:
            if self.session is None:
                break
            try:
                tools.edit(self.session, e["tool"], e.get("arguments"))
            except errors.BridgeFault as fault:
                _log(f"scenario: edit {e['tool']} refused: {fault}")
        if "notify" in rule.actions:
            note = rule.options.get("notification") or {}
            self.notify(note.get("method", "session.changed"), note.get("params"))
        if "detach" in rule.actions and self.session is not None:
            with self.session.lock:
                self.session.lose_connection()
            self.notify("session.changed", {"attached": False, "reason": "The connection to QUORIN was lost."})
        if "fatal" in rule.actions:
            self.fatal_message = rule.options.get("message", "The simulated QUORIN session failed.")
            self.notify("bridge.fatal", {"message": self.fatal_message})

    def _worker(self):
        while True:
            item = self._work.get()
            if isinstance(item, threading.Event):
                item.set()
                continue
            self._worker_active = True
            try:
                self._run(*item)
            finally:
                self._worker_active = False

    def busy(self):
        return self._worker_active or not self._work.empty()

    # --- handling ------------------------------------------------------------

    def _run(self, req_id, method, params, rule):
        try:
            if rule is not None:
                if "delay" in rule.actions:
                    time.sleep(float(rule.options.get("seconds", 1.0)))
                if "never" in rule.actions:
                    return
                if "result" in rule.actions:
                    self.respond(req_id, result=rule.options.get("result"), rule=rule)
                    return
                if "error" in rule.actions:
                    self.respond(req_id, error=rule.options.get("error"), rule=rule, has_error=True)
                    return
                if "null_error" in rule.actions:
                    self.respond(req_id, error=None, rule=rule, has_error=True)
                    return
            if not isinstance(params, dict):
                raise errors.invalid_arguments("params must be a JSON object.")
            result, later = self._dispatch(method, params)
            if later is not None:
                thread = threading.Thread(target=self._finish_later, args=(req_id, later, rule),
                                          name="quorin-long-apply", daemon=True)
                self._later.add(thread)
                thread.start()
                return
            self.respond(req_id, result=result, rule=rule)
        except errors.BridgeFault as fault:
            self.respond_fault(req_id, fault, rule)
        except Exception as exc:  # a fault of the bridge itself must still answer
            _log("internal error:\n" + traceback.format_exc())
            self.respond_fault(req_id, errors.BridgeFault(
                "internal", f"Internal bridge error: {type(exc).__name__}: {exc}", None, errors.INTERNAL_ERROR), rule)

    def _finish_later(self, req_id, later, rule):
        try:
            self._finish_later_body(req_id, later, rule)
        finally:
            self._later.discard(threading.current_thread())

    def _finish_later_body(self, req_id, later, rule):
        try:
            self.respond(req_id, result=later(), rule=rule)
        except errors.BridgeFault as fault:
            self.respond_fault(req_id, fault, rule)
        except Exception as exc:
            _log("internal error:\n" + traceback.format_exc())
            self.respond_fault(req_id, errors.BridgeFault(
                "internal", f"Internal bridge error: {type(exc).__name__}: {exc}", None, errors.INTERNAL_ERROR), rule)

    def _dispatch(self, method, params):
        s = self.session
        if method == "ping":
            return {"busy": self.busy(), "solving": bool(s and s.solving())}, None
        if self.fatal_message is not None or s is None:
            raise errors.BridgeFault("bridge_failed" if s is not None else "not_available",
                                     self.fatal_message or NOT_AVAILABLE, None)
        if method == "bridge.describe":
            return {"tools": tools.catalogue(), "bridge": {"name": "quorin_bridge", "version": VERSION, "simulated": True}}, None
        if method == "bridge.installations":
            return [{"progid": i["progid"], "label": i["label"]} for i in model.INSTALLATIONS], None
        if method == "solver.stop":
            save = params.get("save", True)
            if not isinstance(save, bool):
                raise errors.invalid_arguments("save must be true or false.")
            return writes.stop_solver(s, save), None
        if method == "session.attach":
            pid = params.get("pid", 0)
            if isinstance(pid, float) and pid.is_integer():
                pid = int(pid)
            if not isinstance(pid, int) or isinstance(pid, bool) or pid < 0:
                raise errors.invalid_arguments("pid must be a non-negative integer (0 for the only running QUORIN).")
            with s.lock:
                return s.attach(pid), None
        if method == "session.status":
            with s.lock:
                return s.status(), None
        if method == "tool.call":
            return tools.call(s, params.get("name"), params.get("arguments")), None
        if method in ("change.preview", "side.preview"):
            return tools.preview(s, params.get("name"), params.get("arguments")), None
        if method in ("change.apply", "side.apply"):
            if "preview" not in params:
                raise errors.invalid_arguments("params.preview is required.")
            return tools.begin_apply(s, params["preview"])
        if method == "change.verify":
            if "preview" not in params:
                raise errors.invalid_arguments("params.preview is required.")
            return tools.verify(s, params["preview"], params.get("result")), None
        raise errors.BridgeFault("method_not_found", f"Unknown method '{method}'.", None, errors.METHOD_NOT_FOUND)

    # --- start-up ------------------------------------------------------------

    def start(self):
        """Start-up actions, then "bridge.ready" (or "bridge.fatal" when QUORIN is out of reach)."""
        announced = False
        for step in self.scenario.startup:
            name = step["action"]
            if name == "notify":
                note = step.get("notification") or {}
                self.notify(note.get("method", "session.changed"), note.get("params"))
            elif name == "fatal":
                self.fatal_message = step.get("message", "The simulated QUORIN session failed.")
                self.notify("bridge.fatal", {"message": self.fatal_message})
                announced = True
            elif name == "invalid_json":
                self._write(b"this is not JSON\n")
            elif name == "invalid_utf8":
                self._write(b'{"jsonrpc":"2.0","method":"log","params":{"text":"\xc3\x28"}}\n')
            elif name == "crlf_notify":
                self.notify("session.changed", {"attached": True}, ending=b"\r\n")
            elif name == "delay":
                time.sleep(float(step.get("seconds", 1.0)))
            elif name == "exit":
                os._exit(int(step.get("code", 3)))
            elif name == "stop_reading":
                self._stop_reading.set()
        if self.session is None or (self.fatal_message is not None and not announced):
            self.notify("bridge.fatal", {"message": self.fatal_message or NOT_AVAILABLE})
            return
        if self.fatal_message is not None or not self.scenario.ready:
            return
        if self.scenario.ready_delay_s:
            time.sleep(self.scenario.ready_delay_s)
        self.notify("bridge.ready", {"version": VERSION, "simulated": True})
