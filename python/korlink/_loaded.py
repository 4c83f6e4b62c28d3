"""The library this process loaded, shared by the package's modules."""

from __future__ import annotations

from typing import Union

from ._errors import LinkError
from ._library import Library, load

LIBRARY: Library = load()


def check(link: Union[str, None] = None) -> None:
    """Raises the library's message for the call just made, if it failed."""
    if not LIBRARY.dll.LinkLastError():  # the usual case, without decoding
        return
    message = LIBRARY.last_error()
    if message:
        raise LinkError(message, link, message)


def json_text(text: Union[bytes, None]) -> str:
    """A JSON text a call returned, as str."""
    return (text or b"").decode("utf-8")
