"""One open link to an instrument: commands, reads with time-outs, faults."""

from __future__ import annotations

import ctypes
import logging
import select
import threading
import time
import weakref
from types import TracebackType
from typing import Callable, List, Optional, Type, TypeVar

from . import _held
from ._args import Timeout, as_bytes, is_forever, no_nul, time_out_ms, whole
from ._errors import LE_ABORT, LE_BROKEN, LE_OK, LinkError, LinkTimeout, error_for_code
from ._faults import Fault, take_faults
from ._kinds import default_silence_ms, tells_arrivals
from ._loaded import LIBRARY
from ._wait import Helper, in_main_thread

_log = logging.getLogger("korlink")
_Result = TypeVar("_Result")

# The bytes that frame each of the instrument's replies: CR, payload, CR.
_FRAME = b"\r"

# A call in the main thread that may wait in the library at once for longer
# than Ctrl-C may be held back runs on the link's helper thread: a command,
# or a read behind one, with more bytes queued than the line sends in about
# a tenth of a second (a read first waits until the link has sent what is
# queued). Other waits in the main thread are on the link's event handle,
# which Ctrl-C interrupts.
_ROOM_AT_ONCE = 1024
# How long one wait on the handle lasts at most before the main thread looks
# whether the link was closed meanwhile (closing the last link closes the
# handle, whose number may then come to mean another file, never readable).
_LOOK_CLOSED_S = 1.0
# How often a wait on a link that does not tell when reply bytes came (one
# reached through a server) looks again.
LOOK_AGAIN_S = 0.002
# Reads of at most this many waiting bytes reuse the link's own buffer.
_SCRATCH_SIZE = 512


class Link:
    """One open link to an instrument, made by `korlink.open` or
    `korlink.scan`; a context manager that closes it on exit.

    Time-outs are silence limits: a read fails once no byte has come for
    that long, however long the whole reply takes. Each read takes its own
    `timeout_ms`, else the link's `timeout_ms`:

    - None (the start): the library's default for the link's kind: 100 ms
      on serial (TTY, USB) and simulated (NIL) links, 2000 ms over UDP, each
      with a small allowance for the line's latency (1 ms on serial and
      simulated links, 100 ms over UDP);
    - a whole number of milliseconds, up to 2**31 - 2;
    - 0: no waiting for replies: only the bytes there once the queued
      commands have gone out, as PyVISA's timeout 0;
    - korlink.FOREVER (math.inf): no limit, as PyVISA's None or infinite:
      the read waits until its bytes come or the link is closed.

    Calls on one link from several threads wait for each other; calls on
    different links do not. In the main thread a read waits on the link's
    event handle, so Ctrl-C ends it at once, and closing the link (the with
    block's end, or the interpreter's exit) ends the library's wait at once.
    """

    __slots__ = ("_index", "_name", "_timeout_ms", "_lock", "_buffer", "_faults", "_helper", "_finalizer",
                 "_queued", "_byte", "_scratch", "_fd", "_no_fd", "_poll", "_default_ms", "_tells",
                 "__weakref__")

    def __init__(self, index: int, name: str) -> None:
        self._index = index
        self._name = name
        self._timeout_ms: Optional[int] = None
        self._lock = threading.Lock()
        self._buffer = bytearray()
        self._faults: List[Fault] = []  # taken from the library, not raised yet
        self._helper: Optional[Helper] = None
        # Command bytes queued since a read last found the link idle: at
        # most this many wait to go out.
        self._queued = 0
        # Reused by every read, since a ctypes buffer costs as much to make
        # as a call into the library; only calls under the lock touch them.
        self._byte = ctypes.create_string_buffer(1)
        self._scratch = ctypes.create_string_buffer(_SCRATCH_SIZE)
        # Closes the library's link when this object goes, or at exit.
        self._finalizer = weakref.finalize(self, _held.link_closed, index)
        # Readable while reply bytes wait, or the link broke or was closed;
        # -1 when the library had none (the first wait says why), so that the
        # link is still this object's to close.
        self._fd = int(LIBRARY.dll.LinkEventFd(index))
        self._no_fd = "" if self._fd >= 0 else LIBRARY.last_error()
        self._poll = select.poll()
        if self._fd >= 0:
            self._poll.register(self._fd, select.POLLIN)
        self._default_ms = default_silence_ms(name)
        self._tells = tells_arrivals(name)

    @property
    def index(self) -> int:
        """The link's index in the library: 0 for the first opened. It stays
        the link's own until every link of the process is closed."""
        return self._index

    @property
    def name(self) -> str:
        """The link's name: its probe line in the library's canonical form,
        such as NIL:QM001003:SIMULATE:TALVENOR."""
        return self._name

    @property
    def timeout_ms(self) -> Timeout:
        """The silence limit of every read on this link that gives none: None
        for the library's default, milliseconds, 0 for no waiting, or
        korlink.FOREVER for no limit (see the class)."""
        return self._timeout_ms

    @timeout_ms.setter
    def timeout_ms(self, value: Timeout) -> None:
        if value is not None:
            time_out_ms(value)
        self._timeout_ms = value  # type: ignore[assignment]

    @property
    def closed(self) -> bool:
        """True once the link has been closed."""
        return not self._finalizer.alive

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
        """Closes the link at once, harmless when already closed: a call
        waiting on it in another thread ends with LinkError, and its queued
        commands are dropped. Its index is not given to another link while
        any link of the process is open."""
        self._finalizer()
        helper, self._helper = self._helper, None
        if helper is not None:
            helper.stop()

    @property
    def available(self) -> int:
        """The number of reply bytes waiting now, without waiting for any;
        raises LinkBroken once the instrument has hung up and none wait."""

        def count() -> int:
            waiting = len(self._buffer) + self._waiting()
            if waiting == 0:
                self._raise_if_broken()
            return waiting

        return self._call(count, waits=False)

    def command(self, text: object, layer: int = 0) -> None:
        """Queues a command in the instrument command language and returns at
        once. A str is sent as UTF-8, bytes as they are. Layer 0 talks to the
        instrument directly, 1 through its command pipe to a cascaded device,
        and each further unit wraps the command once more. A command longer
        than the link's free queue room (32 KiB) waits for the line; closing
        the link ends that wait and drops the rest.

        Raises what went wrong on the link since the last call, instead of
        sending: LinkBroken once the instrument has hung up (at every call
        from then on), LinkProtocolError after a wrong echo, LinkTimeout when
        no echo came.
        """
        data = no_nul(text, "a command")
        checked_layer = whole(layer, "layer", 0)
        self._call(lambda: self._send(data, checked_layer), waits=self._long_wait(data, checked_layer))

    def receive(self, size: int, timeout_ms: Timeout = None) -> bytes:
        """Waits until every queued command has been sent, then reads exactly
        `size` reply bytes.

        Raises LinkTimeout when they do not all come within the silence
        limit (see the class), LinkBroken or LinkProtocolError for a fault on
        the link. A read that fails keeps the bytes that did come for the next
        read. After a wrong echo the library discards the bytes of the failed
        exchange until the next command goes out; none of them is ever
        returned as a reply.
        """
        wanted = whole(size, "size", 1)
        limit = self._limit(timeout_ms)
        return self._call(lambda: self._read_size(wanted, limit), waits=self._long_wait())

    def read_until(self, terminator: object = b"\r", count: int = 1, timeout_ms: Timeout = None) -> bytes:
        """Reads up to and including the `count`-th `terminator` (bytes, or a
        str sent as UTF-8), as replies framed by CR are read:
        `read_until(count=2)` after "?" gives b"\\rQM001003\\r". Raises
        LinkTimeout when the line falls silent first; the bytes that came stay
        for the next read."""
        mark = as_bytes(terminator, "the terminator")
        if not mark:
            raise ValueError("the terminator must not be empty")
        wanted = whole(count, "count", 1)
        limit = self._limit(timeout_ms)
        return self._call(lambda: self._read_until(mark, wanted, limit), waits=self._long_wait())

    def read_reply(self, timeout_ms: Timeout = None) -> bytes:
        """Reads one reply as the instrument frames it (a CR, the payload, a
        CR) and returns the payload: b"QM001003" after "?". Returns as soon as
        the closing CR comes, without waiting for the line to be quiet.
        Raises LinkTimeout when the line falls silent first (the bytes that
        came stay for the next read), and LinkError when the bytes waiting do
        not begin with a CR: they are no reply, and are dropped up to the
        next CR."""
        limit = self._limit(timeout_ms)
        return self._call(lambda: self._read_frame(limit), waits=self._long_wait())

    def read_available(self) -> bytes:
        """The reply bytes waiting now, perhaps none, without waiting for
        more; raises LinkBroken when the instrument has hung up and nothing
        waits."""

        def read() -> bytes:
            self._take_waiting()
            if not self._buffer:
                self._raise_faults("")
            return self._take(len(self._buffer))

        return self._call(read, waits=False)

    def clear(self) -> None:
        """Drops the reply bytes not read yet, once the queued commands have
        gone out; raises LinkBroken once the instrument has hung up. (A reply
        still on its way is not dropped: it comes after clear returns.)"""

        def drop() -> None:
            self._wait_idle()
            self._take_waiting()
            self._buffer.clear()
            self._raise_if_broken()

        self._call(drop, waits=False)

    def query(self, text: object, size: Optional[int] = None, timeout_ms: Timeout = None, layer: int = 0) -> bytes:
        """`command(text, layer)`, then the reply: exactly `size` bytes, or
        without a size every byte until the line has been quiet for the
        time-out (the korlink tool's rule; b"" when nothing came). No other
        thread's call on this link comes in between. A fault met by the
        exchange raises, as `command` describes."""
        wanted = None if size is None else whole(size, "size", 1)
        limit = self._limit(timeout_ms)
        data = no_nul(text, "a command")
        checked_layer = whole(layer, "layer", 0)
        if wanted is None and is_forever(limit):
            raise ValueError("a query until the line is quiet needs a time-out: give a size, or a finite timeout_ms")

        def exchange() -> bytes:
            self._send(data, checked_layer)
            if wanted is not None:
                return self._read_size(wanted, limit)
            while self._fill(limit):
                pass
            self._raise_faults("in this exchange")
            return self._take(len(self._buffer))

        return self._call(exchange, waits=self._long_wait(data, checked_layer))

    def query_text(self, text: object, timeout_ms: Timeout = None, layer: int = 0) -> str:
        """`command(text, layer)`, then one framed reply (see `read_reply`) as
        text: "QM001003" for "?". Bytes are read as Latin-1, one character
        each. For a reply of no fixed framing use `query(text)`, which waits
        for the line to be quiet."""
        limit = self._limit(timeout_ms)
        data = no_nul(text, "a command")
        checked_layer = whole(layer, "layer", 0)

        def exchange() -> bytes:
            self._send(data, checked_layer)
            return self._read_frame(limit)

        return self._call(exchange, waits=self._long_wait(data, checked_layer)).decode("latin-1")

    # What the methods above share. Each runs under the link's lock.

    def _call(self, work: Callable[[], _Result], waits: bool) -> _Result:
        """Runs `work` under the link's lock. In the main thread a call that
        may wait long in the library at once (see _long_wait) runs on the
        link's helper thread, so that Ctrl-C ends the wait at once; the
        helper then finishes the call (closing the link ends it at once),
        keeps its bytes, and only then frees the link for the next call.
        Other calls in the main thread wait on the link's event handle
        (_wait_on_handle), other threads in the library."""
        self._lock.acquire()
        handed_over = False
        try:
            self._check_open()
            if not waits or not in_main_thread():
                return self._closing_aware(work)
            if self._helper is None:
                self._helper = Helper(f"korlink-link-{self._index}")
            handed_over = True  # the helper releases the lock once the call has ended
            return self._helper.run(lambda: self._closing_aware(work), lambda _: self._lock.release())
        finally:
            if not handed_over:
                self._lock.release()

    def _long_wait(self, command: bytes = b"", layer: int = 0) -> bool:
        """Whether a call may wait in the library longer than the main
        thread may hold Ctrl-C back (see _ROOM_AT_ONCE)."""
        wrapped: int = len(command) * 5 ** min(layer, 8)
        return self._queued + wrapped > _ROOM_AT_ONCE

    def _closing_aware(self, work: Callable[[], _Result]) -> _Result:
        """`work`, with a failure that closing caused told as that."""
        try:
            return work()
        except LinkError as error:
            if self.closed:
                raise self._closed_error() from error
            raise

    def _check_open(self) -> None:
        if self.closed:
            raise self._closed_error()

    def _closed_error(self) -> LinkError:
        return LinkError(f"link {self._index} ({self._name}) is closed", self._name, code=LE_ABORT)

    def _says(self, words: str) -> str:
        return f"link {self._index} ({self._name}): {words}"

    def _limit(self, timeout_ms: Timeout) -> int:
        """The silence limit of one read: milliseconds, 0 for no waiting,
        FOREVER's value for none; -1 for the library's default."""
        chosen = self._timeout_ms if timeout_ms is None else timeout_ms
        if chosen is None:
            return -1
        return time_out_ms(chosen)

    def _checked(self) -> None:
        """Raises the library's message for the call just made, if it failed."""
        if not LIBRARY.dll.LinkLastError():  # the usual case, without decoding
            return
        message = LIBRARY.last_error()
        if message:
            self._check_open()
            self._raise_faults("")
            raise LinkError(self._says(message), self._name, message)

    def _send(self, data: bytes, layer: int) -> None:
        self._raise_faults("before this command")
        self._queued += len(data) * 5**min(layer, 8)
        LIBRARY.dll.LinkCommand(self._index, data, layer)
        self._checked()

    def _read_size(self, size: int, limit: int) -> bytes:
        while len(self._buffer) < size:
            if not self._fill(limit):
                raise self._silence(f"{size} reply bytes", limit)
        return self._take(size)

    def _read_until(self, terminator: bytes, count: int, limit: int) -> bytes:
        while True:
            end = end_of_nth(self._buffer, terminator, count)
            if end is not None:
                return self._take(end)
            if not self._fill(limit):
                raise self._silence(f"{count} of {terminator!r}", limit)

    def _read_frame(self, limit: int) -> bytes:
        frame = self._read_until(_FRAME, 1, limit)
        if frame != _FRAME:
            raise self._not_framed(frame)
        return self._read_until(_FRAME, 1, limit)[: -len(_FRAME)]

    def _not_framed(self, dropped: bytes) -> LinkError:
        return LinkError(self._says(f"not a framed reply: {dropped!r} came before its opening CR"), self._name)

    def _wait_idle(self) -> None:
        """Waits until the link has sent every command queued."""
        LIBRARY.dll.LinkReceive(self._index, None, 0, 0)  # reads nothing, after the wait
        self._checked()
        self._queued = 0

    def _waiting(self) -> int:
        count = int(LIBRARY.dll.LinkAvailable(self._index))
        if count == 0:  # a failed call gives 0; any other count is a success
            self._checked()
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
            data = self._scratch if count <= _SCRATCH_SIZE else ctypes.create_string_buffer(count)
            if LIBRARY.dll.LinkReceive(self._index, data, count, 0):
                self._buffer += ctypes.string_at(data, count)
            else:  # only a failed read can have failed
                self._checked()

    def _took_more(self) -> Optional[bool]:
        """Takes the bytes waiting, without waiting: True when some came,
        False when the link met a fault instead (kept for the error that
        tells it), None when nothing happened yet."""
        before = len(self._buffer)
        self._take_waiting()
        if len(self._buffer) > before:
            self._queued = 0  # the read of them waited until the link was idle
            return True
        self._faults = self._take_faults()
        return False if self._faults else None

    def _fill(self, limit: int) -> bool:
        """Waits for one more byte within the silence limit, then takes what
        waits besides; False when the line stayed silent. A one-byte read
        that fails had nothing to take, so nothing is lost."""
        if limit == 0:
            before = len(self._buffer)
            self._wait_idle()
            self._take_waiting()
            return len(self._buffer) > before
        if in_main_thread():
            return self._wait_on_handle(limit)
        if not LIBRARY.dll.LinkReceive(self._index, self._byte, 1, max(limit, 0)):
            self._checked()
            self._check_open()
            return False
        self._checked()
        self._queued = 0  # the read waited until the link was idle
        self._buffer += self._byte.raw
        self._take_waiting()
        return True

    def _wait_on_handle(self, limit: int) -> bool:
        """As the library's wait for one more byte, on the link's event
        handle, where Ctrl-C comes in at once: the silence counts from when
        the link had sent what was queued."""
        silence_ms = self._default_ms if limit < 0 else limit
        deadline = silence_deadline(time.monotonic(), silence_ms)
        while True:
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is None or remaining > 0:
                # Bytes waiting or a broken link make the handle readable, so
                # it is looked at first: one call less on every round trip.
                self._wait_for_handle(remaining)
            took = self._took_more()
            if took is not None:
                return took
            if remaining is not None and remaining <= 0:
                if self._queued == 0:
                    return False
                self._wait_idle()  # still sending: the silence starts once it has sent
                deadline = silence_deadline(time.monotonic(), silence_ms)

    def _wait_for_handle(self, seconds: Optional[float]) -> None:
        if self._fd < 0:
            raise LinkError(self._says(f"no event handle to wait on: {self._no_fd}"), self._name)
        limit = _LOOK_CLOSED_S if seconds is None else min(seconds, _LOOK_CLOSED_S)
        if not self._tells:
            limit = min(limit, LOOK_AGAIN_S)
        # poll, not select: a process with many files has descriptors
        # beyond what select takes. A handle closed meanwhile, with the last
        # link, reports so at once, and the next look finds the link closed.
        self._poll.poll(limit * 1000.0)

    def _take_faults(self) -> List[Fault]:
        kept, self._faults = self._faults, []
        new = take_faults(self._index, self._name)
        if any(fault.code == LE_BROKEN for fault in kept):
            # A hung-up link says so at every call: once is enough.
            new = [fault for fault in new if fault.code != LE_BROKEN]
        faults = kept + new
        # "reconnected" is news, not a failure: said in a line, never raised.
        for notice in (fault for fault in faults if fault.code == LE_OK):
            _log.warning("%s", self._says(notice.text))
        return [fault for fault in faults if fault.code != LE_OK]

    def _raise_faults(self, when: str) -> None:
        faults = self._take_faults()
        if faults:
            raise self._fault_error(faults, when)

    def _raise_if_broken(self) -> None:
        """Raises LinkBroken once the instrument has hung up; other faults
        wait for the next command or read."""
        self._faults = self._take_faults()
        if any(fault.code == LE_BROKEN for fault in self._faults):
            self._raise_faults("")

    def _fault_error(self, faults: List[Fault], when: str) -> LinkError:
        words = "; ".join(fault.text for fault in faults)
        _log.warning("%s", self._says(words))
        # The gravest decides the class: a hang-up outlasts everything.
        codes = [fault.code for fault in faults]
        code = LE_BROKEN if LE_BROKEN in codes else codes[0]
        return error_for_code(code, self._says(words) + (f" ({when})" if when else ""), self._name, words)

    def _silence(self, what: str, limit: int) -> LinkError:
        """The error for a read that met silence: the fault behind it, or a
        plain time-out."""
        faults = self._take_faults()
        if faults:
            return self._fault_error(faults, "")
        if limit < 0:
            within = "within the link's default time-out"
        elif limit == 0:
            within = "waiting (timeout_ms 0 reads only what is there)"
        else:
            within = f"within {limit} ms"
        kept = f"; the {len(self._buffer)} that came wait for the next read" if self._buffer else ""
        return LinkTimeout(self._says(f"{what} did not come {within} of silence{kept}"), self._name)


def silence_deadline(now: float, silence_ms: int) -> Optional[float]:
    """When a silence of `silence_ms` from `now` ends; None for no limit."""
    return None if is_forever(silence_ms) else now + silence_ms / 1000.0


def end_of_nth(data: bytearray, terminator: bytes, count: int) -> Optional[int]:
    """The end of the `count`-th `terminator` in `data`, or None."""
    end = 0
    for _ in range(count):
        found = data.find(terminator, end)
        if found < 0:
            return None
        end = found + len(terminator)
    return end
