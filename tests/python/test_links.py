"""korlink.scan and its links: simulated instruments in the process, on a
pseudo-terminal and over UDP on loopback, and every way a call can fail."""

from __future__ import annotations

import threading
import time
from typing import Callable, Iterator, List

import pytest

import korlink
from conftest import ProbeHome, Simulator, built, skip_if_default_ports_exist

IDENTITY_REPLY = b"\rQM001003\r"


@pytest.fixture(autouse=True)
def no_links_left() -> Iterator[None]:
    """Each test starts with no scan open, so one test's failure stays its own."""
    yield
    assert korlink._held.open_links() == 0, "a link was left open"


def test_shipped_example_probe_file(monkeypatch: pytest.MonkeyPatch, probe_home: ProbeHome) -> None:
    monkeypatch.setenv("XDG_CONFIG_HOME", built("KORLINK_EXAMPLES"))
    expected = [
        ("NIL:QM001003:SIMULATE:TALVENOR", b"\rQM001003\r"),
        ("NIL:QN000120:BENCH-02:NORDLAB_", b"\rQN000120\r"),
        ("NIL:QM002417:BENCH-03:TALVENOR", b"\rQM002417\r"),
    ]
    with korlink.scan() as links:
        assert links.from_file
        assert [(link.index, link.name) for link in links] == [(i, name) for i, (name, _) in enumerate(expected)]
        for link, (_, reply) in zip(links, expected):
            link.command("?")
            assert link.receive(10) == reply
    assert links.closed


def test_replies_and_layers(probe_home: ProbeHome) -> None:
    probe_home.write("NIL:")
    with korlink.scan() as links:
        (link,) = links
        link.command(b"?")
        assert link.receive(1) == b"\r"
        assert link.available == 9
        assert link.receive(9, timeout_ms=500) == IDENTITY_REPLY[1:]
        assert link.query("?", 10) == IDENTITY_REPLY
        # The simulated instrument has no device behind its command pipe.
        link.command("?", layer=1)
        with pytest.raises(korlink.LinkTimeout):
            link.receive(1, timeout_ms=100)


def test_limit_and_empty_scan(probe_home: ProbeHome) -> None:
    probe_home.write("NIL:", "NIL:QN000120", "# only a comment")
    with korlink.scan(limit=1) as links:
        assert [link.name for link in links] == ["NIL:QM001003:SIMULATE:TALVENOR"]
    probe_home.write("# nothing to open")
    with korlink.scan() as links:
        assert len(links) == 0 and links.from_file


def test_default_lines_only_without_a_name(probe_home: ProbeHome) -> None:
    skip_if_default_ports_exist()
    with korlink.scan() as links:
        assert not links.from_file and links.probe_file is None
        assert [line.text for line in links.report] == [f"USB:/dev/ttyUSB{n}" for n in range(3)]
    # A name given is meant: found nowhere, it is an error, and no default line is tried.
    with pytest.raises(korlink.LinkError, match=f"no probe file absent.prb in {probe_home.xdg}/korvane, "):
        korlink.scan("absent.prb")
    with pytest.raises(korlink.LinkError, match="no probe file ./absent.prb: .* is a path"):
        korlink.scan("./absent.prb")


def test_scan_reads_the_environment_each_time(tmp_path, monkeypatch: pytest.MonkeyPatch) -> None:
    for identity in ("QN000120", "QM002417"):
        home = ProbeHome(tmp_path / identity)
        home.write(f"NIL:{identity}")
        monkeypatch.setenv("XDG_CONFIG_HOME", str(home.xdg))
        with korlink.scan() as links:
            assert links[0].query("?", 10) == f"\r{identity}\r".encode()


def test_pty_link(probe_home: ProbeHome, simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--pty", "--id", "QN000777")
    probe_home.write(f"TTY:{sim.first_line}")
    with korlink.scan() as links:
        assert [link.name for link in links] == [f"TTY:{sim.first_line}"]
        assert links[0].query("?", 10) == b"\rQN000777\r"
        assert (probe_home.locks / f"LCK..{sim.first_line.rsplit('/', 1)[1]}").exists()


def test_udp_link_on_loopback(probe_home: ProbeHome, simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--udp", "127.0.0.1:0")
    kind, address = sim.first_line.split(" ")
    host, port = address.rsplit(":", 1)
    assert (kind, host) == ("udp", "127.0.0.1")
    probe_home.write(f"UDP:127.0.0.1:{int(port):04X}")
    with korlink.scan() as links:
        assert len(links) == 1
        assert links[0].query("?", 10, timeout_ms=1000) == IDENTITY_REPLY


@pytest.mark.parametrize("index", [1, 7, -2])
def test_index_out_of_range(probe_home: ProbeHome, index: int) -> None:
    probe_home.write("NIL:")
    with korlink.scan() as links:
        with pytest.raises(korlink.LinkIndexError, match="no link"):
            links[index]
        with pytest.raises(IndexError):  # it is a sequence like any other
            links[index]
        assert links[-1] is links[0]


def test_time_out_consumes_nothing(probe_home: ProbeHome) -> None:
    probe_home.write("NIL:")
    with korlink.scan() as links:
        link = links[0]
        link.command("?")
        with pytest.raises(korlink.LinkTimeout, match="11 reply bytes did not come within 50 ms"):
            link.receive(11, timeout_ms=50)
        assert link.receive(10) == IDENTITY_REPLY
        with pytest.raises(korlink.LinkError):  # LinkTimeout is a LinkError
            link.receive(1, timeout_ms=20)


def test_broken_link(probe_home: ProbeHome, simulator: Callable[..., Simulator]) -> None:
    # Opening the link takes about a thousand bytes; the instrument hangs up
    # inside the long command that follows, as if unplugged. Blanks are
    # echoed and otherwise ignored.
    sim = simulator("--pty", "--exit-after", "3000")
    probe_home.write(f"TTY:{sim.first_line}")
    with korlink.scan() as links:
        assert len(links) == 1, "the link did not open before the hang-up"
        with pytest.raises(korlink.LinkError):
            links[0].query(" " * 4000 + "?", 10, timeout_ms=1000)
        assert sim.wait() == 0
        with pytest.raises(korlink.LinkError):
            links[0].query("?", 10, timeout_ms=200)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda link: link.command(b"?\0"), "NUL"),
        (lambda link: link.command("?", layer=-1), "layer"),
        (lambda link: link.receive(0), "size"),
        (lambda link: link.receive(1, timeout_ms=-1), "timeout_ms"),
    ],
)
def test_bad_arguments(probe_home: ProbeHome, call: Callable[[korlink.Link], object], error: str) -> None:
    probe_home.write("NIL:")
    with korlink.scan() as links:
        with pytest.raises(ValueError, match=error):
            call(links[0])
        assert links[0].available == 0  # nothing was sent


def test_closed_links_refuse_calls(probe_home: ProbeHome) -> None:
    probe_home.write("NIL:")
    links = korlink.scan()
    link = links[0]
    links.close()
    links.close()
    for call in (lambda: link.command("?"), lambda: link.receive(1), lambda: link.available):
        with pytest.raises(korlink.LinkError, match="closed"):
            call()


def test_one_scan_at_a_time(probe_home: ProbeHome) -> None:
    probe_home.write("NIL:")
    with korlink.scan() as first:
        with pytest.raises(korlink.LinkError, match="still open"):
            korlink.scan()
        assert first[0].query("?", 10) == IDENTITY_REPLY
    with korlink.scan() as second:
        assert len(second) == 1


def test_unreadable_probe_file_is_the_librarys_error(probe_home: ProbeHome) -> None:
    (probe_home.xdg / "korvane" / "korvane.prb").mkdir()
    with pytest.raises(korlink.LinkError, match="korvane.prb"):
        korlink.scan()


@pytest.mark.parametrize("probe, limit", [("a\0b", 100), ("korvane.prb", 0)])
def test_bad_scan_arguments(probe_home: ProbeHome, probe: str, limit: int) -> None:
    with pytest.raises(ValueError):
        korlink.scan(probe, limit)


def test_threads_share_the_links(probe_home: ProbeHome) -> None:
    identities = ["QM001003", "QN000120", "QM002417"]
    probe_home.write(*(f"NIL:{identity}" for identity in identities))
    failures: List[str] = []
    with korlink.scan() as links:

        def ask(link: korlink.Link, identity: str) -> None:
            for _ in range(30):
                reply = link.query("?", 10)
                if reply != f"\r{identity}\r".encode():
                    failures.append(f"{link.name}: {reply!r}")

        threads = [
            threading.Thread(target=ask, args=(link, identity))
            for link, identity in zip(links, identities)
            for _ in range(2)
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        assert not any(thread.is_alive() for thread in threads)
    assert failures == []


def test_a_restarted_instrument_is_served_again_and_said_in_a_line(
    probe_home: ProbeHome, simulator: Callable[..., Simulator], caplog: pytest.LogCaptureFixture
) -> None:
    path, flash = str(probe_home.root / "instrument"), str(probe_home.root / "flash")
    sim = simulator("--pty", "--link", path, "--flash", flash)
    probe_home.write(f"TTY:{path}")
    with korlink.scan() as links:
        assert links[0].query("?", 10) == IDENTITY_REPLY
        sim.stop()
        with pytest.raises(korlink.LinkBroken):
            # The link sees the hang-up at once or at the next command.
            links[0].query("?", 10, timeout_ms=1000)
            links[0].query("?", 10, timeout_ms=1000)
        simulator("--pty", "--link", path, "--flash", flash)
        deadline = time.monotonic() + 30  # only a hang guard
        while True:
            try:
                reply = links[0].query("?", 10, timeout_ms=1000)
                break
            except korlink.LinkBroken:
                assert time.monotonic() < deadline, "never served again"
                time.sleep(0.01)
        assert reply == IDENTITY_REPLY
    said = [record.getMessage() for record in caplog.records if "reconnected" in record.getMessage()]
    assert len(said) == 1, said
