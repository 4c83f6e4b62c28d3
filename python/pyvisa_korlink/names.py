"""Resource names of links: KORLINK::<link name>::INSTR.

A link's name may hold colons, and "::" separates the parts of a resource
name, so every colon that touches another colon or an end of the name, and
every "%", is written as %3A or %25; the name reads back as itself."""

from __future__ import annotations

import re
from typing import Optional
from urllib.parse import unquote

PREFIX = "KORLINK::"
SUFFIX = "::INSTR"

# A colon beside another colon or at either end of the name.
_CLASHING_COLON = re.compile(r"(?:^:|:$|:(?=:)|(?<=:):)")


def resource_name(link: str) -> str:
    """The resource name PyVISA lists for the link named `link`."""
    escaped = _CLASHING_COLON.sub("%3A", link.replace("%", "%25"))
    return f"{PREFIX}{escaped}{SUFFIX}"


def link_name(resource: str) -> Optional[str]:
    """The link name inside a resource name, or None for a name that is not
    one of ours (letter case of the prefix and suffix ignored, as VISA does)."""
    upper = resource.upper()
    if not (upper.startswith(PREFIX) and upper.endswith(SUFFIX)) or len(resource) <= len(PREFIX) + len(SUFFIX):
        return None
    inner = resource[len(PREFIX) : -len(SUFFIX)]
    if "::" in inner:
        return None
    return unquote(inner)
