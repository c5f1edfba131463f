"""The tool catalogue and the four ways a tool is used: called (reads),
previewed, applied and verified (writes).

A write never happens in a preview. The preview is a dry run against the
current session that answers with everything the user needs to decide; the
apply checks the same arguments again (the session may have moved on),
writes, reads the written values back and says how to undo it.
"""

from . import errors, schema

# Written as the preview's `timeout_s` for writes that take longer than the
# desk's default wait of 60 s.
SLOW_TIMEOUT_S = 600
DOCUMENT_TIMEOUT_S = 120

# The only write QUORIN accepts while it is solving: a project that does not
# touch the running calculation.
ALLOWED_WHILE_SOLVING = {"create_project"}


class Tool:
    def __init__(self, name, kind, summary, parameters):
        self.name = name
        self.kind = kind
        self.summary = summary
        self.parameters = parameters

    def describe(self):
        return {"name": self.name, "kind": self.kind, "summary": self.summary, "parameters": self.parameters}


class ReadTool(Tool):
    def __init__(self, name, summary, parameters, run):
        super().__init__(name, "read", summary, parameters)
        self.run = run


class WriteTool(Tool):
    """prepare(session, args) -> preview members; perform(session, args) -> outcome
    dict (project, feature, undo, outputs); readback(session, args, result) -> checks."""

    def __init__(self, name, summary, parameters, prepare, perform, readback):
        super().__init__(name, "write", summary, parameters)
        self.prepare = prepare
        self.perform = perform
        self.readback = readback


REGISTRY = {}
ORDER = []


def register(tool):
    if tool.name in REGISTRY:
        raise ValueError(f"tool {tool.name} registered twice")
    REGISTRY[tool.name] = tool
    ORDER.append(tool.name)
    return tool


def catalogue():
    return [REGISTRY[name].describe() for name in ORDER]


def _arguments(raw):
    # A missing or null argument object means "no arguments"; anything else
    # that is not an object cannot match a tool's parameters.
    if raw is None:
        return {}
    if not isinstance(raw, dict):
        raise errors.invalid_arguments("Tool arguments must be a JSON object.")
    return raw


def _tool(name, kind=None):
    if not isinstance(name, str):
        raise errors.invalid_arguments("The tool name must be a text.")
    tool = REGISTRY.get(name)
    if tool is None:
        raise errors.not_found(f"No tool named '{name}'.", "bridge.describe lists the tools.")
    if kind == "read" and tool.kind != "read":
        raise errors.BridgeFault(
            "write_tool",
            f"{name} changes the project; it is previewed and applied, not called.",
            "Use change.preview and change.apply.",
            errors.INVALID_PARAMS,
        )
    if kind == "write" and tool.kind != "write":
        raise errors.BridgeFault(
            "read_tool",
            f"{name} only reads; call it with tool.call.",
            None,
            errors.INVALID_PARAMS,
        )
    return tool


def call(session, name, raw_args):
    tool = _tool(name, "read")
    args = _arguments(raw_args)
    schema.check(args, tool.parameters)
    with session.lock:
        if name != "session_status":
            session.require_attached()
        return tool.run(session, args)


def preview(session, name, raw_args):
    tool = _tool(name, "write")
    args = _arguments(raw_args)
    schema.check(args, tool.parameters)
    with session.lock:
        session.require_attached()
        if session.solving() and name not in ALLOWED_WHILE_SOLVING:
            raise errors.solver_running()
        prepared = tool.prepare(session, args)
    result = {
        "tool": name,
        "arguments": args,
        "summary": prepared.pop("summary"),
        "warnings": prepared.pop("warnings", []),
        "reversible": prepared.pop("reversible", True),
    }
    result.update(prepared)
    return result


def _preview_parts(preview_obj):
    if not isinstance(preview_obj, dict):
        raise errors.invalid_arguments("The preview must be the object that change.preview answered.")
    tool = _tool(preview_obj.get("tool"), "write")
    args = _arguments(preview_obj.get("arguments"))
    schema.check(args, tool.parameters)
    return tool, args


def begin_apply(session, preview_obj):
    """Checks the preview again and writes it. Returns either a finished answer
    or, for a calculation, a callable that waits for its end and answers."""
    tool, args = _preview_parts(preview_obj)
    with session.lock:
        session.require_attached()
        if session.solving() and tool.name not in ALLOWED_WHILE_SOLVING:
            raise errors.solver_running()
        tool.prepare(session, args)
        outcome = tool.perform(session, args)
        waiter = outcome.pop("wait", None)
        if waiter is None:
            session.persist()
            return _answer(session, tool, args, outcome), None

    def finish():
        waiter()
        with session.lock:
            outcome.update(outcome.pop("after_wait", lambda: {})())
            session.persist()
            return _answer(session, tool, args, outcome)

    return None, finish


def _answer(session, tool, args, outcome):
    answer = {
        "tool": tool.name,
        "project": outcome.pop("project", None),
        "feature": outcome.pop("feature", None),
        "undo": outcome.pop("undo", None),
    }
    answer.update(outcome)
    checks = tool.readback(session, args, answer)
    answer["status"] = verdict(checks)
    answer["checks"] = checks
    return answer


def edit(session, name, raw_args):
    """A change made in QUORIN's own window, behind the desk's back: the write
    happens at once, without preview or answer. Not for calculations."""
    tool = _tool(name, "write")
    args = _arguments(raw_args)
    schema.check(args, tool.parameters)
    with session.lock:
        session.require_document()
        tool.prepare(session, args)
        outcome = tool.perform(session, args)
        if "wait" in outcome:
            raise errors.invalid_arguments(f"{name} starts a calculation; it cannot be an edit.")
        session.persist()


def verify(session, preview_obj, result):
    tool, args = _preview_parts(preview_obj)
    if result is not None and not isinstance(result, dict):
        raise errors.invalid_arguments("The result must be the object that change.apply answered.")
    with session.lock:
        session.require_attached()
        checks = tool.readback(session, args, result or {})
    return {"status": verdict(checks), "checks": checks}


def verdict(checks):
    if not checks:
        return "unverifiable"
    return "verified" if all(c.get("ok") is True for c in checks) else "mismatch"


# --- helpers shared by the tool modules ------------------------------------


def same(a, b):
    """Read-back equality: numbers within a relative 1e-9, lists item by item."""
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def check_item(item, actual, expected, note=None):
    entry = {"item": item, "ok": same(actual, expected), "actual": actual, "expected": expected}
    if note:
        entry["note"] = note
    return entry


def fmt(value):
    if isinstance(value, bool):
        return "on" if value else "off"
    if isinstance(value, float):
        return f"{value:g}"
    if isinstance(value, list):
        return "[" + ", ".join(fmt(v) for v in value) + "]"
    if value is None:
        return "none"
    return str(value)
