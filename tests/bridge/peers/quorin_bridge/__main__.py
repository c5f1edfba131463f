"""Scripted bridge peer for the bridge tests.

Speaks the line protocol on stdin/stdout. Behaviour comes from the request
methods (see handle()) and a few environment variables:
  QD_PEER_RECORD  file that receives {"cmdline", "cwd", "env"} at start
  QD_PEER_LOG     file that receives every request line exactly as read
  QD_PEER_TOOLS   JSON for the "bridge.describe" answer (default: two tools)
  QD_PEER_NO_READY  set: do not announce "bridge.ready"
  QD_PEER_DESCRIBE_DELAY_MS  delay of the "bridge.describe" answer
"""
import json
import os
import sys
import threading
import time

out_lock = threading.Lock()
state = {"busy": False}
held = {}  # tag -> (id, params) of a "hold" not yet released
stdout = sys.stdout.buffer


def write_raw(data: bytes):
    with out_lock:
        stdout.write(data)
        stdout.flush()


def send(obj):
    write_raw(json.dumps(obj, separators=(",", ":")).encode() + b"\n")


def answer(rid, result):
    send({"jsonrpc": "2.0", "id": rid, "result": result})


def fail(rid, message, code, hint=None):
    data = {"code": code}
    if hint is not None:
        data["hint"] = hint
    send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": message, "data": data}})


def status():
    return {"connected": True, "quorin_version": "QUORIN 2026", "document": "C:/m/wing.sldprt",
            "active_project": "Wing", "projects": ["Wing"]}


def later(ms, fn):
    def run():
        time.sleep(ms / 1000.0)
        fn()
    threading.Thread(target=run, daemon=True).start()


def handle(req):
    rid = req.get("id")
    method = req.get("method")
    params = req.get("params")
    if method == "bridge.describe":
        tools = os.environ.get("QD_PEER_TOOLS")
        result = json.loads(tools) if tools else {"tools": [
            {"kind": "read", "name": "list_features", "summary": "List", "parameters": {}},
            {"kind": "write", "name": "create_project", "summary": "Create", "parameters": {}}]}
        later(int(os.environ.get("QD_PEER_DESCRIBE_DELAY_MS", "0")), lambda: answer(rid, result))
    elif method in ("session.attach", "session.status"):
        answer(rid, status())
    elif method == "ping":
        answer(rid, {"busy": state["busy"]})
    elif method == "set_busy":
        state["busy"] = bool(params.get("busy"))
        answer(rid, True)
    elif method == "echo":
        answer(rid, params)
    elif method == "sleep":
        later(params.get("ms", 0), lambda: answer(rid, params))
    elif method == "never":
        pass
    elif method == "hold":
        # Answered (with its params) only when a "release" names its tag.
        held[params.get("tag")] = (rid, params)
    elif method == "release":
        entry = held.pop(params.get("tag"), None)
        if entry is not None:
            answer(*entry)
        answer(rid, entry is not None)
    elif method == "raw":
        # Crafted output: text lines with "{id}" replaced, or hex bytes.
        for line in params.get("lines", []):
            write_raw(line.replace("{id}", str(rid)).encode())
        for chunk in params.get("hex", []):
            write_raw(bytes.fromhex(chunk))
    elif method == "flood":
        # A line of "size" bytes that never ends.
        chunk = b"x" * 65536
        left = int(params.get("size", 0))
        while left > 0:
            write_raw(chunk[:left])
            left -= len(chunk)
    elif method == "getpid":
        answer(rid, {"pid": os.getpid()})
    elif method == "exit":
        sys.stdout.flush()
        os._exit(int(params.get("code", 0)))
    elif method == "stop_reading":
        answer(rid, True)
        while True:
            time.sleep(60)
    elif method in ("change.preview", "side.preview"):
        args = params.get("arguments")
        if isinstance(args, dict) and "_preview" in args:
            answer(rid, args["_preview"])
        else:
            answer(rid, {"tool": params.get("name"), "summary": "preview", "arguments": args})
    elif method in ("change.apply", "side.apply"):
        preview = params.get("preview")
        opts = preview if isinstance(preview, dict) else {}
        if "_apply_error" in opts:
            fail(rid, opts["_apply_error"], "apply_failed")
            return
        reply = lambda: answer(rid, {"status": "ok", "method": method})
        if opts.get("_apply_delay_ms"):
            later(opts["_apply_delay_ms"], reply)
        else:
            reply()
    elif method == "tool.call":
        name = params.get("name")
        args = params.get("arguments")
        if name == "session_status":
            answer(rid, status())
        elif name == "disconnect":
            fail(rid, "QUORIN went away.", "disconnected")
        else:
            answer(rid, {"tool": name, "arguments": args})
    elif method == "bridge.installations":
        answer(rid, [{"progid": "Quorin.Application.26", "label": "QUORIN 2026"}])
    elif method == "solver.stop":
        answer(rid, {"stopped": True, "save": params.get("save")})
    else:
        fail(rid, "Unknown method " + str(method), "unknown_method")


def main():
    record = os.environ.get("QD_PEER_RECORD")
    if record:
        with open("/proc/self/cmdline", "rb") as f:
            cmdline = [a.decode() for a in f.read().split(b"\0")[:-1]]
        with open(record, "w") as f:
            json.dump({"cmdline": cmdline, "cwd": os.getcwd(), "env": dict(os.environ)}, f)
    sys.stderr.write("peer %d started\n" % os.getpid())
    sys.stderr.flush()
    log_path = os.environ.get("QD_PEER_LOG")
    log = open(log_path, "ab", buffering=0) if log_path else None
    if not os.environ.get("QD_PEER_NO_READY"):
        send({"jsonrpc": "2.0", "method": "bridge.ready", "params": {}})
    stdin = sys.stdin.buffer
    while True:
        line = stdin.readline()
        if not line:
            break
        if log:
            log.write(line)
        try:
            req = json.loads(line)
        except ValueError:
            continue
        handle(req)


main()
