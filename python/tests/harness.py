"""rc522d under rc522-sim for the module's tests and the docs' examples.

The programs come from the environment that CTest sets: RC522_SIM (the
rc522-sim command, '|'-separated, with its --preload) and RC522D (the
service).  Each Service runs in a temporary folder that is removed after.
"""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from typing import List, Optional


def programs() -> Optional[tuple]:
    sim, daemon = os.environ.get("RC522_SIM"), os.environ.get("RC522D")
    if not sim or not daemon:
        return None
    return [p for p in sim.split("|") if p], daemon


def need_programs(case: unittest.TestCase) -> tuple:
    p = programs()
    if p is None:
        case.skipTest("RC522_SIM and RC522D name rc522-sim and rc522d (CTest sets them)")
    return p


# A desk's times count from the service's start in real time (rc522d's API
# waits in poll, so the emulator's clock follows the real one), and a test's
# client connects only once the service listens: on a busy machine a client's
# start (a new Python process above all) can take longer than a first card's
# few hundred milliseconds.  Every time of a desk, and its duration, moves
# this much later, so that clients have subscribed before anything happens;
# the times between events stay as written.
LEAD_MS = 2000
AT_MS = re.compile(r"\bat (\d+) ms\b")


def later(statement: str) -> str:
    """A scenario statement with its time LEAD_MS later."""
    return AT_MS.sub(lambda m: f"at {int(m.group(1)) + LEAD_MS} ms", statement)


class Service:
    """rc522d on the emulator with its API on a socket in a fresh folder."""

    def __init__(self, sim: List[str], daemon: str, statements: List[str], duration_ms: int,
                 api_toml: str = "", folder: Optional[str] = None, reader: str = "desk") -> None:
        self.own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="rc522-py-")
        self.socket = os.path.join(self.folder, "rc522d.sock")
        config = os.path.join(self.folder, "rc522d.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f'[service]\nhealth_interval_ms = 1000\n[[reader]]\nname = "{reader}"\n'
                    f'[api]\nsocket = "{self.socket}"\n{api_toml}')
        argv = list(sim)
        for s in statements:
            argv += ["--line", later(s)]
        argv += ["--duration", str(duration_ms + LEAD_MS), "--", daemon, "--config", config]
        self.err_path = os.path.join(self.folder, f"stderr-{time.monotonic_ns()}")
        self.err = open(self.err_path, "w+", encoding="utf-8")
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.err, text=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and "api: listening on" not in self.stderr():
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        if "api: listening on" not in self.stderr():
            self.stop()
            raise RuntimeError("rc522d did not open its socket: " + self.stderr())

    def stderr(self) -> str:
        with open(self.err_path, encoding="utf-8") as f:
            return f.read()

    def wait(self, timeout: float = 60) -> List[str]:
        """Waits for the run's end; the service's event lines."""
        out, _ = self.process.communicate(timeout=timeout)
        return [l for l in out.splitlines() if l]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()
        self.err.close()

    def close(self) -> None:
        self.stop()
        if self.own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self) -> "Service":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


CARD_A = "card A mifare-classic-1k:uid=0A1B00FF"
