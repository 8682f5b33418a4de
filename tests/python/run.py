"""Runs one test class of a test file for ctest (python/CMakeLists.txt):

    run.py tests/python/test_containers.py Containers

Every case is printed with its outcome. When every case of the class
skipped, the last line is "WFX-SKIPPED: " with the reasons, which ctest
shows as a skipped test; a failure or error exits with status 1.
"""
import importlib.util
import os
import sys
import unittest


def main():
    path, name = sys.argv[1], sys.argv[2]
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    spec = importlib.util.spec_from_file_location(os.path.splitext(os.path.basename(path))[0], path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(getattr(module, name))
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        reasons = sorted({reason for _, reason in result.skipped})
        print("WFX-SKIPPED: " + "; ".join(reasons))
    elif result.skipped:
        print(f"{len(result.skipped)} of {result.testsRun} cases skipped: " +
              "; ".join(sorted({reason for _, reason in result.skipped})))
    return 0


if __name__ == "__main__":
    sys.exit(main())
