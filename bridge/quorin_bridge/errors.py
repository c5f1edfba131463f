"""Errors the bridge answers with.

Every failure of a request reaches the caller as one JSON-RPC 2.0 error
object whose `data` carries a symbolic `code` and, where the user can do
something about it, a `hint`. The desk reads `data.code` and `data.hint`;
the numeric JSON-RPC code is there for generic clients only.
"""

# Numeric JSON-RPC codes, by the kind of failure.
PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603
SERVER_ERROR = -32000


class BridgeFault(Exception):
    """A request failed in a way the caller should be told about."""

    def __init__(self, code, message, hint=None, rpc_code=SERVER_ERROR, extra=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.hint = hint
        self.rpc_code = rpc_code
        self.extra = extra or {}

    def to_error(self):
        data = {"code": self.code}
        if self.hint is not None:
            data["hint"] = self.hint
        data.update(self.extra)
        return {"code": self.rpc_code, "message": self.message, "data": data}


def invalid_arguments(message, hint=None):
    return BridgeFault("invalid_arguments", message, hint, INVALID_PARAMS)


def not_found(message, hint=None):
    return BridgeFault("not_found", message, hint)


def not_running():
    return BridgeFault(
        "not_running",
        "The bridge is not attached to a running QUORIN session.",
        "Start QUORIN and attach the bridge to it.",
    )


def disconnected():
    return BridgeFault(
        "disconnected",
        "The connection to QUORIN was lost.",
        "Attach the bridge to QUORIN again.",
    )


def no_document():
    return BridgeFault(
        "no_document", "No model is open in QUORIN.", "Open a model first (open_model)."
    )


def solver_running():
    return BridgeFault(
        "solver_running",
        "QUORIN is solving; this change cannot be made while the calculation runs.",
        "Wait for the calculation to finish or stop it.",
    )
