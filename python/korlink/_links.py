"""Links to instruments: a scan of the probe file, and one link per instrument."""

from __future__ import annotations

import atexit
import ctypes
import os
from types import TracebackType
from typing import Iterator, List, Optional, Sequence, Type, Union, overload

from ._errors import LinkError, LinkIndexError, LinkTimeout
from ._library import Library, load

_LIBRARY: Library = load()
LIBRARY_PATH = _LIBRARY.path

# The library's one list of links belongs to at most one open scan.
_current: Optional[Links] = None

# Longest name asked for: a probe line the library turned into a name, which
# is seldom more than a path.
_NAME_LIMIT = 1 << 20


def _check() -> None:
    """Raises the library's message for the call just made, if it failed."""
    message = _LIBRARY.last_error()
    if message:
        raise LinkError(message)


def _no_nul(text: Union[str, bytes], what: str) -> bytes:
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if b"\0" in data:
        raise ValueError(f"{what} cannot hold a NUL byte: the library takes NUL-terminated strings")
    return data


def _name(index: int) -> str:
    dll = _LIBRARY.dll
    size = 256
    while True:
        buffer = ctypes.create_string_buffer(size)
        dll.LinkNameSize(index, buffer, size)
        _check()
        # A name that filled the buffer may have been cut: ask again with room to spare.
        if len(buffer.value) < size - 1 or size >= _NAME_LIMIT:
            return buffer.value.decode("utf-8", "surrogateescape")
        size *= 4


def scan(probe: str = "korvane.prb", limit: int = 100) -> Links:
    """Loads the probe file `probe` and opens a link to every instrument its
    lines reach, at most `limit`.

    The file is searched as the library does: in $XDG_CONFIG_HOME/korvane
    (or ~/.config/korvane), ~/.korvane/config and /etc/korvane, never in the
    working directory; without it the default lines USB:/dev/ttyUSB0..2 are
    tried. The environment is read at each scan.

    Use the result as a context manager, which closes every link on exit:

        with korlink.scan() as links:
            print(links[0].query("?", 10))

    The library keeps one list of links per process, so a scan while another
    is still open raises LinkError. A probe file that exists but cannot be
    read raises LinkError. Finding no instrument is no error: the result is
    empty.
    """
    global _current
    if limit < 1:
        raise ValueError(f"limit must be at least 1, not {limit}")
    name = _no_nul(os.fsencode(probe), "the probe file name")
    dll = _LIBRARY.dll
    with _LIBRARY.lock:
        if _current is not None:
            raise LinkError("the links of an earlier scan are still open: close them first")
        dll.LinkInit()
        try:
            _check()
            from_file = bool(dll.LinkLoadProbe(name))
            _check()
            dll.LinkScan(limit)
            _check()
            count = dll.LinkAvailable(-1)
            _check()
            links = Links([_name(index) for index in range(count)], from_file)
        except BaseException:
            dll.LinkDone()
            raise
        _current = links
        return links


class Link:
    """One open link to an instrument, made by `scan`.

    Calls from several threads are serialised: the library wants one calling
    thread at a time, so a `receive` that waits holds other threads' calls
    back until it returns.
    """

    def __init__(self, links: Links, index: int, name: str) -> None:
        self._links = links
        self.index = index
        """Position in the scan's list of links, 0 for the first opened."""
        self.name = name
        """The link's name: its probe line in the library's canonical form."""

    def __repr__(self) -> str:
        return f"<korlink.Link {self.index} {self.name!r}>"

    def _require_open(self) -> None:
        if self._links.closed:
            raise LinkError(f"link {self.index} ({self.name}) is closed")

    @property
    def available(self) -> int:
        """The number of reply bytes waiting now, without waiting for any."""
        with _LIBRARY.lock:
            self._require_open()
            count = int(_LIBRARY.dll.LinkAvailable(self.index))
            _check()
            return count

    def command(self, text: Union[str, bytes], layer: int = 0) -> None:
        """Queues a command in the instrument command language and returns at
        once. A str is sent as UTF-8. Layer 0 talks to the instrument directly,
        1 through its command pipe to a cascaded device, and each further unit
        wraps the command once more."""
        data = _no_nul(text, "a command")
        if layer < 0:
            raise ValueError(f"layer must be 0 or more, not {layer}")
        with _LIBRARY.lock:
            self._require_open()
            _LIBRARY.dll.LinkCommand(self.index, data, layer)
            _check()

    def receive(self, size: int, timeout_ms: int = 0) -> bytes:
        """Waits until every queued command has been sent, then reads exactly
        `size` reply bytes.

        `timeout_ms` is a silence limit: the read fails once no byte has come
        for that long, however long the whole reply takes; 0 uses the link's
        default. Raises LinkTimeout when the bytes do not all come, and
        LinkError for other failures; nothing is consumed by a failed read.
        """
        if size < 1:
            raise ValueError(f"size must be at least 1, not {size}")
        if timeout_ms < 0:
            raise ValueError(f"timeout_ms must be 0 or more, not {timeout_ms}")
        buffer = ctypes.create_string_buffer(size)
        with _LIBRARY.lock:
            self._require_open()
            complete = _LIBRARY.dll.LinkReceive(self.index, buffer, size, timeout_ms)
            _check()
        if not complete:
            limit = f"{timeout_ms} ms" if timeout_ms else "the link's default time-out"
            raise LinkTimeout(
                f"link {self.index} ({self.name}): {size} reply bytes did not come within {limit} of "
                "silence; the instrument sent fewer, or none, or the link is broken"
            )
        return buffer.raw

    def query(self, text: Union[str, bytes], size: int, timeout_ms: int = 0) -> bytes:
        """`command(text)` then `receive(size, timeout_ms)`, with no other
        thread's call in between."""
        with _LIBRARY.lock:
            self.command(text)
            return self.receive(size, timeout_ms)


class Links(Sequence[Link]):
    """The links one `scan` opened, in opening order; a context manager that
    closes them all on exit."""

    def __init__(self, names: List[str], from_file: bool) -> None:
        self._links = tuple(Link(self, index, name) for index, name in enumerate(names))
        self._closed = False
        self.from_file = from_file
        """True when the lines came from a probe file, False for the default lines."""

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{len(self)} open"
        return f"<korlink.Links {state}>"

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Closes every link of this scan; harmless when already closed."""
        global _current
        with _LIBRARY.lock:
            if self._closed:
                return
            self._closed = True
            if _current is self:
                # Ends the library's manager too, so the next scan reads the
                # environment afresh.
                _LIBRARY.dll.LinkDone()
                _current = None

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
    def __getitem__(self, index: int) -> Link: ...

    @overload
    def __getitem__(self, index: slice) -> Sequence[Link]: ...

    def __getitem__(self, index: Union[int, slice]) -> Union[Link, Sequence[Link]]:
        if isinstance(index, slice):
            return self._links[index]
        try:
            return self._links[index]
        except IndexError:
            raise LinkIndexError(f"no link {index}: {len(self._links)} open") from None


def _close_at_exit() -> None:
    # Link threads must stop before the interpreter goes away.
    if _current is not None:
        _current.close()


atexit.register(_close_at_exit)
