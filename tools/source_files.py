"""The files the house checks look at: in a git checkout the tracked files plus new ones that
git does not ignore (so a file is checked before its first commit, and build folders never are);
elsewhere every file under the root apart from build folders, node_modules and hidden folders."""

import os
import subprocess


def _is_git_top(root):
    try:
        out = subprocess.run(
            ["git", "-C", root, "rev-parse", "--show-toplevel"],
            capture_output=True, text=True, check=False)
    except FileNotFoundError:
        return False
    # A folder inside some other checkout (a fixture under a repository, say) is not one.
    return out.returncode == 0 and os.path.realpath(out.stdout.strip()) == os.path.realpath(root)


def _skipped_folder(name):
    return name.startswith(".") or name.startswith("build") or name == "node_modules"


def list_files(root, suffixes):
    """Paths relative to root, with '/' separators, sorted, of files ending in one of suffixes."""
    suffixes = tuple(suffixes)
    if _is_git_top(root):
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            capture_output=True, check=True).stdout.decode()
        names = {p for p in out.split("\0") if p}
        # A file deleted but not yet committed is still in the index.
        found = [p for p in names if p.endswith(suffixes) and os.path.isfile(os.path.join(root, p))]
        return sorted(p for p in found if "node_modules" not in p.split("/"))
    found = []
    for here, folders, files in os.walk(root):
        folders[:] = [f for f in folders if not _skipped_folder(f)]
        for f in files:
            if f.endswith(suffixes):
                found.append(os.path.relpath(os.path.join(here, f), root).replace(os.sep, "/"))
    return sorted(found)
