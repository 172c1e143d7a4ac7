"""rc522.aio.Client against rc522d on the emulator."""
import asyncio
import unittest

import rc522

from .harness import CARD_A, Service, need_programs


class AsyncClientTest(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.sim, self.daemon = need_programs(self)

    async def test_readers_and_errors(self):
        with Service(self.sim, self.daemon, [CARD_A], 20000) as svc:
            async with rc522.aio.Client(svc.socket) as client:
                readers = await client.readers()
                self.assertEqual([r.name for r in readers], ["desk"])
                self.assertEqual((await client.hello())["protocol"], rc522.PROTOCOL)
                with self.assertRaises(rc522.UnknownReader):
                    await client.call("subscribe", since={"gate": 0})
                # Requests from several tasks at once each get their own answer.
                answers = await asyncio.gather(*(client.status() for _ in range(10)))
                self.assertTrue(all(a["readers"]["up"] == 1 for a in answers))

    async def test_card_operation_while_events_stream(self):
        with Service(self.sim, self.daemon, [CARD_A, "A enters at 300 ms"], 20000) as svc:
            async with rc522.aio.Client(svc.socket) as client:
                if "card.info" not in (await client.hello())["methods"]:
                    self.skipTest("this rc522d serves no card operations (built without the card library)")

                async def first_arrival():
                    async for event in client.events(reconnect=False):
                        return event

                event = await asyncio.wait_for(first_arrival(), 20)
                info = await client.card_info(event.reader, uid=event.uid)
                self.assertEqual(info["uid"], "0a1b00ff")
                with self.assertRaises(rc522.InvalidParams):
                    await client.card_info("desk", uid="0a1b00ff", key_a="zz")  # not a key: refused before the card

    async def test_async_for_events(self):
        with Service(self.sim, self.daemon, [CARD_A, "A enters at 400 ms", "A leaves at 1200 ms"], 3000) as svc:
            got = []
            async with rc522.aio.Client(svc.socket) as client:
                async for event in client.events(reconnect=False):
                    got.append((event.kind, event.uid, event.seq))
            lines = svc.wait()
        self.assertEqual(got, [("arrived", "0a1b00ff", 1), ("left", "0a1b00ff", 2)])
        self.assertEqual(len(lines), 2)


if __name__ == "__main__":
    unittest.main()
