"""Scans of the probe file, the links one scan opened, and opening one
instrument by its probe line."""

from __future__ import annotations

import atexit
import builtins
import ctypes
import gc
import json
import logging
import os
import tempfile
import threading
import weakref
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Dict, Iterator, List, Optional, Sequence, Type, Union, overload

from ._errors import LinkError, LinkIndexError
from ._links import Link, LinkSession
from ._loaded import LIBRARY, check, json_text, no_nul

_log = logging.getLogger("korlink")

DEFAULT_PROBE = "korvane.prb"

# Longest name asked for: a probe line the library turned into a name, which
# is seldom more than a path.
_NAME_LIMIT = 1 << 20

# The library keeps one list of links per process: one scan holds it at a
# time, and scans, closing and ending take turns.
_scan_lock = threading.Lock()
# The scan whose links the library holds; dead once nothing refers to it.
_held: Optional[weakref.ref[LinkSession]] = None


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
    name not open. A scan that nothing refers to any more no longer holds
    the library: the next scan closes its links.
    """

    def __init__(
        self,
        session: LinkSession,
        names: List[str],
        from_file: bool,
        probe_file: Optional[str],
        report: List[Dict[str, Any]],
    ) -> None:
        self._session = session
        self._links = tuple(Link(session, index, name) for index, name in enumerate(names))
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
        return self._session.closed

    def close(self) -> None:
        """Closes every link of this scan, each once its running call has
        ended; harmless when already closed."""
        self._session.close()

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


def _end(session: LinkSession) -> None:
    """Has the library close the links of `session`, if it holds them."""
    global _held
    with _scan_lock:
        if _held is not None and _held() is session:
            # Ends the library's manager too, so the next scan reads the
            # environment afresh.
            LIBRARY.dll.LinkDone()
            _held = None


def _release_abandoned() -> None:
    """Closes the links of a scan that nothing refers to any more. Called
    with the scan lock held."""
    global _held
    if _held is not None and _held() is not None:
        gc.collect()  # a scan kept only by a reference cycle is gone too
    if _held is not None and _held() is None:
        _log.info("closing the links of an earlier scan that nothing refers to")
        LIBRARY.dll.LinkDone()
        _held = None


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
    the logger "korlink" logs the same. The library keeps one list of links
    per process, so a scan while another is open raises LinkError (close it,
    or every link of it, first). A probe file that exists but cannot be read
    raises LinkError. Finding no instrument is no error: the result is empty.
    """
    global _held
    if limit < 1:
        raise ValueError(f"limit must be at least 1, not {limit}")
    name = no_nul(os.fsencode(DEFAULT_PROBE if probe is None else probe), "the probe file name")
    dll = LIBRARY.dll
    with _scan_lock:
        _release_abandoned()
        if _held is not None:
            raise LinkError(
                "the links of an earlier scan are still open: close them first (Links.close(), or "
                "Link.close() on each of its links)"
            )
        dll.LinkInit()
        try:
            check()
            from_file = bool(dll.LinkLoadProbe(name))
            check()
            located = json.loads(json_text(dll.LinkProbeFile()))
            check()
            if probe is not None and located["located"] is None:
                raise _missing_probe(probe, located["search_path"])
            dll.LinkScan(limit)
            check()
            count = dll.LinkAvailable(-1)
            check()
            names = [_name(index) for index in range(count)]
            for index in range(count):
                dll.LinkFault(index)  # what a link met while it opened belongs to the open
            report = json.loads(json_text(dll.LinkScanReport()))
        except BaseException:
            dll.LinkDone()
            raise
        session = LinkSession(_end)
        links = Links(session, names, from_file, located["located"], report)
        _held = weakref.ref(session)
    _log_scan(links, probe or DEFAULT_PROBE)
    return links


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
    """Opens the one instrument a probe line, or a link's name, reaches:

        with korlink.open("NIL:QM001003:SIMULATE:TALVENOR") as inst:
            print(inst.query_text("?"))

    Raises LinkError with the library's reason when it does not open. The
    library holds one scan at a time, so this is a scan of its own: close
    it (leave the with block) before the next scan or open.
    """
    line = name_or_probe_line
    if any(c in line for c in "\r\n\0"):
        raise ValueError("a probe line is one line, without NUL")
    with tempfile.TemporaryDirectory(prefix="korlink-open-") as directory:
        path = os.path.join(directory, "open.prb")
        with builtins.open(path, "w", encoding="utf-8") as file:
            file.write(line + "\n")
        links = scan(path, limit=1)
    if not links:
        reasons = "; ".join(entry.reason for entry in links.report if entry.reason) or "nothing to open"
        links.close()
        raise LinkError(f"{line}: no link opened: {reasons}")
    return links[0]


def _close_at_exit() -> None:
    # Link threads must stop before the interpreter goes away.
    with _scan_lock:
        session = None if _held is None else _held()
    if session is not None:
        session.close()
    with _scan_lock:
        _release_abandoned()


atexit.register(_close_at_exit)
