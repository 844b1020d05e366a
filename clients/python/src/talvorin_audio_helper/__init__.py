"""Run the Talvorin audio helper from Python.

    from talvorin_audio_helper import capture

    with capture() as session:              # returns once the helper is ready
        for samples in session.frames():    # array('h'): 16 kHz mono, signed 16-bit
            handle(samples)

See the README for watch mode, asyncio, events and errors.
"""

from ._helper import (
    BINARY_NAME,
    EXCLUDE_PID_VARIABLE,
    HELPER_PATH_VARIABLE,
    INCLUDE_PID_VARIABLE,
    PROCESS_TREE_VARIABLE,
    advice,
)
from ._protocol import (
    CHANNELS,
    SAMPLE_RATE,
    AnyEvent,
    AudioInputProcesses,
    CaptureStarted,
    Chunk,
    Error,
    Event,
    Format,
    FrameParser,
    InputProcess,
    OutputDevice,
    OutputDeviceChanged,
    Ready,
    Starting,
    TapCreated,
    TargetProcesses,
    Warning,
    parse_event,
)
from ._sync import Capture, InputProcessWatcher, capture, watch_input_processes
from .aio import AsyncCapture, AsyncInputProcessWatcher, capture_async, watch_input_processes_async
from .errors import HelperError, HelperExitError, HelperNotFoundError, HelperStartError, ProtocolError

__version__ = "0.3.0"

__all__ = [
    "BINARY_NAME", "HELPER_PATH_VARIABLE", "INCLUDE_PID_VARIABLE", "EXCLUDE_PID_VARIABLE",
    "PROCESS_TREE_VARIABLE", "SAMPLE_RATE", "CHANNELS",
    "advice", "parse_event", "FrameParser",
    "AnyEvent", "Event", "Starting", "Ready", "OutputDevice", "TargetProcesses", "TapCreated",
    "Format", "CaptureStarted", "Chunk", "OutputDeviceChanged", "Warning", "Error",
    "AudioInputProcesses", "InputProcess",
    "Capture", "InputProcessWatcher", "capture", "watch_input_processes",
    "AsyncCapture", "AsyncInputProcessWatcher", "capture_async", "watch_input_processes_async",
    "HelperError", "HelperStartError", "HelperNotFoundError", "HelperExitError", "ProtocolError",
]
