"""python3 -m korlink scan|send|ports: the korlink tool's main commands, for
machines without it on the PATH."""

from __future__ import annotations

import argparse
import dataclasses
import json
import sys
from typing import Callable, Dict, List, Optional, Sequence

from ._errors import LinkError
from ._links import Link
from ._ports import SerialPort, ports
from ._scan import DEFAULT_PROBE, Links, scan

USAGE_EXIT = 2


class CommandFailed(Exception):
    """Ends a command with its message (if any) on stderr and an exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def printable(text: str) -> str:
    """Control characters as \\xHH, so outside text cannot steer the terminal."""
    return "".join(
        f"\\x{ord(c):02x}" if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in text
    )


def text_form(reply: bytes) -> bytes:
    """Bytes below 0x30 as ".", the others as they are."""
    return bytes(0x2E if b < 0x30 else b for b in reply)


def hex_form(reply: bytes) -> bytes:
    return "".join(f"{b:02X}," for b in reply).encode("ascii")


def open_links(probe: Optional[str], limit: int) -> Links:
    try:
        links = scan(probe, limit)
    except LinkError as missing:
        if probe is not None and str(missing).startswith("no probe file"):
            raise CommandFailed(str(missing), USAGE_EXIT) from None
        raise
    if not links.from_file:
        print(
            f"korlink: no lines from probe file {printable(probe or DEFAULT_PROBE)}; trying the default lines",
            file=sys.stderr,
        )
    return links


def source_of(links: Links, probe: Optional[str]) -> str:
    return printable(probe or DEFAULT_PROBE) if links.from_file else "default lines"


def run_scan(options: argparse.Namespace) -> None:
    with open_links(options.probe, options.limit) as links:
        for link in links:
            print(f"[{link.index}] {printable(link.name)}")
        print(f"{len(links)} link{'' if len(links) == 1 else 's'} open from {source_of(links, options.probe)}")
        if not links:
            raise CommandFailed("no instrument answered; check the lines with korlink parse")


def choose(links: Links, wanted: str) -> Link:
    if wanted.isdecimal():
        index = int(wanted)
        if index >= len(links):
            raise CommandFailed(f"no link [{wanted}]: {len(links)} open")
        return links[index]
    found = links.get(wanted)
    if found is None:
        raise CommandFailed(f"no open link named {printable(wanted)}")
    return found


def framed_reply(link: Link, command: str, options: argparse.Namespace) -> bytes:
    """One framed reply, up to its closing CR; what came when the line fell
    silent first (silence is no fault)."""
    link.command(command, options.layer)
    try:
        return link.read_until(b"\r", count=2, timeout_ms=options.timeout)
    except LinkError as error:
        if error.code is not None:
            raise
        return link.read_available()


def exchange(link: Link, command: str, options: argparse.Namespace) -> bool:
    """Sends one command and prints its reply line; False after a fault,
    which is told on stderr as korlink send tells it."""
    try:
        reply = framed_reply(link, command, options) if options.framed else link.query(
            command, None, options.timeout, options.layer)
    except LinkError as fault:
        try:
            reply = link.read_available()  # what came before the fault
        except LinkError:
            reply = b""
        print_reply(reply, options.hex)
        print(f"korlink: [{link.index}] {printable(link.name)}: {fault.words or fault}", file=sys.stderr)
        return False
    print_reply(reply, options.hex)
    return True


def print_reply(reply: bytes, as_hex: bool) -> None:
    sys.stdout.buffer.write((hex_form(reply) if as_hex else text_form(reply)) + b"\n")
    sys.stdout.flush()


def run_send(options: argparse.Namespace) -> None:
    limit = int(options.link) + 1 if options.link.isdecimal() else options.limit
    with open_links(options.probe, limit) as links:
        if not links:
            raise CommandFailed(f"no instrument answered (probe lines from {source_of(links, options.probe)})")
        link = choose(links, options.link)
        results = [exchange(link, command, options) for command in options.commands]
        if not all(results):
            raise CommandFailed("")  # each fault has been told


def run_parse(options: argparse.Namespace) -> None:
    print(
        "korlink: parse needs the korlink tool: the library's C interface has no call that reads a "
        "probe line",
        file=sys.stderr,
    )
    sys.exit(USAGE_EXIT)


def usb_id(port: SerialPort) -> str:
    if port.vid is None and port.pid is None:
        return "-"
    return ":".join("????" if part is None else f"{part:04x}" for part in (port.vid, port.pid))


def holder_cell(port: SerialPort) -> Optional[str]:
    """ "4242 (tio, flock)", as the korlink tool writes it."""
    holder = port.holder
    if holder is None:
        return None if port.locked_by is None else str(port.locked_by)
    named = "" if holder.program is None else f"{holder.program}, "
    return f"{'?' if holder.pid is None else holder.pid} ({named}{holder.lock})"


PORT_COLUMNS: Dict[str, Callable[[SerialPort], Optional[str]]] = {
    "DEVICE": lambda port: port.device,
    "PROBE LINE": lambda port: port.probe_line,
    "DRIVER": lambda port: port.driver,
    "USB ID": usb_id,
    "MANUFACTURER": lambda port: port.manufacturer,
    "PRODUCT": lambda port: port.product,
    "INTERFACE": lambda port: port.interface,
    "SERIAL": lambda port: port.serial_number,
    "LOCKED BY": lambda port: holder_cell(port),
    "BY-ID": lambda port: port.by_id,
}


def port_table(found: Sequence[SerialPort]) -> List[str]:
    """One line per port under a header, columns aligned, "-" for nothing."""
    rows = [list(PORT_COLUMNS)]
    for port in found:
        rows.append([printable(cell(port) or "-") for cell in PORT_COLUMNS.values()])
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    return ["  ".join(cell.ljust(width) for cell, width in zip(row[:-1], widths)) + "  " + row[-1] for row in rows]


def run_ports(options: argparse.Namespace) -> None:
    found = ports()
    if options.json:
        for port in found:
            print(json.dumps(dataclasses.asdict(port)))
    elif found:
        print("\n".join(port_table(found)))
    else:
        print("korlink: no serial devices found", file=sys.stderr)


def at_least(minimum: int) -> Callable[[str], int]:
    def number(text: str) -> int:
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}: {text}")
        return value

    return number


def parser() -> argparse.ArgumentParser:
    main = argparse.ArgumentParser(
        prog="python3 -m korlink",
        description="Talk to Korvane instruments through the link library, as the korlink tool does.",
    )
    commands = main.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def probe_option(command: argparse.ArgumentParser) -> None:
        command.add_argument(
            "--probe",
            metavar="NAME",
            help="probe file name, searched in $XDG_CONFIG_HOME/korvane (or ~/.config/korvane), "
            f"~/.korvane/config, /etc/korvane, or a path when it holds a '/' (default: {DEFAULT_PROBE}, "
            "with the default lines when it is not found)",
        )
        command.add_argument("--limit", type=at_least(1), default=100, metavar="N", help="open at most N links")

    scan_command = commands.add_parser("scan", help="open a link to every instrument the probe file reaches")
    probe_option(scan_command)
    scan_command.set_defaults(run=run_scan)

    send = commands.add_parser("send", help="send commands to one instrument and print its replies")
    probe_option(send)
    send.add_argument("--link", default="0", metavar="INDEX|NAME", help="link to use (default: 0)")
    send.add_argument("--layer", type=at_least(0), default=0, metavar="N", help="0 direct, 1 command pipe, ...")
    send.add_argument("--hex", action="store_true", help='replies as upper-case hex pairs, each followed by ","')
    send.add_argument(
        "--timeout", type=at_least(1), default=200, metavar="MS", help="a reply is complete once the link is quiet this long"
    )
    send.add_argument(
        "--framed", action="store_true",
        help="a reply is one CR, its payload and a CR: printed at its closing CR, without waiting for quiet"
    )
    send.add_argument("commands", nargs="+", metavar="COMMAND")
    send.set_defaults(run=run_send)

    parse = commands.add_parser("parse", help="not here: needs the korlink tool")
    parse.add_argument("lines", nargs="*", metavar="LINE")
    parse.set_defaults(run=run_parse)

    ports_command = commands.add_parser("ports", help="list the serial devices present")
    ports_command.add_argument("--json", action="store_true", help="one JSON object per device")
    ports_command.set_defaults(run=run_ports)
    return main


def main(arguments: Optional[Sequence[str]] = None) -> int:
    options = parser().parse_args(arguments)
    try:
        options.run(options)
    except CommandFailed as failure:
        if str(failure):
            print(f"korlink: {failure}", file=sys.stderr)
        return failure.status
    except LinkError as failure:
        print(f"korlink: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
