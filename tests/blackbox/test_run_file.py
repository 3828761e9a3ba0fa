"""run_file.py, which ctest runs every black-box file with: a skip passes on a developer's
machine and fails under CI=true, naming the test and its reason."""
import os
import subprocess
import sys
import tempfile
import unittest

RUN_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_file.py")

SAMPLE = """import unittest

class Sample(unittest.TestCase):
    def test_runs(self):
        pass

    def test_needs_a_peer(self):
        self.skipTest("no peer here")
"""


class RunFile(unittest.TestCase):
    def run_sample(self, body, ci):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "sample_file.py"), "w") as f:
                f.write(body)
            env = {k: v for k, v in os.environ.items() if k != "CI"}
            if ci:
                env["CI"] = ci
            return subprocess.run([sys.executable, RUN_FILE, "sample_file"], cwd=d, env=env,
                                  capture_output=True, text=True, timeout=60)

    def test_a_skip_fails_only_under_ci(self):
        for ci, status in ((None, 0), ("false", 0), ("true", 1)):
            with self.subTest(ci=ci):
                done = self.run_sample(SAMPLE, ci)
                self.assertEqual(done.returncode, status, done.stderr)
        self.assertIn("sample_file.Sample.test_needs_a_peer was skipped, and under CI=true every test must run: "
                      "no peer here", done.stderr)

    def test_a_failure_fails_and_a_clean_run_passes_under_ci(self):
        failing = SAMPLE.replace('self.skipTest("no peer here")', "self.fail()")
        self.assertEqual(self.run_sample(failing, "true").returncode, 1)
        passing = SAMPLE.replace('self.skipTest("no peer here")', "pass")
        self.assertEqual(self.run_sample(passing, "true").returncode, 0)


if __name__ == "__main__":
    unittest.main()
