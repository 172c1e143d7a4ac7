"""The asyncio client of rc522d's socket API: the same methods as
:class:`rc522.Client`, as coroutines, and ``async for event in client.events()``.

::

    async with rc522.aio.Client() as client:
        async for event in client.events():
            print(event.kind, event.uid)
"""
from __future__ import annotations

import asyncio
import json
from typing import Any, AsyncIterator, Dict, List, Optional

from .client import _NOT_YET, _answer, _card_params, _ndef_params, _new_event, encode_request, socket_path
from .errors import ConnectionLost
from .events import Event, Reader


class _Connection:
    def __init__(self, path: str, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.path = path
        self.reader = reader
        self.writer = writer
        self.next_id = 0
        self.pending_events: List[Dict[str, Any]] = []

    @classmethod
    async def open(cls, path: str) -> "_Connection":
        try:
            # The limit is the longest line read: answers such as a dump may exceed asyncio's 64 KiB default.
            r, w = await asyncio.open_unix_connection(path, limit=16 * 1024 * 1024)
        except OSError as e:
            raise ConnectionLost(f"{path}: {e.strerror or e}") from e
        return cls(path, r, w)

    async def close(self) -> None:
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except OSError:
            pass

    async def read_object(self) -> Dict[str, Any]:
        try:
            line = await self.reader.readline()
        except (OSError, asyncio.IncompleteReadError, ValueError) as e:
            raise ConnectionLost(f"{self.path}: {e}") from e
        if not line:
            raise ConnectionLost(f"{self.path}: the service closed the connection")
        return json.loads(line)

    async def call(self, method: str, params: Dict[str, Any]) -> Any:
        self.next_id += 1
        my_id = self.next_id
        try:
            self.writer.write(encode_request(my_id, method, params))
            await self.writer.drain()
        except OSError as e:
            raise ConnectionLost(f"{self.path}: {e.strerror or e}") from e
        while True:
            result = _answer(await self.read_object(), my_id, self.pending_events)
            if result is not _NOT_YET:
                return result


class Client:
    """An asyncio connection to rc522d's socket API (see :class:`rc522.Client`)."""

    def __init__(self, path: Optional[str] = None, timeout: Optional[float] = 10.0) -> None:
        self.path = socket_path(path)
        self.timeout = timeout
        self._conn: Optional[_Connection] = None
        self._lock = asyncio.Lock()

    async def connect(self) -> "Client":
        if self._conn is None:
            self._conn = await _Connection.open(self.path)
        return self

    async def close(self) -> None:
        if self._conn is not None:
            await self._conn.close()
            self._conn = None

    async def __aenter__(self) -> "Client":
        return await self.connect()

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    async def call(self, method: str, **params: Any) -> Any:
        """Sends one request and returns its ``result`` (raises on an error answer)."""
        async with self._lock:  # one request at a time on the connection
            await self.connect()
            assert self._conn is not None
            try:
                return await asyncio.wait_for(self._conn.call(method, params), self.timeout)
            except (ConnectionLost, asyncio.TimeoutError):
                await self.close()
                raise

    async def hello(self) -> Dict[str, Any]:
        return await self.call("hello")

    async def readers(self) -> List[Reader]:
        return [Reader.from_json(r) for r in (await self.call("readers"))["readers"]]

    async def status(self) -> Dict[str, Any]:
        return await self.call("status")

    async def events(self, since: Optional[Dict[str, int]] = None, reconnect: bool = True,
                     retry_interval: float = 1.0) -> AsyncIterator[Event]:
        """Yields events as they happen; reconnects and resumes like :meth:`rc522.Client.events`."""
        position: Dict[str, int] = dict(since or {})
        resume = since is not None
        instance: Optional[str] = None
        while True:
            try:
                conn = await _Connection.open(self.path)
            except ConnectionLost:
                if not reconnect:
                    return
                await asyncio.sleep(retry_interval)
                continue
            try:
                answer = await conn.call("subscribe", {"since": position} if resume else {})
                if instance is not None and answer["instance"] != instance:
                    await conn.call("unsubscribe", {})
                    conn.pending_events.clear()
                    position = {r: 0 for r in answer["last_seq"]}
                    answer = await conn.call("subscribe", {"since": position})
                instance = answer["instance"]
                for reader, seq in answer["last_seq"].items():
                    position.setdefault(reader, 0 if resume else seq)
                resume = True
                while True:
                    event = _new_event(conn.pending_events.pop(0) if conn.pending_events else await conn.read_object(),
                                       position)
                    if event is not None:
                        yield event
            except ConnectionLost:
                if not reconnect:
                    return
                await asyncio.sleep(retry_interval)
            finally:
                await conn.close()

    async def card_info(self, reader: str, uid: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        return await self.call("card.info", **_card_params(reader, uid, options))

    async def read(self, reader: str, address: int, count: int = 1, uid: Optional[str] = None,
                   **options: Any) -> Dict[str, Any]:
        return await self.call("card.read", **_card_params(reader, uid, dict(options, address=address, count=count)))

    async def write(self, reader: str, address: int, data: bytes, uid: Optional[str] = None,
                    **options: Any) -> Dict[str, Any]:
        params = _card_params(reader, uid, dict(options, address=address, data=data.hex()))
        return await self.call("card.write", **params)

    async def dump(self, reader: str, uid: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        return await self.call("card.dump", **_card_params(reader, uid, options))

    async def value(self, reader: str, op: str, block: int, n: Optional[int] = None, to: Optional[int] = None,
                    uid: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        return await self.call(f"value.{op}", **_card_params(reader, uid, dict(options, block=block, n=n, to=to)))

    async def ndef_read(self, reader: str, uid: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        return await self.call("ndef.read", **_card_params(reader, uid, options))

    async def ndef_write(self, reader: str, uri: Optional[str] = None, text: Optional[str] = None,
                         lang: Optional[str] = None, mime: Optional[str] = None, payload: Optional[bytes] = None,
                         wifi: Optional[str] = None, key: Optional[str] = None, auth: Optional[str] = None,
                         message: Optional[bytes] = None, records: Optional[List[Dict[str, Any]]] = None,
                         add: bool = False, uid: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        params = _ndef_params(uri, text, lang, mime, payload, wifi, key, auth, message, records, add)
        return await self.call("ndef.write", **_card_params(reader, uid, dict(options, **params)))
