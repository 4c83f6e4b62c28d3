"""What instrument scripters expect of the package: errors that say what
happened, links opened by name or path, time-outs as attributes, reads up to
a terminator, threads and Ctrl-C that do not wait on other links, and
docstrings and logging as Python libraries have them."""

from __future__ import annotations

import gc
import logging
import os
import pydoc
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

import korlink
from conftest import ProbeHome, Simulator, built

IDENTITY = b"\rQM001003\r"
NIL_NAME = "NIL:QM001003:SIMULATE:TALVENOR"
# The instrument takes this many bytes, then hangs up or sends a wrong echo:
# well past what opening a link takes, inside the long command below.
FAULT_AT = "3000"
LONG_COMMAND = " " * 4000 + "?"  # blanks are echoed and otherwise ignored


def process_name(pid: int) -> str:
    """The kernel's command name of a process, by which a port's holder is named."""
    return Path(f"/proc/{pid}/comm").read_text().strip()


@pytest.fixture(autouse=True)
def no_links_left() -> Iterator[None]:
    """Each test starts with no scan open, so one test's failure stays its own."""
    yield
    gc.collect()
    assert korlink._held.open_links() == 0, "a link was left open"


def pty_link(probe_home: ProbeHome, simulator: Callable[..., Simulator], *arguments: str) -> korlink.Links:
    sim = simulator("--pty", *arguments)
    probe_home.write(f"TTY:{sim.first_line}")
    links = korlink.scan()
    assert len(links) == 1, links.report
    return links


def hang_up(link: korlink.Link) -> None:
    link.query(LONG_COMMAND, 10, timeout_ms=1000)


def test_faults_raise_what_happened(probe_home: ProbeHome, simulator: Callable[..., Simulator]) -> None:
    # (simulator fault, the exchange, the exception, the library's words)
    cases = [
        (["--exit-after", FAULT_AT], hang_up, korlink.LinkBroken, "instrument hung up"),
        (["--corrupt-echo", FAULT_AT], hang_up, korlink.LinkProtocolError, "echo did not match"),
        ([], lambda link: link.receive(11, timeout_ms=50), korlink.LinkTimeout,
         "11 reply bytes did not come within 50 ms of silence"),
    ]
    for arguments, exchange, error, words in cases:
        with pty_link(probe_home, simulator, *arguments) as links:
            link = links[0]
            if not arguments:
                link.command("?")
            with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")) as raised:
                exchange(link)
            assert isinstance(raised.value, OSError) and raised.value.link == link.name
            assert link.name in str(raised.value)
            if error is korlink.LinkBroken:
                # Broken stays broken, for commands too.
                for call in (lambda: link.command("?"), lambda: link.query("?", 10), link.read_available,
                             lambda: link.available, link.clear):
                    with pytest.raises(korlink.LinkBroken):
                        call()
            elif error is korlink.LinkProtocolError:
                assert link.query_text("?", timeout_ms=500) == "QM001003"  # and the link goes on
            else:
                assert isinstance(raised.value, TimeoutError)
                assert link.receive(10) == IDENTITY  # what came was kept


def test_index_name_and_closed_errors(probe_home: ProbeHome) -> None:
    probe_home.write("NIL:")
    links = korlink.scan()
    for key in (1, -2, "NIL:QN000120"):
        with pytest.raises(korlink.LinkIndexError, match="no link"):
            links[key]  # type: ignore[index]
    with pytest.raises(KeyError):
        links["NIL:QN000120"]
    with pytest.raises(IndexError):
        links[1]
    link = links[0]
    links.close()
    for call in (lambda: link.command("?"), lambda: link.receive(1), lambda: link.available, link.clear):
        with pytest.raises(korlink.LinkError, match="closed"):
            call()


def test_a_probe_file_by_path(probe_home: ProbeHome, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    (tmp_path / "lab.prb").write_text("NIL:QN000120\n")
    with korlink.scan(str(tmp_path / "lab.prb")) as links:
        assert links.from_file and links.probe_file == str(tmp_path / "lab.prb")
        assert [link.name for link in links] == ["NIL:QN000120:SIMULATE:TALVENOR"]
    monkeypatch.chdir(tmp_path)
    with korlink.scan("./lab.prb") as links:
        assert len(links) == 1
    # Without a "/" the working directory is never searched.
    with pytest.raises(korlink.LinkError, match="no probe file lab.prb in "):
        korlink.scan("lab.prb")


def test_report_tells_why_a_line_opened_nothing(probe_home: ProbeHome, simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--pty")
    device = sim.first_line
    (probe_home.locks / f"LCK..{os.path.basename(device)}").write_text(f"{os.getpid():10d}\n")
    probe_home.write("# the bench", "NIL:", f"TTY:{device}", "NIL:", "TTY:/nonexistent/ttyX")
    with korlink.scan() as links:
        assert [(line.line, line.link, line.reason) for line in links.report] == [
            (1, None, "comment"),
            (2, links[0], None),
            (3, None, f"port locked by PID {os.getpid()} ({process_name(os.getpid())})"),
            (4, None, "duplicate of line 2"),
            (5, None, "no such port"),
        ]
        assert links.report[2].text == f"TTY:{device}"


def test_open_by_name(probe_home: ProbeHome) -> None:
    probe_home.write("NIL:", "NIL:QN000120")
    with korlink.scan() as links:
        assert links[NIL_NAME] is links[0]
        assert links["nil:qn000120:simulate:talvenor"] is links[1]
        assert links.get("NIL:QX") is None and links.get(NIL_NAME) is links[0]
    with korlink.open(NIL_NAME) as inst:
        assert inst.name == NIL_NAME and inst.query(b"?") == IDENTITY
    assert inst.closed
    with pytest.raises(korlink.LinkError, match="TTY:/nonexistent/ttyX: no link opened: no such port"):
        korlink.open("TTY:/nonexistent/ttyX")
    with korlink.open("NIL:QN000120") as inst:  # the next one opens: nothing was left behind
        assert inst.query_text("?") == "QN000120"


def test_closing_is_deterministic(probe_home: ProbeHome) -> None:
    probe_home.write("NIL:", "NIL:QN000120")
    korlink.scan()  # the result is garbage at once: it blocks no later scan
    links = korlink.scan()
    first, second = links
    first.close()
    assert not links.closed and second.query("?", 10) == b"\rQN000120\r"
    second.close()  # the last link of the scan closes the scan
    assert links.closed
    with korlink.scan() as again:
        assert len(again) == 2
        with pytest.raises(korlink.LinkError, match="still open"):
            korlink.scan()


def test_time_outs_as_attributes(probe_home: ProbeHome) -> None:
    probe_home.write("NIL:")
    with korlink.scan() as links:
        link = links[0]
        with pytest.raises(AttributeError):
            link.timeout = 50  # type: ignore[attr-defined]
        assert link.timeout_ms is None
        link.timeout_ms = 30
        link.command("?")
        with pytest.raises(korlink.LinkTimeout, match="within 30 ms of silence"):
            link.receive(11)
        with pytest.raises(korlink.LinkTimeout, match="within 20 ms of silence"):
            link.receive(11, timeout_ms=20)  # a call's own overrides the link's
        for bad, error in ((-1, ValueError), (1.5, TypeError), (True, TypeError)):
            with pytest.raises(error):
                link.timeout_ms = bad  # type: ignore[assignment]
        assert link.read_available() == IDENTITY


def test_reads_by_terminator_and_until_quiet(probe_home: ProbeHome, simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--pty")
    probe_home.write("NIL:", f"TTY:{sim.first_line}")
    with korlink.scan() as links:
        for link in links:
            link.command("?")
            assert link.read_until() == b"\r"
            assert link.read_until(b"03\r") == b"QM001003\r"
            link.command("?")
            with pytest.raises(korlink.LinkTimeout):
                link.read_until(b"X", timeout_ms=50)
            assert link.read_until(count=2) == IDENTITY  # nothing was lost
            assert link.query("?") == IDENTITY
            assert link.query("XYZ") == b""  # no reply: empty once the line is quiet
            assert link.query_text("?") == "QM001003"
            link.command("?")
            link.receive(1)
            link.clear()
            assert link.available == 0 and link.read_available() == b""


def test_framed_replies(probe_home: ProbeHome, simulator: Callable[..., Simulator]) -> None:
    pty = simulator("--pty")
    udp = simulator("--udp", "127.0.0.1:0")
    port = int(udp.first_line.rsplit(":", 1)[1])
    probe_home.write("NIL:", f"TTY:{pty.first_line}", f"UDP:127.0.0.1:{port:04X}")
    with korlink.scan() as links:
        assert len(links) == 3, links.report
        for link in links:
            link.timeout_ms = 1000  # a bound only: a framed read ends at its closing CR
            assert link.query_text("?") == "QM001003"
            link.command("?")
            link.receive(10)  # a whole reply, read by size
            link.command("?")
            assert link.read_reply() == b"QM001003"
            link.command("?")
            link.receive(1)  # the opening CR: what waits is no framed reply
            with pytest.raises(korlink.LinkError, match="not a framed reply: b'QM001003"):
                link.read_reply()
            with pytest.raises(korlink.LinkTimeout):
                link.read_reply(timeout_ms=50)


def test_udp_link_by_name(probe_home: ProbeHome, simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--udp", "127.0.0.1:0")
    port = int(sim.first_line.rsplit(":", 1)[1])
    with korlink.open(f"UDP:127.0.0.1:{port:04X}") as inst:
        inst.timeout_ms = 1000
        assert inst.query_text("?") == "QM001003"
        assert inst.query("?", 10) == IDENTITY


def test_a_waiting_link_holds_up_no_other(probe_home: ProbeHome) -> None:
    probe_home.write("NIL:", "NIL:QN000120")
    with korlink.scan() as links:
        started, over = threading.Event(), threading.Event()

        def wait_long() -> None:
            started.set()
            with pytest.raises(korlink.LinkTimeout):
                links[0].receive(1, timeout_ms=2000)  # nothing was asked
            over.set()

        waiter = threading.Thread(target=wait_long)
        waiter.start()
        assert started.wait(10)
        for _ in range(5):
            assert links[1].query("?", 10, timeout_ms=100) == b"\rQN000120\r"
        assert not over.is_set(), "the other link's queries waited for the long receive"
        waiter.join(10)
        assert over.is_set()


def test_threads_on_several_links_while_scans_come_and_go(probe_home: ProbeHome) -> None:
    identities = ["QM001003", "QN000120", "QM002417"]
    probe_home.write(*(f"NIL:{identity}" for identity in identities))
    wrong: List[str] = []
    with korlink.scan() as links:

        def ask(link: korlink.Link, identity: str) -> None:
            for _ in range(40):
                if link.query_text("?") != identity:
                    wrong.append(link.name)

        threads = [threading.Thread(target=ask, args=pair) for pair in zip(links, identities) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert not any(thread.is_alive() for thread in threads)
    assert wrong == []


def test_ctrl_c_ends_a_wait(probe_home: ProbeHome) -> None:
    assert threading.current_thread() is threading.main_thread()
    probe_home.write("NIL:")
    with korlink.scan() as links:
        link = links[0]
        timer = threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
        start = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            link.receive(1, timeout_ms=4000)
        waited = time.monotonic() - start
        timer.join()
        assert waited < 3, f"Ctrl-C came after {waited:.1f} s of a 4 s wait"
        # The read goes on in the background and keeps what it takes; the
        # link serves the next call once it has ended.
        assert link.query("?", 10, timeout_ms=8000) == IDENTITY


def test_logging(probe_home: ProbeHome, caplog: pytest.LogCaptureFixture) -> None:
    probe_home.write("NIL:", "TTY:/nonexistent/ttyX")
    with caplog.at_level(logging.INFO, logger="korlink"):
        with korlink.scan():
            pass
    assert f"line 1: NIL:: opened [0] {NIL_NAME}" in caplog.messages
    assert "line 2: TTY:/nonexistent/ttyX: no such port" in caplog.messages
    assert any(isinstance(handler, logging.NullHandler) for handler in logging.getLogger("korlink").handlers)


def test_the_readme_example_runs_as_written(tmp_path: Path) -> None:
    readme = (Path(__file__).parents[2] / "README.md").read_text()
    section = readme[readme.index("## Python\n") :]
    example = section[section.index("```python\n") + len("```python\n") : section.index("```\n", 10)]
    environment = dict(os.environ, XDG_CONFIG_HOME=built("KORLINK_EXAMPLES"), HOME=str(tmp_path),
                       KORLINK_SYSFS_ROOT=str(tmp_path))
    run = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, env=environment, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "0 NIL:QM001003:SIMULATE:TALVENOR QM001003",
        "1 NIL:QN000120:BENCH-02:NORDLAB_ QN000120",
        "2 NIL:QM002417:BENCH-03:TALVENOR QM002417",
    ] + ["QM001003"] + ["b'\\rQM001003\\r'"] * 3
    assert "INFO:korlink:line 35: NIL:: opened [0] NIL:QM001003:SIMULATE:TALVENOR" in run.stderr
    assert "INFO:korlink:opened [0] NIL:QM001003:SIMULATE:TALVENOR" in run.stderr


def test_version_is_the_librarys() -> None:
    tool = subprocess.run([built("KORLINK_TOOL"), "--version"], capture_output=True, text=True, timeout=60)
    assert korlink.__version__ and korlink.__version__ in tool.stdout


def test_every_public_name_is_documented() -> None:
    for name in korlink.__all__:
        value = getattr(korlink, name)
        if callable(value):
            assert (value.__doc__ or "").strip(), name
    text = pydoc.render_doc(korlink.Link, renderer=pydoc.plaintext)
    for member in ("timeout_ms", "read_until", "query_text", "closed", "index", "name"):
        assert member in text
    assert "Silence limit" in text or "silence limit" in text
    assert "interface:" in pydoc.render_doc(korlink.SerialPort, renderer=pydoc.plaintext)
    assert "True once" in pydoc.render_doc(korlink.Links, renderer=pydoc.plaintext)
