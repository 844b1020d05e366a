"""Finding the helper binary, and saying what a failed start means for the user."""

from __future__ import annotations

import os
import re
import shutil
import signal
from typing import Mapping, Optional, Sequence

from .errors import HelperNotFoundError

BINARY_NAME = "talvorin-audio-helper"
HELPER_PATH_VARIABLE = "TALVORIN_HELPER_PATH"
INCLUDE_PID_VARIABLE = "TALVORIN_AUDIO_INCLUDE_PID"
EXCLUDE_PID_VARIABLE = "TALVORIN_AUDIO_EXCLUDE_PID"
PROCESS_TREE_VARIABLE = "TALVORIN_AUDIO_PROCESS_TREE"
WATCH_SWITCH = "--watch-input-processes"
# How long stop() waits after SIGTERM before it sends SIGKILL.
KILL_GRACE_SECONDS = 3.0
# A start builds a tap and a device; on a loaded machine that can take a few seconds.
DEFAULT_READY_TIMEOUT = 15.0
_LARGEST_PID = 2147483647


def resolve_helper_path(helper_path: Optional[str], env: Mapping[str, str]) -> str:
    """helper_path, else TALVORIN_HELPER_PATH, else talvorin-audio-helper on PATH."""
    if helper_path:
        return os.fspath(helper_path)
    from_env = env.get(HELPER_PATH_VARIABLE)
    if from_env:
        return from_env
    found = shutil.which(BINARY_NAME, path=env.get("PATH", os.defpath))
    if found:
        return found
    raise HelperNotFoundError(
        f"{BINARY_NAME} was not found on PATH. Pass helper_path= with the binary's path, or set "
        f"{HELPER_PATH_VARIABLE}; the Debian package installs it as /usr/bin/{BINARY_NAME}."
    )


def _set_pid_list(result: dict, variable: str, option: str, pids: Optional[Sequence[int]]) -> None:
    if pids is None:
        return
    for pid in pids:
        if isinstance(pid, bool) or not isinstance(pid, int) or not 1 <= pid <= _LARGEST_PID:
            # The helper would skip such an ID silently.
            raise ValueError(f"{option} must be process IDs from 1 to {_LARGEST_PID}; got {pid!r}")
    if pids:
        result[variable] = ",".join(str(pid) for pid in pids)
    else:
        result.pop(variable, None)


def helper_environment(
    pids: Optional[Sequence[int]],
    env: Optional[Mapping[str, str]],
    exclude_pids: Optional[Sequence[int]] = None,
    process_tree: Optional[bool] = None,
) -> dict:
    """The helper's environment: env (default os.environ) with the options that were given set,
    and those given as empty ([] or False) removed."""
    result = dict(os.environ if env is None else env)
    _set_pid_list(result, INCLUDE_PID_VARIABLE, "pids", pids)
    _set_pid_list(result, EXCLUDE_PID_VARIABLE, "exclude_pids", exclude_pids)
    if process_tree is not None:
        if not isinstance(process_tree, bool):
            raise ValueError(f"process_tree must be True or False; got {process_tree!r}")
        if process_tree:
            result[PROCESS_TREE_VARIABLE] = "1"
        else:
            result.pop(PROCESS_TREE_VARIABLE, None)
    return result


# What a failed start's message means for the user, by the four-character status the Linux
# backend's failures carry or by the helper's own sentence.
_STATUS_ADVICE = {
    "conn": "No audio server could be reached. Check that PulseAudio or pipewire-pulse runs for "
    "this user, and that PULSE_SERVER ({pulse_server}) names it when it is set.",
    "time": "The audio server did not answer within 5 s. It may be overloaded or stuck: try again, "
    "or restart it.",
    "sink": "The output device went away while the capture was being built. Try again.",
    "strm": "The audio server refused to record what the output device plays. Check the server's "
    "log, and that the output device still exists.",
}
_NO_OUTPUT = re.compile(r"No default .*output device is available")
_NO_PROCESS = re.compile(r"No Core Audio process object is available for PID (\d+)")


def advice(helper_message: str, env: Mapping[str, str]) -> Optional[str]:
    """A sentence that says what to do about a failed start, when the cause is a known one."""
    # "... failed with OSStatus 1668247150 (conn).": the status and its four characters.
    status = re.search(r"OSStatus -?\d+ \((.{4})\)", helper_message)
    if status and status.group(1) in _STATUS_ADVICE:
        return _STATUS_ADVICE[status.group(1)].format(pulse_server=env.get("PULSE_SERVER", "unset"))
    if _NO_OUTPUT.search(helper_message):
        return "There is no output device to capture: the audio server has no default output (sink). Connect or enable one."
    process = _NO_PROCESS.search(helper_message)
    if process:
        return (
            f"Process {process.group(1)} has no audio connection, so it cannot be captured: a process "
            "must have opened audio output before the capture starts. Check the process IDs."
        )
    if "permission" in helper_message.lower():
        return "The system refused the capture: grant the application permission to record system audio."
    return None


def start_failure_message(helper_message: str, env: Mapping[str, str]) -> str:
    """The helper's message, behind advice when the cause is a known one."""
    hint = advice(helper_message, env)
    return helper_message if hint is None else f"{hint} (The helper said: {helper_message})"


def describe_exit(returncode: Optional[int]) -> str:
    if returncode is None:
        return "is still running"
    if returncode < 0:
        try:
            return f"was ended by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"was ended by signal {-returncode}"
    return f"exited with status {returncode}"
