"""Runs one unittest module as one ctest test: python3 run_suite.py MODULE.

The exit status is 0 when every test passed, 1 when any failed, and 77 when
every test was skipped (a Wine suite in the native build, say), which ctest
reports as skipped (SKIP_RETURN_CODE) rather than as passed.
"""

import os
import sys
import unittest

SKIPPED = 77


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: run_suite.py MODULE\n")
        return 2
    # The module and the harness it imports lie in the working directory.
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
