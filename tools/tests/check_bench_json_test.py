#!/usr/bin/python3
"""tools/check-bench-json on stand-in benchmarks: JSON alone passes, a child's line among it or
after it fails, and so do a failed run and a run without benchmarks."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-bench-json")

RESULT = '{"context": {"date": "x"}, "benchmarks": [{"name": "BM_A", "real_time": 1.0}]}'


def stand_in(folder, name, body):
    """A benchmark that runs `body` as a shell script; it sees the arguments it was given."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


class CheckBenchJson(unittest.TestCase):
    def run_check(self, body, *args):
        with tempfile.TemporaryDirectory() as folder:
            bench = stand_in(folder, "bench_x", body)
            return subprocess.run([sys.executable, CHECK, bench, *args], capture_output=True,
                                  text=True)

    def test_cases(self):
        cases = [
            ("JSON alone", f"echo '{RESULT}'", 0),
            ("a child's line to standard error", f"echo 'run 1' >&2; echo '{RESULT}'", 0),
            ("a child's line before", f"echo 'run 1'; echo '{RESULT}'", 1),
            ("a line after", f"echo '{RESULT}'; echo 'run 0'", 1),
            ("a failed run", f"echo '{RESULT}'; exit 3", 1),
            ("no benchmark", "echo '{\"benchmarks\": []}'", 1),
            ("nothing", "true", 1),
        ]
        for what, body, code in cases:
            with self.subTest(what):
                self.assertEqual(self.run_check(body).returncode, code)

    def test_asks_for_json_and_passes_the_arguments_on(self):
        body = ('[ "$1" = --benchmark_format=json ] && [ "$2" = --benchmark_filter=A ] && '
                f"echo '{RESULT}'")
        run = self.run_check(body, "--benchmark_filter=A")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "BM_A\n")


if __name__ == "__main__":
    unittest.main()
