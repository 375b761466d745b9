#!/usr/bin/python3
# A touch panel's command service for tests: a ZeroMQ REP socket on the loopback address that
# records every request (all frames, base64, and the CLOCK_MONOTONIC time of its arrival in seconds)
# as one JSON line and answers it, after a delay for chosen commands, or never answers; or goes away
# (closes its socket) once it has answered a chosen command.
import argparse
import base64
import json
import sys
import time

import zmq


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True, help="JSON-lines file receiving every request")
    parser.add_argument("--mode", choices=["reply", "silent"], default="reply")
    parser.add_argument("--lifetime", type=float, default=120.0, help="seconds before the peer ends itself")
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    parser.add_argument("--delay", action="append", default=[], metavar="COMMAND=SECONDS",
                        help="hold the answer to this command word for so long")
    parser.add_argument("--gone-after", default="", metavar="COMMAND",
                        help="close the socket 2 s after this command word is answered")
    args = parser.parse_args()
    delays = {}
    for item in args.delay:
        command, _, seconds = item.partition("=")
        delays[command.encode("ascii")] = float(seconds)

    context = zmq.Context()
    socket = context.socket(zmq.REP)
    socket.setsockopt(zmq.LINGER, 0)
    if args.port:
        socket.bind("tcp://127.0.0.1:%d" % args.port)
        port = args.port
    else:
        port = socket.bind_to_random_port("tcp://127.0.0.1")
    print(port, flush=True)

    deadline = time.monotonic() + args.lifetime
    poller = zmq.Poller()
    poller.register(socket, zmq.POLLIN)
    with open(args.record, "a", encoding="ascii") as record:
        while time.monotonic() < deadline:
            if not poller.poll(100):
                continue
            frames = socket.recv_multipart()
            arrived = time.clock_gettime(time.CLOCK_MONOTONIC)
            record.write(json.dumps({"frames": [base64.b64encode(f).decode("ascii") for f in frames],
                                     "t": arrived}) + "\n")
            record.flush()
            if args.mode == "silent":
                # Never answer; a REP socket takes no further request, which is what a hung panel looks like.
                poller.unregister(socket)
                time.sleep(max(0.0, deadline - time.monotonic()))
                break
            hold = delays.get(frames[0], 0.0)
            if hold > 0:
                time.sleep(min(hold, max(0.0, deadline - time.monotonic())))
            # The client may already have gone (requests it does not wait for); the answer is then dropped.
            socket.send(b"ok")
            if args.gone_after and frames[0] == args.gone_after.encode("ascii"):
                # As a panel that restarts on its own: nobody listens any more. Not at once: a client
                # that loses the connection drops an answer it has not read yet.
                time.sleep(min(2.0, max(0.0, deadline - time.monotonic())))
                socket.close()
                time.sleep(max(0.0, deadline - time.monotonic()))
                break
    if not socket.closed:
        socket.close()
    context.term()
    return 0


if __name__ == "__main__":
    sys.exit(main())
