"""The errors of the client."""

from __future__ import annotations

from typing import TYPE_CHECKING, List, Optional

if TYPE_CHECKING:
    from ._protocol import AnyEvent


class ProtocolError(Exception):
    """The helper's bytes or lines broke the wire format."""


class HelperError(Exception):
    """Base of the errors about the helper process."""


class HelperStartError(HelperError):
    """The helper did not get to "ready" (capture) or could not be started (watch).

    `str(error)` says what to do where the cause is known, and keeps the helper's own message
    beside it; `helper_message` is that message alone, `code` the "code" of its error event.
    """

    def __init__(
        self,
        message: str,
        *,
        code: Optional[str] = None,
        helper_message: Optional[str] = None,
        returncode: Optional[int] = None,
        events: Optional[List["AnyEvent"]] = None,
    ) -> None:
        super().__init__(message)
        self.code = code
        self.helper_message = helper_message
        self.returncode = returncode
        self.events = list(events or [])


class HelperNotFoundError(HelperStartError):
    """No helper binary was found where the client looks for one."""


class HelperExitError(HelperError):
    """The helper ended while it was meant to be running."""

    def __init__(self, message: str, returncode: Optional[int]) -> None:
        super().__init__(message)
        self.returncode = returncode
