"""Arguments as a PyVISA or pyserial user passes them: a wrong type is a
TypeError that names the type wanted, a number the library cannot take is a
ValueError (never wrapped at 32 bits), and a str is taken where one would
be passed."""

from __future__ import annotations

from typing import Callable, Iterator

import pytest

import korlink
from conftest import ProbeHome

Call = Callable[[korlink.Link], object]


@pytest.fixture
def inst(probe_home: ProbeHome) -> Iterator[korlink.Link]:
    with korlink.open("NIL:") as link:
        yield link
    assert korlink._held.open_links() == 0


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda link: link.command(5), TypeError, "str or bytes, not int"),
        (lambda link: link.command(None), TypeError, "str or bytes, not NoneType"),
        (lambda link: link.read_until(13), TypeError, "str or bytes, not int"),
        (lambda link: link.receive("1"), TypeError, "whole number"),
        (lambda link: link.receive(1.0), TypeError, "whole number"),
        (lambda link: link.receive(1, timeout_ms=True), TypeError, "whole number"),
        (lambda link: link.receive(1, timeout_ms=1.5), TypeError, "whole number"),
        (lambda link: link.command("?", layer="1"), TypeError, "whole number"),
        (lambda link: link.receive(1, timeout_ms=2**32 + 50), ValueError, "from 0 to 2147483646"),
        (lambda link: link.receive(1, timeout_ms=2**31), ValueError, "from 0 to 2147483646"),
        (lambda link: link.receive(1, timeout_ms=2**31 - 1), ValueError, "from 0 to 2147483646"),
        (lambda link: link.receive(1, timeout_ms=-1), ValueError, "timeout_ms"),
        (lambda link: link.receive(2**32 + 1), ValueError, "size"),
        (lambda link: link.receive(0), ValueError, "size"),
        (lambda link: link.query("?", 2**31), ValueError, "size"),
        (lambda link: link.read_until(count=2**32), ValueError, "count"),
        (lambda link: link.command("?", layer=2**32), ValueError, "layer"),
        (lambda link: link.command("?", layer=-1), ValueError, "layer"),
        (lambda link: link.command(b"?\0"), ValueError, "NUL"),
        (lambda link: setattr(link, "timeout_ms", 2**32), ValueError, "timeout_ms"),
    ],
)
def test_refused_before_anything_is_sent(inst: korlink.Link, call: Call, error: type, words: str) -> None:
    with pytest.raises(error, match=words):
        call(inst)
    assert inst.available == 0  # nothing was sent


@pytest.mark.parametrize("limit, error", [(2**32, ValueError), (0, ValueError), ("5", TypeError)])
def test_scan_limit(probe_home: ProbeHome, limit: object, error: type) -> None:
    probe_home.write("NIL:", "NIL:QN000120")
    with pytest.raises(error, match="limit"):
        korlink.scan(limit=limit)  # type: ignore[arg-type]


def test_str_where_a_pyvisa_user_passes_one(inst: korlink.Link) -> None:
    inst.command("?")
    assert inst.read_until("\r", count=2) == b"\rQM001003\r"
    inst.command(bytearray(b"?"))
    assert inst.read_until(memoryview(b"03\r")) == b"\rQM001003\r"
    with pytest.raises(TypeError, match="probe line is str"):
        korlink.open(b"NIL:")  # type: ignore[arg-type]
