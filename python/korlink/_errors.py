"""The exceptions the package raises for failures of the link library."""


class LinkError(Exception):
    """A call into the link library failed; the message is the library's own
    where it gave one."""


class LinkTimeout(LinkError):
    """A reply did not arrive whole: the instrument stayed silent for longer
    than the time-out before the last byte. The library's C interface reports
    a broken link (an instrument unplugged or gone) the same way."""


class LinkIndexError(LinkError, IndexError):
    """No open link has this index."""
