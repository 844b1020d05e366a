"""The wire format, the advice and the environment handed to the helper, without the real helper."""

import os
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
    TargetProcesses,
    Warning,
    advice,
    capture,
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


def test_the_lines_of_a_capture_that_leaves_processes_out():
    event = parse_event('{"type":"target.processes","processObjects":[7],"excluded":true}')
    assert isinstance(event, TargetProcesses)
    assert (event.process_objects, event.excluded) == ([7], True)
    assert parse_event('{"type":"target.processes","processObjects":[7]}').excluded is False
    with pytest.raises(ProtocolError, match="excluded"):
        parse_event('{"type":"target.processes","processObjects":[7],"excluded":1}')


# A stand-in for the helper that records the environment it was given, says "ready" and waits.
_ENVIRONMENT_REPORTER = """#!/bin/sh
env > "$TALVORIN_TEST_REPORT"
echo '{"type":"ready","engine":"fake","sampleRate":16000,"channels":1}' >&2
exec sleep 30
"""


@pytest.mark.parametrize(
    "options, inherited, expected",
    [
        ({"exclude_pids": [4242]}, {}, {"TALVORIN_AUDIO_EXCLUDE_PID": "4242"}),
        (
            {"exclude_pids": [7, 8], "process_tree": True},
            {},
            {"TALVORIN_AUDIO_EXCLUDE_PID": "7,8", "TALVORIN_AUDIO_PROCESS_TREE": "1"},
        ),
        ({"pids": [5], "process_tree": True}, {}, {"TALVORIN_AUDIO_INCLUDE_PID": "5", "TALVORIN_AUDIO_PROCESS_TREE": "1"}),
        (
            {"exclude_pids": [], "process_tree": False},
            {"TALVORIN_AUDIO_EXCLUDE_PID": "31", "TALVORIN_AUDIO_PROCESS_TREE": "1"},
            {},
        ),
        (
            {},
            {"TALVORIN_AUDIO_EXCLUDE_PID": "31", "TALVORIN_AUDIO_PROCESS_TREE": "1"},
            {"TALVORIN_AUDIO_EXCLUDE_PID": "31", "TALVORIN_AUDIO_PROCESS_TREE": "1"},
        ),
    ],
)
def test_exclude_pids_and_process_tree_reach_the_helpers_environment(tmp_path, options, inherited, expected):
    helper = tmp_path / "helper"
    helper.write_text(_ENVIRONMENT_REPORTER)
    helper.chmod(0o755)
    report = tmp_path / "environment"
    env = {"PATH": os.environ.get("PATH", os.defpath), "TALVORIN_TEST_REPORT": str(report), **inherited}
    with capture(helper_path=str(helper), env=env, ready_timeout=10, **options):
        pass
    seen = dict(line.split("=", 1) for line in report.read_text().splitlines() if "=" in line)
    chosen = {key: value for key, value in seen.items() if key.startswith("TALVORIN_AUDIO_")}
    assert chosen == expected


@pytest.mark.parametrize("options", [{"exclude_pids": [0]}, {"exclude_pids": [True]}, {"process_tree": "yes"}])
def test_bad_exclude_options_raise_before_anything_starts(options):
    with pytest.raises(ValueError):
        capture(helper_path="/nonexistent/helper", **options)
