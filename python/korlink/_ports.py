"""The serial devices present on this machine, read from sysfs and /dev as
`korlink ports` reads them."""

from __future__ import annotations

import codecs
import os
import re
import stat
import struct
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Tuple

# Longest attribute read; sysfs gives at most a page.
_ATTRIBUTE_LIMIT = 4096
# Longest lock file read; anything longer names no process.
_LOCK_LIMIT = 64
_PID_MAX = 2**31 - 1


def _latin1_fallback(error: UnicodeError) -> Tuple[str, int]:
    assert isinstance(error, UnicodeDecodeError)
    return error.object[error.start : error.end].decode("latin-1"), error.end


# A byte that is not part of valid UTF-8 reads as the character of its value.
codecs.register_error("korlink-latin1", _latin1_fallback)


@dataclass(frozen=True)
class SerialPort:
    """One serial device, with what the kernel tells about it."""

    device: str
    """The device path, such as /dev/ttyUSB0."""
    by_id: Optional[str]
    """Its stable name under /dev/serial/by-id, where udev made one."""
    driver: Optional[str]
    """The kernel driver of the port's device, such as ftdi_sio or cdc_acm."""
    vid: Optional[int]
    """USB vendor id; None for a port that is not on USB."""
    pid: Optional[int]
    """USB product id."""
    manufacturer: Optional[str]
    product: Optional[str]
    serial_number: Optional[str]
    locked_by: Optional[int]
    """The running process whose lock file holds the port."""
    probe_line: str
    """The probe-file line that reaches the port: USB: for USB adapters, TTY: otherwise."""


def _environment(name: str, default: str) -> str:
    return os.environ.get(name) or default


def _read_attribute(path: Path) -> Optional[str]:
    """An attribute's text without its line end; None when missing or empty."""
    try:
        with open(path, "rb") as file:
            data = file.read(_ATTRIBUTE_LIMIT)
    except OSError:
        return None
    if data.endswith(b"\n"):
        data = data[:-1]
    return data.decode("utf-8", "korlink-latin1") if data else None


def _hex_id(path: Path) -> Optional[int]:
    text = _read_attribute(path)
    if text is None or not re.fullmatch(r"[0-9a-fA-F]{1,4}", text):
        return None
    return int(text, 16)


def _driver(directory: Path, devices: Path) -> Optional[str]:
    """The driver of the port's hardware. Newer kernels put their own port
    and controller devices, on the "serial-base" bus, between a UART and the
    device that has its driver; those are passed over."""
    while devices in directory.parent.parents and (directory / "subsystem").resolve().name == "serial-base":
        directory = directory.parent
    link = directory / "driver"
    return link.resolve().name if link.exists() else None


def _usb_device_dir(device_dir: Path, devices: Path) -> Optional[Path]:
    """The USB device directory at or above the port's device: the first one
    with an idVendor, without leaving the sysfs device tree."""
    directory = device_dir
    while directory != devices and devices in directory.parents:
        if (directory / "idVendor").is_file():
            return directory
        directory = directory.parent
    return None


def _by_id(device: str, dev_root: str) -> Optional[str]:
    directory = Path(dev_root) / "serial" / "by-id"
    try:
        names = sorted(os.listdir(directory))
    except OSError:
        return None
    target = os.path.realpath(device)
    for name in names:
        if os.path.realpath(directory / name) == target:
            return str(directory / name)
    return None


def _pid_text(data: bytes) -> Optional[int]:
    """A process id written as ASCII, blanks around it; None otherwise."""
    match = re.fullmatch(rb"[ \t]*([0-9]+)[ \t\r\n]*", data)
    if match is None:
        return None
    value = int(match.group(1))
    return value if 0 < value <= _PID_MAX else None


def _lock_path(name: str) -> str:
    directory = _environment("KORLINK_LOCK_DIR", "/var/lock")
    while len(directory) > 1 and directory.endswith("/"):
        directory = directory[:-1]
    if directory != "/":
        directory += "/"
    return directory + "LCK.." + name


def _running(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except PermissionError:
        return True
    except OSError:
        return False
    return True


def _lock_holder(name: str) -> Optional[int]:
    """The running process whose lock file for device file `name` holds it.
    The file holds the id as text, or in the old style as 4 binary bytes; a
    symbolic link or anything but a regular file is not a lock."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    try:
        fd = os.open(_lock_path(name), flags)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        data = b""
        while len(data) < _LOCK_LIMIT:
            part = os.read(fd, _LOCK_LIMIT - len(data))
            if not part:
                break
            data += part
    except OSError:
        return None
    finally:
        os.close(fd)
    if len(data) >= _LOCK_LIMIT:
        return None
    pid = _pid_text(data)
    if pid is None and len(data) == 4:
        pid = struct.unpack("=i", data)[0]
    return pid if pid is not None and pid > 0 and _running(pid) else None


def _port(name: str, tty_dir: Path, devices: Path, dev_root: str) -> Optional[SerialPort]:
    device_link = tty_dir / "device"
    if not device_link.exists():
        return None  # a virtual terminal or pseudo-terminal
    if _read_attribute(tty_dir / "type") == "0":
        return None  # a serial port slot with no UART behind it
    device_dir = device_link.resolve()
    usb = _usb_device_dir(device_dir, devices)
    device = dev_root.rstrip("/") + "/" + name.replace("!", "/")
    by_id = _by_id(device, dev_root)
    holder = _lock_holder(os.path.basename(device))
    if holder is None and by_id is not None:
        holder = _lock_holder(os.path.basename(by_id))
    return SerialPort(
        device=device,
        by_id=by_id,
        driver=_driver(device_dir, devices),
        vid=_hex_id(usb / "idVendor") if usb else None,
        pid=_hex_id(usb / "idProduct") if usb else None,
        manufacturer=_read_attribute(usb / "manufacturer") if usb else None,
        product=_read_attribute(usb / "product") if usb else None,
        serial_number=_read_attribute(usb / "serial") if usb else None,
        locked_by=holder,
        probe_line=("USB:" if usb else "TTY:") + device,
    )


def _order(name: str) -> Tuple[str, int, str]:
    """ttyUSB2 before ttyUSB10: the name's stem, then its number."""
    match = re.fullmatch(r"(.*?)([0-9]*)", name, re.DOTALL)
    assert match is not None
    digits = match.group(2)
    return match.group(1), int(digits) if digits and len(digits) <= 9 else -1, name


def ports() -> List[SerialPort]:
    """The serial devices present, in name order, as `korlink ports --json`
    lists them.

    Read from /sys/class/tty (ports with a device behind them; a serial port
    slot whose UART type is 0 has no hardware and is left out) and from
    /dev/serial/by-id. The environment variables KORLINK_SYSFS_ROOT (default
    /sys) and KORLINK_DEV_ROOT (default /dev) move both, for tests on a
    made-up tree; lock files are looked for as the library makes them, in
    $KORLINK_LOCK_DIR or /var/lock.
    """
    sysfs = Path(_environment("KORLINK_SYSFS_ROOT", "/sys"))
    dev_root = _environment("KORLINK_DEV_ROOT", "/dev")
    devices = (sysfs / "devices").resolve()
    classes = sysfs / "class" / "tty"
    try:
        names = os.listdir(classes)
    except OSError:
        return []
    found = []
    for name in sorted(names, key=_order):
        port = _port(name, (classes / name).resolve(), devices, dev_root)
        if port is not None:
            found.append(port)
    return found
