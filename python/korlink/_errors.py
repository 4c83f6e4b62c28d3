"""The exceptions the package raises for failures of the link library."""

from __future__ import annotations

from typing import Optional

# The library's fault codes that have exception classes of their own.
LE_OK = 0
LE_TIMEOUT = 1
LE_PROTOCOL = 2
LE_ABORT = 4
LE_BROKEN = 7


class LinkError(OSError):
    """A call into the link library failed.

    `link` is the name of the link the call was on (None for calls that are
    not on one), `words` what the library said, where it said something, and
    `code` the library's fault code (1 time-out, 2 wrong echo, 7 hung up, ...),
    None where the failure has none.
    """

    def __init__(self, message: str, link: Optional[str] = None, words: str = "", code: Optional[int] = None) -> None:
        super().__init__(message)
        self.link = link
        self.words = words
        self.code = code


class LinkTimeout(LinkError, TimeoutError):
    """The instrument stayed silent for longer than the time-out: no reply
    byte came, or no echo of a command. The bytes that did come stay for the
    next read."""


class LinkBroken(LinkError):
    """The instrument hung up (a serial port gone, a cable pulled). Every
    later call on the link raises this again; close the link and scan anew."""


class LinkProtocolError(LinkError):
    """The instrument's echo of a command did not match what was sent. The
    link discarded the queued commands and the bytes of the failed exchange;
    it can be used again."""


class LinkIndexError(LinkError, IndexError, KeyError):
    """No open link has this index or name."""


_CLASSES = {LE_TIMEOUT: LinkTimeout, LE_PROTOCOL: LinkProtocolError, LE_BROKEN: LinkBroken}


def error_for_code(code: Optional[int], message: str, link: Optional[str], words: str = "") -> LinkError:
    """The exception for a fault of the library's code `code`."""
    kind = _CLASSES.get(code, LinkError) if code is not None else LinkError
    return kind(message, link, words, code)
