"""Exceptions of the rc522 module: one class per error code of rc522d's API.

Every answer with an error raises the class of its code (``NoCard`` for
``no-card``, ...); all of them are ``Rc522Error``, which also stands for a
code this version does not know.  ``ConnectionLost`` is raised when the
service's socket closes or cannot be reached.
"""
from __future__ import annotations

from typing import Dict, Optional, Type


class Rc522Error(Exception):
    """An error answer of rc522d: ``code`` (e.g. ``"no-card"``) and ``message``."""

    code: str = ""

    def __init__(self, message: str, code: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        if code is not None:
            self.code = code

    def __str__(self) -> str:
        return f"{self.code}: {self.message}" if self.code else self.message


class ConnectionLost(Rc522Error):
    """The socket could not be reached, or the service closed it."""

    code = "connection-lost"


class ParseError(Rc522Error):
    """The request line was not JSON."""

    code = "parse-error"


class InvalidRequest(Rc522Error):
    """The request was not an object with a string ``method``."""

    code = "invalid-request"


class InvalidParams(Rc522Error):
    """A parameter was missing or of the wrong type."""

    code = "invalid-params"


class UnknownMethod(Rc522Error):
    """The service has no such method (``hello()`` lists those it has)."""

    code = "unknown-method"


class LineTooLong(Rc522Error):
    """The request line was over 64 KiB; the service closed the connection."""

    code = "line-too-long"


class TooManyClients(Rc522Error):
    """The service serves its ``max_clients`` already."""

    code = "too-many-clients"


class UnknownReader(Rc522Error):
    """No reader of that name."""

    code = "unknown-reader"


class NoCard(Rc522Error):
    """No card in the reader's field."""

    code = "no-card"


class OtherCard(Rc522Error):
    """A card is there, but not the one with the UID the request named."""

    code = "other-card"


class WriteRefused(Rc522Error):
    """The service refuses operations that write (``[api] allow_write``)."""

    code = "write-refused"


class Timeout(Rc522Error):
    """The operation ran past its time and was ended."""

    code = "timeout"


class ReaderLost(Rc522Error):
    """The reader does not answer (it is being recovered)."""

    code = "reader-lost"


class CardError(Rc522Error):
    """The card answered wrongly, or not as the operation needs."""

    code = "card-error"


class AuthFailed(Rc522Error):
    """No key or password was accepted."""

    code = "auth-failed"


class Refused(Rc522Error):
    """Refused for safety (it would lock the card for good), or by the card's access conditions."""

    code = "refused"


class Unsupported(Rc522Error):
    """The operation does not apply to this card."""

    code = "unsupported"


class Busy(Rc522Error):
    """Another card operation runs on that reader; try again when it has ended."""

    code = "busy"


class Cancelled(Rc522Error):
    """The service reloaded its configuration during the operation."""

    code = "cancelled"


ERRORS: Dict[str, Type[Rc522Error]] = {
    cls.code: cls
    for cls in (ParseError, InvalidRequest, InvalidParams, UnknownMethod, LineTooLong, TooManyClients,
                UnknownReader, NoCard, OtherCard, WriteRefused, Timeout, ReaderLost, CardError, AuthFailed,
                Refused, Unsupported, Busy, Cancelled)
}


def error_from(answer_error: dict) -> Rc522Error:
    """The exception for an answer's ``error`` object."""
    code = str(answer_error.get("code", ""))
    message = str(answer_error.get("message", code))
    cls = ERRORS.get(code)
    return cls(message) if cls else Rc522Error(message, code)
