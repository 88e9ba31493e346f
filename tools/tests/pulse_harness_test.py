#!/usr/bin/python3
"""tools/pulse-harness in a scratch folder of its own: the daemon it starts answers with the loop
sinks and the ALSA configuration, `stop` ends exactly that daemon, and a pid file that names
another process (a pid reused since) never gets that process signalled."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pulse-harness")


def client_env(folder):
    out = subprocess.run([HARNESS, "env", folder], check=True, capture_output=True, text=True)
    env = dict(os.environ)
    env.pop("PULSE_RUNTIME_PATH", None)
    for line in out.stdout.splitlines():
        name, value = line.split("=", 1)
        env[name] = value
    return env


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


class PulseHarness(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="kv-harness-")
        self.folder = os.path.join(self.scratch.name, "pulse")
        self.addCleanup(self.scratch.cleanup)
        # Whatever happens, nothing of ours outlives the test.
        self.addCleanup(subprocess.run, [HARNESS, "stop", self.folder], check=False)

    def test_start_answers_and_stop_ends_exactly_the_daemon(self):
        subprocess.run([HARNESS, "start", self.folder], check=True, capture_output=True)
        env = client_env(self.folder)
        sinks = subprocess.run(["pactl", "list", "short", "sinks"], env=env, check=True,
                               capture_output=True, text=True).stdout
        for name, rate in (("kv_loop", "48000Hz"), ("kv_loop_44k", "44100Hz"),
                           ("kv_loop_96k", "96000Hz")):
            line = next(l for l in sinks.splitlines() if l.split("\t")[1] == name)
            self.assertIn("float32le 2ch " + rate, line)
        with open(os.path.join(env["HOME"], ".asoundrc")) as f:
            self.assertIn("pcm.kv_loop_play", f.read())
        with open(os.path.join(self.folder, "daemon.pid")) as f:
            pid = int(f.read().split()[0])
        self.assertTrue(alive(pid))

        subprocess.run([HARNESS, "stop", self.folder], check=True, capture_output=True)
        self.assertFalse(alive(pid))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "daemon.pid")))
        self.assertNotEqual(
            subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode, 0)

    def test_a_pid_file_naming_another_process_signals_nobody(self):
        decoy = subprocess.Popen(["sleep", "60"])
        self.addCleanup(decoy.wait)
        self.addCleanup(decoy.kill)
        os.makedirs(self.folder)
        # The decoy's pid with a start time it does not have, as after a reuse of the pid.
        with open(os.path.join(self.folder, "daemon.pid"), "w") as f:
            f.write(f"{decoy.pid} 1\n")
        subprocess.run([HARNESS, "stop", self.folder], check=True, capture_output=True)
        time.sleep(0.1)
        self.assertIsNone(decoy.poll(), "the decoy was signalled")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "daemon.pid")))


if __name__ == "__main__":
    unittest.main()
