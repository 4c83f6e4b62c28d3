"""Talk to Korvane measurement instruments through the KorLink link library.

    import korlink

    with korlink.scan() as links:          # the probe file korvane.prb
        for link in links:
            print(link.index, link.name, link.query("?", 10))

    for port in korlink.ports():           # serial devices on this machine
        print(port.device, port.probe_line)

The package calls libkorlink's C interface through ctypes; nothing is
compiled. The library is loaded on import: from the path in the environment
variable KORLINK_LIBRARY, else the one installed beside the package by
`cmake --install`, else the one the system's library search finds. A missing
library is an ImportError that says where it looked; `korlink.library_path`
names the one loaded.

The library keeps one list of links per process and wants one calling thread
at a time: the package serialises every call with one lock, so links can be
used from several threads, but one waiting `receive` holds the others back.

The dialogue log, every byte to and from every instrument, is written by
`korlink.log_to(path)` and read back by `korlink.read_log(path)`.

Failures raise LinkError with the library's message; a reply that does not
come whole raises LinkTimeout, a LinkError. Reading probe lines the way
`korlink parse` does needs the korlink tool: the C interface has no call for
it.
"""

from ._errors import LinkError, LinkIndexError, LinkTimeout
from ._links import LIBRARY_PATH as library_path
from ._links import Link, Links, scan
from ._log import log_to, read_log
from ._ports import SerialPort, ports

__all__ = [
    "Link",
    "LinkError",
    "LinkIndexError",
    "LinkTimeout",
    "Links",
    "SerialPort",
    "library_path",
    "log_to",
    "ports",
    "read_log",
    "scan",
]
