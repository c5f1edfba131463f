"""What every window test's runner shares: its command line and unittest."""
import argparse
import os
import sys
import unittest


def arguments(*required, make_out=False):
    """The runner's --options (each one required) and what is left for unittest."""
    parser = argparse.ArgumentParser()
    for name in required:
        parser.add_argument("--" + name, required=True)
    args, rest = parser.parse_known_args()
    if make_out:
        os.makedirs(args.out, exist_ok=True)
    return args, rest


def run_tests(rest):
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
