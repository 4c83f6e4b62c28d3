"""What the package must know of a link's kind, from its name, where the
library has no call that tells it."""

from __future__ import annotations

# The library's default silence limit of a read, with its allowance for the
# line's latency, by the prefix of the link's name: a read that waits on the
# link's event handle counts that silence itself.
_DEFAULT_SILENCE_MS = {"UDP:": 2100, "MCAST:": 200, "REMOTE:": 2000}
_SERIAL_SILENCE_MS = 101  # TTY, USB and NIL links


def default_silence_ms(name: str) -> int:
    """The silence limit a read on the link `name` gets by default."""
    kind = name[: name.find(":") + 1].upper()
    return _DEFAULT_SILENCE_MS.get(kind, _SERIAL_SILENCE_MS)


def tells_arrivals(name: str) -> bool:
    """False for a link reached through a server, whose event handle tells
    reply bytes only once a call finds them: waits on it look again often."""
    return not name.upper().startswith("REMOTE:")
