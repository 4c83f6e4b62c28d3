"""The dialogue log: every byte to and from every instrument, as JSON Lines.

Switch it on with `log_to(path)` (or KORLINK_LOG=PATH in the environment
before the first scan) and read it back with `read_log`, one dict per record,
the fields as the README's schema gives them.
"""

from __future__ import annotations

import ctypes
import json
import os
import warnings
from typing import Any, Dict, Iterable, Iterator, Optional, Union

from ._errors import LinkError
from ._loaded import LIBRARY

Record = Dict[str, Any]

# Declared here rather than with the other calls, so that a library older than
# the log still loads and only log_to says what it lacks.
_LOG_TO = getattr(LIBRARY.dll, "LinkLogTo", None)
if _LOG_TO is not None:
    _LOG_TO.restype = ctypes.c_bool
    _LOG_TO.argtypes = [ctypes.c_char_p]


def log_to(path: Optional[Union[str, "os.PathLike[str]"]]) -> None:
    """Writes the dialogue log to the file `path` (appended, created when
    missing), in place of any log before; None stops logging.

    Raises LinkError with the library's reason when the file cannot be
    opened; logging is then off and links work as before.
    """
    name = b"" if path is None else os.fsencode(path)
    if b"\0" in name:
        raise ValueError("the log file name cannot hold a NUL byte")
    if _LOG_TO is None:
        raise LinkError(f"{LIBRARY.path} has no dialogue log: it is older than this package")
    if not _LOG_TO(name):
        words = LIBRARY.last_error()
        raise LinkError(words or f"cannot log to {os.fsdecode(name)}", None, words)


def _wanted(record: Record, link: Optional[Union[int, str]], events: Optional[frozenset[str]]) -> bool:
    if events is not None and record.get("ev") not in events:
        return False
    if link is None:
        return True
    if isinstance(link, int):
        return bool(record.get("link") == link)
    return str(record.get("name", "")).lower() == link.lower()


def read_log(
    path: Union[str, "os.PathLike[str]"],
    link: Optional[Union[int, str]] = None,
    ev: Optional[Union[str, Iterable[str]]] = None,
) -> Iterator[Record]:
    """The records of the log at `path`, in order, as dicts.

    `link` keeps one link's records: its index (an int) or its name (a str,
    compared without regard to letter case). `ev` keeps the records of one
    event ("reply") or of several (["issue", "reply"]). A line that is no
    record is passed over with a warning that gives its number. For a
    DataFrame: `pandas.DataFrame(korlink.read_log(path))`.
    """
    events = None if ev is None else frozenset([ev] if isinstance(ev, str) else ev)
    with open(path, "r", encoding="utf-8", errors="replace") as lines:
        for number, line in enumerate(lines, start=1):
            try:
                record = json.loads(line)
            except ValueError as error:
                warnings.warn(f"{os.fspath(path)}:{number}: not a record: {error}", stacklevel=2)
                continue
            if not isinstance(record, dict) or record.get("v") != 1:
                warnings.warn(f"{os.fspath(path)}:{number}: not a record of schema version 1", stacklevel=2)
                continue
            if _wanted(record, link, events):
                yield record
