"""The helper's wire format: length-prefixed frames on standard output, JSON event lines."""

from __future__ import annotations

import json
import struct
import sys
from array import array
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Union

from .errors import ProtocolError

SAMPLE_RATE = 16000
CHANNELS = 1
# A frame holds one IO cycle: a few thousand samples at most. A length far past that means the
# reader lost step with the stream, not a big frame.
MAX_PAYLOAD_BYTES = 1 << 20
MAX_LINE_BYTES = 1 << 20

_LENGTH = struct.Struct("<I")


def payload_length(header: bytes) -> int:
    """The payload length of a frame's 4-byte header; a broken length raises ProtocolError."""
    (length,) = _LENGTH.unpack(header)
    if length == 0 or length % 2 == 1 or length > MAX_PAYLOAD_BYTES:
        raise ProtocolError(f"frame payload length {length} is not a non-zero even size up to {MAX_PAYLOAD_BYTES}")
    return length


def samples_of(payload: bytes) -> "array[int]":
    """The payload's little-endian 16-bit samples as array('h'), in the machine's byte order."""
    samples = array("h")
    samples.frombytes(payload)
    if sys.byteorder == "big":
        samples.byteswap()
    return samples


class FrameParser:
    """Cuts the bytes of any reads, however split, into frame payloads."""

    def __init__(self) -> None:
        self._buffer = bytearray()

    def push(self, data: bytes) -> List[bytes]:
        self._buffer += data
        payloads = []
        while len(self._buffer) >= 4:
            length = payload_length(bytes(self._buffer[:4]))
            if len(self._buffer) < 4 + length:
                break
            payloads.append(bytes(self._buffer[4 : 4 + length]))
            del self._buffer[: 4 + length]
        return payloads


@dataclass(frozen=True)
class Event:
    """An event line. `raw` is the whole JSON object, keys this client does not know included."""

    type: str
    raw: Dict[str, Any] = field(repr=False, compare=False)


@dataclass(frozen=True)
class Starting(Event):
    engine: str
    pid: int
    # None from a helper before 0.2.0.
    version: Optional[str]


@dataclass(frozen=True)
class Ready(Event):
    engine: str
    sample_rate: int
    channels: int


@dataclass(frozen=True)
class OutputDevice(Event):
    device_id: int
    device_uid: str


@dataclass(frozen=True)
class TargetProcesses(Event):
    process_objects: List[int]
    # True when the objects are those an exclude list leaves out (helper 0.3.0 and later).
    excluded: bool = False


@dataclass(frozen=True)
class TapCreated(Event):
    tap_id: int
    tap_uuid: str
    tap_uid: str


@dataclass(frozen=True)
class Format(Event):
    sample_rate: int
    channels: int
    bits_per_channel: int
    bytes_per_frame: int
    format_flags: int


@dataclass(frozen=True)
class CaptureStarted(Event):
    aggregate_device_id: int


@dataclass(frozen=True)
class Chunk(Event):
    chunks: int
    bytes: int
    rms: float
    peak: float


@dataclass(frozen=True)
class OutputDeviceChanged(Event):
    device_uid: str


@dataclass(frozen=True)
class Warning(Event):
    code: str
    message: Optional[str]
    status: Optional[int]


@dataclass(frozen=True)
class Error(Event):
    code: str
    message: str


@dataclass(frozen=True)
class InputProcess:
    pid: int
    bundle_id: str


@dataclass(frozen=True)
class AudioInputProcesses(Event):
    processes: List[InputProcess]


AnyEvent = Union[
    Starting,
    Ready,
    OutputDevice,
    TargetProcesses,
    TapCreated,
    Format,
    CaptureStarted,
    Chunk,
    OutputDeviceChanged,
    Warning,
    Error,
    AudioInputProcesses,
    Event,
]


def _get(raw: Dict[str, Any], key: str, kind: type, optional: bool = False) -> Any:
    if key not in raw:
        if optional:
            return None
        raise ProtocolError(f'"{raw.get("type")}" event lacks "{key}"')
    value = raw[key]
    # JSON integers are ints; a bool is an int to Python but never one on the wire.
    good = isinstance(value, kind) and not isinstance(value, bool)
    if kind is float:
        good = isinstance(value, (int, float)) and not isinstance(value, bool)
    if kind is bool:
        good = isinstance(value, bool)
    if not good:
        raise ProtocolError(f'"{raw.get("type")}" event has a bad "{key}": {value!r}')
    return value


def parse_event(line: Union[str, bytes]) -> AnyEvent:
    """One event line as a typed event; an unknown type comes back as a plain Event."""
    try:
        raw = json.loads(line)
    except ValueError as error:
        raise ProtocolError(f"event line is not JSON: {line!r:.200}") from error
    if not isinstance(raw, dict) or not isinstance(raw.get("type"), str):
        raise ProtocolError(f'event line is not an object with a string "type": {line!r:.200}')
    kind = raw["type"]
    if kind == "starting":
        return Starting(kind, raw, _get(raw, "engine", str), _get(raw, "pid", int), _get(raw, "version", str, True))
    if kind == "ready":
        return Ready(kind, raw, _get(raw, "engine", str), _get(raw, "sampleRate", int), _get(raw, "channels", int))
    if kind == "output.device":
        return OutputDevice(kind, raw, _get(raw, "deviceID", int), _get(raw, "deviceUID", str))
    if kind == "target.processes":
        objects = _get(raw, "processObjects", list)
        if not all(isinstance(o, int) and not isinstance(o, bool) for o in objects):
            raise ProtocolError(f'"target.processes" event has a bad "processObjects": {objects!r}')
        return TargetProcesses(kind, raw, objects, _get(raw, "excluded", bool, True) is True)
    if kind == "tap.created":
        return TapCreated(kind, raw, _get(raw, "tapID", int), _get(raw, "tapUUID", str), _get(raw, "tapUID", str))
    if kind == "format":
        keys = ("sampleRate", "channels", "bitsPerChannel", "bytesPerFrame", "formatFlags")
        return Format(kind, raw, *(_get(raw, key, int) for key in keys))
    if kind == "capture.started":
        return CaptureStarted(kind, raw, _get(raw, "aggregateDeviceID", int))
    if kind == "chunk":
        return Chunk(kind, raw, _get(raw, "chunks", int), _get(raw, "bytes", int), float(_get(raw, "rms", float)), float(_get(raw, "peak", float)))
    if kind == "output.device.changed":
        return OutputDeviceChanged(kind, raw, _get(raw, "deviceUID", str))
    if kind == "warning":
        return Warning(kind, raw, _get(raw, "code", str), _get(raw, "message", str, True), _get(raw, "status", int, True))
    if kind == "error":
        return Error(kind, raw, _get(raw, "code", str), _get(raw, "message", str))
    if kind == "audio-input-processes":
        processes = []
        for entry in _get(raw, "processes", list):
            if not isinstance(entry, dict):
                raise ProtocolError(f'"audio-input-processes" has a bad entry: {entry!r}')
            processes.append(InputProcess(_get(entry, "pid", int), _get(entry, "bundleId", str)))
        return AudioInputProcesses(kind, raw, processes)
    return Event(kind, raw)
