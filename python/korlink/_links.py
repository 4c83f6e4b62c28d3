"""One open link to an instrument: commands, reads with time-outs, faults."""

from __future__ import annotations

import concurrent.futures
import ctypes
import logging
import threading
import weakref
from types import TracebackType
from typing import Callable, List, Optional, Type, TypeVar, Union

from ._errors import LinkError, LinkTimeout, fault_error
from ._loaded import LIBRARY, check, no_nul

_log = logging.getLogger("korlink")
_Result = TypeVar("_Result")

# How often a wait in the main thread lets Ctrl-C in.
_INTERRUPT_POLL_S = 0.05


class LinkSession:
    """What the links of one scan share: the library holds them until the
    scan is closed, or every one of its links is."""

    def __init__(self, end: Callable[[LinkSession], None]) -> None:
        self._end = end
        self._links: List[weakref.ref[Link]] = []
        self._open = 0
        self._lock = threading.Lock()
        self.closed = False

    def add(self, link: Link) -> None:
        with self._lock:
            self._links.append(weakref.ref(link))
            self._open += 1

    def link_closed(self) -> None:
        with self._lock:
            self._open -= 1
            last = self._open == 0
        if last:
            self.close()

    def close(self) -> None:
        """Closes every link, each once its call running ends, then has the
        library close them."""
        with self._lock:
            if self.closed:
                return
            self.closed = True
        for ref in self._links:
            link = ref()
            if link is not None:
                link._shut()
        self._end(self)


class Link:
    """One open link to an instrument, made by `korlink.scan` or
    `korlink.open`; a context manager that closes it on exit.

    Time-outs are silence limits: a read fails once no byte has come for
    that long, however long the whole reply takes. Each read takes
    `timeout_ms`, or the link's `timeout_ms`, or when that is None the
    library's default for the link's kind: 100 ms on serial (TTY, USB) and
    simulated (NIL) links, 2000 ms over UDP, each with a small allowance for
    the line's latency (about 2 ms on serial, 200 ms over UDP).

    Calls on one link from several threads wait for each other; calls on
    different links do not. In the main thread, Ctrl-C interrupts a waiting
    read within about 100 ms; the bytes that read takes afterwards are kept
    for the next read.
    """

    __slots__ = ("_session", "_index", "_name", "_timeout_ms", "_lock", "_buffer", "_closed", "_worker", "__weakref__")

    def __init__(self, session: LinkSession, index: int, name: str) -> None:
        self._session = session
        self._index = index
        self._name = name
        self._timeout_ms: Optional[int] = None
        self._lock = threading.Lock()
        self._buffer = bytearray()
        self._closed = False
        self._worker: Optional[concurrent.futures.ThreadPoolExecutor] = None
        session.add(self)

    @property
    def index(self) -> int:
        """Position in the scan's list of links, 0 for the first opened."""
        return self._index

    @property
    def name(self) -> str:
        """The link's name: its probe line in the library's canonical form,
        such as NIL:QM001003:SIMULATE:TALVENOR."""
        return self._name

    @property
    def timeout_ms(self) -> Optional[int]:
        """The silence limit of every read on this link that gives none,
        in milliseconds; None (the start), or 0, uses the library's default
        for the link's kind: 100 ms on serial and simulated links, 2000 ms
        over UDP."""
        return self._timeout_ms

    @timeout_ms.setter
    def timeout_ms(self, value: Optional[int]) -> None:
        self._timeout_ms = None if value is None else _time_out_ms(value)

    @property
    def closed(self) -> bool:
        """True once the link, or its scan, has been closed."""
        return self._closed

    def __repr__(self) -> str:
        state = " closed" if self.closed else ""
        return f"<korlink.Link {self._index} {self._name!r}{state}>"

    def __enter__(self) -> Link:
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def close(self) -> None:
        """Closes the link; harmless when already closed. The library closes
        the links of a scan together, once every one of them is closed (or
        the scan is)."""
        if self._shut():
            self._session.link_closed()

    def _shut(self) -> bool:
        """Marks the link closed once its running call has ended; False when
        it already was."""
        with self._lock:
            if self._closed:
                return False
            self._closed = True
            if self._worker is not None:
                self._worker.shutdown(wait=False)
            return True

    @property
    def available(self) -> int:
        """The number of reply bytes waiting now, without waiting for any."""
        return self._locked(lambda: len(self._buffer) + self._waiting(), waits=False)

    def command(self, text: Union[str, bytes], layer: int = 0) -> None:
        """Queues a command in the instrument command language and returns at
        once. A str is sent as UTF-8. Layer 0 talks to the instrument directly,
        1 through its command pipe to a cascaded device, and each further unit
        wraps the command once more.

        Raises what went wrong on the link since the last call, instead of
        sending: LinkBroken once the instrument has hung up (at every call
        from then on), LinkProtocolError after a wrong echo, LinkTimeout when
        no echo came.
        """
        data = no_nul(text, "a command")
        if layer < 0:
            raise ValueError(f"layer must be 0 or more, not {layer}")

        def send() -> None:
            self._raise_fault("before this command")
            LIBRARY.dll.LinkCommand(self._index, data, layer)
            message = LIBRARY.last_error()
            if message:
                words = "instrument hung up (leBroken)" if message == "Error 7" else message
                raise fault_error(self._says(words), self._name, words)

        # A command longer than the queue's free room waits for the line.
        self._locked(send, waits=True)

    def receive(self, size: int, timeout_ms: Optional[int] = None) -> bytes:
        """Waits until every queued command has been sent, then reads exactly
        `size` reply bytes.

        Raises LinkTimeout when they do not all come within the silence
        limit (see the class), LinkBroken or LinkProtocolError for a fault on
        the link. A read that fails keeps the bytes that did come for the next
        read: the package reads one byte, then what waits, so nothing that
        came is lost (a failed read of the library's own takes what had come
        on serial and UDP links; on NIL links it takes nothing). After a wrong
        echo the library discards the bytes of the failed exchange until the
        next command goes out; none of them is ever returned as a reply.
        """
        if size < 1:
            raise ValueError(f"size must be at least 1, not {size}")
        limit = self._limit(timeout_ms)

        def read() -> bytes:
            while len(self._buffer) < size:
                if not self._fill(limit):
                    raise self._silence(f"{size} reply bytes", limit)
            return self._take(size)

        return self._locked(read, waits=True)

    def read_until(self, terminator: bytes = b"\r", count: int = 1, timeout_ms: Optional[int] = None) -> bytes:
        """Reads up to and including the `count`-th `terminator`, as replies
        framed by CR are read: `read_until(count=2)` after "?" gives
        b"\\rQM001003\\r". Raises LinkTimeout when the line falls silent
        first; the bytes that came stay for the next read."""
        if not terminator:
            raise ValueError("the terminator must not be empty")
        if count < 1:
            raise ValueError(f"count must be at least 1, not {count}")
        limit = self._limit(timeout_ms)

        def read() -> bytes:
            while True:
                end = _end_of_nth(self._buffer, bytes(terminator), count)
                if end is not None:
                    return self._take(end)
                if not self._fill(limit):
                    raise self._silence(f"{count} of {bytes(terminator)!r}", limit)

        return self._locked(read, waits=True)

    def read_available(self) -> bytes:
        """The reply bytes waiting now, perhaps none, without waiting for
        more; raises LinkBroken when the instrument has hung up and nothing
        waits."""

        def read() -> bytes:
            self._take_waiting()
            if not self._buffer:
                self._raise_fault("")
            return self._take(len(self._buffer))

        return self._locked(read, waits=False)

    def clear(self) -> None:
        """Drops the reply bytes not read yet."""

        def drop() -> None:
            self._take_waiting()
            self._buffer.clear()

        self._locked(drop, waits=False)

    def query(
        self, text: Union[str, bytes], size: Optional[int] = None, timeout_ms: Optional[int] = None, layer: int = 0
    ) -> bytes:
        """`command(text, layer)`, then the reply: exactly `size` bytes, or
        without a size every byte until the line has been quiet for the
        time-out (the korlink tool's rule; b"" when nothing came). No other
        thread's call on this link comes in between. A fault met by the
        exchange raises, as `command` describes."""
        if size is not None and size < 1:
            raise ValueError(f"size must be at least 1, not {size}")
        limit = self._limit(timeout_ms)
        data = no_nul(text, "a command")
        if layer < 0:
            raise ValueError(f"layer must be 0 or more, not {layer}")

        def exchange() -> bytes:
            self._raise_fault("before this command")
            LIBRARY.dll.LinkCommand(self._index, data, layer)
            check(self._name)
            if size is not None:
                while len(self._buffer) < size:
                    if not self._fill(limit):
                        raise self._silence(f"{size} reply bytes", limit)
                return self._take(size)
            while self._fill(limit):
                pass
            self._raise_fault("in this exchange")
            return self._take(len(self._buffer))

        return self._locked(exchange, waits=True)

    def query_text(self, text: Union[str, bytes], timeout_ms: Optional[int] = None, layer: int = 0) -> str:
        """`query(text)` until the line is quiet, as text without the CR
        framing of the reply: "QM001003" for "?". Bytes are read as Latin-1,
        one character each."""
        return self.query(text, None, timeout_ms, layer).strip(b"\r").decode("latin-1")

    # What the methods above share. Each runs under the link's lock.

    def _locked(self, work: Callable[[], _Result], waits: bool) -> _Result:
        """Runs `work` under the link's lock. A call that may wait runs, in
        the main thread, on the link's worker thread, so that Ctrl-C ends the
        wait at once; the worker then finishes the read, keeps its bytes and
        only then frees the link for the next call."""
        self._lock.acquire()
        handed_over = False
        try:
            if self.closed:
                raise LinkError(f"link {self._index} ({self._name}) is closed", self._name)
            if not waits or threading.current_thread() is not threading.main_thread():
                return work()
            if self._worker is None:
                self._worker = concurrent.futures.ThreadPoolExecutor(1, f"korlink-link-{self._index}")
            future = self._worker.submit(work)
            try:
                while not concurrent.futures.wait([future], _INTERRUPT_POLL_S).done:
                    pass
            except BaseException:
                future.add_done_callback(lambda _: self._lock.release())
                handed_over = True
                raise
            return future.result()
        finally:
            if not handed_over:
                self._lock.release()

    def _says(self, words: str) -> str:
        return f"link {self._index} ({self._name}): {words}"

    def _limit(self, timeout_ms: Optional[int]) -> int:
        """The silence limit to give the library; 0 is the link's default."""
        if timeout_ms is not None:
            return _time_out_ms(timeout_ms)
        return self._timeout_ms or 0

    def _waiting(self) -> int:
        count = int(LIBRARY.dll.LinkAvailable(self._index))
        check(self._name)
        return count

    def _take(self, size: int) -> bytes:
        data = bytes(self._buffer[:size])
        del self._buffer[:size]
        return data

    def _take_waiting(self) -> None:
        """Moves the bytes waiting in the library to the buffer; a read of no
        more than what waits never fails for silence."""
        count = self._waiting()
        if count > 0:
            data = ctypes.create_string_buffer(count)
            if LIBRARY.dll.LinkReceive(self._index, data, count, 0):
                self._buffer += data.raw
            check(self._name)

    def _fill(self, limit: int) -> bool:
        """Waits for one more byte within the silence limit, then takes what
        waits besides; False when the line stayed silent. A one-byte read
        that fails had nothing to take, so nothing is lost."""
        byte = ctypes.create_string_buffer(1)
        got = LIBRARY.dll.LinkReceive(self._index, byte, 1, limit)
        check(self._name)
        if not got:
            return False
        self._buffer += byte.raw
        self._take_waiting()
        return True

    def _fault(self) -> str:
        words: Optional[bytes] = LIBRARY.dll.LinkFault(self._index)
        check(self._name)
        return (words or b"").decode("utf-8", "replace")

    def _raise_fault(self, when: str) -> None:
        words = self._fault()
        if words:
            _log.warning("%s", self._says(words))
            raise fault_error(self._says(words) + (f" ({when})" if when else ""), self._name, words)

    def _silence(self, what: str, limit: int) -> LinkError:
        """The error for a read that met silence: the fault behind it, or a
        plain time-out."""
        words = self._fault()
        if words:
            _log.warning("%s", self._says(words))
            return fault_error(self._says(words), self._name, words)
        within = f"{limit} ms" if limit else "the link's default time-out"
        kept = f"; the {len(self._buffer)} that came wait for the next read" if self._buffer else ""
        return LinkTimeout(self._says(f"{what} did not come within {within} of silence{kept}"), self._name)


def _time_out_ms(value: int) -> int:
    """A time-out given by a caller; 0 stands for the link's default."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"timeout_ms is a whole number of milliseconds, not {value!r}")
    if value < 0:
        raise ValueError(f"timeout_ms must be 0 or more, not {value}")
    return value


def _end_of_nth(data: bytearray, terminator: bytes, count: int) -> Optional[int]:
    """The end of the `count`-th `terminator` in `data`, or None."""
    end = 0
    for _ in range(count):
        found = data.find(terminator, end)
        if found < 0:
            return None
        end = found + len(terminator)
    return end
