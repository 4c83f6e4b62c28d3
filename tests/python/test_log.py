"""korlink.log_to and korlink.read_log: a round trip logged and read back."""

from __future__ import annotations

from pathlib import Path

import pytest

import korlink
from conftest import ProbeHome


@pytest.fixture(autouse=True)
def no_log_after() -> object:
    yield None
    korlink.log_to(None)


def test_a_round_trip_is_logged_and_read_back(tmp_path: Path, probe_home: ProbeHome) -> None:
    path = tmp_path / "dialogue.log"
    probe_home.write("NIL:")
    korlink.log_to(path)
    with korlink.scan() as links:
        assert links[0].query("?", 10) == b"\rQM001003\r"
        name = links[0].name
    records = list(korlink.read_log(path))
    assert records[0]["ev"] == "open" and records[0]["link"] is None
    assert records[-1]["ev"] == "close" and records[-1]["link"] == 0
    exchange = list(korlink.read_log(path, link=0, ev=["issue", "reply"]))
    last_issue = max(i for i, record in enumerate(exchange) if record["ev"] == "issue")
    replies = exchange[last_issue + 1 :]  # read in as many parts as the package chose
    assert "".join(r["hex"] for r in replies) == "0d514d3030313030330d"
    assert "".join(r["text"] for r in replies) == "\\x0dQM001003\\x0d"
    assert sum(r["n"] for r in replies) == 10
    assert all(r["ms"] >= 0 and r["name"] == name for r in replies)
    issued = [r["text"] for r in korlink.read_log(path, link=name.lower(), ev=["issue", "echo"])]
    assert issued[-2:] == ["?", "?"]


def test_a_log_that_cannot_be_opened_raises_and_links_work_on(tmp_path: Path, probe_home: ProbeHome) -> None:
    with pytest.raises(korlink.LinkError, match="cannot open the log file"):
        korlink.log_to(tmp_path / "missing-directory" / "dialogue.log")
    probe_home.write("NIL:")
    with korlink.scan() as links:
        assert links[0].query("?", 10) == b"\rQM001003\r"


def test_lines_that_are_no_record_are_passed_over_with_a_warning(tmp_path: Path) -> None:
    path = tmp_path / "dialogue.log"
    good = '{"v":1,"t":"2026-12-15T14:11:01.000000Z","ns":1,"pid":7,"link":null,"name":"NIL:","ev":"open"}'
    path.write_text(good + "\n{broken\n[1]\n" + good + "\n")
    with pytest.warns(UserWarning, match=r"dialogue.log:2: not a record"):
        records = list(korlink.read_log(path))
    assert len(records) == 2
