"""Capture and watch mode on asyncio: the same behaviour as the threaded classes, with
`async with` and `async for`."""

from __future__ import annotations

import asyncio
from typing import AsyncIterator, Generic, List, Mapping, Optional, Sequence, TypeVar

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
from ._sync import EventCallback, Frame
from .errors import HelperExitError, HelperStartError, ProtocolError

T = TypeVar("T")
_END = object()


class _AsyncStream(Generic[T]):
    def __init__(self) -> None:
        self._queue: "asyncio.Queue[object]" = asyncio.Queue()
        self._ended = False
        self.failure: Optional[BaseException] = None

    def put(self, item: T) -> None:
        self._queue.put_nowait(item)

    def end(self) -> None:
        self._queue.put_nowait(_END)

    async def get(self, timeout: Optional[float]) -> Optional[T]:
        if self._ended:
            return None
        try:
            item = await asyncio.wait_for(self._queue.get(), timeout)
        except asyncio.TimeoutError:
            raise TimeoutError(f"nothing arrived from the helper within {timeout} s") from None
        if item is _END:
            self._ended = True
            if self.failure is not None:
                raise self.failure
            return None
        return item  # type: ignore[return-value]


class _AsyncHelperProcess:
    def __init__(self, path: str, env: Mapping[str, str], on_event: Optional[EventCallback]) -> None:
        self.path = path
        self.env = dict(env)
        self._on_event = on_event
        self._stopping = False
        self._events: _AsyncStream[AnyEvent] = _AsyncStream()
        self._tasks: List["asyncio.Task[None]"] = []
        self.protocol_errors: List[ProtocolError] = []
        self.process: asyncio.subprocess.Process

    async def _spawn(self, arguments: Sequence[str]) -> None:
        try:
            self.process = await asyncio.create_subprocess_exec(
                self.path,
                *arguments,
                stdin=asyncio.subprocess.DEVNULL,
                stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.PIPE,
                env=self.env,
                limit=MAX_LINE_BYTES,
            )
        except OSError as error:
            raise HelperStartError(
                f"could not start the audio helper at {self.path}: {error.strerror or error}. Pass "
                "helper_path= with the binary's path, or set TALVORIN_HELPER_PATH."
            ) from error

    @property
    def pid(self) -> int:
        return self.process.pid

    @property
    def returncode(self) -> Optional[int]:
        return self.process.returncode

    async def _read_lines(self, pipe: asyncio.StreamReader) -> None:
        try:
            while True:
                try:
                    line = await pipe.readline()
                except ValueError:
                    self.protocol_errors.append(ProtocolError("an event line is longer than 1 MiB"))
                    continue
                if not line:
                    break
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
            await self.on_lines_ended()

    def on_line_event(self, event: AnyEvent) -> None:
        pass

    async def on_lines_ended(self) -> None:
        pass

    async def events(self, timeout: Optional[float] = None) -> AsyncIterator[AnyEvent]:
        while True:
            event = await self._events.get(timeout)
            if event is None:
                return
            yield event

    async def stop(self) -> Optional[int]:
        """SIGTERM, SIGKILL after 3 s; the exit status once the helper and the readers have ended."""
        self._stopping = True
        if self.process.returncode is None:
            try:
                self.process.terminate()
            except ProcessLookupError:
                pass
            try:
                await asyncio.wait_for(self.process.wait(), KILL_GRACE_SECONDS)
            except asyncio.TimeoutError:
                self.process.kill()
        code = await self.process.wait()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        return code

    async def _unexpected_end(self, what: str) -> HelperExitError:
        code = await self.process.wait()
        return HelperExitError(f"the audio helper at {self.path} {describe_exit(code)} {what}", code)


class AsyncCapture(_AsyncHelperProcess):
    """A running capture: `async with` stops it on the way out, `async for` gives its frames."""

    def __init__(self, path: str, env: Mapping[str, str], as_bytes: bool, on_event: Optional[EventCallback]) -> None:
        super().__init__(path, env, on_event)
        self._as_bytes = as_bytes
        self._frames: _AsyncStream[Frame] = _AsyncStream()
        self._ready_or_end = asyncio.Event()
        self._startup: List[AnyEvent] = []
        self._start_failure: Optional[Error] = None
        self.starting: Optional[Starting] = None
        self.ready: Optional[Ready] = None

    @property
    def version(self) -> Optional[str]:
        return self.starting.version if self.starting else None

    async def _start(self, ready_timeout: Optional[float]) -> None:
        await self._spawn([])
        assert self.process.stdout is not None and self.process.stderr is not None
        self._tasks = [
            asyncio.ensure_future(self._read_frames(self.process.stdout)),
            asyncio.ensure_future(self._read_lines(self.process.stderr)),
        ]
        try:
            await asyncio.wait_for(self._ready_or_end.wait(), ready_timeout)
        except asyncio.TimeoutError:
            await self.stop()
            raise HelperStartError(
                f"the audio helper at {self.path} did not report ready within {ready_timeout} s",
                events=self._startup,
            ) from None
        if self.ready is not None:
            return
        code = await self.process.wait()
        await asyncio.gather(*self._tasks, return_exceptions=True)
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

    async def on_lines_ended(self) -> None:
        self._ready_or_end.set()

    async def _read_frames(self, pipe: asyncio.StreamReader) -> None:
        try:
            while True:
                header = await pipe.readexactly(4)
                payload = await pipe.readexactly(payload_length(header))
                self._frames.put(payload if self._as_bytes else samples_of(payload))
        except asyncio.IncompleteReadError:
            pass  # the end; a cut-short last frame is what a kill leaves
        except ProtocolError as error:
            self._frames.failure = error
            if self.process.returncode is None:
                self.process.kill()
        finally:
            if self._frames.failure is None and not self._stopping:
                self._frames.failure = await self._unexpected_end("during the capture")
            self._frames.end()

    async def frames(self, timeout: Optional[float] = None) -> AsyncIterator[Frame]:
        """As Capture.frames: ends after stop(), raises when the helper ended by itself."""
        while True:
            frame = await self._frames.get(timeout)
            if frame is None:
                return
            yield frame

    def __aiter__(self) -> AsyncIterator[Frame]:
        return self.frames()

    async def __aenter__(self) -> "AsyncCapture":
        return self

    async def __aexit__(self, *exc_info) -> None:
        await self.stop()


class AsyncInputProcessWatcher(_AsyncHelperProcess):
    def __init__(self, path: str, env: Mapping[str, str], on_event: Optional[EventCallback]) -> None:
        super().__init__(path, env, on_event)
        self._lists: _AsyncStream[List[InputProcess]] = _AsyncStream()
        self.current: Optional[List[InputProcess]] = None
        self.probe_errors: List[Error] = []

    async def _start(self) -> None:
        await self._spawn([WATCH_SWITCH])
        assert self.process.stdout is not None
        self._tasks = [asyncio.ensure_future(self._read_lines(self.process.stdout))]

    def on_line_event(self, event: AnyEvent) -> None:
        if isinstance(event, AudioInputProcesses):
            self.current = event.processes
            self._lists.put(event.processes)
        elif isinstance(event, Error):
            self.probe_errors.append(event)

    async def on_lines_ended(self) -> None:
        if not self._stopping:
            self._lists.failure = await self._unexpected_end("while watching")
        self._lists.end()

    async def lists(self, timeout: Optional[float] = None) -> AsyncIterator[List[InputProcess]]:
        while True:
            processes = await self._lists.get(timeout)
            if processes is None:
                return
            yield processes

    def __aiter__(self) -> AsyncIterator[List[InputProcess]]:
        return self.lists()

    async def __aenter__(self) -> "AsyncInputProcessWatcher":
        return self

    async def __aexit__(self, *exc_info) -> None:
        await self.stop()


async def capture_async(
    *,
    pids: Optional[Sequence[int]] = None,
    exclude_pids: Optional[Sequence[int]] = None,
    process_tree: Optional[bool] = None,
    helper_path: Optional[str] = None,
    env: Optional[Mapping[str, str]] = None,
    ready_timeout: Optional[float] = DEFAULT_READY_TIMEOUT,
    as_bytes: bool = False,
    on_event: Optional[EventCallback] = None,
) -> AsyncCapture:
    """Starts the helper in capture mode; returns once it has written "ready"."""
    environment = helper_environment(pids, env, exclude_pids, process_tree)
    capture = AsyncCapture(resolve_helper_path(helper_path, environment), environment, as_bytes, on_event)
    await capture._start(ready_timeout)
    return capture


async def watch_input_processes_async(
    *,
    helper_path: Optional[str] = None,
    env: Optional[Mapping[str, str]] = None,
    on_event: Optional[EventCallback] = None,
) -> AsyncInputProcessWatcher:
    """Starts the helper in watch mode."""
    environment = helper_environment(None, env)
    watcher = AsyncInputProcessWatcher(resolve_helper_path(helper_path, environment), environment, on_event)
    await watcher._start()
    return watcher
