"""The PyVISA library class of the backend: PyVISA's low-level calls on
korlink links."""

from __future__ import annotations

import itertools
import logging
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

import korlink
from pyvisa import constants, rname
from pyvisa.constants import ResourceAttribute, StatusCode
from pyvisa.highlevel import ResourceInfo, VisaLibraryBase
from pyvisa.resources import MessageBasedResource
from pyvisa.typing import VISARMSession, VISASession
from pyvisa.util import LibraryPath

from .names import link_name, resource_name

_log = logging.getLogger("korlink.pyvisa")

# The instrument frames each reply: CR, payload, CR.
_CR = 0x0D
# VISA's time-out when none is set.
_DEFAULT_TIMEOUT_MS = 2000


@MessageBasedResource.register(constants.InterfaceType.unknown, "INSTR")
class KorLinkInstrument(MessageBasedResource):
    """A Korvane instrument as PyVISA shows it: message based, its replies
    ending in CR, its commands taking no ending (an ending after "?" would
    be sent in the same chunk as it, whose echo the reply then breaks)."""

    _read_termination = "\r"
    _write_termination = ""


@dataclass
class _Session:
    """What VISA keeps per open resource besides the link."""

    link: korlink.Link
    name: str
    timeout: int = _DEFAULT_TIMEOUT_MS  # VISA's value: ms, 0 immediate, VI_TMO_INFINITE
    # As KorLinkInstrument's read termination.
    termchar: int = 0x0D
    termchar_enabled: bool = True
    send_end: bool = True
    unread: bytearray = field(default_factory=bytearray)  # of a message read in part

    def korlink_timeout(self) -> Union[int, float]:
        return korlink.FOREVER if self.timeout == constants.VI_TMO_INFINITE else self.timeout


class KorLinkVisaLibrary(VisaLibraryBase):
    """PyVISA's library on korlink. Its library path is the probe file
    (korvane.prb unless the resource manager names one: "lab.prb@korlink"),
    searched for as korlink.scan searches it.

    Each instrument's reply is one message: with read_termination "\\r" (the
    default) a read returns its payload ("QM001003" for "?"), with
    read_termination None the whole framed reply as it came
    ("\\rQM001003\\r"). Commands are written with no ending by default.
    Time-outs are silence limits, as everywhere in korlink. Events and locks
    are not supported.
    """

    @staticmethod
    def get_library_paths() -> Iterable[LibraryPath]:
        return (LibraryPath("korvane.prb"),)

    @staticmethod
    def get_debug_info() -> Dict[str, Union[str, List[str], Dict[str, str]]]:
        info: Dict[str, Union[str, List[str], Dict[str, str]]] = OrderedDict()
        info["Version"] = korlink.__version__
        info["Library"] = korlink.library_path
        info["Resources"] = "KORLINK::<link name>::INSTR, the links of the probe file (korvane.prb by default)"
        return info

    def _init(self) -> None:
        self._sessions: Dict[int, _Session] = {}
        self._managers: set[int] = set()
        self._numbers = itertools.count(1)

    # The resource manager.

    def open_default_resource_manager(self) -> Tuple[VISARMSession, StatusCode]:
        session = next(self._numbers)
        self._managers.add(session)
        return VISARMSession(session), self.handle_return_value(None, StatusCode.success)

    def list_resources(self, session: VISARMSession, query: str = "?*::INSTR") -> Tuple[str, ...]:
        """The probe file's links that open now, and the links open here.
        Each is opened to see that it answers, and closed again; while links
        are open the probe file's lines are tried one by one (its default
        lines, for a probe file found nowhere, are then not tried)."""
        names = {entry.name for entry in self._sessions.values()}
        try:
            try:
                with korlink.scan(self._probe()) as links:
                    names.update(link.name for link in links)
            except korlink.LinkError:
                # Links are open, so no scan runs (or the probe file cannot
                # be read, which the lines' reading tells).
                for line in korlink.probe_lines(self._probe()):
                    names.update(_answering(line))
        except korlink.LinkError as error:
            _log.warning("cannot list the links of %s: %s", self.library_path, error)
        return rname.filter([resource_name(name) for name in sorted(names)], query)

    def parse_resource_extended(
        self, session: VISARMSession, resource: str
    ) -> Tuple[ResourceInfo, StatusCode]:
        if link_name(resource) is None:
            return (
                ResourceInfo(constants.InterfaceType.unknown, 0, None, None, None),
                StatusCode.error_invalid_resource_name,
            )
        info = ResourceInfo(constants.InterfaceType.unknown, 0, "INSTR", resource, None)
        return info, StatusCode.success

    def parse_resource(self, session: VISARMSession, resource: str) -> Tuple[ResourceInfo, StatusCode]:
        return self.parse_resource_extended(session, resource)

    def open(
        self,
        session: VISARMSession,
        resource: str,
        access_mode: constants.AccessModes = constants.AccessModes.no_lock,
        open_timeout: int = constants.VI_TMO_IMMEDIATE,
    ) -> Tuple[VISASession, StatusCode]:
        line = link_name(resource)
        if line is None:
            return VISASession(0), self.handle_return_value(None, StatusCode.error_invalid_resource_name)
        if access_mode != constants.AccessModes.no_lock:
            return VISASession(0), self.handle_return_value(None, StatusCode.error_nonsupported_operation)
        try:
            link = korlink.open(line)
        except korlink.LinkError as error:
            _log.warning("%s: %s", resource, error)
            return VISASession(0), self.handle_return_value(None, StatusCode.error_resource_not_found)
        number = next(self._numbers)
        self._sessions[number] = _Session(link, link.name)
        return VISASession(number), self.handle_return_value(VISASession(number), StatusCode.success)

    def close(self, session: Union[VISASession, VISARMSession, Any]) -> StatusCode:
        if session in self._managers:
            self._managers.discard(session)
            if not self._managers:
                for entry in self._sessions.values():
                    entry.link.close()
                self._sessions.clear()
            return self.handle_return_value(None, StatusCode.success)
        if session not in self._sessions:
            return self.handle_return_value(session, StatusCode.error_invalid_object)
        entry = self._sessions.pop(session)
        entry.link.close()
        return self.handle_return_value(session, StatusCode.success)

    # Messages.

    def write(self, session: VISASession, data: bytes) -> Tuple[int, StatusCode]:
        entry = self._sessions.get(session)
        if entry is None:
            return 0, self.handle_return_value(session, StatusCode.error_invalid_object)
        try:
            entry.link.command(data)
        except (korlink.LinkError, ValueError) as error:
            return 0, self.handle_return_value(session, _status_of(error))
        return len(data), self.handle_return_value(session, StatusCode.success)

    def read(self, session: VISASession, count: int) -> Tuple[bytes, StatusCode]:
        entry = self._sessions.get(session)
        if entry is None:
            return b"", self.handle_return_value(session, StatusCode.error_invalid_object)
        try:
            if not entry.unread:
                entry.unread += self._message(entry)
        except korlink.LinkError as error:
            return b"", self.handle_return_value(session, _status_of(error))
        data = bytes(entry.unread[:count])
        del entry.unread[:count]
        if entry.unread:
            status = StatusCode.success_max_count_read
        elif entry.termchar_enabled and data.endswith(bytes([entry.termchar])):
            status = StatusCode.success_termination_character_read
        else:
            status = StatusCode.success
        return data, self.handle_return_value(session, status)

    @staticmethod
    def _message(entry: _Session) -> bytes:
        """One message: a framed reply, or the bytes up to the termination
        character when that is not the frame's CR."""
        timeout = entry.korlink_timeout()
        if not entry.termchar_enabled:
            return b"\r" + entry.link.read_reply(timeout) + b"\r"
        if entry.termchar == _CR:
            return entry.link.read_reply(timeout) + b"\r"
        return entry.link.read_until(bytes([entry.termchar]), timeout_ms=timeout)

    def clear(self, session: VISASession) -> StatusCode:
        entry = self._sessions.get(session)
        if entry is None:
            return self.handle_return_value(session, StatusCode.error_invalid_object)
        entry.unread.clear()
        try:
            entry.link.clear()
        except korlink.LinkError as error:
            return self.handle_return_value(session, _status_of(error))
        return self.handle_return_value(session, StatusCode.success)

    def flush(self, session: VISASession, mask: constants.BufferOperation) -> StatusCode:
        if mask & (constants.BufferOperation.discard_read_buffer | constants.BufferOperation.discard_read_buffer_no_io):
            return self.clear(session)
        # Commands go out as they are written: there is nothing to flush.
        return self.handle_return_value(session, StatusCode.success)

    # Attributes.

    def get_attribute(self, session: Any, attribute: Any) -> Tuple[Any, StatusCode]:
        entry = self._sessions.get(session)
        if entry is None:
            return None, self.handle_return_value(session, StatusCode.error_invalid_object)
        values = {
            ResourceAttribute.timeout_value: entry.timeout,
            ResourceAttribute.termchar: entry.termchar,
            ResourceAttribute.termchar_enabled: constants.VI_TRUE if entry.termchar_enabled else constants.VI_FALSE,
            ResourceAttribute.send_end_enabled: constants.VI_TRUE if entry.send_end else constants.VI_FALSE,
            ResourceAttribute.resource_name: resource_name(entry.name),
            ResourceAttribute.resource_class: "INSTR",
            ResourceAttribute.interface_type: constants.InterfaceType.unknown,
            ResourceAttribute.interface_number: 0,
            ResourceAttribute.resource_manufacturer_name: "KorLink",
            ResourceAttribute.resource_lock_state: constants.AccessModes.no_lock,
        }
        if attribute not in values:
            return None, self.handle_return_value(session, StatusCode.error_nonsupported_attribute)
        return values[attribute], self.handle_return_value(session, StatusCode.success)

    def set_attribute(self, session: VISASession, attribute: ResourceAttribute, attribute_state: Any) -> StatusCode:
        entry = self._sessions.get(session)
        if entry is None:
            return self.handle_return_value(session, StatusCode.error_invalid_object)
        if attribute == ResourceAttribute.timeout_value:
            value = int(attribute_state)
            if value != constants.VI_TMO_INFINITE and not 0 <= value < 2**31 - 1:
                return self.handle_return_value(session, StatusCode.error_nonsupported_attribute_state)
            entry.timeout = value
        elif attribute == ResourceAttribute.termchar:
            entry.termchar = int(attribute_state) & 0xFF
        elif attribute == ResourceAttribute.termchar_enabled:
            entry.termchar_enabled = bool(attribute_state)
        elif attribute == ResourceAttribute.send_end_enabled:
            entry.send_end = bool(attribute_state)
        else:
            return self.handle_return_value(session, StatusCode.error_nonsupported_attribute)
        return self.handle_return_value(session, StatusCode.success)

    # What the instruments do not have: locks, events, triggers, status bytes.

    def lock(
        self, session: VISASession, lock_type: constants.Lock, timeout: int, requested_key: Optional[str] = None
    ) -> Tuple[str, StatusCode]:
        return "", self.handle_return_value(session, StatusCode.error_nonsupported_operation)

    def unlock(self, session: VISASession) -> StatusCode:
        return self.handle_return_value(session, StatusCode.error_nonsupported_operation)

    def enable_event(
        self,
        session: VISASession,
        event_type: constants.EventType,
        mechanism: constants.EventMechanism,
        context: None = None,
    ) -> StatusCode:
        return self.handle_return_value(session, StatusCode.error_nonsupported_operation)

    def disable_event(
        self, session: VISASession, event_type: constants.EventType, mechanism: constants.EventMechanism
    ) -> StatusCode:
        # Closing a resource switches every event off: none was ever on.
        if event_type == constants.EventType.all_enabled:
            return self.handle_return_value(session, StatusCode.success)
        return self.handle_return_value(session, StatusCode.error_nonsupported_operation)

    def discard_events(
        self, session: VISASession, event_type: constants.EventType, mechanism: constants.EventMechanism
    ) -> StatusCode:
        return self.disable_event(session, event_type, mechanism)

    def wait_on_event(
        self, session: VISASession, in_event_type: constants.EventType, timeout: int
    ) -> Tuple[constants.EventType, Any, StatusCode]:
        return in_event_type, None, self.handle_return_value(session, StatusCode.error_nonsupported_operation)

    def install_handler(
        self, session: VISASession, event_type: constants.EventType, handler: Any, user_handle: Any
    ) -> Tuple[Any, Any, Any, StatusCode]:
        return handler, user_handle, None, self.handle_return_value(session, StatusCode.error_nonsupported_operation)

    def uninstall_handler(
        self, session: VISASession, event_type: constants.EventType, handler: Any, user_handle: Any = None
    ) -> StatusCode:
        return self.handle_return_value(session, StatusCode.error_nonsupported_operation)

    def assert_trigger(self, session: VISASession, protocol: constants.TriggerProtocol) -> StatusCode:
        return self.handle_return_value(session, StatusCode.error_nonsupported_operation)

    def read_stb(self, session: VISASession) -> Tuple[int, StatusCode]:
        return 0, self.handle_return_value(session, StatusCode.error_nonsupported_operation)

    def _probe(self) -> Optional[str]:
        path = str(self.library_path)
        return None if path == "korvane.prb" else path


def _answering(line: str) -> List[str]:
    """The name of the link `line` opens, opened and closed again; none
    for a line that opens nothing now (a comment, no answer, open here)."""
    try:
        with korlink.open(line) as link:
            return [link.name]
    except korlink.LinkError:
        return []


def _status_of(error: Exception) -> StatusCode:
    """VISA's code for what went wrong on a link."""
    if isinstance(error, korlink.LinkTimeout):
        return StatusCode.error_timeout
    if isinstance(error, korlink.LinkBroken):
        return StatusCode.error_connection_lost
    if isinstance(error, korlink.LinkError) and error.code == 4:  # the link was closed
        return StatusCode.error_invalid_object
    return StatusCode.error_io
