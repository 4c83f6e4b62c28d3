"""What the package holds of the library: the links open in this process.

The library keeps one list of links per process. The package starts it
(LinkInit) when the first link opens or a scan begins, and ends it
(LinkDone) once no link of this process is open, so that the next scan
reads the environment afresh. A link closed alone keeps its index reserved
in the library until then, so that no index ever comes to mean another link.
"""

from __future__ import annotations

import atexit
import gc
import threading

from ._loaded import LIBRARY, check

_lock = threading.Lock()
_changed = threading.Condition(_lock)
_started = False
_open = 0  # links of this process not closed yet
_opening = 0  # scans and opens under way
# Set once an interrupted opening had the library ended under it, until that
# opening has returned: nothing starts the library again before, since its
# last calls would reach the new one.
_ended_under = False

# How often a wait for an interrupted opening lets Ctrl-C in.
_POLL_S = 0.05


def begin_opening() -> None:
    """Before a scan or an open: the library is started and stays so."""
    global _started, _opening
    with _lock:
        while _ended_under:
            _changed.wait(_POLL_S)
        if not _started:
            LIBRARY.dll.LinkInit()
            check()
            _started = True
        _opening += 1


def end_opening(opened: int) -> None:
    """After a scan or an open, which opened `opened` links (0 on failure)."""
    global _opening, _open, _ended_under
    with _lock:
        _opening -= 1
        _open += opened
        _end_if_unused()
        if _opening == 0 and _ended_under:
            _ended_under = False
            _changed.notify_all()


def stop_opening() -> None:
    """An opening that Ctrl-C (or a cancel) interrupted: when nothing else of
    the process uses the library, ending the library ends the handshakes of
    the lines opening at once, and the opening returns. Otherwise it goes on
    in the background until its handshakes end."""
    global _started, _ended_under
    with _lock:
        if not (_started and _open == 0 and _opening == 1):
            return
        _started = False
        _ended_under = True
    LIBRARY.dll.LinkDone()


def open_links() -> int:
    """The links of this process not closed yet, once those nothing refers
    to any more are closed."""
    gc.collect()  # a link kept only by a reference cycle is closed too
    with _lock:
        return _open


def link_closed(index: int) -> None:
    """Closes link `index` in the library: its waits end at once, and the
    call running on it returns. Runs once per link, from its close or its
    finaliser."""
    global _open
    LIBRARY.dll.LinkClose(index)
    with _lock:
        _open -= 1
        _end_if_unused()


def _end_if_unused() -> None:
    global _started
    if _started and _open == 0 and _opening == 0:
        LIBRARY.dll.LinkDone()
        _started = False


def _end_at_exit() -> None:
    """A scan that Ctrl-C left running in its helper thread is stopped
    before its next line (the library ends), before the interpreter goes.
    The links still open were closed by their finalisers, which run first."""
    with _lock:
        running = _started and _opening > 0
    if running:
        LIBRARY.dll.LinkDone()


atexit.register(_end_at_exit)
