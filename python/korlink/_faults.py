"""What went wrong on a link, as the library's codes with its words."""

from __future__ import annotations

import ctypes
import json
from dataclasses import dataclass
from typing import List, Optional

from ._loaded import LIBRARY, check, json_text

# Declared here, so that a library without the call still loads; then the
# text form of the faults is read (see _from_text).
_LINK_FAULTS = getattr(LIBRARY.dll, "LinkFaults", None)
if _LINK_FAULTS is not None:
    _LINK_FAULTS.restype = ctypes.c_char_p
    _LINK_FAULTS.argtypes = [ctypes.c_int32]

_CODES_BY_NAME = {"leTimeOut": 1, "leProtocol": 2, "leReset": 3, "leAbort": 4, "leInvalid": 5, "leIllegal": 6,
                  "leBroken": 7}


@dataclass(frozen=True)
class Fault:
    """One fault of a link: the library's code (7 for a hang-up), the
    code's name ("leBroken") and its words ("instrument hung up")."""

    code: Optional[int]
    name: str
    words: str
    # As the library's LinkFault shows it: "instrument hung up (leBroken)".
    text: str


def take_faults(index: int, link: Optional[str]) -> List[Fault]:
    """The faults link `index` met since the last call; a hung-up link
    reports its hang-up at every call."""
    if _LINK_FAULTS is not None:
        faults = json.loads(json_text(_LINK_FAULTS(index)) or "[]")
        check(link)
        return [
            Fault(int(fault["code"]), str(fault["name"]), str(fault["words"]), f"{fault['words']} ({fault['name']})")
            for fault in faults
        ]
    text: Optional[bytes] = LIBRARY.dll.LinkFault(index)
    check(link)
    return _from_text((text or b"").decode("utf-8", "replace"))


def _from_text(text: str) -> List[Fault]:
    """A library older than LinkFaults gives only the joined text, each
    fault ending in its code's name in parentheses."""
    faults = []
    for part in filter(None, text.split("; ")):
        words, _, rest = part.rpartition(" (")
        name = rest.split(")", 1)[0]
        if name in _CODES_BY_NAME and words:
            faults.append(Fault(_CODES_BY_NAME[name], name, words + rest[len(name) + 1 :], part))
        else:
            faults.append(Fault(None, "", part, part))
    return faults
