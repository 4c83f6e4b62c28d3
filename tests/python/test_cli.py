"""python3 -m korlink: the korlink tool's scan and send for machines without it."""

from __future__ import annotations

import os
import subprocess
import sys
from typing import Callable, List, Optional

import pytest

from conftest import ProbeHome, Simulator, built, skip_if_default_ports_exist

LINES = ["NIL:", "NIL:QN000120:BENCH-02:NORDLAB_"]


def run(arguments: List[str], program: Optional[str] = None) -> subprocess.CompletedProcess[bytes]:
    """The package's command line, or with `program` the tool's."""
    command = [program] if program else [sys.executable, "-m", "korlink"]
    return subprocess.run([*command, *arguments], capture_output=True, env=dict(os.environ), timeout=120)


def test_scan_lists_the_links(probe_home: ProbeHome) -> None:
    probe_home.write(*LINES)
    result = run(["scan"])
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == (
        b"[0] NIL:QM001003:SIMULATE:TALVENOR\n[1] NIL:QN000120:BENCH-02:NORDLAB_\n2 links open from korvane.prb\n"
    )


@pytest.mark.parametrize(
    "arguments, output",
    [
        (["send", "?"], b".QM001003.\n"),
        (["send", "--link", "1", "--hex", "?", "?"], b"0D,51,4E,30,30,30,31,32,30,0D,\n" * 2),
        (["send", "--link", "nil:qn000120:bench-02:nordlab_", "?"], b".QN000120.\n"),
    ],
)
def test_send_prints_each_reply(probe_home: ProbeHome, arguments: List[str], output: bytes) -> None:
    probe_home.write(*LINES)
    result = run(arguments)
    assert (result.returncode, result.stdout, result.stderr) == (0, output, b"")


@pytest.mark.parametrize(
    "arguments",
    [
        ["send", "--link", "1", "--hex", "?", "[11]@[20]sr"],
        # No device behind the simulated command pipe: no echo, a fault, exit 1.
        ["send", "--layer", "1", "--timeout", "50", "?", "?"],
        # One framed reply each, read to its closing CR; none for a command without a reply.
        ["send", "--framed", "--timeout", "50", "?", "XYZ", "[11]@[20]sr"],
        ["send", "--framed", "--layer", "1", "--timeout", "50", "?"],
    ],
)
def test_send_replies_and_fails_as_the_tool_does(probe_home: ProbeHome, arguments: List[str]) -> None:
    probe_home.write(*LINES)
    package, tool = run(arguments), run(arguments, built("KORLINK_TOOL"))
    assert (package.returncode, package.stdout, package.stderr) == (tool.returncode, tool.stdout, tool.stderr)


def test_send_reports_a_hang_up_as_the_tool_does(probe_home: ProbeHome, simulator: Callable[..., Simulator]) -> None:
    results = []
    for program in (None, built("KORLINK_TOOL")):
        # The instrument hangs up inside the long command, as if unplugged.
        sim = simulator("--pty", "--exit-after", "3000")
        probe_home.write(f"TTY:{sim.first_line}")
        result = run(["send", "--timeout", "300", " " * 4000 + "?", "?"], program)
        sim.wait()
        results.append((result.returncode, result.stderr.replace(sim.first_line.encode(), b"PTY")))
    assert results[0] == results[1]
    assert results[0][0] == 1 and b"instrument hung up (leBroken)" in results[0][1]


@pytest.mark.parametrize(
    "arguments, status, message",
    [
        (["scan"], 1, b"no instrument answered"),
        (["send", "--link", "3", "?"], 1, b"no instrument answered"),
        (["parse", "NIL:"], 2, b"parse needs the korlink tool"),
        (["scan", "--limit", "0"], 2, b"must be at least 1"),
    ],
)
def test_failures(probe_home: ProbeHome, arguments: List[str], status: int, message: bytes) -> None:
    probe_home.write("# no links")
    result = run(arguments)
    assert result.returncode == status
    assert message in result.stderr


def test_a_link_that_is_not_open(probe_home: ProbeHome) -> None:
    probe_home.write(*LINES)
    for link, message in (("5", b"no link [5]: 2 open"), ("NIL:", b"no open link named NIL:")):
        result = run(["send", "--link", link, "?"])
        assert result.returncode == 1 and message in result.stderr


def test_default_lines_are_announced(probe_home: ProbeHome) -> None:
    skip_if_default_ports_exist()
    result = run(["scan"])
    assert b"no lines from probe file korvane.prb; trying the default lines" in result.stderr


def test_a_probe_file_named_and_missing_opens_nothing(probe_home: ProbeHome) -> None:
    result = run(["scan", "--probe", "absent.prb"])
    assert result.returncode == 2
    assert result.stderr == f"korlink: no probe file absent.prb in {probe_home.xdg}/korvane, ".encode() + (
        f"{probe_home.root}/home/.korvane/config, /etc/korvane\n".encode()
    )
