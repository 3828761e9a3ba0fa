"""Runs one black-box file as `python3 -m unittest -v NAME` does; ctest runs every file this way.

Under CI=true a skipped test fails the run, with its reason: a test whose peer cannot run on the
CI machine (no root, no dockerd, no RabbitMQ, no haproxy) has tested nothing, and a green run
must mean that every test ran."""
import os
import sys
import unittest


def main(argv):
    sys.path.insert(0, os.getcwd())  # as `python3 -m unittest` finds the file
    result = unittest.main(module=None, argv=[argv[0], "-v", *argv[1:]], exit=False).result
    if os.environ.get("CI") == "true" and result.skipped:
        for test, reason in result.skipped:
            print(f"FAIL: {test.id()} was skipped, and under CI=true every test must run: {reason}", file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
