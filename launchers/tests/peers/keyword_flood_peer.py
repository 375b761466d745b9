#!/usr/bin/env python3
"""Other peers' traffic against the designer's own keyword client, one scenario per call:
    keyword_flood_peer.py <scenario> <program dir> <work dir>
Every wait has a time limit; a failed check raises and the script exits non-zero."""
import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import asyncio
import json
import time

import websockets

from launcher_peer import Program, check, recv, run_scenario

BIG_VALUE = "x" * 900_000
GETS_PER_PEER = 40
OUTSTANDING = 10


def designer_get_flood(bindir, workdir):
    """Three peers ask for a 900 KB value 40 times each: they get their answers, the designer's
    own client gets none of them, stays connected and still sees changes."""
    p = Program(bindir, workdir, "zantero-designer", [], "designer-get-flood")
    try:
        port = int(p.wait_stderr(r'Initialize Connection\.\.\. "ws://localhost:(\d+)"').group(1))
        url = f"ws://127.0.0.1:{port}"
        p.wait_trace('DesignerGuiApplication::event {"event":"changed","keyword":"store/client"')

        async def flooder():
            # Ten requests outstanding: what waits for this peer stays under the server's cap.
            request = json.dumps({"method": "get", "keyword": "store/big"})
            async with websockets.connect(url, max_size=None, max_queue=None) as ws:
                for _ in range(OUTSTANDING):
                    await ws.send(request)
                sent, values = OUTSTANDING, 0
                while values < GETS_PER_PEER:
                    event = json.loads(await recv(ws, 60))
                    if event.get("event") == "value" and event.get("keyword") == "store/big":
                        values += 1
                        if sent < GETS_PER_PEER:
                            await ws.send(request)
                            sent += 1
                return values

        async def run():
            async with websockets.connect(url, max_size=None) as ws:
                await ws.send(json.dumps({"method": "set", "keyword": "store/big", "value": BIG_VALUE}))
                while json.loads(await recv(ws)).get("keyword") != "store/big":
                    pass
            started = time.monotonic()
            answers = await asyncio.gather(*(flooder() for _ in range(3)))
            print(f"figure: designer: three peers got {answers} answers of 900 KB in "
                  f"{time.monotonic() - started:.1f} s", flush=True)
            async with websockets.connect(url) as ws:
                await ws.send(json.dumps({"method": "set", "keyword": "store/after", "value": 1}))
                while json.loads(await recv(ws)).get("keyword") != "store/after":
                    pass
        asyncio.run(run())
        # The designer's own client is still connected: it sees the change made after the flood.
        p.wait_trace('DesignerGuiApplication::event {"event":"changed","keyword":"store/after"')
        trace = p.trace()
        values = sum('DesignerGuiApplication::event {"event":"value"' in line for line in trace)
        print(f"figure: designer's own client received {values} of the others' answers", flush=True)
        check(values == 0, f"the designer's own client received {values} answers to other peers' requests")
        check("keyword WebSocket peer dropped" not in p.stderr(), "a peer was dropped")
    finally:
        p.stop()


SCENARIOS = {f.__name__: f for f in [designer_get_flood]}

if __name__ == "__main__":
    run_scenario(SCENARIOS)
