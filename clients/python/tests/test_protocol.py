"""The wire format and the advice, without a helper."""

import struct
from array import array

import pytest

from talvorin_audio_helper import (
    AudioInputProcesses,
    Chunk,
    Event,
    FrameParser,
    InputProcess,
    ProtocolError,
    Ready,
    Starting,
    Warning,
    advice,
    parse_event,
)
from talvorin_audio_helper._protocol import samples_of


def frame(*samples):
    return struct.pack("<I", 2 * len(samples)) + struct.pack(f"<{len(samples)}h", *samples)


def test_frames_come_out_whole_however_the_reads_cut_them():
    stream = frame(32767, -32768, 0, 16383) + frame(1) + frame(-2, 3)
    for cut in range(1, len(stream)):
        parser = FrameParser()
        payloads = parser.push(stream[:cut]) + parser.push(stream[cut:])
        assert [list(samples_of(p)) for p in payloads] == [[32767, -32768, 0, 16383], [1], [-2, 3]]
    assert isinstance(samples_of(b"\x01\x00"), array) and samples_of(b"\x01\x00").typecode == "h"


@pytest.mark.parametrize("length", [0, 3, (1 << 20) + 2])
def test_a_broken_length_is_a_protocol_error_after_the_frames_before_it(length):
    parser = FrameParser()
    assert parser.push(frame(7)) != []
    with pytest.raises(ProtocolError):
        parser.push(struct.pack("<I", length) + b"\x00" * 4)


@pytest.mark.parametrize(
    "line, expected",
    [
        ('{"type":"starting","engine":"pulseaudio-monitor","pid":12,"version":"0.2.0"}',
         Starting("starting", {}, "pulseaudio-monitor", 12, "0.2.0")),
        # A helper before 0.2.0 has no version.
        ('{"type":"starting","engine":"pulseaudio-monitor","pid":12}',
         Starting("starting", {}, "pulseaudio-monitor", 12, None)),
        # Keys the client does not know are kept in raw and do not fail the line.
        ('{"type":"ready","engine":"e","sampleRate":16000,"channels":1,"later":"key"}',
         Ready("ready", {}, "e", 16000, 1)),
        ('{"type":"chunk","chunks":1,"bytes":320,"rms":0,"peak":0.5}', Chunk("chunk", {}, 1, 320, 0.0, 0.5)),
        ('{"type":"warning","code":"tap_uid_probe_failed","status":-3}',
         Warning("warning", {}, "tap_uid_probe_failed", None, -3)),
        ('{"type":"audio-input-processes","processes":[{"pid":7,"bundleId":"parec"}]}',
         AudioInputProcesses("audio-input-processes", {}, [InputProcess(7, "parec")])),
        ('{"type":"something.new","x":1}', Event("something.new", {})),
    ],
)
def test_event_lines_become_typed_events(line, expected):
    event = parse_event(line)
    assert type(event) is type(expected) and event == expected
    assert event.raw["type"] == expected.type


@pytest.mark.parametrize(
    "line",
    ['not json', '[1]', '{"pid":1}', '{"type":"starting","engine":"e","pid":"12"}',
     '{"type":"ready","engine":"e","sampleRate":true,"channels":1}', '{"type":"error","code":"x"}'],
)
def test_malformed_lines_are_protocol_errors(line):
    with pytest.raises(ProtocolError):
        parse_event(line)


@pytest.mark.parametrize(
    "message, words",
    [
        ("AudioObjectGetPropertyData(default output device) failed with OSStatus 1668247150 (conn).", "PULSE_SERVER (unix:/x)"),
        ("AudioHardwareCreateProcessTap failed with OSStatus 1953066341 (time).", "did not answer"),
        ("No default macOS output device is available.", "no default output"),
        ("No Core Audio process object is available for PID 4242.", "Process 4242"),
        ("Something nobody planned for.", None),
    ],
)
def test_known_failures_get_advice(message, words):
    hint = advice(message, {"PULSE_SERVER": "unix:/x"})
    if words is None:
        assert hint is None
    else:
        assert words in hint
