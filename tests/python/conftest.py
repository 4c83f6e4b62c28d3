"""Fixtures for the korlink package's tests: a probe home of their own, and
korvane-sim processes that each test starts and stops.

CTest passes the built programs in the environment: KORLINK_LIBRARY,
KORVANE_SIM, KORLINK_TOOL, KORLINK_EXAMPLES, KORLINK_BUILD_DIR, KORLINK_CMAKE.
A test whose program is missing is skipped.
"""

from __future__ import annotations

import os
import select
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

if sys.version_info < (3, 9):
    pytest.exit("the korlink package needs Python 3.9 or later", returncode=1)


# Only a hang guard: each wait a test interrupts ends by Ctrl-C or a close,
# never by running out, and without the fix it would wait far longer.
HANG_GUARD_S = 60


def built(variable: str) -> str:
    """The path CTest passed in `variable`; skips the test without it."""
    path = os.environ.get(variable, "")
    if not path:
        pytest.skip(f"{variable} is not set: run the tests through ctest")
    return path


def skip_if_default_ports_exist() -> None:
    """Without a probe file the library tries USB:/dev/ttyUSB0..2; a test
    must not send to a real instrument."""
    if any(os.path.exists(f"/dev/ttyUSB{n}") for n in range(3)):
        pytest.skip("this machine has a /dev/ttyUSB0..2 that the default probe lines would open")


class ProbeHome:
    """HOME, XDG_CONFIG_HOME and the serial lock directory in a temporary
    directory, so the library reads only the probe file a test writes."""

    def __init__(self, root: Path) -> None:
        self.root = root
        self.xdg = root / "xdg"
        self.locks = root / "locks"
        for directory in (root / "home", self.xdg / "korvane", self.locks):
            directory.mkdir(parents=True)

    def write(self, *lines: str, name: str = "korvane.prb") -> Path:
        path = self.xdg / "korvane" / name
        path.write_text("".join(line + "\n" for line in lines))
        return path


@pytest.fixture
def probe_home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> ProbeHome:
    home = ProbeHome(tmp_path / "probe-home")
    monkeypatch.setenv("HOME", str(home.root / "home"))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home.xdg))
    monkeypatch.setenv("KORLINK_LOCK_DIR", str(home.locks))
    monkeypatch.delenv("KORLINK_TRACE", raising=False)
    return home


class Simulator:
    """A korvane-sim process; its first output line says where it serves."""

    def __init__(self, arguments: List[str]) -> None:
        self.process = subprocess.Popen(
            [built("KORVANE_SIM"), *arguments], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
        )
        self.first_line = self._read_line()

    def _read_line(self) -> str:
        assert self.process.stdout is not None
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stdout], [], [], 10)
            if not ready:
                break
            byte = os.read(self.process.stdout.fileno(), 1)
            if not byte:
                break
            line += byte
        if not line.endswith(b"\n"):
            self.stop()
            pytest.fail(f"korvane-sim announced nothing: {line!r}")
        return line.decode().strip()

    def wait(self) -> int:
        """Waits (at most 10 s) for the simulator to end by itself."""
        return self.process.wait(timeout=10)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()


@pytest.fixture
def simulator() -> Iterator[Callable[..., Simulator]]:
    """Starts korvane-sim with the arguments given; stops every one at the end."""
    started: List[Simulator] = []

    def start(*arguments: str) -> Simulator:
        sim = Simulator(list(arguments))
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


def run_until_announced(script: str, *arguments: str, log: Optional[Path] = None) -> subprocess.Popen[bytes]:
    """Starts `script` in a Python of its own; returns once it has printed
    its first line, which it does just before the wait to interrupt, and,
    with `log`, once its dialogue log shows the line busy with its command."""
    environment = dict(os.environ, **({"KORLINK_LOG": str(log)} if log else {}))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *arguments],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
    assert child.stdout is not None
    ready, _, _ = select.select([child.stdout], [], [], HANG_GUARD_S)
    if not ready or not child.stdout.readline():
        child.kill()
        pytest.fail(f"the script announced nothing: {child.communicate()[1].decode()}")
    deadline = time.monotonic() + HANG_GUARD_S
    while log is not None and (not log.exists() or log.read_text().count('"ev":"issue"') < 100):
        if time.monotonic() > deadline or child.poll() is not None:
            child.kill()
            pytest.fail(f"the command did not go out: {child.communicate()[1].decode()}")
        time.sleep(0.01)  # polls the log for a state; nothing waits on a moment
    return child
