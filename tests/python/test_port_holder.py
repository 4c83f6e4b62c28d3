"""A port another program holds is refused, and the error names the holder:
pyserial with exclusive=True holding a korvane-sim pseudo-terminal."""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path
from typing import Callable

import pytest

import korlink
from conftest import ProbeHome, Simulator

serial = pytest.importorskip("serial")


def flocked_by(device: str) -> int:
    """The process holding a flock on the device, from /proc/locks; 0 for none."""
    st = os.stat(device)
    key = f" {os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino} "
    for line in Path("/proc/locks").read_text().splitlines():
        if key in line and "FLOCK" in line and "->" not in line:
            return int(line.split(key)[0].split()[-1])
    return 0


def test_open_names_the_program_holding_the_port(probe_home: ProbeHome,
                                                 simulator: Callable[..., Simulator]) -> None:
    device = simulator("--pty").first_line
    holder = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import serial, signal, sys; s = serial.Serial(sys.argv[1], exclusive=True); signal.pause()", device])
    try:
        deadline = time.monotonic() + 30  # a hang guard only
        while flocked_by(device) != holder.pid:
            assert time.monotonic() < deadline, "pyserial never took the port"
            time.sleep(0.01)
        with pytest.raises(korlink.LinkError) as error:
            korlink.open(f"TTY:{device}")
        assert f"port locked by PID {holder.pid} (python3)" in str(error.value)
    finally:
        holder.terminate()
        holder.wait(timeout=30)
    with korlink.open(f"TTY:{device}") as link:
        assert link.query_text("?").strip() == "QM001003"
