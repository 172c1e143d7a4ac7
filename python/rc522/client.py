"""The blocking client of rc522d's socket API."""
from __future__ import annotations

import json
import os
import socket
import time
from typing import Any, Dict, Iterator, List, Optional

from .errors import ConnectionLost, LineTooLong, error_from
from .events import Event, Reader

#: Where rc522d's socket is unless ``RC522D_SOCKET`` or the ``path`` argument says otherwise.
DEFAULT_SOCKET = "/run/rc522d/rc522d.sock"
#: The protocol version this module speaks (``hello()["protocol"]``).
PROTOCOL = 1
#: The service closes a connection whose request line is longer.
MAX_LINE = 64 * 1024


def socket_path(path: Optional[str] = None) -> str:
    """The socket to use: ``path``, else ``$RC522D_SOCKET``, else :data:`DEFAULT_SOCKET`."""
    return path or os.environ.get("RC522D_SOCKET") or DEFAULT_SOCKET


def encode_request(request_id: int, method: str, params: Dict[str, Any]) -> bytes:
    """One request line; raises LineTooLong before sending one the service would refuse."""
    line = json.dumps({"id": request_id, "method": method, "params": params}, separators=(",", ":")).encode() + b"\n"
    if len(line) - 1 > MAX_LINE:
        raise LineTooLong(f"the request is {len(line) - 1} bytes; the service takes at most {MAX_LINE}")
    return line


def _card_params(reader: str, uid: Optional[str], options: Dict[str, Any]) -> Dict[str, Any]:
    params: Dict[str, Any] = {"reader": reader}
    if uid is not None:
        params["uid"] = uid
    params.update({k: v for k, v in options.items() if v is not None})
    return params


def _ndef_params(uri: Optional[str], text: Optional[str], lang: Optional[str], mime: Optional[str],
                 payload: Optional[bytes], wifi: Optional[str], key: Optional[str], auth: Optional[str],
                 message: Optional[bytes], records: Optional[List[Dict[str, Any]]], add: bool) -> Dict[str, Any]:
    """ndef.write's parameters: rc522-card ndef write's options, bytes as hexadecimal."""
    return {"uri": uri, "text": text, "lang": lang, "mime": mime,
            "payload": payload.hex() if payload is not None else None, "wifi": wifi, "key": key, "auth": auth,
            "message": message.hex() if message is not None else None, "records": records,
            "add": add or None}


#: What :func:`_answer` returns for a line that is not the answer waited for.
_NOT_YET = object()


def _answer(obj: Dict[str, Any], request_id: int, pending_events: List[Dict[str, Any]]) -> Any:
    """One line read while waiting for the answer to ``request_id`` (both clients' answer loops).

    An event (neither ``result`` nor ``error``) is kept in ``pending_events``
    for :meth:`Client.events`, and an answer to another id is skipped: both
    return :data:`_NOT_YET`.  The answer (its id, or none) returns its
    ``result`` or raises the exception of its error's code.
    """
    if "result" not in obj and "error" not in obj:
        pending_events.append(obj)  # an event of a subscription on this connection
        return _NOT_YET
    if obj.get("id") not in (request_id, None):
        return _NOT_YET
    if "error" in obj:
        raise error_from(obj["error"])
    return obj["result"]


def _new_event(obj: Dict[str, Any], position: Dict[str, int]) -> Optional[Event]:
    """The event of a line of a subscription, or None for another line or an event already yielded
    (a replay overlapping the live stream); moves ``position`` (reader: last sequence number) past it."""
    if "event" not in obj or "seq" not in obj:
        return None
    event = Event.from_json(obj)
    if event.seq <= position.get(event.reader, 0):
        return None
    position[event.reader] = event.seq
    return event


class _Connection:
    """One socket: lines in, lines out, answers matched by id."""

    def __init__(self, path: str, timeout: Optional[float]) -> None:
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(path)
        except OSError as e:
            self.sock.close()
            raise ConnectionLost(f"{path}: {e.strerror or e}") from e
        self.buffer = b""
        self.next_id = 0
        self.pending_events: List[Dict[str, Any]] = []

    def close(self) -> None:
        self.sock.close()

    def read_object(self) -> Dict[str, Any]:
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise
            except OSError as e:
                raise ConnectionLost(f"{self.path}: {e.strerror or e}") from e
            if not chunk:
                raise ConnectionLost(f"{self.path}: the service closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def call(self, method: str, params: Dict[str, Any]) -> Any:
        self.next_id += 1
        my_id = self.next_id
        try:
            self.sock.sendall(encode_request(my_id, method, params))
        except OSError as e:
            raise ConnectionLost(f"{self.path}: {e.strerror or e}") from e
        while True:
            result = _answer(self.read_object(), my_id, self.pending_events)
            if result is not _NOT_YET:
                return result


class Client:
    """A connection to rc522d's socket API.

    Use it as a context manager::

        with rc522.Client() as client:
            for reader in client.readers():
                print(reader.name, reader.state)

    ``path`` is the socket (default: ``$RC522D_SOCKET`` or /run/rc522d/rc522d.sock);
    ``timeout`` bounds each answer in seconds.  Errors of the service raise
    the exception of their code (rc522.NoCard, rc522.WriteRefused, ...).
    """

    def __init__(self, path: Optional[str] = None, timeout: Optional[float] = 10.0) -> None:
        self.path = socket_path(path)
        self.timeout = timeout
        self._conn: Optional[_Connection] = None

    # ---- connection ----
    def connect(self) -> "Client":
        """Connects (done by the first call otherwise)."""
        if self._conn is None:
            self._conn = _Connection(self.path, self.timeout)
        return self

    def close(self) -> None:
        """Closes the connection; a later call connects again."""
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def __enter__(self) -> "Client":
        return self.connect()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def call(self, method: str, **params: Any) -> Any:
        """Sends one request and returns its ``result`` (raises on an error answer)."""
        self.connect()
        assert self._conn is not None
        try:
            return self._conn.call(method, params)
        except ConnectionLost:
            self.close()
            raise

    # ---- the service ----
    def hello(self) -> Dict[str, Any]:
        """Service and protocol versions, the readers' names and the methods."""
        return self.call("hello")

    def readers(self) -> List[Reader]:
        """Every reader with its state, the cards present and its counters."""
        return [Reader.from_json(r) for r in self.call("readers")["readers"]]

    def status(self) -> Dict[str, Any]:
        """The service's counters: readers up/lost, hooks, MQTT, API clients."""
        return self.call("status")

    def events(self, since: Optional[Dict[str, int]] = None, reconnect: bool = True,
               retry_interval: float = 1.0) -> Iterator[Event]:
        """Yields the service's events as they happen, on a connection of its own.

        ``since`` (reader name: sequence number) first replays the events held
        after those numbers.  With ``reconnect`` a lost connection (a service
        restart) is made again every ``retry_interval`` seconds and resumes
        after the last event yielded, so nothing is missed that the service
        still holds and nothing comes twice; after a restart of the service
        (a new ``instance``) every event it holds is new.  Without
        ``reconnect`` the iterator ends when the connection does.
        """
        position: Dict[str, int] = dict(since or {})
        resume = since is not None
        instance: Optional[str] = None
        while True:
            try:
                conn = _Connection(self.path, None)
            except ConnectionLost:
                if not reconnect:
                    return
                time.sleep(retry_interval)
                continue
            try:
                params: Dict[str, Any] = {}
                if resume:
                    params["since"] = position
                answer = conn.call("subscribe", params)
                if instance is not None and answer["instance"] != instance:
                    # The service started again and counts from 1: all it holds is new.
                    conn.call("unsubscribe", {})
                    conn.pending_events.clear()
                    position = {r: 0 for r in answer["last_seq"]}
                    answer = conn.call("subscribe", {"since": position})
                instance = answer["instance"]
                for reader, seq in answer["last_seq"].items():
                    position.setdefault(reader, 0 if resume else seq)
                resume = True
                while True:
                    event = _new_event(conn.pending_events.pop(0) if conn.pending_events else conn.read_object(),
                                       position)
                    if event is not None:
                        yield event
            except ConnectionLost:
                if not reconnect:
                    return
                time.sleep(retry_interval)
            finally:
                conn.close()

    # ---- card operations (run by the service on the reader's own chip session) ----
    def card_info(self, reader: str, uid: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        """What rc522-card info says about the card on ``reader`` (``uid``: the card expected)."""
        return self.call("card.info", **_card_params(reader, uid, options))

    def read(self, reader: str, address: int, count: int = 1, uid: Optional[str] = None,
             **options: Any) -> Dict[str, Any]:
        """Reads ``count`` blocks (MIFARE Classic) or pages (Type 2) from ``address``."""
        return self.call("card.read", **_card_params(reader, uid, dict(options, address=address, count=count)))

    def write(self, reader: str, address: int, data: bytes, uid: Optional[str] = None,
              **options: Any) -> Dict[str, Any]:
        """Writes one block or page (refused unless the service has ``allow_write``)."""
        return self.call("card.write", **_card_params(reader, uid, dict(options, address=address, data=data.hex())))

    def dump(self, reader: str, uid: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        """Reads the whole card."""
        return self.call("card.dump", **_card_params(reader, uid, options))

    def value(self, reader: str, op: str, block: int, n: Optional[int] = None, to: Optional[int] = None,
              uid: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        """A value block: ``op`` is get, set, inc, dec or copy (all but get need ``allow_write``)."""
        return self.call(f"value.{op}", **_card_params(reader, uid, dict(options, block=block, n=n, to=to)))

    def ndef_read(self, reader: str, uid: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        """The NDEF message on the card: ``{"records": [...]}`` as rc522-card ndef read --json prints it
        (``{"records": None}`` when the tag holds no NDEF message)."""
        return self.call("ndef.read", **_card_params(reader, uid, options))

    def ndef_write(self, reader: str, uri: Optional[str] = None, text: Optional[str] = None,
                   lang: Optional[str] = None, mime: Optional[str] = None, payload: Optional[bytes] = None,
                   wifi: Optional[str] = None, key: Optional[str] = None, auth: Optional[str] = None,
                   message: Optional[bytes] = None, records: Optional[List[Dict[str, Any]]] = None,
                   add: bool = False, uid: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        """Writes an NDEF message (needs ``allow_write``), read back and compared.

        Give one of ``uri``, ``text`` (with ``lang``, default "en"), ``mime`` with
        ``payload``, ``wifi`` with ``key`` (and ``auth``: open, wpa, wpa2, wpa/wpa2),
        ``message`` (a raw NDEF message) or ``records`` (as :meth:`ndef_read` returns
        them); ``add`` appends to the tag's message instead of replacing it.
        """
        params = _ndef_params(uri, text, lang, mime, payload, wifi, key, auth, message, records, add)
        return self.call("ndef.write", **_card_params(reader, uid, dict(options, **params)))
