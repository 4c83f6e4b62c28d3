"""Checks of the arguments callers pass: whole numbers within what the
library's 32-bit calls take, and bytes from what a PyVISA or pyserial user
would pass."""

from __future__ import annotations

import math
from typing import Optional, Union

# The largest value the library's calls take (a C int32_t).
INT32_MAX = 2**31 - 1

# A time-out of no limit: the read waits until its bytes come or the link is
# closed. `math.inf` is taken as the same.
FOREVER = math.inf

# What the library reads as "no limit"; a finite time-out stays below it.
_FOREVER_MS = INT32_MAX

Timeout = Optional[Union[int, float]]


def whole(value: object, what: str, low: int, high: int = INT32_MAX) -> int:
    """`value` as an int from `low` to `high`; TypeError for what is not a
    whole number (True and 1.0 included), ValueError outside the range."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} is a whole number (int), not {type(value).__name__} {value!r}")
    if not low <= value <= high:
        raise ValueError(f"{what} must be from {low} to {high}, not {value}")
    return value


def time_out_ms(value: object, what: str = "timeout_ms") -> int:
    """A time-out a caller gave, as the library takes it: 0 to INT32_MAX - 1
    milliseconds, or FOREVER (math.inf) for no limit. 0 means "do not wait",
    as PyVISA's 0 does; the caller decides what it does with 0."""
    if isinstance(value, float) and value == math.inf:
        return _FOREVER_MS
    return whole(value, what, 0, _FOREVER_MS - 1)


def is_forever(limit_ms: int) -> bool:
    return limit_ms == _FOREVER_MS


def as_bytes(text: object, what: str) -> bytes:
    """A command or terminator: str (sent as UTF-8) or a bytes-like object;
    TypeError for anything else (an int is not five NUL bytes)."""
    if isinstance(text, str):
        return text.encode("utf-8")
    if isinstance(text, (bytes, bytearray, memoryview)):
        return bytes(text)
    raise TypeError(f"{what} is str or bytes, not {type(text).__name__} {text!r}")


def no_nul(text: object, what: str) -> bytes:
    """`text` as bytes for the library, which takes NUL-terminated strings."""
    data = as_bytes(text, what)
    if b"\0" in data:
        raise ValueError(f"{what} cannot hold a NUL byte: the library takes NUL-terminated strings")
    return data
