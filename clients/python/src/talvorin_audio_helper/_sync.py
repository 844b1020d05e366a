"""Capture and watch mode with threads: the helper's two pipes are read by two threads, and
the caller takes frames and events from queues whenever it likes."""

from __future__ import annotations

import queue
import subprocess
import threading
from typing import Callable, Generic, Iterator, List, Mapping, Optional, Sequence, TypeVar, Union

from ._helper import (
    DEFAULT_READY_TIMEOUT,
    KILL_GRACE_SECONDS,
    WATCH_SWITCH,
    describe_exit,
    helper_environment,
    resolve_helper_path,
    start_failure_message,
)
from ._protocol import (
    MAX_LINE_BYTES,
    AnyEvent,
    AudioInputProcesses,
    Error,
    InputProcess,
    Ready,
    Starting,
    parse_event,
    payload_length,
    samples_of,
)
from .errors import HelperExitError, HelperStartError, ProtocolError

T = TypeVar("T")
Frame = Union["array[int]", bytes]  # noqa: F821 (array is only named for the reader)
EventCallback = Callable[[AnyEvent], None]

_END = object()


class _Stream(Generic[T]):
    """A queue that one reader thread fills and ends, and the caller drains."""

    def __init__(self) -> None:
        self._queue: "queue.Queue[object]" = queue.Queue()
        self._ended = False
        self.failure: Optional[BaseException] = None

    def put(self, item: T) -> None:
        self._queue.put(item)

    def end(self) -> None:
        self._queue.put(_END)

    def get(self, timeout: Optional[float]) -> Optional[T]:
        """The next item; None at the end (after raising `failure` once, if any)."""
        if self._ended:
            return None
        try:
            item = self._queue.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"nothing arrived from the helper within {timeout} s") from None
        if item is _END:
            self._ended = True
            if self.failure is not None:
                raise self.failure
            return None
        return item  # type: ignore[return-value]

    def drain(self) -> List[T]:
        items: List[T] = []
        while not self._ended:
            try:
                item = self._queue.get_nowait()
            except queue.Empty:
                break
            if item is _END:
                self._queue.put(_END)  # leave the end for get()
                break
            items.append(item)  # type: ignore[arg-type]
        return items


class _HelperProcess:
    """One helper child: spawning, the event-line reader, stopping."""

    def __init__(
        self,
        arguments: Sequence[str],
        helper_path: Optional[str],
        env: Mapping[str, str],
        on_event: Optional[EventCallback],
        event_pipe: str,
    ) -> None:
        self.env = dict(env)
        self.path = resolve_helper_path(helper_path, self.env)
        self._on_event = on_event
        self._stopping = False
        self._events: _Stream[AnyEvent] = _Stream()
        self._lock = threading.Lock()
        self.protocol_errors: List[ProtocolError] = []
        try:
            self.process = subprocess.Popen(
                [self.path, *arguments],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=self.env,
            )
        except OSError as error:
            raise HelperStartError(
                f"could not start the audio helper at {self.path}: {error.strerror or error}. Pass "
                "helper_path= with the binary's path, or set TALVORIN_HELPER_PATH."
            ) from error
        lines = self.process.stderr if event_pipe == "stderr" else self.process.stdout
        self._line_thread = threading.Thread(target=self._read_lines, args=(lines,), daemon=True)

    @property
    def pid(self) -> int:
        return self.process.pid

    @property
    def returncode(self) -> Optional[int]:
        return self.process.poll()

    def _read_lines(self, pipe) -> None:
        try:
            while True:
                line = pipe.readline(MAX_LINE_BYTES + 1)
                if not line:
                    break
                if not line.endswith(b"\n") and len(line) > MAX_LINE_BYTES:
                    self.protocol_errors.append(ProtocolError("an event line is longer than 1 MiB"))
                    continue
                try:
                    event = parse_event(line)
                except ProtocolError as error:
                    self.protocol_errors.append(error)
                    continue
                self.on_line_event(event)
                if self._on_event is not None:
                    self._on_event(event)
                self._events.put(event)
        finally:
            self._events.end()
            self.on_lines_ended()

    def on_line_event(self, event: AnyEvent) -> None:
        """Runs on the line reader's thread before the event is handed on."""

    def on_lines_ended(self) -> None:
        """Runs on the line reader's thread once the pipe of lines has closed."""

    def events(self, timeout: Optional[float] = None) -> Iterator[AnyEvent]:
        """Every event line as a typed event, until the helper ends; TimeoutError after `timeout` s of none."""
        while True:
            event = self._events.get(timeout)
            if event is None:
                return
            yield event

    def pending_events(self) -> List[AnyEvent]:
        """The events that have arrived and not been taken yet, without waiting."""
        return self._events.drain()

    def stop(self) -> Optional[int]:
        """SIGTERM (the helper handles no signal, so this ends it), SIGKILL after 3 s; the exit status."""
        self._stopping = True
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(KILL_GRACE_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.process.wait()
        self._line_thread.join()
        for pipe in (self.process.stdout, self.process.stderr):
            if pipe is not None:
                pipe.close()
        return self.process.returncode

    def _unexpected_end(self, what: str) -> HelperExitError:
        code = self.process.wait()
        return HelperExitError(f"the audio helper at {self.path} {describe_exit(code)} {what}", code)


class Capture(_HelperProcess):
    """A running capture. Use it as a context manager: leaving the block stops the helper.

    The frames queue without bound until taken: read them all the time (frames()).
    """

    def __init__(
        self,
        *,
        pids: Optional[Sequence[int]] = None,
        exclude_pids: Optional[Sequence[int]] = None,
        process_tree: Optional[bool] = None,
        helper_path: Optional[str] = None,
        env: Optional[Mapping[str, str]] = None,
        ready_timeout: Optional[float] = DEFAULT_READY_TIMEOUT,
        as_bytes: bool = False,
        on_event: Optional[EventCallback] = None,
    ) -> None:
        self._as_bytes = as_bytes
        self._frames: _Stream[Frame] = _Stream()
        self._ready_or_end = threading.Event()
        self._startup: List[AnyEvent] = []
        self._start_failure: Optional[Error] = None
        self.starting: Optional[Starting] = None
        self.ready: Optional[Ready] = None
        environment = helper_environment(pids, env, exclude_pids, process_tree)
        super().__init__([], helper_path, environment, on_event, "stderr")
        self._frame_thread = threading.Thread(target=self._read_frames, daemon=True)
        self._frame_thread.start()
        self._line_thread.start()
        if not self._ready_or_end.wait(ready_timeout):
            self.stop()
            raise HelperStartError(
                f"the audio helper at {self.path} did not report ready within {ready_timeout} s",
                events=self._startup,
            )
        if self.ready is None:
            self._fail_start()

    @property
    def version(self) -> Optional[str]:
        """The helper's version from its "starting" line (None before 0.2.0)."""
        return self.starting.version if self.starting else None

    def on_line_event(self, event: AnyEvent) -> None:
        if self.ready is not None:
            return
        self._startup.append(event)
        if isinstance(event, Starting):
            self.starting = event
        elif isinstance(event, Error) and event.code == "capture_start_failed":
            self._start_failure = event
        elif isinstance(event, Ready):
            self.ready = event
            self._ready_or_end.set()

    def on_lines_ended(self) -> None:
        self._ready_or_end.set()

    def _fail_start(self) -> None:
        code = self.process.wait()
        self._frame_thread.join()
        if self._start_failure is not None:
            raise HelperStartError(
                start_failure_message(self._start_failure.message, self.env),
                code=self._start_failure.code,
                helper_message=self._start_failure.message,
                returncode=code,
                events=self._startup,
            )
        raise HelperStartError(
            f"the audio helper at {self.path} {describe_exit(code)} before it was ready",
            returncode=code,
            events=self._startup,
        )

    def _read_frames(self) -> None:
        pipe = self.process.stdout
        try:
            while True:
                header = pipe.read(4)
                if len(header) < 4:
                    break  # the end; a cut-short last frame is what a kill leaves
                length = payload_length(header)
                payload = pipe.read(length)
                if len(payload) < length:
                    break
                self._frames.put(payload if self._as_bytes else samples_of(payload))
        except ProtocolError as error:
            # Nothing marks frame boundaries, so the stream cannot be trusted past this point.
            self._frames.failure = error
            if self.process.poll() is None:
                self.process.kill()
        except (OSError, ValueError):
            pass  # the pipe was closed by stop()
        finally:
            if self._frames.failure is None and not self._stopping:
                self._frames.failure = self._unexpected_end("during the capture")
            self._frames.end()

    def frames(self, timeout: Optional[float] = None) -> Iterator[Frame]:
        """Each frame's samples in stream order: array('h'), or bytes with as_bytes=True.

        Ends after stop(); raises HelperExitError when the helper ended by itself, ProtocolError
        when the stream broke, TimeoutError when no frame came for `timeout` seconds (frames keep
        coming in silence, so that means the capture is stuck).
        """
        while True:
            frame = self._frames.get(timeout)
            if frame is None:
                return
            yield frame

    def __iter__(self) -> Iterator[Frame]:
        return self.frames()

    def stop(self) -> Optional[int]:
        code = super().stop()
        self._frame_thread.join()
        return code

    def __enter__(self) -> "Capture":
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()


class InputProcessWatcher(_HelperProcess):
    """Watch mode: iterate for each new list of recording processes (the first comes at once)."""

    def __init__(
        self,
        *,
        helper_path: Optional[str] = None,
        env: Optional[Mapping[str, str]] = None,
        on_event: Optional[EventCallback] = None,
    ) -> None:
        self._lists: _Stream[List[InputProcess]] = _Stream()
        self.current: Optional[List[InputProcess]] = None
        self.probe_errors: List[Error] = []
        super().__init__([WATCH_SWITCH], helper_path, helper_environment(None, env), on_event, "stdout")
        self._line_thread.start()

    def on_line_event(self, event: AnyEvent) -> None:
        if isinstance(event, AudioInputProcesses):
            self.current = event.processes
            self._lists.put(event.processes)
        elif isinstance(event, Error):
            self.probe_errors.append(event)

    def on_lines_ended(self) -> None:
        if not self._stopping:
            self._lists.failure = self._unexpected_end("while watching")
        self._lists.end()

    def __iter__(self) -> Iterator[List[InputProcess]]:
        return self.lists()

    def lists(self, timeout: Optional[float] = None) -> Iterator[List[InputProcess]]:
        while True:
            processes = self._lists.get(timeout)
            if processes is None:
                return
            yield processes

    def __enter__(self) -> "InputProcessWatcher":
        return self

    def __exit__(self, *exc_info) -> None:
        self.stop()


def capture(**options) -> Capture:
    """Starts the helper in capture mode and returns once it has written "ready".

    Options: pids, exclude_pids, process_tree, helper_path, env, ready_timeout, as_bytes,
    on_event (see Capture).
    Raises HelperStartError (HelperNotFoundError when no binary is found).
    """
    return Capture(**options)


def watch_input_processes(**options) -> InputProcessWatcher:
    """Starts the helper in watch mode. Options: helper_path, env, on_event."""
    return InputProcessWatcher(**options)
