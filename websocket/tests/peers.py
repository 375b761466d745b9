#!/usr/bin/env python3
"""Independent WebSocket peers for the library's tests (python3-websockets and raw sockets).

Every server binds 127.0.0.1 on a port the system chooses and prints "PORT <n>" first.
Every line is flushed at once so the test can follow along.
"""
import argparse
import asyncio
import base64
import hashlib
import socket
import ssl
import sys
import time

import websockets


def say(*words):
    print(*words, flush=True)


async def echo_server(args):
    """Echoes every message; reports the pings it sees; 'close' makes it close the connection."""
    ssl_ctx = None
    if args.cert:
        ssl_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_ctx.load_cert_chain(args.cert, args.key)

    async def handler(ws, path=None):
        say("OPEN", ws.subprotocol or "-")
        try:
            async for msg in ws:
                kind = "TEXT" if isinstance(msg, str) else "BINARY"
                data = msg.encode() if isinstance(msg, str) else msg
                say(kind, data.hex())
                if data == b"close":
                    await ws.close(1000, "bye")
                    break
                await ws.send(msg)
        except websockets.ConnectionClosed:
            pass
        say("CLOSED")

    protocols = args.subprotocols.split(",") if args.subprotocols else None
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ssl_ctx, subprotocols=protocols,
                                ping_interval=None) as server:
        say("PORT", server.sockets[0].getsockname()[1])
        await asyncio.Future()


def silent_server(args):
    """Completes the opening handshake, reports each frame's opcode and payload, never answers."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    say("PORT", srv.getsockname()[1])
    conn, _ = srv.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            return
        request += chunk
    key = [l.split(b":", 1)[1].strip() for l in request.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    say("OPEN")
    buf = b""
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            say("CLOSED")
            return
        buf += chunk
        while len(buf) >= 2:
            opcode = buf[0] & 0x0F
            length = buf[1] & 0x7F
            masked = buf[1] & 0x80
            if length > 125 or len(buf) < 2 + (4 if masked else 0) + length:
                break
            mask = buf[2:6] if masked else b"\0\0\0\0"
            start = 6 if masked else 2
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(buf[start:start + length]))
            say("FRAME", opcode, payload.decode(errors="replace"))
            buf = buf[start + length:]


def raw_server(args):
    """Accepts TCP connections and never says a word."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    say("PORT", srv.getsockname()[1])
    held = []
    while True:
        conn, _ = srv.accept()
        held.append(conn)
        say("ACCEPTED")


def raw_client(args):
    """Opens a TCP connection to the server and never completes the handshake.

    It keeps its end open after the server gives up, as a stalled client would."""
    conn = socket.create_connection(("127.0.0.1", args.port))
    say("CONNECTED", conn.getsockname()[1])
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass
    say("CLOSED")
    while True:
        time.sleep(3600)


async def client(args):
    """Connects, sends the given messages, prints what comes back, then closes or waits."""
    protocols = args.subprotocols.split(",") if args.subprotocols else None
    async with websockets.connect(args.url, subprotocols=protocols, ping_interval=None) as ws:
        say("OPEN", ws.subprotocol or "-", ws.local_address[1])
        for msg in args.send or []:
            await ws.send(msg.encode() if args.binary else msg)
        for _ in range(args.expect):
            reply = await ws.recv()
            kind = "TEXT" if isinstance(reply, str) else "BINARY"
            data = reply.encode() if isinstance(reply, str) else reply
            say(kind, data.decode(errors="replace"))
        if args.wait:
            try:
                await ws.wait_closed()
            except websockets.ConnectionClosed:
                pass
        else:
            await ws.close()
    say("CLOSED")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--subprotocols")
    p.add_argument("--url")
    p.add_argument("--port", type=int)
    p.add_argument("--send", action="append")
    p.add_argument("--binary", action="store_true")
    p.add_argument("--expect", type=int, default=0)
    p.add_argument("--wait", action="store_true")
    args = p.parse_args()
    if args.mode == "echo-server":
        asyncio.run(echo_server(args))
    elif args.mode == "silent-server":
        silent_server(args)
    elif args.mode == "raw-server":
        raw_server(args)
    elif args.mode == "raw-client":
        raw_client(args)
    elif args.mode == "client":
        try:
            asyncio.run(client(args))
        except Exception as e:  # the test reads what went wrong
            say("ERROR", type(e).__name__, e)
    else:
        sys.exit("unknown mode " + args.mode)


if __name__ == "__main__":
    main()
