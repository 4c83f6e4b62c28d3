"""Waits that end when they should: Ctrl-C ends the program at once, however
long the read or command it interrupts; closing a link ends the waits on it;
time-outs of 0 and of no limit mean what they mean in PyVISA."""

from __future__ import annotations

import os
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

import korlink
from conftest import HANG_GUARD_S, ProbeHome, Simulator, run_until_announced

@pytest.fixture(autouse=True)
def no_links_left() -> Iterator[None]:
    yield
    assert korlink._held.open_links() == 0, "a link was left open"


def sim_line(simulator: Callable[..., Simulator], kind: str) -> str:
    """The probe line of a new simulated instrument on a pty or over UDP."""
    if kind == "TTY":
        return f"TTY:{simulator('--pty').first_line}"
    port = int(simulator("--udp", "127.0.0.1:0").first_line.rsplit(":", 1)[1])
    return f"UDP:127.0.0.1:{port:04X}"


# A read without limit, and a command that would keep the line busy for many
# minutes ("!" is a chunk of its own: one echo round trip per byte), which is
# interrupted once its first hundred chunks have gone out.
RECEIVE = 'inst.command("!"); print("waiting", flush=True); inst.receive(10, timeout_ms=korlink.FOREVER)'
WAITS = {
    "receive": (RECEIVE, False, "TTY"),
    "receive over UDP": (RECEIVE, False, "UDP"),
    "command": ('print("sending", flush=True); inst.command("!" * 2_000_000)', True, "TTY"),
}


@pytest.mark.parametrize("wait, watch, kind", WAITS.values(), ids=WAITS.keys())
def test_ctrl_c_ends_the_program(wait: str, watch: bool, kind: str, simulator: Callable[..., Simulator],
                                 tmp_path: Path) -> None:
    line = sim_line(simulator, kind)
    child = run_until_announced(
        f"""
        import sys, korlink
        with korlink.open(sys.argv[1]) as inst:
            {wait}
        """,
        line,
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
    with korlink.open(line) as inst:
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


def test_ctrl_c_ends_a_scan_and_its_line_opening_in_the_program(probe_home: ProbeHome, tmp_path: Path,
                                                                 monkeypatch: pytest.MonkeyPatch) -> None:
    # One silent line after another would take many minutes. Ctrl-C comes once
    # the first line's handshake is under way, as its dialogue log shows.
    lines = [f"UDP:127.0.0.1:{port:04X}" for port in range(16390, 16430)]
    (tmp_path / "silent.prb").write_text("\n".join(lines) + "\n")
    log = tmp_path / "dialogue.log"
    monkeypatch.setenv("KORLINK_LOG", str(log))

    def interrupt_once_opening() -> None:
        deadline = time.monotonic() + HANG_GUARD_S
        while (not log.exists() or '"ev":"issue"' not in log.read_text()) and time.monotonic() < deadline:
            time.sleep(0.01)  # polls the log for a state; nothing waits on a moment
        os.kill(os.getpid(), signal.SIGINT)

    interrupter = threading.Thread(target=interrupt_once_opening)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            korlink.scan(str(tmp_path / "silent.prb"), limit=1)
    finally:
        interrupter.join()
    # The next scan needs the library to itself: the interrupted one ended,
    # with the handshake it was in.
    monkeypatch.delenv("KORLINK_LOG")
    probe_home.write("NIL:")
    scanned: List[korlink.Links] = []
    follower = threading.Thread(target=lambda: scanned.append(korlink.scan()))
    follower.start()
    follower.join(HANG_GUARD_S)
    assert scanned, "the interrupted scan went on"
    with scanned[0] as links:
        assert [link.name for link in links] == ["NIL:QM001003:SIMULATE:TALVENOR"]


# Who waits, and whether the link closed is the last one open (closing it
# then ends the library, whose event handles go with it).
CLOSINGS = {
    "another thread waits": (False, False),
    "the main thread waits": (True, False),
    "the main thread waits on the last link": (True, True),
}


@pytest.mark.parametrize("main_waits, last", CLOSINGS.values(), ids=CLOSINGS.keys())
def test_closing_ends_a_wait(main_waits: bool, last: bool, probe_home: ProbeHome) -> None:
    inst = korlink.open("NIL:")
    other = None if last else korlink.open("NIL:QN000120")
    failures = []

    def wait() -> None:
        try:
            inst.receive(1, timeout_ms=korlink.FOREVER)  # nothing was asked
        except korlink.LinkError as error:
            failures.append(error)

    def close_once_waiting() -> None:
        while not inst._lock.locked():  # the read has begun
            threading.Event().wait(0.001)
        inst.close()

    try:
        helper = threading.Thread(target=close_once_waiting if main_waits else wait)
        helper.start()
        if main_waits:
            wait()
        else:
            close_once_waiting()
        helper.join(HANG_GUARD_S)
        assert not helper.is_alive(), "the read went on after its link was closed"
        assert len(failures) == 1 and "closed" in str(failures[0])
        if other is not None:
            assert other.query_text("?") == "QN000120"  # the other link is untouched
    finally:
        inst.close()
        if other is not None:
            other.close()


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
