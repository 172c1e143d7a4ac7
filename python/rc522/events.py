"""Typed forms of what rc522d sends: events, readers and cards."""
from __future__ import annotations

import datetime as _dt
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional


def _time(text: Optional[str]) -> Optional[_dt.datetime]:
    if not text:
        return None
    # 2026-12-22T08:01:02.345Z: RFC 3339 in UTC with milliseconds.
    return _dt.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=_dt.timezone.utc)


@dataclass(frozen=True)
class Card:
    """A card in a reader's field: ``uid`` in lower-case hexadecimal."""

    uid: str
    uid_size: int
    atqa: str
    sak: str
    type: str

    @classmethod
    def from_json(cls, j: Dict[str, Any]) -> "Card":
        return cls(uid=j["uid"], uid_size=int(j["uid_size"]), atqa=j["atqa"], sak=j["sak"], type=j["type"])


@dataclass(frozen=True)
class Event:
    """One event of a reader, as rc522d's JSON lines carry it.

    ``kind`` is ``"arrived"``, ``"left"``, ``"reader-lost"`` or ``"reader-back"``;
    ``seq`` counts per reader from 1.  Card events carry ``uid`` and the card's
    fields, ``left`` also ``present_ms``; reader events ``detail`` and ``losses``.
    ``ndef`` holds the card's NDEF message when the service sends one with the
    event (None otherwise).  ``raw`` is the object as received.
    """

    reader: str
    seq: int
    kind: str
    time: Optional[_dt.datetime]
    uid: Optional[str] = None
    uid_size: Optional[int] = None
    atqa: Optional[str] = None
    sak: Optional[str] = None
    type: Optional[str] = None
    present_ms: Optional[int] = None
    detail: Optional[str] = None
    losses: Optional[int] = None
    delayed: bool = False
    ndef: Optional[Any] = None
    raw: Dict[str, Any] = field(default_factory=dict, compare=False, repr=False)

    @classmethod
    def from_json(cls, j: Dict[str, Any]) -> "Event":
        return cls(reader=j["reader"], seq=int(j["seq"]), kind=j["event"], time=_time(j.get("time")),
                   uid=j.get("uid"), uid_size=j.get("uid_size"), atqa=j.get("atqa"), sak=j.get("sak"),
                   type=j.get("type"), present_ms=j.get("present_ms"), detail=j.get("detail"),
                   losses=j.get("losses"), delayed=bool(j.get("delayed", False)), ndef=j.get("ndef"), raw=dict(j))

    @property
    def card(self) -> Optional[Card]:
        """The card of an arrived/left event."""
        if self.uid is None:
            return None
        return Card(uid=self.uid, uid_size=int(self.uid_size or len(self.uid) // 2), atqa=self.atqa or "",
                    sak=self.sak or "", type=self.type or "")


@dataclass(frozen=True)
class Reader:
    """A reader of the service: ``state`` is ``"up"`` or ``"lost"``."""

    name: str
    bus: str
    device: str
    state: str
    lost_reason: Optional[str]
    poll_interval_ms: int
    last_seq: int
    present: List[Card]
    counters: Dict[str, Any]

    @classmethod
    def from_json(cls, j: Dict[str, Any]) -> "Reader":
        return cls(name=j["name"], bus=j["bus"], device=j["device"], state=j["state"],
                   lost_reason=j.get("lost_reason"), poll_interval_ms=int(j["poll_interval_ms"]),
                   last_seq=int(j["last_seq"]), present=[Card.from_json(c) for c in j.get("present", [])],
                   counters=dict(j.get("counters", {})))
