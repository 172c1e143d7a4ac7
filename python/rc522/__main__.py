"""python3 -m rc522: rc522d's readers and events from a shell.

  python3 -m rc522 events [--since READER=SEQ ...] [--text]   one event per line, as they happen
  python3 -m rc522 readers | status | hello                    the answer as JSON
"""
from __future__ import annotations

import argparse
import json
import sys
from typing import Dict, List, Optional

from .client import Client
from .errors import Rc522Error


def _since(items: List[str]) -> Optional[Dict[str, int]]:
    if not items:
        return None
    since: Dict[str, int] = {}
    for item in items:
        name, sep, seq = item.partition("=")
        if not sep or not seq.isdigit():
            raise SystemExit(f"rc522: --since {item}: expected READER=SEQUENCE, e.g. door=41")
        since[name] = int(seq)
    return since


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m rc522", description="rc522d's readers and events.")
    parser.add_argument("--socket", help="rc522d's socket (default: $RC522D_SOCKET or /run/rc522d/rc522d.sock)")
    sub = parser.add_subparsers(dest="command", required=True)
    ev = sub.add_parser("events", help="print events as they happen (reconnects when the service restarts)")
    ev.add_argument("--since", action="append", default=[], metavar="READER=SEQ",
                    help="first the events held after this sequence number")
    ev.add_argument("--text", action="store_true", help="'time reader event uid' instead of JSON lines")
    ev.add_argument("--no-reconnect", action="store_true", help="end when the connection ends")
    for name in ("readers", "status", "hello"):
        sub.add_parser(name, help=f"print the answer of {name} as JSON")
    args = parser.parse_args(argv)
    client = Client(args.socket)
    try:
        if args.command == "events":
            for event in client.events(since=_since(args.since), reconnect=not args.no_reconnect):
                if args.text:
                    print(event.raw.get("time"), event.reader, event.kind, event.uid or event.detail or "", flush=True)
                else:
                    print(json.dumps(event.raw, separators=(",", ":")), flush=True)
            return 0
        result = client.call(args.command)
        print(json.dumps(result, indent=2, sort_keys=True))
        return 0
    except KeyboardInterrupt:
        return 0
    except Rc522Error as e:
        print(f"rc522: {e}", file=sys.stderr)
        return 1
    finally:
        client.close()


if __name__ == "__main__":
    sys.exit(main())
