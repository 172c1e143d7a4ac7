"""rc522.Client against rc522d on the emulator."""
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import rc522

from .harness import CARD_A, Service, need_programs


class ClientTest(unittest.TestCase):
    def setUp(self):
        self.sim, self.daemon = need_programs(self)

    def test_readers_and_hello_are_typed(self):
        with Service(self.sim, self.daemon, [CARD_A], 20000) as svc, rc522.Client(svc.socket) as client:
            hello = client.hello()
            self.assertEqual(hello["protocol"], rc522.PROTOCOL)
            self.assertEqual(hello["readers"], ["desk"])
            readers = client.readers()
            self.assertEqual(len(readers), 1)
            self.assertIsInstance(readers[0], rc522.Reader)
            self.assertEqual((readers[0].name, readers[0].bus, readers[0].state), ("desk", "spi", "up"))
            self.assertEqual(client.status()["readers"]["up"], 1)

    def test_error_answers_raise_the_class_of_their_code(self):
        with Service(self.sim, self.daemon, [CARD_A], 20000) as svc, rc522.Client(svc.socket) as client:
            with self.assertRaises(rc522.UnknownMethod) as cm:
                client.call("card.teleport")
            self.assertEqual(cm.exception.code, "unknown-method")
            with self.assertRaises(rc522.UnknownReader):
                client.call("subscribe", since={"gate": 1})
            with self.assertRaises(rc522.InvalidParams):
                client.call("subscribe", since={"desk": "x"})
            # Too long for the service: refused before it is sent; the connection stays usable.
            with self.assertRaises(rc522.LineTooLong):
                client.call("hello", pad="x" * rc522.MAX_LINE)
            self.assertEqual(client.hello()["protocol"], 1)
        with self.assertRaises(rc522.ConnectionLost):
            rc522.Client(os.path.join(tempfile.gettempdir(), "rc522-no-such.sock")).hello()

    def test_card_operations(self):
        with Service(self.sim, self.daemon, [CARD_A], 20000) as svc, rc522.Client(svc.socket) as client:
            if "card.info" not in client.hello()["methods"]:
                self.skipTest("this rc522d serves no card operations (built without the card library)")
            info = client.card_info("desk", uid="0a1b00ff")
            self.assertEqual((info["uid"], info["type"]), ("0a1b00ff", "MIFARE Classic 1K"))
            self.assertEqual(client.read("desk", 4)["blocks"][0]["data"], "00" * 16)
            with self.assertRaises(rc522.OtherCard):
                client.card_info("desk", uid="0a1b0fff")
            with self.assertRaises(rc522.WriteRefused) as cm:
                client.write("desk", 4, bytes(range(16)))
            self.assertIn("allow_write = true", cm.exception.message)
            with self.assertRaises(rc522.WriteRefused):
                client.ndef_write("desk", uri="https://example.org/")
        with Service(self.sim, self.daemon, [CARD_A], 20000, "allow_write = true\n") as svc, \
                rc522.Client(svc.socket) as client:
            client.write("desk", 4, bytes(range(16)))
            self.assertEqual(client.read("desk", 4)["blocks"][0]["data"], bytes(range(16)).hex())

    def test_events_are_dataclasses_in_order(self):
        with Service(self.sim, self.daemon, [CARD_A, "A enters at 400 ms", "A leaves at 1200 ms"], 3000) as svc:
            with rc522.Client(svc.socket) as client:
                got = []
                for event in client.events(reconnect=False):
                    got.append(event)
                    if len(got) == 2:
                        break
            lines = svc.wait()
        self.assertEqual([(e.kind, e.uid, e.seq) for e in got], [("arrived", "0a1b00ff", 1), ("left", "0a1b00ff", 2)])
        self.assertIsInstance(got[0].time, datetime.datetime)
        self.assertEqual(got[0].card.type, "MIFARE Classic 1K")
        self.assertEqual(got[1].present_ms, json.loads(lines[1])["present_ms"])
        self.assertEqual([e.raw for e in got], [json.loads(l) for l in lines])

    def test_since_replays_exactly_what_was_missed(self):
        scenario = [CARD_A, "A enters at 200 ms", "A leaves at 600 ms", "A enters at 1000 ms", "A leaves at 1400 ms"]
        with Service(self.sim, self.daemon, scenario, 2500) as svc:
            with rc522.Client(svc.socket) as client:
                while client.readers()[0].last_seq < 4:
                    pass
                got = []
                for event in client.events(since={"desk": 1}, reconnect=False):
                    got.append(event.seq)
                    if len(got) == 3:
                        break
        self.assertEqual(got, [2, 3, 4])

    def test_events_reconnect_across_a_restart(self):
        folder = tempfile.mkdtemp(prefix="rc522-py-")
        try:
            first = Service(self.sim, self.daemon, [CARD_A, "A enters at 300 ms"], 1500, folder=folder)
            got = []
            done = threading.Event()

            def consume():
                for event in rc522.Client(first.socket).events(retry_interval=0.1):
                    got.append((event.seq, event.kind))
                    if len(got) == 2:
                        break
                done.set()

            t = threading.Thread(target=consume, daemon=True)
            t.start()
            first.wait()
            first.stop()
            # The service again, on the same socket: it counts from 1 and is a new instance.
            second = Service(self.sim, self.daemon, [CARD_A, "A enters at 300 ms", "A leaves at 900 ms"], 3000,
                             folder=folder)
            self.assertTrue(done.wait(30), f"events seen: {got}")
            second.stop()
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(got, [(1, "arrived"), (1, "arrived")])

    def test_module_prints_events_for_a_shell(self):
        with Service(self.sim, self.daemon, [CARD_A, "A enters at 500 ms", "A leaves at 1300 ms"], 2500) as svc:
            env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(rc522.__file__)))
            out = subprocess.run([sys.executable, "-m", "rc522", "--socket", svc.socket, "events", "--no-reconnect"],
                                 capture_output=True, text=True, timeout=60, env=env)
            lines = svc.wait()
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines(), lines)


class AnswerLineTest(unittest.TestCase):
    """The handling of one line read while a request waits, shared by both clients (no service needed)."""

    def test_answer_events_and_other_ids(self):
        from rc522.client import _NOT_YET, _answer
        pending = []
        event = {"event": "arrived", "reader": "desk", "seq": 3}
        self.assertIs(_answer(event, 7, pending), _NOT_YET)
        self.assertEqual(pending, [event])
        self.assertIs(_answer({"id": 6, "result": {"late": True}}, 7, pending), _NOT_YET)
        self.assertIs(_answer({"id": 8, "error": {"code": "busy", "message": "m"}}, 7, pending), _NOT_YET)
        self.assertEqual(pending, [event])  # answers are never taken for events
        # The answer's result, whatever it is (a falsy one too), with its id or without one.
        self.assertEqual(_answer({"id": 7, "result": {"a": 1}}, 7, pending), {"a": 1})
        self.assertIsNone(_answer({"id": 7, "result": None}, 7, pending))
        self.assertEqual(_answer({"result": []}, 7, pending), [])
        with self.assertRaises(rc522.NoCard) as cm:
            _answer({"id": 7, "error": {"code": "no-card", "message": "no card on desk"}}, 7, pending)
        self.assertEqual(cm.exception.message, "no card on desk")
        with self.assertRaises(rc522.UnknownMethod):
            _answer({"error": {"code": "unknown-method", "message": "m"}}, 7, pending)
        self.assertEqual(pending, [event])

    def test_new_event_skips_what_was_yielded(self):
        from rc522.client import _new_event
        position = {"desk": 2}
        self.assertIsNone(_new_event({"id": 1, "result": {}}, position))
        self.assertIsNone(_new_event({"event": "arrived", "reader": "desk"}, position))  # no seq
        self.assertIsNone(_new_event({"event": "left", "reader": "desk", "seq": 2}, position))
        self.assertEqual(position, {"desk": 2})
        event = _new_event({"event": "arrived", "reader": "desk", "seq": 3, "uid": "0a1b00ff"}, position)
        self.assertIsInstance(event, rc522.Event)
        self.assertEqual((event.kind, event.seq, event.uid), ("arrived", 3, "0a1b00ff"))
        self.assertEqual(position, {"desk": 3})
        self.assertIsNone(_new_event({"event": "arrived", "reader": "desk", "seq": 3}, position))
        gate = _new_event({"event": "arrived", "reader": "gate", "seq": 1}, position)  # a reader not seen yet
        self.assertEqual((gate.reader, gate.seq), ("gate", 1))
        self.assertEqual(position, {"desk": 3, "gate": 1})


if __name__ == "__main__":
    unittest.main()
