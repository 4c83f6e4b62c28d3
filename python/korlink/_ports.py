"""The serial devices present on this machine, as the library lists them for
`korlink ports`."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Iterator, List, Optional

from ._loaded import LIBRARY, json_text


@dataclass(frozen=True)
class PortHolder:
    """Who holds a port: the process id (None when it could not be found),
    its program's name (None when unknown) and the lock, "lock file" or
    "flock"."""

    pid: Optional[int]
    program: Optional[str]
    lock: str


@dataclass(frozen=True)
class SerialPort:
    """One serial device, with what the kernel tells about it.

    Unpacks as ``device, description, hwid`` and sorts by device, as the
    port listings of serial libraries do. Fields:

    - device: the device path, such as /dev/ttyUSB0.
    - name: the device's file name, such as ttyUSB0.
    - description: the USB product and interface strings ("Dual RS232-HS -
      Channel A"), or the name for a port that is not on USB.
    - hwid: "USB VID:PID=0403:6001 SER=A10K1ZQ3 LOCATION=1-2:1.0", or "n/a"
      for a port that is not on USB.
    - location: the USB interface the port belongs to, such as 1-2:1.0.
    - interface: the USB interface's own string; it tells the ports of a
      multi-port adapter apart.
    - by_id: its stable name under /dev/serial/by-id, where udev made one.
    - driver: the kernel driver of the port's device (ftdi_sio, cdc_acm).
    - vid, pid: USB vendor and product ids; None for a port not on USB.
    - manufacturer, product, serial_number: the USB strings.
    - locked_by: the running process whose lock file holds the port.
    - probe_line: the probe-file line that reaches the port: USB: for USB
      adapters, TTY: otherwise.
    - holder: who holds the port by its lock file or by flock (PortHolder).

    Where there is nothing to tell, a field is None.
    """

    device: str
    name: str
    description: str
    hwid: str
    location: Optional[str]
    interface: Optional[str]
    by_id: Optional[str]
    driver: Optional[str]
    vid: Optional[int]
    pid: Optional[int]
    manufacturer: Optional[str]
    product: Optional[str]
    serial_number: Optional[str]
    locked_by: Optional[int]
    probe_line: str
    holder: Optional[PortHolder] = None

    def __iter__(self) -> Iterator[str]:
        return iter((self.device, self.description, self.hwid))

    def __getitem__(self, index: int) -> str:
        return (self.device, self.description, self.hwid)[index]

    def __lt__(self, other: Any) -> bool:
        if not isinstance(other, SerialPort):
            return NotImplemented
        return self.device < other.device


def ports() -> List[SerialPort]:
    """The serial devices present, in name order (ttyUSB2 before ttyUSB10),
    as `korlink ports --json` lists them; the library reads them.

    Read from /sys/class/tty (ports with a device behind them; a serial port
    slot whose UART type is 0 has no hardware and is left out) and from
    /dev/serial/by-id. The environment variables KORLINK_SYSFS_ROOT (default
    /sys) and KORLINK_DEV_ROOT (default /dev) move both, for tests on a
    made-up tree; lock files are looked for as the library makes them, in
    $KORLINK_LOCK_DIR or /var/lock.
    """
    found = []
    for port in json.loads(json_text(LIBRARY.dll.LinkPorts())):
        holder = port.pop("holder", None)
        found.append(SerialPort(**port, holder=None if holder is None else PortHolder(**holder)))
    return found
