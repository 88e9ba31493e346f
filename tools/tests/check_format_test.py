#!/usr/bin/python3
"""tools/check-format on a planted tree with the repository's .clang-format: formatted files
pass, each unformatted one is named, and a missing clang-format is a failure, not a pass."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CHECK = os.path.join(TOOLS, "check-format")
STYLE = os.path.join(TOOLS, "..", ".clang-format")

# Right under the repository's style (four-space bodies, 100 columns), wrong under clang-format's
# default: it shows that the check reads the repository's .clang-format.
FORMATTED = """#include <string>

namespace kv {

// Four-space bodies and lines longer than 80 columns: this repository's style.
int count_words(const std::string& text, char separator, bool skip_empty_words_at_both_ends) {
    int words = 0;
    for (char c : text) {
        if (c == separator) ++words;
    }
    return skip_empty_words_at_both_ends ? words : words + 1;
}

}  // namespace kv
"""

UNFORMATTED = {
    # Spacing inside a line.
    "src/util/spacing.cpp": "#include <string>\n\nint  f( int x ){ return x; }\n",
    # A line past 100 columns.
    "dravik/long.hpp": "#pragma once\n\nint g(int first_argument, int second_argument, int third_argument, "
                       "int fourth_argument, int fifth_argument);\n",
    # Includes out of order.
    "src/tf/tests/order_test.cpp": "#include <vector>\n#include <string>\n",
}


def plant(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def run_check(root, env=None):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, env=env)


class CheckFormatTest(unittest.TestCase):
    def fixture(self):
        folder = tempfile.TemporaryDirectory(prefix="kv-format-")
        self.addCleanup(folder.cleanup)
        shutil.copy(STYLE, os.path.join(folder.name, ".clang-format"))
        plant(folder.name, {"src/util/words.cpp": FORMATTED, "src/util/words.hpp": FORMATTED})
        return folder.name

    def test_formatted_files_pass(self):
        run = run_check(self.fixture())
        self.assertEqual((run.returncode, run.stdout), (0, ""), run.stderr)

    def test_each_unformatted_file_is_named_with_its_first_bad_line(self):
        root = self.fixture()
        plant(root, UNFORMATTED)
        # Build output is not the tree's code.
        plant(root, {"build/generated.cpp": UNFORMATTED["src/util/spacing.cpp"]})
        run = run_check(root)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            "dravik/long.hpp:3: not as clang-format writes it",
            "src/tf/tests/order_test.cpp:1: not as clang-format writes it",
            "src/util/spacing.cpp:3: not as clang-format writes it",
        ])
        self.assertIn("3 of 5 C++ files need clang-format -i", run.stderr)

    def test_without_clang_format_the_check_fails(self):
        root = self.fixture()
        run = run_check(root, env={"PATH": "/nonexistent"})
        self.assertEqual(run.returncode, 2)
        self.assertIn("clang-format is not installed", run.stderr)


if __name__ == "__main__":
    unittest.main()
