"""korlink.ports on a made-up machine, and that it says what `korlink ports`
says: a sysfs tree laid out as the kernel lays it out, /dev with its by-id
links, and lock files, all in a temporary directory."""

from __future__ import annotations

import fcntl
import json
import os
import struct
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, Optional

import pytest

import korlink
from conftest import built

# A process id above any the kernel hands out: its lock is stale.
DEAD_PID = 2147483646


class Machine:
    def __init__(self, root: Path) -> None:
        self.sys = root / "sys"
        self.dev = root / "dev"
        self.locks = root / "locks"
        self.locks.mkdir(parents=True)

    @staticmethod
    def link(at: Path, target: Path) -> None:
        at.parent.mkdir(parents=True, exist_ok=True)
        at.symlink_to(os.path.relpath(target, at.parent))

    @staticmethod
    def file(path: Path, data: bytes) -> None:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)

    def usb_device(self, directory: str, vendor: str, product: str, strings: dict[str, bytes]) -> None:
        self.file(self.sys / directory / "idVendor", vendor.encode() + b"\n")
        self.file(self.sys / directory / "idProduct", product.encode() + b"\n")
        for name, value in strings.items():
            self.file(self.sys / directory / name, value + b"\n")

    def driver(self, directory: str, bus: str, driver: str) -> None:
        (self.sys / "bus" / bus / "drivers" / driver).mkdir(parents=True, exist_ok=True)
        self.link(self.sys / directory / "driver", self.sys / "bus" / bus / "drivers" / driver)
        self.link(self.sys / directory / "subsystem", self.sys / "bus" / bus)

    def tty(self, name: str, directory: str, device: Optional[str]) -> None:
        (self.sys / directory).mkdir(parents=True)
        self.link(self.sys / "class" / "tty" / name, self.sys / directory)
        if device is not None:
            self.link(self.sys / directory / "device", self.sys / device)
        self.file(self.dev / name, b"")

    def by_id(self, name: str, device: str) -> None:
        self.link(self.dev / "serial" / "by-id" / name, self.dev / device)

    def lock(self, name: str, data: bytes) -> None:
        self.file(self.locks / f"LCK..{name}", data)


@pytest.fixture
def machine(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Machine:
    """An FTDI adapter and a CDC-ACM device on USB, a built-in UART behind
    the kernel's serial-base devices, an 8250 slot without a UART, and
    virtual terminals without a device."""
    m = Machine(tmp_path)
    usb = "devices/pci0000:00/0000:00:14.0/usb1"
    m.usb_device(f"{usb}/1-2", "0403", "6001",
                 {"manufacturer": b"FTDI", "product": b"FT232R USB UART", "serial": b"A10K1ZQ3"})
    m.driver(f"{usb}/1-2/1-2:1.0", "usb", "ftdi_sio")
    m.driver(f"{usb}/1-2/1-2:1.0/ttyUSB0", "usb-serial", "ftdi_sio")
    m.tty("ttyUSB0", f"{usb}/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0", f"{usb}/1-2/1-2:1.0/ttyUSB0")
    m.by_id("usb-FTDI_FT232R_USB_UART_A10K1ZQ3-if00-port0", "ttyUSB0")

    # A dual-port adapter: one USB device, two interfaces told apart by their strings.
    m.usb_device(f"{usb}/1-5", "0403", "6010",
                 {"manufacturer": b"FTDI", "product": b"Dual RS232-HS", "serial": b"FT5DUAL1"})
    for number, (port, channel) in enumerate((("ttyUSB1", b"Channel A"), ("ttyUSB2", b"Channel B"))):
        interface = f"{usb}/1-5/1-5:1.{number}"
        m.file(m.sys / interface / "interface", channel + b"\n")
        m.driver(f"{interface}/{port}", "usb-serial", "ftdi_sio")
        m.tty(port, f"{interface}/{port}/tty/{port}", f"{interface}/{port}")

    m.usb_device(f"{usb}/1-4", "0403", "6015", {"manufacturer": b"FTDI", "product": b"FT230X Basic UART"})
    m.driver(f"{usb}/1-4/1-4:1.0/ttyUSB10", "usb-serial", "ftdi_sio")
    m.tty("ttyUSB10", f"{usb}/1-4/1-4:1.0/ttyUSB10/tty/ttyUSB10", f"{usb}/1-4/1-4:1.0/ttyUSB10")

    # A product string with a tab, an escape sequence and a byte that is not UTF-8.
    m.usb_device(f"{usb}/1-3", "2e8a", "000a",
                 {"manufacturer": "Müller Messtechnik".encode(), "product": b"Pico\t\x1b[2J\xff", "serial": b"E6605838"})
    m.driver(f"{usb}/1-3/1-3:1.0", "usb", "cdc_acm")
    m.tty("ttyACM0", f"{usb}/1-3/1-3:1.0/tty/ttyACM0", f"{usb}/1-3/1-3:1.0")
    m.by_id("usb-Muller_Pico_E6605838-if00", "ttyACM0")

    pnp = "devices/pnp0/00:00"
    m.driver(pnp, "pnp", "serial")
    m.driver(f"{pnp}/00:00:0", "serial-base", "ctrl")
    m.driver(f"{pnp}/00:00:0/00:00:0.0", "serial-base", "port")
    m.tty("ttyS0", f"{pnp}/00:00:0/00:00:0.0/tty/ttyS0", f"{pnp}/00:00:0/00:00:0.0")
    m.file(m.sys / pnp / "00:00:0/00:00:0.0/tty/ttyS0/type", b"4\n")

    m.driver("devices/platform/serial8250", "platform", "serial8250")
    m.tty("ttyS1", "devices/platform/serial8250/tty/ttyS1", "devices/platform/serial8250")
    m.file(m.sys / "devices/platform/serial8250/tty/ttyS1/type", b"0\n")

    m.tty("ptmx", "devices/virtual/tty/ptmx", None)
    m.tty("tty0", "devices/virtual/tty/tty0", None)

    monkeypatch.setenv("KORLINK_SYSFS_ROOT", str(m.sys))
    monkeypatch.setenv("KORLINK_DEV_ROOT", str(m.dev))
    monkeypatch.setenv("KORLINK_LOCK_DIR", str(m.locks))
    return m


def usb_port(dev: str, name: str, driver: str, vid: int, pid: int, strings: Dict[str, Optional[str]],
             location: str, by_id: Optional[str] = None) -> korlink.SerialPort:
    product, interface, serial = strings["product"], strings.get("interface"), strings.get("serial")
    described = f"{product} - {interface}" if interface else product
    hwid = f"USB VID:PID={vid:04X}:{pid:04X}" + (f" SER={serial}" if serial else "") + f" LOCATION={location}"
    return korlink.SerialPort(
        device=f"{dev}/{name}", name=name, description=described or name, hwid=hwid, location=location,
        interface=interface, by_id=by_id, driver=driver, vid=vid, pid=pid, manufacturer=strings["manufacturer"],
        product=product, serial_number=serial, locked_by=None, probe_line=f"USB:{dev}/{name}",
    )


def test_ports_of_the_machine(machine: Machine) -> None:
    dev = str(machine.dev)
    by_id = f"{dev}/serial/by-id"
    dual = {"manufacturer": "FTDI", "product": "Dual RS232-HS", "serial": "FT5DUAL1"}
    assert korlink.ports() == [
        usb_port(dev, "ttyACM0", "cdc_acm", 0x2E8A, 0x000A,
                 {"manufacturer": "Müller Messtechnik", "product": "Pico\t\x1b[2J\xff", "serial": "E6605838"},
                 "1-3:1.0", f"{by_id}/usb-Muller_Pico_E6605838-if00"),
        korlink.SerialPort(
            device=f"{dev}/ttyS0", name="ttyS0", description="ttyS0", hwid="n/a", location=None, interface=None,
            by_id=None, driver="serial", vid=None, pid=None, manufacturer=None, product=None, serial_number=None,
            locked_by=None, probe_line=f"TTY:{dev}/ttyS0",
        ),
        usb_port(dev, "ttyUSB0", "ftdi_sio", 0x0403, 0x6001,
                 {"manufacturer": "FTDI", "product": "FT232R USB UART", "serial": "A10K1ZQ3"},
                 "1-2:1.0", f"{by_id}/usb-FTDI_FT232R_USB_UART_A10K1ZQ3-if00-port0"),
        usb_port(dev, "ttyUSB1", "ftdi_sio", 0x0403, 0x6010, {**dual, "interface": "Channel A"}, "1-5:1.0"),
        usb_port(dev, "ttyUSB2", "ftdi_sio", 0x0403, 0x6010, {**dual, "interface": "Channel B"}, "1-5:1.1"),
        usb_port(dev, "ttyUSB10", "ftdi_sio", 0x0403, 0x6015,
                 {"manufacturer": "FTDI", "product": "FT230X Basic UART"}, "1-4:1.0"),
    ]


def test_ports_unpack_and_sort_as_serial_libraries_do(machine: Machine) -> None:
    found = korlink.ports()
    device, description, hwid = found[-1]
    assert (device, description, hwid) == (found[-1].device, "FT230X Basic UART",
                                           "USB VID:PID=0403:6015 LOCATION=1-4:1.0")
    assert found[-1][0] == device
    # Plain order by device, as listings of serial libraries sort.
    assert [port.name for port in sorted(found)] == ["ttyACM0", "ttyS0", "ttyUSB0", "ttyUSB1", "ttyUSB10", "ttyUSB2"]
    assert [port.description for port in found if port.vid == 0x6010 or port.pid == 0x6010] == [
        "Dual RS232-HS - Channel A", "Dual RS232-HS - Channel B"]


def both(arguments: List[str]) -> List[bytes]:
    """What `korlink ARGUMENTS` and `python3 -m korlink ARGUMENTS` print."""
    outputs = []
    for command in ([built("KORLINK_TOOL")], [sys.executable, "-m", "korlink"]):
        run = subprocess.run([*command, *arguments], capture_output=True, timeout=60)
        assert (run.returncode, run.stderr) == (0, b""), command
        outputs.append(run.stdout)
    return outputs


@pytest.mark.parametrize(
    "lock, data, held",
    [
        (None, "", False),
        ("ttyUSB0", "{pid:10d}\n", True),
        ("ttyACM0", "binary", True),
        ("usb-FTDI_FT232R_USB_UART_A10K1ZQ3-if00-port0", "{pid}", True),
        ("ttyS0", f"{DEAD_PID}\n", False),
        ("ttyUSB10", "not a process\n", False),
    ],
)
def test_the_tool_and_the_package_agree(machine: Machine, lock: Optional[str], data: str, held: bool) -> None:
    pid = os.getpid()
    if lock is not None:
        machine.lock(lock, struct.pack("=i", pid) if data == "binary" else data.format(pid=pid).encode())
    tool_json, package_json = both(["ports", "--json"])
    assert tool_json == package_json
    assert tool_json.count(f'"locked_by": {pid}'.encode()) == int(held)
    tool_table, package_table = both(["ports"])
    assert tool_table == package_table
    assert len(tool_table.splitlines()) == 7


def test_the_tool_and_the_package_name_a_flock_holder_alike(machine: Machine) -> None:
    with open(machine.dev / "ttyUSB0", "rb") as node:
        fcntl.flock(node, fcntl.LOCK_EX | fcntl.LOCK_NB)
        tool_json, package_json = both(["ports", "--json"])
        tool_table, package_table = both(["ports"])
    assert tool_json == package_json
    holder = {"pid": os.getpid(), "program": Path("/proc/self/comm").read_text().strip(), "lock": "flock"}
    assert [json.loads(line)["holder"] for line in tool_json.splitlines()].count(holder) == 1
    assert tool_table == package_table
    assert f"{os.getpid()} ({holder['program']}, flock)".encode() in tool_table


def test_no_tree_no_ports(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("KORLINK_SYSFS_ROOT", str(tmp_path / "absent"))
    assert korlink.ports() == []
