"""The real helper and a private server: tests/e2e/run sets TALVORIN_HELPER_PATH and PULSE_SERVER."""

import os
import shutil
import subprocess

import pytest


@pytest.fixture
def helper_path():
    path = os.environ.get("TALVORIN_HELPER_PATH")
    if not path or not os.environ.get("PULSE_SERVER"):
        pytest.skip("needs TALVORIN_HELPER_PATH and PULSE_SERVER (tests/e2e/run)")
    return path


@pytest.fixture
def play_tone():
    """Starts playing a 440 Hz sine at half scale on the default sink for the given seconds."""
    players = []

    def play(seconds):
        if not shutil.which("sox") or not shutil.which("pacat"):
            pytest.fail("playing a tone needs sox and pacat (scripts/install-deps)")
        player = subprocess.Popen(
            f"sox -n -r 48000 -c 2 -b 16 -e signed-integer -t raw - synth {seconds} sine 440 vol 0.5"
            " | pacat --playback --format=s16le --rate=48000 --channels=2 --latency-msec=200",
            shell=True,
        )
        players.append(player)
        return player

    yield play
    for player in players:
        player.kill()
        player.wait()
