"""Scans of the probe file, the links one scan opened, and opening one
instrument by its probe line."""

from __future__ import annotations

import builtins
import ctypes
import json
import logging
import os
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Type, TypeVar, Union, overload

from . import _held
from ._args import no_nul, whole
from ._errors import LinkError, LinkIndexError
from ._links import Link
from ._loaded import LIBRARY, check, json_text
from ._wait import Helper, in_main_thread

_log = logging.getLogger("korlink")

DEFAULT_PROBE = "korvane.prb"

# Longest name asked for: a probe line the library turned into a name, which
# is seldom more than a path.
_NAME_LIMIT = 1 << 20



@dataclass(frozen=True)
class ScanLine:
    """What a scan made of one probe line.

    - line: the line's number in the probe file, from 1.
    - text: the line as read.
    - link: the Link it opened, or None.
    - reason: why it opened none ("comment", "no answer within 2100 ms, 10527 ms spent",
      "port locked by PID 4242", ...); None when it opened one.
    """

    line: int
    text: str
    link: Optional[Link]
    reason: Optional[str]


class Links(Sequence[Link]):
    """The links one `scan` opened, in opening order; a context manager that
    closes them all on exit.

    Index by position (`links[0]`) or by name (`links["NIL:QM001003:
    SIMULATE:TALVENOR"]`, letter case ignored); `get(name)` gives None for a
    name not open. A link that nothing refers to any more is closed.
    """

    def __init__(
        self,
        links: Tuple[Link, ...],
        from_file: bool,
        probe_file: Optional[str],
        report: List[Dict[str, Any]],
    ) -> None:
        self._links = links
        self._from_file = from_file
        self._probe_file = probe_file
        self._report = [
            ScanLine(
                line["line"],
                line["text"],
                None if line["link"] is None else self._links[line["link"]],
                line["reason"],
            )
            for line in report
        ]

    @property
    def from_file(self) -> bool:
        """True when the lines came from a probe file, False for the default lines."""
        return self._from_file

    @property
    def probe_file(self) -> Optional[str]:
        """The probe file found, or None."""
        return self._probe_file

    @property
    def report(self) -> List[ScanLine]:
        """What the scan made of each probe line, in file order: the link it
        opened or why none."""
        return list(self._report)

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} open"
        return f"<korlink.Links {state}>"

    @property
    def closed(self) -> bool:
        """True once `close` has run, or every link has been closed."""
        return all(link.closed for link in self._links)

    def close(self) -> None:
        """Closes every link of this scan at once (see Link.close); harmless
        when already closed."""
        for link in self._links:
            link.close()

    def __enter__(self) -> Links:
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __len__(self) -> int:
        return len(self._links)

    def __iter__(self) -> Iterator[Link]:
        return iter(self._links)

    @overload
    def __getitem__(self, key: int) -> Link: ...

    @overload
    def __getitem__(self, key: str) -> Link: ...

    @overload
    def __getitem__(self, key: slice) -> Sequence[Link]: ...

    def __getitem__(self, key: Union[int, str, slice]) -> Union[Link, Sequence[Link]]:
        if isinstance(key, slice):
            return self._links[key]
        if isinstance(key, str):
            found = self.get(key)
            if found is None:
                open_names = ", ".join(link.name for link in self._links) or "none"
                raise LinkIndexError(f"no link named {key!r} is open (open: {open_names})")
            return found
        try:
            return self._links[key]
        except IndexError:
            raise LinkIndexError(f"no link {key}: {len(self._links)} open") from None

    def get(self, name: str, default: Optional[Link] = None) -> Optional[Link]:
        """The link named `name` (letter case ignored), or `default`."""
        wanted = _folded(name)
        return next((link for link in self._links if _folded(link.name) == wanted), default)


def _folded(name: str) -> str:
    """As the library compares names: ASCII letter case ignored."""
    return name.translate(_ASCII_LOWER)


_ASCII_LOWER = {code: code + 32 for code in range(ord("A"), ord("Z") + 1)}


def _name(index: int) -> str:
    size = 256
    while True:
        buffer = ctypes.create_string_buffer(size)
        LIBRARY.dll.LinkNameSize(index, buffer, size)
        check()
        # A name that filled the buffer may have been cut: ask again with room to spare.
        if len(buffer.value) < size - 1 or size >= _NAME_LIMIT:
            return buffer.value.decode("utf-8", "surrogateescape")
        size *= 4


def _missing_probe(probe: str, search_path: List[str]) -> LinkError:
    if "/" in probe:
        return LinkError(f"no probe file {probe}: a name with a '/' is a path, and nothing is there")
    return LinkError(f"no probe file {probe} in {', '.join(search_path)}")


def scan(probe: Optional[str] = None, limit: int = 100) -> Links:
    """Reads a probe file and opens a link to every instrument its lines
    reach, at most `limit`.

    Without `probe`, the file korvane.prb is searched as the library does:
    in $XDG_CONFIG_HOME/korvane (or ~/.config/korvane), ~/.korvane/config and
    /etc/korvane, never in the working directory; without it the default
    lines USB:/dev/ttyUSB0..2 are tried. A `probe` given is searched the same
    way, or taken as a path when it holds a "/" ("./lab.prb"); one found
    nowhere raises LinkError naming the places searched, and nothing is
    tried. The environment is read at each scan.

    Use the result as a context manager, which closes every link on exit:

        with korlink.scan() as links:
            print(links[0].query_text("?"))

    `Links.report` tells, per probe line, the link it opened or why none;
    the logger "korlink" logs the same. A scan needs every link of the
    process closed, since it numbers its links from 0 (a scan while links
    are open raises LinkError; `korlink.open` opens one more instrument at
    any time). A probe file that exists but cannot be read raises LinkError.
    Finding no instrument is no error: the result is empty. In the main
    thread Ctrl-C ends the wait for the scan at once, and the handshakes of
    the lines opening too while no other link of the process is open; the
    links the scan opens meanwhile are closed as it ends.
    """
    checked_limit = whole(limit, "limit", 1)
    name = no_nul(os.fsencode(DEFAULT_PROBE if probe is None else probe), "the probe file name")
    if _held.open_links() > 0:
        raise LinkError(
            "links are still open: a scan needs them closed (Links.close(), Link.close()); "
            "korlink.open(line) opens one more instrument beside them"
        )
    names, from_file, located, report = _opening(lambda: _scan_lines(name, probe, checked_limit))
    links = Links(tuple(Link(index, link) for index, link in enumerate(names)), from_file, located, report)
    _log_scan(links, probe or DEFAULT_PROBE)
    return links


_Scanned = Tuple[List[str], bool, Optional[str], List[Dict[str, Any]]]


def _scan_lines(name: bytes, probe: Optional[str], limit: int) -> Tuple[List[int], _Scanned]:
    """The library's scan: the indices it opened, and what it found."""
    dll = LIBRARY.dll
    try:
        from_file = bool(dll.LinkLoadProbe(name))
        check()
        located = json.loads(json_text(dll.LinkProbeFile()))
        check()
        if probe is not None and located["located"] is None:
            raise _missing_probe(probe, located["search_path"])
        dll.LinkScan(limit)
        check()
    except BaseException:
        _close_indices(_reported_links())
        raise
    report = json.loads(json_text(dll.LinkScanReport()))
    opened = [line["link"] for line in report if line["link"] is not None]
    names = [_name(index) for index in opened]
    for index in opened:
        dll.LinkFaults(index)  # what a link met while it opened belongs to the open
    return opened, (names, from_file, located["located"], report)


def _reported_links() -> List[int]:
    return [line["link"] for line in json.loads(json_text(LIBRARY.dll.LinkScanReport())) if line["link"] is not None]


def _close_indices(indices: List[int]) -> None:
    for index in indices:
        LIBRARY.dll.LinkClose(index)


_Found = TypeVar("_Found")


def _opening(work: Callable[[], Tuple[List[int], _Found]]) -> _Found:
    """Runs a scan or an open, which returns the indices it opened and what
    it found. In the main thread Ctrl-C ends the wait at once, and the lines
    opening too where no link of the process is open; the links the work
    opens after all are closed as it ends."""
    _held.begin_opening()
    outcome: List[Tuple[List[int], _Found]] = []

    def ended(interrupted: bool) -> None:
        opened = outcome[0][0] if outcome else []
        if interrupted:
            _close_indices(opened)
        _held.end_opening(0 if interrupted else len(opened))

    def run() -> None:
        outcome.append(work())

    if in_main_thread():
        helper = Helper("korlink-open")
        try:
            helper.run(run, ended, _held.stop_opening)
        finally:
            helper.stop()
    else:
        try:
            run()
        finally:
            ended(False)
    return outcome[0][1]


def probe_lines(probe: Optional[str] = None) -> List[str]:
    """The lines of the probe file `probe` (korvane.prb by default), found
    as `scan` finds it, without opening anything; [] when it is found
    nowhere. For a front end that opens lines one by one with `open` while
    links are open, when a scan cannot run."""
    name = no_nul(os.fsencode(DEFAULT_PROBE if probe is None else probe), "the probe file name")

    def locate() -> Tuple[List[int], Optional[str]]:
        LIBRARY.dll.LinkLoadProbe(name)
        check()
        located: Optional[str] = json.loads(json_text(LIBRARY.dll.LinkProbeFile()))["located"]
        return [], located

    located = _opening(locate)
    if located is None:
        return []
    with builtins.open(located, "rb") as file:
        return [line.decode("utf-8", "surrogateescape") for line in file.read().splitlines()]


def _log_scan(links: Links, probe: str) -> None:
    source = links.probe_file if links.from_file else "the default lines"
    _log.info("scan of %s: %d link%s open", source, len(links), "" if len(links) == 1 else "s")
    for line in links.report:
        if line.link is not None:
            _log.info("line %d: %s: opened [%d] %s", line.line, line.text, line.link.index, line.link.name)
        elif line.reason not in ("blank line", "comment"):
            _log.info("line %d: %s: %s", line.line, line.text, line.reason)
    if not links.from_file and links.probe_file is None:
        _log.info("no probe file %s was found; the default lines were tried", probe)


def open(name_or_probe_line: str) -> Link:
    """Opens the one instrument a probe line, or a link's name, reaches,
    beside any links open (as pyserial and PyVISA open any number one by
    one):

        with korlink.open("NIL:QM001003:SIMULATE:TALVENOR") as inst:
            print(inst.query_text("?"))

    Raises LinkError with the library's reason when it does not open (not
    the line of a link, open already, no such port, no answer). In the main
    thread Ctrl-C ends the wait at once.
    """
    if not isinstance(name_or_probe_line, str):
        raise TypeError(f"a probe line is str, not {type(name_or_probe_line).__name__}")
    line = name_or_probe_line
    if any(c in line for c in "\r\n\0"):
        raise ValueError("a probe line is one line, without NUL")

    def open_line() -> Tuple[List[int], Tuple[int, str]]:
        index = int(LIBRARY.dll.LinkOpen(line.encode("utf-8", "surrogateescape")))
        if index < 0:
            words = LIBRARY.last_error()
            raise LinkError(f"{line}: no link opened: {words}", None, words)
        name = _name(index)
        LIBRARY.dll.LinkFaults(index)  # what it met while it opened belongs to the open
        return [index], (index, name)

    index, name = _opening(open_line)
    link = Link(index, name)
    _log.info("opened [%d] %s", index, name)
    return link
