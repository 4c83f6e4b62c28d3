"""The exceptions the package raises for failures of the link library."""

from __future__ import annotations

from typing import Optional


class LinkError(OSError):
    """A call into the link library failed.

    `link` is the name of the link the call was on (None for calls that are
    not on one), and `words` what the library said, where it said something.
    """

    def __init__(self, message: str, link: Optional[str] = None, words: str = "") -> None:
        super().__init__(message)
        self.link = link
        self.words = words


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


def fault_error(message: str, link: Optional[str], words: str) -> LinkError:
    """The exception for a fault the library put in `words`, by its code."""
    if "(leBroken)" in words:
        return LinkBroken(message, link, words)
    if "(leProtocol)" in words:
        return LinkProtocolError(message, link, words)
    if "(leTimeOut)" in words:
        return LinkTimeout(message, link, words)
    return LinkError(message, link, words)
