"""The client against the built helper and a private PulseAudio server."""

import asyncio
import os
import signal
import time

import pytest

import talvorin_audio_helper as talvorin
from talvorin_audio_helper import (
    HelperExitError,
    HelperNotFoundError,
    HelperStartError,
    capture,
    capture_async,
    watch_input_processes,
    watch_input_processes_async,
)

TONE_PEAK = 16384  # half full scale


def collect(frames, seconds):
    """Samples for `seconds` of audio from an iterator of array('h') frames."""
    samples = []
    for frame in frames:
        samples.extend(frame)
        if len(samples) >= seconds * talvorin.SAMPLE_RATE:
            return samples
    raise AssertionError("the frames ended early")


def test_capture_hears_a_played_tone_and_reports_its_version(helper_path, play_tone):
    events = []
    with capture(helper_path=helper_path, pids=[], on_event=events.append) as session:
        assert session.ready.sample_rate == 16000 and session.ready.channels == 1
        assert session.version == talvorin.__version__
        play_tone(2)
        # Three seconds of audio hold the two of the tone, however late the player starts.
        peak = max(abs(s) for s in collect(session.frames(timeout=5), 3))
        assert TONE_PEAK * 0.8 < peak < TONE_PEAK * 1.2
        assert session.stop() == -signal.SIGTERM
    # Stopped: what was still queued comes out, then the frames end without an error.
    assert all(len(frame) > 0 for frame in session.frames())
    types = [event.type for event in events]
    assert types[0] == "starting" and "ready" in types and "chunk" in types


def test_capture_as_bytes_keeps_coming_in_silence(helper_path):
    with capture(helper_path=helper_path, as_bytes=True) as session:
        received = 0
        deadline = time.monotonic() + 1.0
        for payload in session.frames(timeout=5):
            assert isinstance(payload, bytes) and len(payload) % 2 == 0
            received += len(payload) // 2
            if time.monotonic() > deadline:
                break
    # About a second of 16 kHz audio, though nothing played.
    assert received > 8000


def test_a_helper_that_dies_ends_the_frames_with_an_error(helper_path):
    with capture(helper_path=helper_path) as session:
        next(iter(session.frames(timeout=5)))
        os.kill(session.pid, signal.SIGKILL)
        with pytest.raises(HelperExitError, match="SIGKILL"):
            for _ in session.frames(timeout=5):
                pass


@pytest.mark.parametrize(
    "env, pids, advice",
    [
        ({"PULSE_SERVER": "unix:/nonexistent/talvorin-no-server"}, None,
         "PULSE_SERVER (unix:/nonexistent/talvorin-no-server)"),
        ({}, [2147483000], "Process 2147483000 has no audio connection"),
    ],
)
def test_a_failed_start_says_what_to_do_beside_the_helpers_message(helper_path, env, pids, advice):
    with pytest.raises(HelperStartError) as failure:
        capture(helper_path=helper_path, pids=pids, env={**os.environ, **env})
    error = failure.value
    assert error.code == "capture_start_failed" and error.returncode == 3
    assert advice in str(error)
    assert error.helper_message and error.helper_message in str(error)
    assert [event.type for event in error.events][-1] == "error"


def test_no_binary_names_both_ways_to_give_one():
    env = {key: value for key, value in os.environ.items() if key != "TALVORIN_HELPER_PATH"}
    env["PATH"] = "/nonexistent"
    for start in (lambda: capture(env=env), lambda: watch_input_processes(env=env),
                  lambda: asyncio.run(capture_async(env=env))):
        with pytest.raises(HelperNotFoundError, match="helper_path=.*TALVORIN_HELPER_PATH"):
            start()


def test_watch_mode_lists_at_once_and_ends_quietly(helper_path):
    with watch_input_processes(helper_path=helper_path) as watcher:
        first = next(iter(watcher.lists(timeout=5)))
        assert isinstance(first, list) and watcher.current == first
    assert list(watcher.lists()) == []


def test_asyncio_capture_and_watch(helper_path, play_tone):
    async def run():
        async with await capture_async(helper_path=helper_path) as session:
            assert session.version == talvorin.__version__
            play_tone(2)
            samples = []
            async for frame in session.frames(timeout=5):
                samples.extend(frame)
                if len(samples) >= 48000:
                    break
            assert TONE_PEAK * 0.8 < max(abs(s) for s in samples) < TONE_PEAK * 1.2
        assert [frame async for frame in session.frames()] == []

        async with await watch_input_processes_async(helper_path=helper_path) as watcher:
            first = await watcher.lists(timeout=5).__anext__()
            assert isinstance(first, list)

        with pytest.raises(HelperStartError, match="PULSE_SERVER"):
            await capture_async(helper_path=helper_path,
                                env={**os.environ, "PULSE_SERVER": "unix:/nonexistent/x"})

    asyncio.run(run())
