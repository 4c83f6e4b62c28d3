"""korlink.aio: one event loop on many links, reads that wait on the links'
event handles, and cancelled tasks that leave every reply to its own call."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path
from typing import Awaitable, Callable, Dict, Iterator, List, Tuple

import pytest

import korlink
import korlink.aio
from conftest import HANG_GUARD_S, ProbeHome, Simulator, built, run_until_announced

LINKS_AT_ONCE = 64


@pytest.fixture(autouse=True)
def no_links_left() -> Iterator[None]:
    yield
    assert korlink._held.open_links() == 0, "a link was left open"


def identity(n: int) -> str:
    return f"QM{n:06d}"


def test_one_loop_drives_many_links(probe_home: ProbeHome, monkeypatch: pytest.MonkeyPatch) -> None:
    probe_home.write(*(f"NIL:{identity(n)}" for n in range(LINKS_AT_ONCE)))

    def no_thread(thread: threading.Thread) -> None:
        raise AssertionError(f"a thread was started to wait: {thread.name}")

    async def main() -> None:
        async with korlink.aio.scan() as links:
            assert len(links) == LINKS_AT_ONCE
            for link in links:
                # A bound only, wide enough for a busy machine: a read that
                # runs out while its command still goes out waits for the
                # sending on a thread.
                link.timeout_ms = 10_000
            monkeypatch.setattr(threading.Thread, "start", no_thread)  # no thread waits for a reply
            for _ in range(3):
                replies = await asyncio.gather(*(link.query_text("?") for link in links))
                assert replies == [identity(n) for n in range(LINKS_AT_ONCE)]
            # Each link's calls keep their order, also when called at once.
            first = links[identity(5).join(("NIL:", ":SIMULATE:TALVENOR"))]
            sent = [f"42@{value:02x}sp" for value in range(16)]
            assert await asyncio.gather(*(first.query_text(text) for text in sent)) == [
                f"{value:02x}" for value in range(16)
            ]
            monkeypatch.undo()
        assert links.closed

    asyncio.run(main())


def test_reads_and_their_failures(probe_home: ProbeHome) -> None:
    async def main() -> None:
        async with korlink.aio.open("NIL:") as inst:
            await inst.command("?")
            assert await inst.receive(1) == b"\r"
            assert await inst.read_until("\r") == b"QM001003\r"
            assert await inst.query("?", 10) == b"\rQM001003\r"
            assert await inst.query("?", timeout_ms=50) == b"\rQM001003\r"  # until the line is quiet
            await inst.command("?")
            assert await inst.read_reply() == b"QM001003"
            # Nothing behind the simulated instrument's command pipe answers.
            with pytest.raises(korlink.LinkTimeout, match="no echo"):
                await inst.query_text("?", layer=1, timeout_ms=30)
            await inst.command("?")
            assert await inst.receive(4, timeout_ms=0) == b"\rQM0"
            with pytest.raises(korlink.LinkTimeout, match="the 6 that came wait"):
                await inst.receive(7, timeout_ms=0)
            assert await inst.read_until("\r") == b"01003\r"
            # Closing ends a wait of another task at once.
            waiting = asyncio.ensure_future(inst.receive(1, timeout_ms=korlink.FOREVER))
            await asyncio.sleep(0)
            assert inst._waiting is not None
        assert inst.closed
        with pytest.raises(korlink.LinkError, match="is closed"):
            await waiting
        with pytest.raises(korlink.LinkError, match="is closed"):
            await inst.query_text("?")
        with pytest.raises(TypeError):
            await inst.command(5)

    asyncio.run(main())


def test_a_hang_up_inside_a_long_command_ends_the_wait(simulator: Callable[..., Simulator]) -> None:
    # The instrument takes this many bytes, well past the handshake, then
    # hangs up inside the command, which is longer than the link takes at once.
    sim = simulator("--pty", "--exit-after", "3000")

    async def main() -> None:
        async with korlink.aio.open(f"TTY:{sim.first_line}") as inst:
            with pytest.raises(korlink.LinkBroken, match="instrument hung up"):
                await inst.query_text(" " * 4000 + "?", timeout_ms=korlink.FOREVER)
            with pytest.raises(korlink.LinkBroken):
                await inst.read_reply()

    asyncio.run(main())


# A call cancelled while it waits, then the next call on the same link, which
# must get its own reply. The instrument answers slowly, so that the cancel
# comes while the reply is still on its way.
async def start_query(inst: korlink.aio.AsyncLink) -> asyncio.Future[object]:
    return asyncio.ensure_future(inst.query_text("42@77sp", timeout_ms=5000))


async def start_read(inst: korlink.aio.AsyncLink) -> asyncio.Future[object]:
    await inst.command("?")
    return asyncio.ensure_future(inst.read_until(b"\r", count=2, timeout_ms=5000))


CANCELLED: Dict[str, Tuple[Callable[[korlink.aio.AsyncLink], Awaitable[asyncio.Future[object]]],
                           Callable[[korlink.aio.AsyncLink], Awaitable[object]], object]] = {
    "query": (start_query, lambda inst: inst.query_text("42@55sp", timeout_ms=5000), "55"),
    "read": (start_read, lambda inst: inst.read_reply(timeout_ms=5000), b"QM001003"),
}


@pytest.mark.parametrize("start, following, expected", CANCELLED.values(), ids=CANCELLED.keys())
def test_a_cancelled_wait_loses_and_shifts_no_reply(
    start: Callable[[korlink.aio.AsyncLink], Awaitable[asyncio.Future[object]]],
    following: Callable[[korlink.aio.AsyncLink], Awaitable[object]],
    expected: object,
    simulator: Callable[..., Simulator],
) -> None:
    sim = simulator("--pty", "--byte-delay-us", "2000")

    async def main() -> None:
        async with korlink.aio.open(f"TTY:{sim.first_line}") as inst:
            task = await start(inst)
            # The task runs up to a wait of its read (on the handle, or on a
            # busy machine for its command to go out) and cannot go on before
            # the cancel, whatever came.
            await asyncio.sleep(0)
            assert not task.done()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert await following(inst) == expected
            assert await inst.query_text("?", timeout_ms=5000) == "QM001003"

    asyncio.run(main())


def test_ctrl_c_ends_an_event_loop_at_once(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--pty")
    child = run_until_announced(
        """
        import asyncio, sys, korlink, korlink.aio

        async def main():
            async with korlink.aio.open(sys.argv[1]) as inst:
                await inst.command("!")
                print("waiting", flush=True)
                await inst.receive(10, timeout_ms=korlink.FOREVER)

        asyncio.run(main())
        """,
        f"TTY:{sim.first_line}",
    )
    child.send_signal(signal.SIGINT)
    try:
        _, errors = child.communicate(timeout=HANG_GUARD_S)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the program did not end after Ctrl-C")
    assert child.returncode == -signal.SIGINT and b"KeyboardInterrupt" in errors, errors.decode()


def test_the_readme_example_runs_as_written(tmp_path: Path) -> None:
    readme = (Path(__file__).parents[2] / "README.md").read_text()
    section = readme[readme.index("**asyncio.**") :]
    example = section[section.index("```python\n") + len("```python\n") : section.index("```\n", 20)]
    environment = dict(os.environ, XDG_CONFIG_HOME=built("KORLINK_EXAMPLES"), HOME=str(tmp_path))
    run = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, env=environment,
                         timeout=HANG_GUARD_S)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["QM001003", "b'\\rQM001003\\r'", "['QM001003', 'QN000120', 'QM002417']"]


def sync_query(line: str, command: str) -> str:
    with korlink.open(line) as inst:
        return inst.query_text(command)


def async_query(line: str, command: str) -> str:
    async def main() -> str:
        async with korlink.aio.open(line) as inst:
            return await inst.query_text(command)

    return asyncio.run(main())


# The main thread's read and the loop's both wait on the event descriptor
# and count the silence themselves.
QUERIES = {"main thread": sync_query, "event loop": async_query}


@pytest.mark.parametrize("query", QUERIES.values(), ids=QUERIES.keys())
def test_the_silence_counts_from_when_the_command_has_gone_out(
    query: Callable[[str, str], str], simulator: Callable[..., Simulator]
) -> None:
    # Each byte's echo takes 5 ms: the command's echo alone takes longer than
    # the default silence limit (about 100 ms), yet the reply comes.
    sim = simulator("--pty", "--byte-delay-us", "5000")
    assert query(f"TTY:{sim.first_line}", " " * 40 + "42@77sp") == "77"


def test_a_cancelled_scan_ends_its_line_opening(probe_home: ProbeHome, tmp_path: Path,
                                                monkeypatch: pytest.MonkeyPatch) -> None:
    # One silent line after another would take many minutes. The cancel comes
    # once the first line's handshake is under way, as its dialogue log shows.
    lines = [f"UDP:127.0.0.1:{port:04X}" for port in range(16390, 16430)]
    (tmp_path / "silent.prb").write_text("\n".join(lines) + "\n")
    log = tmp_path / "dialogue.log"
    monkeypatch.setenv("KORLINK_LOG", str(log))

    async def main() -> None:
        scanning = asyncio.ensure_future(korlink.aio.scan(str(tmp_path / "silent.prb"), limit=1))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + HANG_GUARD_S
        while (not log.exists() or '"ev":"issue"' not in log.read_text()) and loop.time() < deadline:
            await asyncio.sleep(0.01)  # polls the log for a state; nothing waits on a moment
        scanning.cancel()
        with pytest.raises(asyncio.CancelledError):
            await scanning

    asyncio.run(main())
    # The next scan needs the library to itself: the cancelled one ended,
    # with the handshake it was in.
    monkeypatch.delenv("KORLINK_LOG")
    probe_home.write("NIL:")
    scanned: List[korlink.Links] = []
    follower = threading.Thread(target=lambda: scanned.append(korlink.scan()))
    follower.start()
    follower.join(HANG_GUARD_S)
    assert scanned, "the cancelled scan went on"
    with scanned[0] as links:
        assert [link.name for link in links] == ["NIL:QM001003:SIMULATE:TALVENOR"]
