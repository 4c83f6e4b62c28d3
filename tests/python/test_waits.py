"""Waits that end when they should: Ctrl-C ends the program at once, however
long the read or command it interrupts; closing a link ends the waits on it;
time-outs of 0 and of no limit mean what they mean in PyVISA."""

from __future__ import annotations

import signal
import subprocess
import sys
import threading
from pathlib import Path
from typing import Callable, Iterator

import pytest

import korlink
from conftest import HANG_GUARD_S, ProbeHome, Simulator, run_until_announced

@pytest.fixture(autouse=True)
def no_links_left() -> Iterator[None]:
    yield
    assert korlink._held.open_links() == 0, "a link was left open"


# A read without limit, and a command that would keep the line busy for many
# minutes ("!" is a chunk of its own: one echo round trip per byte), which is
# interrupted once its first hundred chunks have gone out.
WAITS = {
    "receive": ('inst.command("!"); print("waiting", flush=True); inst.receive(10, timeout_ms=korlink.FOREVER)',
                False),
    "command": ('print("sending", flush=True); inst.command("!" * 2_000_000)', True),
}


@pytest.mark.parametrize("wait, watch", WAITS.values(), ids=WAITS.keys())
def test_ctrl_c_ends_the_program(wait: str, watch: bool, simulator: Callable[..., Simulator],
                                 tmp_path: Path) -> None:
    sim = simulator("--pty")
    child = run_until_announced(
        f"""
        import sys, korlink
        with korlink.open(sys.argv[1]) as inst:
            {wait}
        """,
        f"TTY:{sim.first_line}",
        log=tmp_path / "dialogue.log" if watch else None,
    )
    child.send_signal(signal.SIGINT)
    try:
        _, errors = child.communicate(timeout=HANG_GUARD_S)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the program did not end after Ctrl-C")
    assert child.returncode == -signal.SIGINT, errors.decode()
    assert b"KeyboardInterrupt" in errors
    # Nothing was left behind on the line: another program opens it at once.
    with korlink.open(f"TTY:{sim.first_line}") as inst:
        assert inst.query_text("?", timeout_ms=1000) == "QM001003"


def test_ctrl_c_ends_a_scan(probe_home: ProbeHome, tmp_path: Path) -> None:
    # Nothing listens on these ports, so each line waits for its answer; the
    # limit makes the scan try them one after another.
    lines = [f"UDP:127.0.0.1:{port:04X}" for port in range(16390, 16430)]
    (tmp_path / "silent.prb").write_text("\n".join(lines) + "\n")
    child = run_until_announced(
        """
        import sys, korlink
        try:
            print("scanning", flush=True)
            korlink.scan(sys.argv[1], limit=1)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            raise
        """,
        str(tmp_path / "silent.prb"),
    )
    child.send_signal(signal.SIGINT)
    try:
        output, errors = child.communicate(timeout=HANG_GUARD_S)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the scan went on after Ctrl-C")
    assert output == b"interrupted\n" and child.returncode == -signal.SIGINT, errors.decode()


def test_closing_ends_a_wait_in_another_thread(probe_home: ProbeHome) -> None:
    with korlink.open("NIL:") as inst, korlink.open("NIL:QN000120") as other:
        failures = []
        started = threading.Event()

        def wait() -> None:
            started.set()
            try:
                inst.receive(1, timeout_ms=korlink.FOREVER)  # nothing was asked
            except korlink.LinkError as error:
                failures.append(error)

        waiter = threading.Thread(target=wait)
        waiter.start()
        assert started.wait(HANG_GUARD_S)
        inst.close()
        waiter.join(HANG_GUARD_S)
        assert not waiter.is_alive(), "the read went on after its link was closed"
        assert len(failures) == 1 and "closed" in str(failures[0])
        assert other.query_text("?") == "QN000120"  # the other link is untouched


def test_time_out_zero_takes_only_what_is_there(probe_home: ProbeHome) -> None:
    with korlink.open("NIL:") as inst:
        with pytest.raises(korlink.LinkTimeout, match="timeout_ms 0 reads only what is there"):
            inst.receive(1, timeout_ms=0)
        inst.command("?")
        assert inst.read_until(b"\r", count=2, timeout_ms=korlink.FOREVER) == b"\rQM001003\r"
        inst.command("?")
        inst.timeout_ms = 0
        # Every byte is there once the link has sent the command: a NIL
        # instrument answers as the command is written.
        assert inst.receive(10) == b"\rQM001003\r"
        with pytest.raises(ValueError, match="needs a time-out"):
            inst.query("?", timeout_ms=korlink.FOREVER)
