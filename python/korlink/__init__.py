"""Talk to Korvane measurement instruments through the KorLink link library.

    import korlink

    with korlink.scan() as links:             # the probe file korvane.prb
        for link in links:
            print(link.index, link.name, link.query_text("?"))

    with korlink.open("NIL:") as inst:        # one instrument by its probe line
        inst.timeout_ms = 500                 # silence limit of every read
        print(inst.query_text("?"))           # one framed reply: QM001003
        inst.command("?")
        print(inst.read_until(b"\\r", count=2))

    for port in korlink.ports():              # serial devices on this machine
        print(port.device, port.description, port.hwid)

The package calls libkorlink's C interface through ctypes; nothing is
compiled. The library is loaded on import: from the path in the environment
variable KORLINK_LIBRARY, else the one installed beside the package by
`cmake --install`, else the one the system's library search finds. A missing
library is an ImportError that says where it looked; `korlink.library_path`
names the one loaded.

Errors are LinkError, an OSError, carrying the link's name and the library's
words; below it LinkTimeout (also a TimeoutError), LinkBroken (the instrument
hung up) and LinkProtocolError (a wrong echo), chosen by the library's
fault codes, and LinkIndexError for a link that is not open. Arguments of
the wrong type raise TypeError, numbers beyond what the library takes
ValueError. Instruments open one by one with `korlink.open`, beside each
other and beside a scan's. Calls on different links run at once from
different threads; calls on one link wait for each other. Time-outs take
None (the link's default), milliseconds, 0 (no waiting) or korlink.FOREVER
(no limit). The package logs scans and faults to the logger "korlink",
which has no handler of its own.

`korlink.aio` has the same links for asyncio: one event loop waits on any
number of instruments, through each link's event handle.

The dialogue log, every byte to and from every instrument, is written by
`korlink.log_to(path)` and read back by `korlink.read_log(path)`.
"""

import logging

from ._args import FOREVER
from ._errors import LinkBroken, LinkError, LinkIndexError, LinkProtocolError, LinkTimeout
from ._links import Link
from ._loaded import LIBRARY as _LIBRARY
from ._log import log_to, read_log
from ._ports import PortHolder, SerialPort, ports
from ._scan import Links, ScanLine, open, probe_lines, scan

logging.getLogger("korlink").addHandler(logging.NullHandler())

# The path of the libkorlink the package loaded, and its version.
library_path = _LIBRARY.path
__version__ = _LIBRARY.dll.LinkVersion().decode("ascii")

__all__ = [
    "FOREVER",
    "Link",
    "LinkBroken",
    "LinkError",
    "LinkIndexError",
    "LinkProtocolError",
    "LinkTimeout",
    "Links",
    "PortHolder",
    "ScanLine",
    "SerialPort",
    "library_path",
    "log_to",
    "open",
    "ports",
    "probe_lines",
    "read_log",
    "scan",
]
