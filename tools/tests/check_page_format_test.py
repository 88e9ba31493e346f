#!/usr/bin/python3
"""tools/check-page-format on a planted tree with the repository's .prettierrc.json: formatted
scripts pass, each unformatted one is named, node_modules is never read."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CHECK = os.path.join(TOOLS, "check-page-format")
CONFIG = os.path.join(TOOLS, "..", ".prettierrc.json")

# Right at width 100, wrong at prettier's default of 80: it shows that the check reads the
# repository's configuration.
FORMATTED = """"use strict";

// Double quotes, semicolons, trailing commas in broken lists.
function dravikSendQuery(channel, id) {
  channel.post(JSON.stringify({ method: "query", params: { id, method: "send", data: [] } }));
  return {
    id,
    channel,
  };
}
"""

UNFORMATTED = {
    # Single quotes and a missing semicolon.
    "dravik/page/query.js": "const x = 'query'\n",
    # A test module with a line past 100 columns.
    "dravik/page/tests/query.test.mjs":
        'import { test } from "node:test";\n\ntest("one", () => { const a = [1, 2, 3]; '
        'return a.map((value) => value * 2).filter((value) => value > 2).length; });\n',
    # Other folders' page scripts are checked as well.
    "src/ui/plot/page/plot.js": "function draw(){return 1}\n",
}


def plant(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def run_check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class CheckPageFormatTest(unittest.TestCase):
    def fixture(self):
        folder = tempfile.TemporaryDirectory(prefix="kv-page-format-")
        self.addCleanup(folder.cleanup)
        shutil.copy(CONFIG, os.path.join(folder.name, ".prettierrc.json"))
        plant(folder.name, {"dravik/page/interpreter.js": FORMATTED,
                            "dravik/page/tests/helpers.mjs": FORMATTED,
                            # Installed packages are not ours to format.
                            "dravik/page/node_modules/lib/index.js": "var a='b'\n"})
        return folder.name

    def test_formatted_scripts_pass(self):
        run = run_check(self.fixture())
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_each_unformatted_script_is_named(self):
        root = self.fixture()
        plant(root, UNFORMATTED)
        run = run_check(root)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        named = {line.removeprefix("[warn] ") for line in run.stderr.splitlines()}
        for path in UNFORMATTED:
            self.assertIn(path, named)
        for path in ("dravik/page/interpreter.js", "dravik/page/tests/helpers.mjs",
                     "dravik/page/node_modules/lib/index.js"):
            self.assertNotIn(path, named)


if __name__ == "__main__":
    unittest.main()
