#!/usr/bin/python3
"""tools/with-display.sh run several times at once, each run in a network namespace of its own as
the display tests are: every run gets a working display, and no two share a display number (the
number names the server's keymap file in a folder all servers share)."""

import os
import subprocess
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
IN_NETNS = os.path.join(TOOLS, "in-netns.sh")
WITH_DISPLAY = os.path.join(TOOLS, "with-display.sh")


class WithDisplay(unittest.TestCase):
    def test_runs_at_once_in_namespaces_of_their_own_get_numbers_of_their_own(self):
        # Each run keeps its display until every run has one, so all are up together.
        script = 'xdpyinfo >/dev/null && echo "$DISPLAY" && sleep 2'
        runs = [
            subprocess.Popen([IN_NETNS, WITH_DISPLAY, "sh", "-c", script],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(4)
        ]
        displays = []
        for run in runs:
            out, err = run.communicate(timeout=90)
            self.assertEqual(run.returncode, 0, err)
            displays.append(out.strip())
        self.assertEqual(len(set(displays)), len(displays), displays)


if __name__ == "__main__":
    unittest.main()
