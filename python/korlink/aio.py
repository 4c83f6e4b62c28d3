"""Links for asyncio: one event loop waits on any number of instruments.

    import asyncio
    import korlink.aio

    async def main() -> None:
        async with korlink.aio.open("NIL:") as inst:
            print(await inst.query_text("?"))           # QM001003
        async with korlink.aio.scan() as links:       # the probe file korvane.prb
            print(await asyncio.gather(*(link.query_text("?") for link in links)))

    asyncio.run(main())

Each link's reads wait on the link's event handle with the loop's
`add_reader`: no thread waits for a reply, and an idle link costs nothing.
Opening and scanning run the library's handshakes on a thread of their own,
as does a command longer than the link sends at once (it waits for room in
the link's queue). Time-outs mean what they mean on `korlink.Link`.

Cancelling a task that waits on a link ends its wait at once and loses no
byte: a read leaves the bytes that came for the next read, and the reply of
a query whose command went out is read and dropped before the link's next
call, so that no later call ever gets it as its own.
"""

from __future__ import annotations

import asyncio
import functools
import logging
import threading
from types import TracebackType
from typing import Any, Awaitable, Callable, Generator, Iterator, Optional, Sequence, Tuple, Type, TypeVar, Union, overload

from . import _held, _scan
from ._args import Timeout, as_bytes, is_forever, no_nul, whole
from ._errors import LinkError, LinkIndexError
from ._links import LOOK_AGAIN_S, Link, end_of_nth, silence_deadline

_log = logging.getLogger("korlink")

_Result = TypeVar("_Result")
_Opened = TypeVar("_Opened", bound="Union[AsyncLink, AsyncLinks]")

# The frame of each reply: CR, payload, CR.
_FRAME = b"\r"


class AsyncLink:
    """One open link for asyncio, made by `korlink.aio.open` or
    `korlink.aio.scan`; an async context manager that closes it on exit.

    Its coroutines run one at a time, in the order they were called; calls on
    different links run at once. `timeout_ms`, and each read's own, take None
    (the library's default for the link's kind), milliseconds, 0 (only what
    is there) or korlink.FOREVER (no limit), as on `korlink.Link`.
    """

    def __init__(self, link: Link) -> None:
        if link._fd < 0:
            raise LinkError(f"link {link.index} ({link.name}) has no event handle: {link._no_fd}", link.name)
        self._link = link
        self._fd = link._fd
        self._tells = link._tells
        self._default_ms = link._default_ms
        self._turn = asyncio.Lock()
        # The read of a reply whose query was cancelled: the next call waits
        # for it, so that the reply is dropped, not taken as its own.
        self._owed: Optional[asyncio.Task[Any]] = None
        self._waiting: Optional[Tuple[asyncio.AbstractEventLoop, asyncio.Future[None], Optional[asyncio.TimerHandle]]]
        self._waiting = None

    @property
    def index(self) -> int:
        """The link's index in the library (see `korlink.Link.index`)."""
        return self._link.index

    @property
    def name(self) -> str:
        """The link's name, such as NIL:QM001003:SIMULATE:TALVENOR."""
        return self._link.name

    @property
    def timeout_ms(self) -> Timeout:
        """The silence limit of every read that gives none (see the class)."""
        return self._link.timeout_ms

    @timeout_ms.setter
    def timeout_ms(self, value: Timeout) -> None:
        self._link.timeout_ms = value

    @property
    def closed(self) -> bool:
        """True once the link has been closed."""
        return self._link.closed

    @property
    def available(self) -> int:
        """The reply bytes waiting now (see `korlink.Link.available`)."""
        return self._link.available

    def __repr__(self) -> str:
        return repr(self._link).replace("korlink.Link", "korlink.aio.AsyncLink", 1)

    async def __aenter__(self) -> AsyncLink:
        return self

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def close(self) -> None:
        """Closes the link at once: a read waiting on it ends with LinkError,
        and its queued commands are dropped. Harmless when already closed.
        Call it in the loop's thread, as every call of this class."""
        if self._owed is not None:
            self._owed.cancel()
        self._stop_waiting()
        self._link.close()

    async def command(self, text: object, layer: int = 0) -> None:
        """Queues a command (see `korlink.Link.command`); one longer than the
        link takes at once is handed to it from a thread of its own, and
        awaited until it has gone out."""
        data = no_nul(text, "a command")
        checked_layer = whole(layer, "layer", 0)
        async with self._turn:
            await self._settle()
            sending = self._send(data, checked_layer)
            if sending is not None:
                try:
                    await asyncio.shield(sending)
                except asyncio.CancelledError:
                    self._owe(sending)
                    raise

    async def receive(self, size: int, timeout_ms: Timeout = None) -> bytes:
        """Exactly `size` reply bytes (see `korlink.Link.receive`)."""
        wanted = whole(size, "size", 1)
        limit = self._link._limit(timeout_ms)
        async with self._turn:
            await self._settle()
            return await self._read_size(wanted, limit)

    async def read_until(self, terminator: object = b"\r", count: int = 1, timeout_ms: Timeout = None) -> bytes:
        """Up to and including the `count`-th `terminator` (see
        `korlink.Link.read_until`)."""
        mark = as_bytes(terminator, "the terminator")
        if not mark:
            raise ValueError("the terminator must not be empty")
        wanted = whole(count, "count", 1)
        limit = self._link._limit(timeout_ms)
        async with self._turn:
            await self._settle()
            return await self._read_until(mark, wanted, limit)

    async def read_reply(self, timeout_ms: Timeout = None) -> bytes:
        """One framed reply's payload (see `korlink.Link.read_reply`)."""
        limit = self._link._limit(timeout_ms)
        async with self._turn:
            await self._settle()
            return await self._read_frame(limit)

    async def query(self, text: object, size: Optional[int] = None, timeout_ms: Timeout = None,
                    layer: int = 0) -> bytes:
        """`command(text, layer)`, then exactly `size` reply bytes, or without
        a size every byte until the line is quiet (see `korlink.Link.query`)."""
        wanted = None if size is None else whole(size, "size", 1)
        limit = self._link._limit(timeout_ms)
        if wanted is None and is_forever(limit):
            raise ValueError("a query until the line is quiet needs a time-out: give a size, or a finite timeout_ms")
        if wanted is None:
            return await self._exchange(text, layer, self._read_quiet, limit)
        return await self._exchange(text, layer, functools.partial(self._read_size, wanted), limit)

    async def query_text(self, text: object, timeout_ms: Timeout = None, layer: int = 0) -> str:
        """`command(text, layer)`, then one framed reply as text: "QM001003"
        for "?" (see `korlink.Link.query_text`)."""
        limit = self._link._limit(timeout_ms)
        return (await self._exchange(text, layer, self._read_frame, limit)).decode("latin-1")

    # What the coroutines above share.

    async def _exchange(self, text: object, layer: int, read: Callable[[int], Awaitable[bytes]], limit: int) -> bytes:
        data = no_nul(text, "a command")
        checked_layer = whole(layer, "layer", 0)
        async with self._turn:
            await self._settle()
            sending = self._send(data, checked_layer)
            try:
                if sending is not None:
                    await asyncio.shield(sending)
                return await read(limit)
            except asyncio.CancelledError:
                # The command goes out: its reply still comes, and is read
                # and dropped before this link's next call.
                self._owe(self._drop(sending, read, limit))
                raise

    def _owe(self, work: Awaitable[Any]) -> None:
        """`work` runs on, and this link's next call waits for it first."""
        self._owed = asyncio.ensure_future(work)

    async def _drop(self, sending: Optional[asyncio.Future[None]], read: Callable[[int], Awaitable[bytes]],
                    limit: int) -> None:
        try:
            if sending is not None:
                await sending
            dropped = await read(limit)
            _log.debug("%s: dropped the reply of a cancelled query: %r", self.name, dropped)
        except LinkError as error:
            _log.warning("%s: the reply of a cancelled query did not come: %s", self.name, error)

    async def _settle(self) -> None:
        """Waits for what a cancelled call left running on this link."""
        owed, self._owed = self._owed, None
        if owed is not None:
            try:
                await asyncio.shield(owed)
            except asyncio.CancelledError:
                if not owed.done():  # this call was cancelled, not what it waited for
                    self._owed = owed
                raise
            except LinkError:
                pass  # a cancelled command's fault: the link reports it again where it lasts
        self._link._check_open()

    def _send(self, data: bytes, layer: int) -> Optional[asyncio.Future[None]]:
        """Queues the command; for one that waits for room in the queue, the
        future of its sending on a thread of its own."""
        link = self._link
        if link._long_wait(data, layer):
            return _on_a_thread(functools.partial(_send_and_drain, link, data, layer))
        link._send(data, layer)
        return None

    async def _read_size(self, size: int, limit: int) -> bytes:
        link = self._link
        while len(link._buffer) < size:
            if not await self._fill(limit):
                raise link._silence(f"{size} reply bytes", limit)
        return link._take(size)

    async def _read_until(self, terminator: bytes, count: int, limit: int) -> bytes:
        link = self._link
        while True:
            end = end_of_nth(link._buffer, terminator, count)
            if end is not None:
                return link._take(end)
            if not await self._fill(limit):
                raise link._silence(f"{count} of {terminator!r}", limit)

    async def _read_frame(self, limit: int) -> bytes:
        """Takes nothing until the whole frame has come, so that a cancelled
        read leaves the buffer as it found it."""
        link = self._link
        while True:
            if link._buffer and not link._buffer.startswith(_FRAME):
                raise link._not_framed(await self._read_until(_FRAME, 1, limit))
            end = end_of_nth(link._buffer, _FRAME, 2)
            if end is not None:
                return link._take(end)[len(_FRAME) : -len(_FRAME)]
            if not await self._fill(limit):
                raise link._silence(f"2 of {_FRAME!r}", limit)

    async def _read_quiet(self, limit: int) -> bytes:
        link = self._link
        while await self._fill(limit):
            pass
        link._raise_faults("in this exchange")
        return link._take(len(link._buffer))

    async def _fill(self, limit: int) -> bool:
        """Waits for more reply bytes within the silence limit and takes
        what waits; False when the line stayed silent or the link met a
        fault (which the caller's error then tells)."""
        link = self._link
        silence_ms = self._default_ms if limit < 0 else limit
        loop = asyncio.get_running_loop()
        deadline = silence_deadline(loop.time(), silence_ms)
        while True:
            took = link._took_more()
            if took is not None:
                return took
            remaining = None if deadline is None else deadline - loop.time()
            if remaining is not None and remaining <= 0:
                if link._queued == 0:
                    return False
                # Still sending: the silence starts once it has sent.
                await _on_a_thread(link._wait_idle)
                deadline = silence_deadline(loop.time(), silence_ms)
                continue
            await self._readable(loop, remaining)

    async def _readable(self, loop: asyncio.AbstractEventLoop, seconds: Optional[float]) -> None:
        """Returns once the link's handle is readable, `seconds` have gone,
        or the link was closed."""
        if not self._tells:
            seconds = LOOK_AGAIN_S if seconds is None else min(seconds, LOOK_AGAIN_S)
        waker: asyncio.Future[None] = loop.create_future()
        loop.add_reader(self._fd, self._stop_waiting)
        timer = None if seconds is None else loop.call_later(seconds, self._stop_waiting)
        self._waiting = (loop, waker, timer)
        try:
            await waker
        finally:
            self._stop_waiting()

    def _stop_waiting(self) -> None:
        """Ends the wait on the handle, and the loop's watch on it at once:
        closing the last link closes the handle, whose number may then come
        to mean another link's."""
        waiting, self._waiting = self._waiting, None
        if waiting is None:
            return
        loop, waker, timer = waiting
        loop.remove_reader(self._fd)
        if timer is not None:
            timer.cancel()
        if not waker.done():
            waker.set_result(None)


def _send_and_drain(link: Link, data: bytes, layer: int) -> None:
    """A command that waits for room in the link's queue, on the executor,
    and the wait until it has gone out: the reply's silence counts from
    then."""
    link._send(data, layer)
    link._wait_idle()


class AsyncLinks(Sequence[AsyncLink]):
    """The links one `korlink.aio.scan` opened, in opening order (see
    `korlink.Links`: the same indexing and report); an async context manager
    that closes them all on exit."""

    def __init__(self, links: _scan.Links) -> None:
        self._links = links
        self._async = tuple(AsyncLink(link) for link in links)

    @property
    def report(self) -> list[_scan.ScanLine]:
        """What the scan made of each probe line (see `korlink.Links.report`).
        A line's `link` is the `korlink.Link` under `links[line.link.index]`:
        call that AsyncLink from the loop, not the Link."""
        return self._links.report

    @property
    def closed(self) -> bool:
        """True once every link of this scan has been closed."""
        return self._links.closed

    def close(self) -> None:
        """Closes every link of this scan at once."""
        for link in self._async:
            link.close()

    async def __aenter__(self) -> AsyncLinks:
        return self

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __len__(self) -> int:
        return len(self._async)

    def __iter__(self) -> Iterator[AsyncLink]:
        return iter(self._async)

    @overload
    def __getitem__(self, key: int) -> AsyncLink: ...

    @overload
    def __getitem__(self, key: str) -> AsyncLink: ...

    @overload
    def __getitem__(self, key: slice) -> Sequence[AsyncLink]: ...

    def __getitem__(self, key: Union[int, str, slice]) -> Union[AsyncLink, Sequence[AsyncLink]]:
        if isinstance(key, slice):
            return self._async[key]
        if isinstance(key, str):
            found = self.get(key)
            if found is None:
                raise LinkIndexError(f"no link named {key!r} is open")
            return found
        try:
            return self._async[key]
        except IndexError:
            raise LinkIndexError(f"no link {key}: {len(self._async)} open") from None

    def get(self, name: str, default: Optional[AsyncLink] = None) -> Optional[AsyncLink]:
        """The link named `name` (letter case ignored), or `default`."""
        found = self._links.get(name)
        return next((link for link in self._async if link._link is found), default)


class _Opening(Awaitable[_Opened]):
    """An open or a scan under way: awaited, it gives what it opened; in
    `async with`, it closes that on exit. Cancelled, it ends the handshakes
    where no link of the process is open, and what opens after all is
    closed as the handshake ends."""

    def __init__(self, open_now: Callable[[], _Opened]) -> None:
        self._open_now = open_now
        self._opened: Optional[_Opened] = None

    async def _open(self) -> _Opened:
        future = _on_a_thread(self._open_now)
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            future.add_done_callback(_close_when_opened)
            _held.stop_opening()
            raise

    def __await__(self) -> Generator[Any, None, _Opened]:
        return self._open().__await__()

    async def __aenter__(self) -> _Opened:
        self._opened = await self._open()
        return self._opened

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if self._opened is not None:
            self._opened.close()


def _on_a_thread(work: Callable[[], _Result]) -> asyncio.Future[_Result]:
    """`work` on a daemon thread of its own, whose end the loop learns:
    neither the loop's end nor the interpreter's waits for a handshake that
    Ctrl-C left running (closing the library ends it)."""
    loop = asyncio.get_running_loop()
    future: asyncio.Future[_Result] = loop.create_future()

    def settle(outcome: Callable[[], None]) -> None:
        if not future.cancelled():
            outcome()

    def run() -> None:
        outcome: Callable[[], None]
        try:
            result = work()
            outcome = functools.partial(future.set_result, result)
        except BaseException as error:  # handed to the awaiting task
            outcome = functools.partial(future.set_exception, error)
        try:
            loop.call_soon_threadsafe(settle, outcome)
        except RuntimeError:  # the loop has ended: the links' finalisers close what opened
            pass

    threading.Thread(target=run, name="korlink-aio-open", daemon=True).start()
    return future


def _close_when_opened(future: asyncio.Future[Any]) -> None:
    if not future.cancelled() and future.exception() is None:
        future.result().close()


def open(name_or_probe_line: str) -> _Opening[AsyncLink]:
    """Opens one instrument by its probe line or name, as `korlink.open`:
    `inst = await korlink.aio.open("NIL:")`, or `async with` it."""
    return _Opening(lambda: _wrapped(_scan.open(name_or_probe_line), AsyncLink))


def scan(probe: Optional[str] = None, limit: int = 100) -> _Opening[AsyncLinks]:
    """Scans a probe file, as `korlink.scan`: `links = await
    korlink.aio.scan()`, or `async with` it."""
    return _Opening(lambda: _wrapped(_scan.scan(probe, limit), AsyncLinks))


_Opened_ = TypeVar("_Opened_", Link, _scan.Links)


def _wrapped(opened: _Opened_, wrap: Callable[[_Opened_], _Result]) -> _Result:
    """`wrap(opened)`; what was opened is closed when that fails."""
    try:
        return wrap(opened)
    except BaseException:
        opened.close()
        raise


__all__ = ["AsyncLink", "AsyncLinks", "open", "scan"]
