"""Finding libkorlink and declaring its C calls."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path
from typing import Callable, List, Mapping, Optional

LIBRARY_VARIABLE = "KORLINK_LIBRARY"

# `cmake --install` writes this file beside the package: one line, the
# installed library's path relative to the package directory, so an installed
# tree can be moved as a whole.
RECORDED_PATH_FILE = "library-path"

_SIGNATURES = {
    "LinkInit": (None, []),
    "LinkDone": (None, []),
    "LinkLoadProbe": (ctypes.c_bool, [ctypes.c_char_p]),
    "LinkScan": (ctypes.c_int32, [ctypes.c_int32]),
    "LinkNameSize": (ctypes.c_char_p, [ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]),
    "LinkAvailable": (ctypes.c_int32, [ctypes.c_int32]),
    "LinkEventFd": (ctypes.c_int, [ctypes.c_int32]),
    "LinkCloseAll": (None, []),
    "LinkOpen": (ctypes.c_int32, [ctypes.c_char_p]),
    "LinkClose": (None, [ctypes.c_int32]),
    "LinkCommand": (None, [ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]),
    "LinkReceive": (
        ctypes.c_bool,
        [ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32],
    ),
    "LinkLastError": (ctypes.c_char_p, []),
    "LinkPorts": (ctypes.c_char_p, []),
    "LinkFault": (ctypes.c_char_p, [ctypes.c_int32]),
    "LinkFaults": (ctypes.c_char_p, [ctypes.c_int32]),
    "LinkScanReport": (ctypes.c_char_p, []),
    "LinkProbeFile": (ctypes.c_char_p, []),
    "LinkVersion": (ctypes.c_char_p, []),
}


class Library:
    """The loaded library and where it came from.

    Calls on different links may run at once from different threads; the
    library makes scans, closing and ending wait for them and run alone. The
    message of `LinkLastError`, and each text a call returns, belong to the
    calling thread.
    """

    def __init__(self, dll: ctypes.CDLL, path: str) -> None:
        self.dll = dll
        self.path = path

    def last_error(self) -> str:
        message: Optional[bytes] = self.dll.LinkLastError()
        return (message or b"").decode("utf-8", "replace")


def _declare(dll: ctypes.CDLL, path: str) -> Library:
    for name, (restype, argtypes) in _SIGNATURES.items():
        try:
            function = getattr(dll, name)
        except AttributeError:
            raise ImportError(f"{path} is not the KorLink library: it has no {name}") from None
        function.restype = restype
        function.argtypes = argtypes
    return Library(dll, path)


def _open(path: str) -> Library:
    return _declare(ctypes.CDLL(path), path)


def load(
    environ: Mapping[str, str] = os.environ,
    package_dir: Path = Path(__file__).resolve().parent,
    find_library: Callable[[str], Optional[str]] = ctypes.util.find_library,
) -> Library:
    """Loads libkorlink: the path in $KORLINK_LIBRARY; else the library
    recorded beside the installed package; else the system's search.

    A library named in $KORLINK_LIBRARY that does not load is an error, not a
    reason to fall back to another one. Raises ImportError naming every place
    looked at.
    """
    explicit = environ.get(LIBRARY_VARIABLE, "")
    if explicit:
        try:
            return _open(explicit)
        except OSError as error:
            raise ImportError(f"cannot load libkorlink from {LIBRARY_VARIABLE}={explicit}: {error}") from None

    looked: List[str] = [f"{LIBRARY_VARIABLE} is not set"]
    recorded = package_dir / RECORDED_PATH_FILE
    if recorded.is_file():
        path = str(package_dir / recorded.read_text(encoding="utf-8").strip())
        try:
            return _open(path)
        except OSError as error:
            looked.append(f"the library recorded at installation does not load: {error}")
    else:
        looked.append(f"no library is recorded beside the package ({recorded})")

    name = find_library("korlink")
    if name:
        try:
            return _open(name)
        except OSError as error:
            looked.append(f"the system's {name} does not load: {error}")
    else:
        looked.append("the system's library search finds no libkorlink")
    raise ImportError(
        "cannot load libkorlink: " + "; ".join(looked) + f". Set {LIBRARY_VARIABLE} to the library's path."
    )
