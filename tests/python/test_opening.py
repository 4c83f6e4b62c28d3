"""Instruments opened and closed one at a time, as PyVISA and pyserial open
them: beside each other and beside a scan, each keeping its index while
others come and go, so that no command ever reaches another link."""

from __future__ import annotations

import threading
from typing import Callable, Iterator, List

import pytest

import korlink
from conftest import ProbeHome, Simulator


@pytest.fixture(autouse=True)
def no_links_left() -> Iterator[None]:
    yield
    assert korlink._held.open_links() == 0, "a link was left open"


def test_one_by_one_beside_a_scan(probe_home: ProbeHome, simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--pty", "--id", "QN000777")
    probe_home.write("NIL:")
    with korlink.scan() as links:
        with korlink.open(f"TTY:{sim.first_line}") as serial, korlink.open("NIL:QN000120") as bench:
            assert [links[0].index, serial.index, bench.index] == [0, 1, 2]
            assert serial.query_text("?") == "QN000777" and bench.query_text("?") == "QN000120"
            with pytest.raises(korlink.LinkError, match="open already, as link 0"):
                korlink.open("nil:qm001003:simulate:talvenor")
            with pytest.raises(korlink.LinkError, match="still open"):
                korlink.scan()
            serial.close()
            assert serial.closed and not bench.closed
            with pytest.raises(korlink.LinkError, match="closed"):
                serial.query_text("?")
            # The port is free again; the line opens under an index of its own.
            with korlink.open(f"TTY:{sim.first_line}") as again:
                assert again.index == 3 and again.query_text("?") == "QN000777"
            assert links[0].query_text("?") == "QM001003"
    with korlink.scan() as links:  # every index is free again
        assert links[0].index == 0


@pytest.mark.parametrize(
    "line, words",
    [("TTY:/nonexistent/ttyX", "no such port"), ("# a comment", "comment"), ("", "blank")],
)
def test_a_line_that_opens_nothing_says_why(probe_home: ProbeHome, line: str, words: str) -> None:
    with korlink.open("NIL:") as inst:
        with pytest.raises(korlink.LinkError, match=f"no link opened: .*{words}"):
            korlink.open(line)
        assert inst.query_text("?") == "QM001003"


def test_closing_and_opening_never_shift_a_link(probe_home: ProbeHome) -> None:
    wrong: List[str] = []
    with korlink.open("NIL:QN000120") as steady:
        stop = threading.Event()

        def ask() -> None:
            while not stop.is_set():
                reply = steady.query_text("?")
                if reply != "QN000120":
                    wrong.append(reply)

        asker = threading.Thread(target=ask)
        asker.start()
        try:
            for _ in range(20):
                with korlink.open("NIL:") as passing:
                    passing.command("?")
                    assert passing.read_reply() == b"QM001003"
        finally:
            stop.set()
            asker.join(60)
        assert not asker.is_alive()
        assert steady.index == 0
    assert wrong == []


def test_abandoned_links_are_closed(probe_home: ProbeHome) -> None:
    korlink.open("NIL:")  # garbage at once: closed, not left holding the line
    with korlink.open("NIL:") as inst:
        assert inst.query_text("?") == "QM001003"
