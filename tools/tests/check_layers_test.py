#!/usr/bin/python3
"""tools/check-layers on small planted trees: each include below is put in a file of its own at
line 3, and the check must fail naming that file, line and folder, or pass."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layers")

# The table cases call the check in-process (a process each would take seconds); the whole-tree
# cases run the command.
_loader = importlib.machinery.SourceFileLoader("check_layers", CHECK)
check_layers = importlib.util.module_from_spec(importlib.util.spec_from_loader("check_layers", _loader))
_loader.exec_module(check_layers)

# Headers the planted files name that exist in every fixture tree (relative includes resolve
# through the file system, as the compiler's do).
EXISTING = ["src/engine/owner_msg.hpp", "src/tf/fft.hpp", "src/tf/tests/signals.hpp",
            "src/util/files.hpp"]

# (file, include, folder named in the failure or None when the include is allowed)
CASES = [
    # Down the chain is allowed, up or sideways is not.
    ("src/log/log.cpp", '"util/files.hpp"', None),
    ("src/util/files.cpp", '"log/log.hpp"', "src/util"),
    ("src/ron/reader.cpp", '"log/log.hpp"', None),
    ("src/tf/grid.cpp", '"ron/reader.hpp"', "src/tf"),
    ("src/project/jobs.hpp", '"engine/owner_msg.hpp"', "src/project"),
    ("src/engine/owner.cpp", '"project/store.hpp"', None),
    ("src/strip/align.cpp", '"settings/engine.hpp"', "src/strip"),
    ("src/proto/line.cpp", '"strip/eqfit.hpp"', None),
    ("src/analyzer/meter.cpp", '"audio/host.hpp"', None),
    ("src/audio/host.cpp", '"analyzer/meter.hpp"', "src/audio"),
    ("src/web/server.cpp", '"engine/owner.hpp"', "src/web"),
    ("src/ui/window/root.cpp", '"ui/panels/eq.hpp"', None),
    ("src/ui/link/link.cpp", '"ui/window/root.hpp"', "src/ui/link"),
    ("src/ui/link/link.cpp", '"engine/owner.hpp"', "src/ui/link"),
    ("desktop-shell/shell.cpp", '"ui/window/root.hpp"', None),
    # The framework stands on util alone; only interface code uses it.
    ("dravik/node.cpp", '"util/channel.hpp"', None),
    ("dravik/node.cpp", '"log/log.hpp"', "dravik"),
    ("src/ui/state/settings_store.hpp", '"dravik/reactive.hpp"', None),
    ("src/engine/publish.cpp", '"dravik/reactive.hpp"', "src/engine"),
    # The GUI toolkit only in interface folders and the tray.
    ("src/engine/main_loop.cpp", "<gtk/gtk.h>", "src/engine"),
    ("src/engine/main_loop.cpp", '"gtk/gtk.h"', "src/engine"),
    ("src/engine/main_loop.cpp", "<boost/asio/io_context.hpp>", None),
    ("src/supervisor/keeper.cpp", "<glib.h>", "src/supervisor"),
    ("src/supervisor/keeper.cpp", "<glib-object.h>", "src/supervisor"),
    ("src/supervisor/keeper.cpp", '"supervisor/tray/tray.hpp"', "src/supervisor"),
    ("src/supervisor/tray/tray.cpp", "<libayatana-appindicator/app-indicator.h>", None),
    ("src/supervisor/tray/tray.cpp", '"supervisor/keeper.hpp"', None),
    ("src/web/page.cpp", "<webkit2/webkit2.h>", "src/web"),
    ("src/web/page.cpp", "<JavaScriptCore/JavaScript.h>", "src/web"),
    ("src/ui/window/view.cpp", "<webkit2/webkit2.h>", None),
    ("desktop-shell/shell.cpp", "<gtk/gtk.h>", None),
    # Test code: test support of the folders below, never their private tests.
    ("src/project/store.cpp", '"util/testing/scratch.hpp"', "src/project"),
    ("src/project/tests/store_test.cpp", '"util/testing/scratch.hpp"', None),
    ("src/project/bench/bench_project.cpp", '"project/tests/fixture.hpp"', None),
    ("src/project/tests/store_test.cpp", '"ron/tests/records.hpp"', "src/project/tests"),
    ("src/project/tests/store_test.cpp", '"strip/testing/responses.hpp"', "src/project/tests"),
    ("src/project/testing/records.hpp", '"log/testing/log_capture.hpp"', None),
    ("src/ui/plot/tests/plot_test.cpp", '"dravik/testing/test_dom.hpp"', None),
    ("src/engine/tests/owner_test.cpp", '"dravik/testing/test_dom.hpp"', "src/engine/tests"),
    ("src/audio/hosts/pulse/tests/pulse_test.cpp", '"util/testing/scratch.hpp"', None),
    ("src/audio/hosts/pulse/pulse.cpp", '"util/testing/scratch.hpp"', "src/audio"),
    ("tools/fuzz/ron_reader_fuzz.cpp", '"ron/testing/records.hpp"', None),
    ("tools/fuzz/ron_reader_fuzz.cpp", '"dravik/node.hpp"', "tools/fuzz"),
    # Includes found through the including file's folder.
    ("src/tf/fft.cpp", '"fft.hpp"', None),
    ("src/tf/delay.cpp", '"tests/signals.hpp"', "src/tf"),
    ("src/project/disk.hpp", '"../engine/owner_msg.hpp"', "src/project"),
    ("src/project/disk.hpp", '"../util/files.hpp"', None),
    # Headers made by the build are nobody's.
    ("dravik/tests/assets_test.cpp", '"dravik_test_assets.hpp"', None),
    # Mode dispatch may name anything.
    ("src/main.cpp", '"ui/window/root.hpp"', None),
    ("src/main.cpp", "<gtk/gtk.h>", None),
]


def plant(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def run_check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


def file_including(include):
    return f"#pragma once\n// A planted file.\n#include {include}\n\nint x = 0;\n"


class CheckLayersTest(unittest.TestCase):
    def fixture(self):
        folder = tempfile.TemporaryDirectory(prefix="kv-layers-")
        self.addCleanup(folder.cleanup)
        plant(folder.name, {path: "#pragma once\n" for path in EXISTING})
        return folder.name

    def test_each_include_is_judged_by_its_folder(self):
        for path, include, folder in CASES:
            with self.subTest(file=path, include=include):
                root = self.fixture()
                plant(root, {path: file_including(include)})
                expected = [] if folder is None else [f"{path}:3: {folder} may not include {include}"]
                self.assertEqual(check_layers.check(root), expected)

    def test_a_clean_tree_passes_and_every_violation_of_a_tree_is_listed(self):
        root = self.fixture()
        allowed = {}
        for path, include, folder in CASES:
            if folder is None:
                allowed.setdefault(path, []).append(f"#include {include}\n")
        plant(root, {path: "".join(lines) for path, lines in allowed.items()})
        run = run_check(root)
        self.assertEqual((run.returncode, run.stdout), (0, ""))

        plant(root, {
            "src/util/numeric.hpp": '#pragma once\n#include "util/files.hpp"\n#include "log/log.hpp"\n',
            "src/engine/owner.cpp": '#include <vector>\n\n  #  include <gtk/gtk.h>\n'
                                    '// #include "ui/window/root.hpp"\n',
        })
        run = run_check(root)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout.splitlines(), [
            "src/engine/owner.cpp:3: src/engine may not include <gtk/gtk.h>",
            'src/util/numeric.hpp:3: src/util may not include "log/log.hpp"',
        ])

    def test_a_file_outside_every_folder_of_the_table_fails(self):
        root = self.fixture()
        plant(root, {"src/probe/probe.cpp": "int main() { return 0; }\n"})
        run = run_check(root)
        self.assertEqual(run.returncode, 1)
        self.assertIn("src/probe/probe.cpp: in no folder of the layering table", run.stdout)

    def test_build_folders_and_node_modules_are_not_read(self):
        root = self.fixture()
        plant(root, {"build/gen/x.cpp": '#include "engine/owner.hpp"\n',
                     "dravik/page/node_modules/addon/binding.cpp": "#include <gtk/gtk.h>\n"})
        run = run_check(root)
        self.assertEqual(run.returncode, 0, run.stdout)

    def test_in_a_git_checkout_new_files_count_and_ignored_ones_do_not(self):
        root = self.fixture()
        plant(root, {".gitignore": "/scratch/\n",
                     "scratch/x.cpp": '#include "engine/owner.hpp"\n',
                     "src/util/new.cpp": '#include "log/log.hpp"\n'})
        subprocess.run(["git", "init", "-q", root], check=True)
        run = run_check(root)
        self.assertEqual(run.stdout.splitlines(),
                         ['src/util/new.cpp:1: src/util may not include "log/log.hpp"'])


if __name__ == "__main__":
    unittest.main()
