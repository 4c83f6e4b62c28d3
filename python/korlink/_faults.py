"""What went wrong on a link, as the library's codes with its words."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import List, Optional

from ._errors import LE_OK
from ._loaded import LIBRARY, check, json_text


_NONE = b"[]"


@dataclass(frozen=True)
class Fault:
    """One fault of a link: the library's code (7 for a hang-up), the
    code's name ("leBroken") and its words ("instrument hung up")."""

    code: int
    name: str
    words: str
    # As the library's LinkFault shows it: "instrument hung up (leBroken)".
    text: str


def take_faults(index: int, link: Optional[str]) -> List[Fault]:
    """The faults link `index` met since the last call, by the library's
    codes; a hung-up link reports its hang-up at every call."""
    text = LIBRARY.dll.LinkFaults(index)
    check(link)
    if text == _NONE:  # the usual case, without parsing
        return []
    faults = json.loads(json_text(text) or "[]")
    # A notice without a fault's code ("reconnected") is its words alone.
    return [
        Fault(
            int(fault["code"]),
            str(fault["name"]),
            str(fault["words"]),
            str(fault["words"]) if int(fault["code"]) == LE_OK else f"{fault['words']} ({fault['name']})",
        )
        for fault in faults
    ]
