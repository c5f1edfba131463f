"""Fault injection for tests: a scenario file makes the bridge misbehave on purpose.

The bridge reads a scenario only when the environment variable
QUORIN_BRIDGE_SCENARIO names a file; it is never on by default. A file that
cannot be read or does not follow this format makes the bridge report
"bridge.fatal" with the reason (it never runs a half-understood scenario).

File format: one JSON object.

    {
      "ready": true,            # send "bridge.ready" after start-up (default true)
      "ready_delay_s": 0,       # wait this long before "bridge.ready" (default 0)
      "startup": [ACTION, ...], # done in order before "bridge.ready"
      "rules": [RULE, ...]      # checked in order against every request
    }

RULE: an object that picks requests and says what to do with them.

    "method"  required; the request's method, or "*" for every method.
    "tool"    optional; only requests for this tool: params.name of
              "tool.call", "change.preview" and "side.preview", or
              params.preview.tool of "change.apply", "side.apply" and
              "change.verify".
    "skip"    optional, default 0; let this many matching requests pass
              untouched before the rule acts.
    "times"   optional, default 1; act on this many matching requests,
              then stand down; -1 acts on every one.
    "actions" list of action names (or "action": one name), with their
              options as further members of the rule (below).

The first rule that picks a request (and still has turns left) acts on it;
later rules are not looked at for that request.

Actions that replace or hold up the answer:

    "delay"         wait "seconds" (default 1.0) before handling the
                    request. Session requests are served one at a time,
                    as QUORIN serves its automation calls, so later
                    requests wait too and "ping" answers busy meanwhile.
    "never"         never answer the request.
    "result"        answer with "result" (any JSON) instead of handling it.
                    With method "ping" and result {"busy": true} this gives
                    busy pings.
    "error"         answer with "error" (any JSON, written as the error
                    member unchanged), e.g. {"code": -32000, "message":
                    "Boom", "data": {"code": "not_running", "hint": "..."}}.
    "null_error"    answer with "error": null.
    "exit"          end the process at once with exit status "code"
                    (default 3), without answering; with "partial": true
                    the first half of the answer line is written first
                    (no line end).
    "stop_reading"  answer this request, then never read standard input
                    again; the process stays alive (and keeps answering
                    requests it already has) until it is killed.

Actions that change how the answer is written (combine freely):

    "id_zero"       write the answer with "id": 0 instead of its own id.
    "crlf"          end the answer line with "\\r\\n".
    "invalid_json"  write a line that is not JSON before the answer; with
                    "replace": true instead of the answer.
    "invalid_utf8"  write a line holding bytes that are not UTF-8 before
                    the answer.
    "long_line"     pad the result object with a "padding" text so the
                    line is longer than "bytes" (default 9000, over 8 KiB).
    "big_result"    the same with "bytes" default 50000 (over 40,000).
    "hold"          hold the answer back until "after" (default 1) later
                    answers have been written: answers out of order.

An action that changes the session first:

    "edit"          the user changes the model in QUORIN's own window
                    before the request is handled: "edit" is {"tool":
                    write tool, "arguments": {...}} or a list of them,
                    each written at once without a preview or an answer
                    (a value changed between an apply and a verify, say).
                    An edit that the session refuses is reported on
                    standard error and skipped.

Actions that send notifications first:

    "notify"        send "notification" ({"method": ..., "params": ...})
                    before handling the request.
    "detach"        the simulated QUORIN connection is lost: the bridge
                    sends "session.changed" {"attached": false} and every
                    later session request fails with code "disconnected"
                    until "session.attach" succeeds again.
    "fatal"         send "bridge.fatal" {"message": "message"} and refuse
                    every later request but "ping" (this one included)
                    with code "bridge_failed".

Start-up ACTIONs are objects {"action": NAME, ...options} with NAME one of
"notify", "fatal", "invalid_json", "invalid_utf8", "crlf_notify" (a
"session.changed" notification ended by "\\r\\n"), "delay" ("seconds"),
"exit" ("code") and "stop_reading".

Example: the second "tool.call" of list_features answers after 5 s, and
every ping says busy:

    {"rules": [
      {"method": "tool.call", "tool": "list_features", "skip": 1,
       "actions": ["delay"], "seconds": 5},
      {"method": "ping", "times": -1, "actions": ["result"],
       "result": {"busy": true}}
    ]}
"""

import json
import os
import threading

ENV_VAR = "QUORIN_BRIDGE_SCENARIO"

RULE_ACTIONS = {
    "delay", "never", "result", "error", "null_error", "exit", "stop_reading",
    "id_zero", "crlf", "invalid_json", "invalid_utf8", "long_line", "big_result", "hold",
    "notify", "detach", "fatal", "edit",
}
STARTUP_ACTIONS = {"notify", "fatal", "invalid_json", "invalid_utf8", "crlf_notify", "delay", "exit", "stop_reading"}


class ScenarioError(Exception):
    pass


class Rule:
    def __init__(self, raw, index):
        where = f"rules[{index}]"
        if not isinstance(raw, dict):
            raise ScenarioError(f"{where} must be an object")
        self.method = raw.get("method")
        if not isinstance(self.method, str):
            raise ScenarioError(f"{where}.method must be a text")
        self.tool = raw.get("tool")
        if self.tool is not None and not isinstance(self.tool, str):
            raise ScenarioError(f"{where}.tool must be a text")
        self.skip = _count(raw.get("skip", 0), f"{where}.skip")
        self.times = raw.get("times", 1)
        if not isinstance(self.times, int) or isinstance(self.times, bool) or self.times < -1:
            raise ScenarioError(f"{where}.times must be an integer of -1 or more")
        actions = raw.get("actions", [raw["action"]] if "action" in raw else None)
        if not isinstance(actions, list) or not actions:
            raise ScenarioError(f"{where} needs actions")
        for name in actions:
            if name not in RULE_ACTIONS:
                raise ScenarioError(f"{where}: unknown action {name!r}")
        self.actions = list(actions)
        if "edit" in self.actions:
            edits = raw.get("edit")
            edits = edits if isinstance(edits, list) else [edits]
            for e in edits:
                if not isinstance(e, dict) or not isinstance(e.get("tool"), str) or \
                        not isinstance(e.get("arguments", {}), dict):
                    raise ScenarioError(f"{where}.edit must be {{\"tool\": name, \"arguments\": object}} or a list of them")
            self.edits = edits
        else:
            self.edits = []
        self.options = raw
        self.seen = 0
        self.used = 0

    def picks(self, method, tool):
        if self.method != "*" and self.method != method:
            return False
        if self.tool is not None and self.tool != tool:
            return False
        return True


def _count(value, where):
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise ScenarioError(f"{where} must be a non-negative integer")
    return value


class Scenario:
    def __init__(self, raw=None):
        raw = raw or {}
        if not isinstance(raw, dict):
            raise ScenarioError("the scenario must be a JSON object")
        self.ready = raw.get("ready", True)
        if not isinstance(self.ready, bool):
            raise ScenarioError("ready must be true or false")
        self.ready_delay_s = raw.get("ready_delay_s", 0)
        if not isinstance(self.ready_delay_s, (int, float)) or self.ready_delay_s < 0:
            raise ScenarioError("ready_delay_s must be a non-negative number")
        self.startup = raw.get("startup", [])
        if not isinstance(self.startup, list):
            raise ScenarioError("startup must be a list")
        for i, step in enumerate(self.startup):
            if not isinstance(step, dict) or step.get("action") not in STARTUP_ACTIONS:
                raise ScenarioError(f"startup[{i}] must be an object with a known action")
        rules = raw.get("rules", [])
        if not isinstance(rules, list):
            raise ScenarioError("rules must be a list")
        self.rules = [Rule(r, i) for i, r in enumerate(rules)]
        self._lock = threading.Lock()

    def match(self, method, params):
        """The rule that acts on this request, or None; counts the request."""
        tool = _tool_of(method, params)
        with self._lock:
            for rule in self.rules:
                if not rule.picks(method, tool):
                    continue
                if rule.times != -1 and rule.used >= rule.times:
                    continue
                rule.seen += 1
                if rule.seen <= rule.skip:
                    return None
                rule.used += 1
                return rule
        return None


def _tool_of(method, params):
    if not isinstance(params, dict):
        return None
    if method in ("tool.call", "change.preview", "side.preview"):
        name = params.get("name")
    else:
        preview = params.get("preview")
        name = preview.get("tool") if isinstance(preview, dict) else None
    return name if isinstance(name, str) else None


def load_from_environment():
    """The scenario the environment names, an empty one, or ScenarioError."""
    path = os.environ.get(ENV_VAR)
    if not path:
        return Scenario()
    try:
        with open(path, "r", encoding="utf-8") as f:
            raw = json.load(f)
    except (OSError, ValueError) as exc:
        raise ScenarioError(f"cannot read {path}: {exc}") from exc
    return Scenario(raw)
