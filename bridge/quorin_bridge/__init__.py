"""Quorin Desk's bridge to QUORIN: line-delimited JSON-RPC 2.0 over standard
input and output. On systems without QUORIN's automation interface it runs a
simulated QUORIN session (--fake)."""

# Registers the tools in catalogue order: reads first, then writes.
from . import reads, writes  # noqa: F401
