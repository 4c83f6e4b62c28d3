"""KorLink inside PyVISA: the backend pyvisa_korlink, found by
ResourceManager("@korlink"), with PyVISA's own resources, time-outs,
exceptions and status codes. Skipped where PyVISA is not installed: the
korlink package itself does not need it."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Callable, Iterator

import pytest

import korlink
from conftest import ProbeHome, Simulator

pyvisa = pytest.importorskip("pyvisa")
from pyvisa import constants  # noqa: E402

from pyvisa_korlink import link_name, resource_name  # noqa: E402

NIL_RESOURCE = "KORLINK::NIL:QM001003:SIMULATE:TALVENOR::INSTR"
# Store 0x2a in register 7, then print it: the reply is "\r2a\r".
NUMBER_COMMAND = "07@2asp"


@pytest.fixture(autouse=True)
def no_links_left() -> Iterator[None]:
    yield
    assert korlink._held.open_links() == 0, "a link was left open"


@pytest.fixture
def rm(probe_home: ProbeHome) -> Iterator[pyvisa.ResourceManager]:
    probe_home.write("NIL:")
    manager = pyvisa.ResourceManager("@korlink")
    yield manager
    manager.close()


# A PyVISA user's script, written for PyVISA and not for KorLink: the
# instrument's manual says replies end in CR and commands need no ending.
USER_SCRIPT = """
import sys
import pyvisa

rm = pyvisa.ResourceManager(sys.argv[1] + "@korlink")
for name in rm.list_resources():
    inst = rm.open_resource(name, read_termination="\\r", write_termination="")
    inst.timeout = 5000
    print(name, inst.query("?"), inst.query_ascii_values("07@2asp", converter="x"))
    inst.write("?")
    print(inst.read())
    inst.close()
rm.close()
"""


def test_an_unmodified_pyvisa_script(probe_home: ProbeHome, simulator: Callable[..., Simulator],
                                     tmp_path: Path) -> None:
    pty = simulator("--pty", "--id", "QN000777")
    udp = simulator("--udp", "127.0.0.1:0")
    port = int(udp.first_line.rsplit(":", 1)[1])
    probe = tmp_path / "lab.prb"
    probe.write_text(f"NIL:\nTTY:{pty.first_line}\nUDP:127.0.0.1:{port:04X}\n")
    run = subprocess.run([sys.executable, "-c", USER_SCRIPT, str(probe)], capture_output=True, text=True,
                         timeout=120, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    udp_name = f"UDP:127.0.0.1:{port:04X}"
    listed = sorted([resource_name(f"TTY:{pty.first_line}"), NIL_RESOURCE, resource_name(udp_name)])
    expected = {
        NIL_RESOURCE: "QM001003",
        resource_name(f"TTY:{pty.first_line}"): "QN000777",
        resource_name(udp_name): "QM001003",
    }
    lines = run.stdout.splitlines()
    assert lines[0::2] == [f"{name} {expected[name]} [42]" for name in listed]
    assert lines[1::2] == [expected[name] for name in listed]


@pytest.mark.parametrize(
    "name",
    ["NIL:QM001003:SIMULATE:TALVENOR", "TTY:/dev/a::b", "UDP:host::x:", ":lead", "100%::%3A", "TTY:/dev/x:"],
)
def test_resource_names_read_back(name: str) -> None:
    resource = resource_name(name)
    assert resource.startswith("KORLINK::") and resource.endswith("::INSTR")
    assert "::" not in resource[len("KORLINK::") : -len("::INSTR")]
    assert link_name(resource) == name
    assert pyvisa.rname.filter([resource], "?*::INSTR") == (resource,)


def test_time_outs_with_pyvisas_meanings(rm: pyvisa.ResourceManager) -> None:
    inst = rm.open_resource(NIL_RESOURCE, read_termination="\r", write_termination="")
    for value, shown in ((None, float("inf")), (float("inf"), float("inf")), (0, 0), (250, 250)):
        inst.timeout = value
        assert inst.timeout == shown
    inst.timeout = 50
    with pytest.raises(pyvisa.VisaIOError) as raised:
        inst.read()  # nothing was asked
    assert raised.value.error_code == constants.StatusCode.error_timeout
    inst.timeout = 0  # immediate: what is there already
    inst.write("?")
    assert inst.read() == "QM001003"
    inst.timeout = None  # no limit: ends when the reply comes
    assert inst.query("?") == "QM001003"
    inst.close()


def test_reads_terminations_and_clear(rm: pyvisa.ResourceManager) -> None:
    inst = rm.open_resource(NIL_RESOURCE)
    assert (inst.read_termination, inst.write_termination) == ("\r", "")  # as the instrument frames
    assert inst.query("?") == "QM001003"
    inst.read_termination = None
    assert inst.query("?") == "\rQM001003\r"  # no read termination: the reply as it came
    inst.read_termination = "\r"
    inst.write("?")
    assert inst.read_bytes(4) == b"QM00"
    assert inst.read_bytes(5) == b"1003\r"
    inst.write("?")
    inst.clear()
    inst.write("07@2a")
    assert inst.query_ascii_values("sp", converter="x") == [42]
    inst.close()


def test_a_hang_up_is_a_lost_connection(probe_home: ProbeHome, simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--pty", "--exit-after", "3000")
    probe_home.write(f"TTY:{sim.first_line}")
    rm = pyvisa.ResourceManager("@korlink")
    try:
        inst = rm.open_resource(resource_name(f"TTY:{sim.first_line}"), read_termination="\r",
                                write_termination="")
        inst.timeout = 1000
        inst.write(" " * 4000 + "?")  # blanks are echoed and otherwise ignored
        assert sim.wait() == 0
        for call in (inst.read, lambda: inst.write("?"), lambda: inst.query("?")):
            with pytest.raises(pyvisa.VisaIOError) as raised:
                call()
            assert raised.value.error_code == constants.StatusCode.error_connection_lost
    finally:
        rm.close()


def test_events_and_locks_are_not_supported(rm: pyvisa.ResourceManager) -> None:
    inst = rm.open_resource(NIL_RESOURCE)
    calls = [
        inst.lock_excl,
        inst.unlock,
        lambda: inst.enable_event(constants.EventType.service_request, constants.EventMechanism.queue),
        lambda: inst.wait_on_event(constants.EventType.service_request, 10),
        inst.assert_trigger,
        lambda: inst.stb,
    ]
    for call in calls:
        with pytest.raises(pyvisa.VisaIOError) as raised:
            call()
        assert raised.value.error_code == constants.StatusCode.error_nonsupported_operation
    with pytest.raises(pyvisa.VisaIOError) as raised:
        rm.open_resource(NIL_RESOURCE, access_mode=constants.AccessModes.exclusive_lock)
    assert raised.value.error_code == constants.StatusCode.error_nonsupported_operation
    with pytest.raises(pyvisa.VisaIOError) as raised:
        rm.open_resource("KORLINK::TTY:/nonexistent/ttyX::INSTR")
    assert raised.value.error_code == constants.StatusCode.error_resource_not_found
    inst.close()  # switching the events off on closing is no error


def test_listing_while_a_resource_is_open(rm: pyvisa.ResourceManager, probe_home: ProbeHome) -> None:
    probe_home.write("NIL:", "NIL:QN000120", "# a comment")
    inst = rm.open_resource(NIL_RESOURCE)
    assert rm.list_resources() == (NIL_RESOURCE, "KORLINK::NIL:QN000120:SIMULATE:TALVENOR::INSTR")
    inst.close()


def test_pyvisa_info_names_the_backend() -> None:
    run = subprocess.run([sys.executable, "-c", "from pyvisa.cmd_line_tools import visa_info; visa_info()"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    section = run.stdout[run.stdout.index("korlink:") :]
    assert f"Version: {korlink.__version__}" in section and korlink.library_path in section


def test_korlink_needs_no_pyvisa() -> None:
    code = "import sys, korlink; sys.exit('pyvisa' in sys.modules)"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr


def test_the_readme_example_runs_as_written(tmp_path: Path) -> None:
    readme = (Path(__file__).parents[2] / "README.md").read_text()
    section = readme[readme.index("**Inside PyVISA.**") :]
    example = section[section.index("```python\n") + len("```python\n") : section.index("```\n", 10)]
    examples = os.environ.get("KORLINK_EXAMPLES")
    if not examples:
        pytest.skip("KORLINK_EXAMPLES is not set: run the tests through ctest")
    environment = dict(os.environ, XDG_CONFIG_HOME=examples, HOME=str(tmp_path))
    run = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, env=environment,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[1:] == ["QM001003", "[42]"]
    assert NIL_RESOURCE in run.stdout.splitlines()[0]
