#!/usr/bin/python3
"""tools/load-hog: the busy processes it starts run until it stops them, it stops exactly those,
and a pid file that names anyone else's process (a pid reused since) never gets it signalled."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

HOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load-hog")
MARKER = "karvelt-load-hog"


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def live_hogs(where):
    """The live hogs whose stat fields (after the command name) satisfy `where`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if fields[0] != "Z" and MARKER.encode() in cmdline and where(fields):
            found.append(int(entry))
    return found


def hogs_of(pid_of_parent):
    """The hogs whose parent is the given process."""
    return live_hogs(lambda fields: int(fields[1]) == pid_of_parent)


def hogs_in_session(session):
    """The hogs of a session (a start made in a session of its own)."""
    return live_hogs(lambda fields: int(fields[3]) == session)


def wait_until(predicate, what, limit_s=30):
    deadline = time.monotonic() + limit_s
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {limit_s} s: {what}")
        time.sleep(0.02)


class LoadHog(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="kv-load-hog-")
        self.addCleanup(self.scratch.cleanup)
        self.file = os.path.join(self.scratch.name, "hogs.pid")
        self.addCleanup(subprocess.run, [HOG, "stop", self.file], check=False)

    def bystander(self):
        proc = subprocess.Popen(["sleep", "600"])
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return proc

    def recorded(self):
        with open(self.file) as f:
            return [tuple(line.split()) for line in f if line.strip()]

    def test_start_runs_busy_processes_and_stop_ends_exactly_those(self):
        other = self.bystander()
        subprocess.run([HOG, "start", "3", self.file], check=True, capture_output=True)
        pids = [int(pid) for pid, _ in self.recorded()]
        self.assertEqual(len(set(pids)), 3)
        for pid in pids:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                self.assertIn(MARKER.encode(), f.read())
            first = cpu_ticks(pid)
            wait_until(lambda: cpu_ticks(pid) > first, f"hog {pid} using the processor")

        again = subprocess.run([HOG, "start", "1", self.file], capture_output=True, text=True)
        self.assertNotEqual(again.returncode, 0, "a second start over live hogs must refuse")
        self.assertIn("stop them first", again.stderr)
        self.assertEqual([int(pid) for pid, _ in self.recorded()], pids)

        subprocess.run([HOG, "stop", self.file], check=True, capture_output=True)
        for pid in pids:
            self.assertFalse(alive(pid), f"hog {pid} outlived stop")
        self.assertTrue(alive(other.pid))
        self.assertFalse(os.path.exists(self.file))

    def test_a_stop_while_the_start_is_still_starting_stops_every_one(self):
        start = subprocess.Popen([HOG, "start", "30", self.file], start_new_session=True,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(start.wait)
        wait_until(lambda: os.path.exists(self.file) and len(self.recorded()) >= 1,
                   "the first hog recorded")
        subprocess.run([HOG, "stop", self.file], check=True, capture_output=True, timeout=120)
        start.wait(timeout=120)
        wait_until(lambda: not hogs_in_session(start.pid), "every hog of that start ending")

    def test_stop_leaves_a_process_that_only_took_a_recorded_pid(self):
        cases = [
            # (what the file says of the bystander, why it is not ours)
            ("right start time, not the hog's command", lambda p: start_time(p)),
            ("the hog's start time was another", lambda p: str(int(start_time(p)) + 1)),
        ]
        for why, recorded_start in cases:
            with self.subTest(why):
                other = self.bystander()
                with open(self.file, "w") as f:
                    f.write(f"{other.pid} {recorded_start(other.pid)}\n")
                subprocess.run([HOG, "stop", self.file], check=True, capture_output=True)
                self.assertTrue(alive(other.pid))
                fresh = subprocess.run([HOG, "start", "1", self.file], capture_output=True)
                self.assertEqual(fresh.returncode, 0, "a stale file must not block a start")
                subprocess.run([HOG, "stop", self.file], check=True, capture_output=True)

    def test_the_foreground_hogs_end_with_it_however_it_ends(self):
        for how in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal.Signals(how).name):
                hog = subprocess.Popen([HOG, "2"], stdout=subprocess.PIPE, text=True)
                self.addCleanup(hog.stdout.close)
                self.addCleanup(hog.wait)
                self.addCleanup(lambda: hog.poll() is None and hog.kill())
                self.assertIn("busy processes running", hog.stdout.readline())
                pids = hogs_of(hog.pid)
                self.assertEqual(len(pids), 2)
                hog.send_signal(how)
                hog.wait(timeout=60)
                for pid in pids:
                    wait_until(lambda: not alive(pid), f"hog {pid} ending with its starter")

    def test_bad_arguments_start_nothing(self):
        for args in (["0"], ["many"], ["start", "2"], ["stop"], ["-1"]):
            with self.subTest(args=args):
                run = subprocess.run([HOG, *args], capture_output=True, text=True)
                self.assertEqual(run.returncode, 2)
                self.assertIn("usage", run.stderr)


if __name__ == "__main__":
    unittest.main()
