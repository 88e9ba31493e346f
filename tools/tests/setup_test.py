#!/usr/bin/python3
"""tools/setup.sh against the real dpkg-query reading a package database of the test's own: it asks
dpkg once for the whole list, and hands apt-get exactly the packages that are not installed, in the
list's order (apt-get and sudo are stand-ins that record what they were asked)."""

import os
import shutil
import subprocess
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SETUP = os.path.join(TOOLS, "setup.sh")

RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >> "$KV_TEST_CALLS"
"""


def setup_packages():
    """The package list as the script itself declares it."""
    script = 'eval "$(sed -n "/^packages=(/,/^)/p" "$1")"; printf "%s\\n" "${packages[@]}"'
    out = subprocess.run(["bash", "-c", script, "_", SETUP], check=True, capture_output=True,
                         text=True).stdout
    return out.split()


def status_entry(name, status):
    return (f"Package: {name}\nStatus: {status}\nMaintainer: Nobody <nobody@example.org>\n"
            f"Architecture: amd64\nVersion: 1.0\nDescription: fixture\n\n")


class Setup(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kv-setup-test-")
        self.addCleanup(shutil.rmtree, self.dir)
        # A tree of its own: without the node lock files the script runs no npm.
        os.makedirs(os.path.join(self.dir, "tree", "tools"))
        self.script = os.path.join(self.dir, "tree", "tools", "setup.sh")
        shutil.copy(SETUP, self.script)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        real_query = shutil.which("dpkg-query")
        self.assertIsNotNone(real_query)
        self.tool("dpkg-query", RECORDER + f'exec {real_query} "$@"\n')
        self.tool("apt-get", RECORDER)
        self.tool("sudo", RECORDER + 'exec "$@"\n')
        self.admin = os.path.join(self.dir, "dpkg")
        os.makedirs(os.path.join(self.admin, "info"))
        open(os.path.join(self.admin, "available"), "w").close()
        self.calls = os.path.join(self.dir, "calls")

    def tool(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(body)
        os.chmod(path, 0o755)

    def run_setup(self, statuses):
        with open(os.path.join(self.admin, "status"), "w") as f:
            for name, status in statuses.items():
                f.write(status_entry(name, status))
        open(self.calls, "w").close()
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"],
                   DPKG_ADMINDIR=self.admin, KV_TEST_CALLS=self.calls)
        run = subprocess.run([self.script], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.calls) as f:
            calls = [line.split() for line in f]
        # sudo only passes a command on (as root it is not used at all).
        return [c for c in calls if c[0] != "sudo"], run.stdout

    def test_one_query_and_exactly_the_missing_packages_installed(self):
        packages = setup_packages()
        self.assertGreater(len(packages), 10)
        first, removed, half, held, last = (packages[0], packages[3], packages[5], packages[7],
                                            packages[-1])
        everything = {p: "install ok installed" for p in packages}
        cases = [
            ("everything installed", everything, []),
            ("a held package is installed", dict(everything, **{held: "hold ok installed"}), []),
            ("unknown to dpkg, removed with its configuration kept, or half set up",
             {**{p: s for p, s in everything.items() if p not in (first, last)},
              removed: "deinstall ok config-files", half: "install ok half-configured",
              held: "hold ok installed"},
             [first, removed, half, last]),
            ("an empty database", {}, packages),
        ]
        for name, statuses, missing in cases:
            with self.subTest(name):
                calls, out = self.run_setup(statuses)
                queries = [c for c in calls if c[0] == "dpkg-query"]
                self.assertEqual(len(queries), 1, queries[:3])
                installs = [c for c in calls if c[0] == "apt-get" and "install" in c]
                if not missing:
                    self.assertEqual([c for c in calls if c[0] == "apt-get"], [])
                    self.assertNotIn("installing", out)
                    continue
                self.assertEqual(len(installs), 1, calls)
                self.assertEqual([a for a in installs[0][1:] if not a.startswith("-")][1:],
                                 missing)
                updates = [i for i, c in enumerate(calls) if c[:2] == ["apt-get", "update"]]
                self.assertEqual(len(updates), 1, calls)
                self.assertLess(updates[0], calls.index(installs[0]))


if __name__ == "__main__":
    unittest.main()
