"""rc522: Python access to the MFRC522 readers that rc522d serves.

rc522d owns each reader; this module talks to it over its local socket
(/run/rc522d/rc522d.sock, for the members of the readers' group):

    import rc522
    with rc522.Client() as client:
        for event in client.events():
            if event.kind == "arrived":
                print(event.reader, event.uid)

``rc522.aio.Client`` is the asyncio twin.  Standard library only.
"""
from .client import DEFAULT_SOCKET, MAX_LINE, PROTOCOL, Client, socket_path
from .errors import (ERRORS, AuthFailed, Busy, Cancelled, CardError, ConnectionLost, InvalidParams, InvalidRequest,
                     LineTooLong, NoCard, OtherCard, ParseError, Rc522Error, ReaderLost, Timeout, TooManyClients,
                     UnknownMethod, UnknownReader, Unsupported, Refused, WriteRefused)
from .events import Card, Event, Reader
from . import aio

__version__ = "0.1.0"

__all__ = [
    "Client", "aio", "Event", "Reader", "Card", "DEFAULT_SOCKET", "MAX_LINE", "PROTOCOL", "socket_path",
    "ERRORS", "Rc522Error", "ConnectionLost", "ParseError", "InvalidRequest", "InvalidParams", "UnknownMethod",
    "LineTooLong", "TooManyClients", "UnknownReader", "NoCard", "OtherCard", "WriteRefused", "Timeout",
    "ReaderLost", "CardError", "AuthFailed", "Refused", "Unsupported", "Busy", "Cancelled",
]
