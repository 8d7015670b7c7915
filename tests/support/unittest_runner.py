"""The one entry point of the Python tests. A test script declares its own options (build
directories, the tool under test, a work directory) in an argparse parser; they are parsed
here and handed to the script's `prepare`, and whatever is left goes to unittest, so that
its options (-k PATTERN, -f, ...) work on every script:

  if __name__ == "__main__":
      sys.exit(unittest_runner.run(options(), prepare))

The run prints one closing line, `NAME: passed in N s` or `NAME: FAILED in N s`, and exits
0 only when every test passed."""

import argparse
import os
import signal
import sys
import time
import unittest
from typing import Callable


class NotReady(Exception):
    """Raised by `prepare` when something the tests need is missing: the run fails before
    any test starts, with this reason."""


def _interrupted(*_):
    # KeyboardInterrupt is the one exception unittest lets through, so a SIGTERM (a harness's
    # time limit) stops the run where it is and the script's exit handlers still run.
    raise KeyboardInterrupt


def run(parser: argparse.ArgumentParser,
        prepare: Callable[[argparse.Namespace], None]) -> int:
    """Parses the script's options, prepares, runs the tests of the script; its exit code."""
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    options, rest = parser.parse_known_args()
    try:
        prepare(options)
    except NotReady as reason:
        print(f"{name}: FAILED before any test: {reason}", file=sys.stderr)
        return 1
    signal.signal(signal.SIGTERM, _interrupted)
    started = time.monotonic()
    try:
        program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2,
                                exit=False)
    except KeyboardInterrupt:
        print(f"{name}: FAILED: interrupted", file=sys.stderr)
        return 130
    passed = program.result.wasSuccessful()
    print(f"{name}: {'passed' if passed else 'FAILED'} in {time.monotonic() - started:.0f} s",
          file=sys.stderr)
    return 0 if passed else 1
