"""python3 -m quorin_bridge --trace PATH --pid N [--progid X] [--fake]"""

import argparse
import os
import sys

from . import errors, model, scenario
from .server import Server, Trace, _log


def _parse(argv):
    parser = argparse.ArgumentParser(prog="quorin_bridge", description="Quorin Desk's bridge to QUORIN.")
    parser.add_argument("--trace", help="file to append a trace of every request and answer to")
    parser.add_argument("--pid", type=int, default=0, help="QUORIN process to attach to; 0 for the only one")
    parser.add_argument("--progid", default="", help="automation ProgID of the QUORIN installation")
    parser.add_argument("--fake", action="store_true", help="run a simulated QUORIN session")
    args = parser.parse_args(argv)
    if args.pid < 0:
        parser.error("--pid must not be negative")
    return args


def main(argv=None):
    args = _parse(sys.argv[1:] if argv is None else argv)
    # Standard output carries protocol lines only: keep our own handle to it
    # and send anything else that would be printed there to standard error.
    out = os.fdopen(os.dup(sys.stdout.fileno()), "wb")
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    sys.stdout = sys.stderr

    trace = Trace(args.trace)
    session = None
    fatal = None
    scen = None
    try:
        scen = scenario.load_from_environment()
    except scenario.ScenarioError as exc:
        fatal = f"The bridge's test scenario ({scenario.ENV_VAR}) is unusable: {exc}"
        _log(fatal)
    if args.fake:
        try:
            session = model.Session(args.pid, args.progid.strip(), model.env_solve_seconds(),
                                    os.environ.get(model.STATE_ENV_VAR) or None)
        except errors.BridgeFault as fault:
            fatal = fault.message
            _log(fatal)
            session = model.Session(args.pid, args.progid.strip(), model.env_solve_seconds())
        _log(f"simulated QUORIN session, pid {session.quorin_pid}, {session.progid}")
    else:
        _log("QUORIN automation is not available on this system; run with --fake for the simulated session")
    server = Server(out, trace, session, fatal, scen)
    server.start()
    server.serve(sys.stdin.buffer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
