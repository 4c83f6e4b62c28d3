"""Waits in the library that Ctrl-C can end.

A call into the library holds the calling thread until it returns, and
Python runs its signal handlers only between bytecodes: in the main thread a
wait there would hold Ctrl-C back until its time-out. So the main thread
hands such a call to a helper thread and waits for it in slices that let
KeyboardInterrupt in. Closing the link then ends the library's wait at once,
which ends the helper's call. Other threads call the library themselves.
"""

from __future__ import annotations

import concurrent.futures
import queue
import threading
from concurrent.futures import Future
from typing import Any, Callable, Optional, Tuple, TypeVar

_Result = TypeVar("_Result")

# How often a wait in the main thread lets Ctrl-C in.
_INTERRUPT_POLL_S = 0.05

_Job = Tuple[Callable[[], Any], "Future[Any]"]


class Helper:
    """One daemon thread that runs calls handed to it, in order. Daemon, so
    that the interpreter's exit does not wait for it: closing the links ends
    what it waits in."""

    def __init__(self, name: str) -> None:
        self._jobs: queue.SimpleQueue[Optional[_Job]] = queue.SimpleQueue()
        self._thread = threading.Thread(target=self._serve, name=name, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while True:
            job = self._jobs.get()
            if job is None:
                return
            work, future = job
            if not future.set_running_or_notify_cancel():
                continue
            try:
                future.set_result(work())
            except BaseException as error:  # handed to the waiting thread
                future.set_exception(error)

    def run(self, work: Callable[[], _Result], ended: Callable[[bool], None],
            interrupted: Callable[[], None] = lambda: None) -> _Result:
        """Runs `work` here and waits for it, then calls `ended(False)`.
        Ctrl-C raises KeyboardInterrupt at once, after `interrupted()`, which
        may end the work; `ended(True)` then runs once `work` has ended."""
        future: Future[_Result] = Future()
        self._jobs.put((work, future))
        try:
            while not _done_within(future, _INTERRUPT_POLL_S):
                pass
        except BaseException:
            future.add_done_callback(lambda _: ended(True))
            interrupted()
            raise
        ended(False)
        return future.result()

    def stop(self) -> None:
        """Ends the thread once the calls handed to it have ended."""
        self._jobs.put(None)


def _done_within(future: Future[Any], seconds: float) -> bool:
    try:
        future.exception(timeout=seconds)
    except concurrent.futures.TimeoutError:
        return False
    except concurrent.futures.CancelledError:
        return True
    return True


def in_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()
