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
import threading
import time

import websockets


_say_lock = threading.Lock()


def say(*words):
    # One write per line under a lock: peers with threads (stall-flood) report at once.
    with _say_lock:
        sys.stdout.write(" ".join(str(w) for w in words) + "\n")
        sys.stdout.flush()


def server_tls(args):
    """The server's TLS context when --cert (and --key) name one; None for plain TCP."""
    if not args.cert:
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    return ctx


async def echo_server(args):
    """Echoes every message; reports the pings it sees; 'close' makes it close the connection."""
    ssl_ctx = server_tls(args)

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
    """Accepts TCP connections and never says a word; with --cert it completes TLS first."""
    ssl_ctx = server_tls(args)
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    say("PORT", srv.getsockname()[1])
    held = []
    while True:
        conn, _ = srv.accept()
        if ssl_ctx:
            try:
                conn = ssl_ctx.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError) as e:
                say("TLS-FAILED", type(e).__name__)
                continue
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


def raw_handshake(port, rcvbuf=None):
    """Opens a WebSocket connection by hand; returns (socket, HTTP status, bytes read past the response)."""
    conn = socket.socket()
    if rcvbuf:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    conn.settimeout(30)
    conn.connect(("127.0.0.1", port))
    key = base64.b64encode(b"0123456789abcdef")
    conn.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = conn.recv(4096)
        if not chunk:
            return conn, 0, b""
        response += chunk
    head, rest = response.split(b"\r\n\r\n", 1)
    return conn, int(head.split(b" ")[1]), rest


def client_frame(opcode, payload, fin):
    """A masked client frame; the all-zero mask keeps the payload as it is (and the peer fast)."""
    first = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        head = bytes([first, 0x80 | n])
    elif n < 65536:
        head = bytes([first, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([first, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


def read_until_end(conn, pending=b""):
    """Reads until the server ends the connection; returns the close frame's (code, reason) if one came."""
    buf, close = pending, None
    try:
        while True:
            while close is None and len(buf) >= 2 and (buf[1] & 0x7F) < 126 and len(buf) >= 2 + (buf[1] & 0x7F):
                length = buf[1] & 0x7F
                if buf[0] & 0x0F == 0x8:
                    body = buf[2:2 + length]
                    close = (int.from_bytes(body[:2], "big") if length >= 2 else 0, body[2:].decode(errors="replace"))
                buf = buf[2 + length:]
            chunk = conn.recv(65536)
            if not chunk:
                break
            buf += chunk
    except OSError:
        pass
    return close


def hold(args):
    """Opens many connections at once, asks on each for the WebSocket upgrade and holds them all,
    reading nothing, whether the server has taken them yet or not."""
    key = base64.b64encode(b"0123456789abcdef")
    request = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    held = []
    for _ in range(args.connections):
        conn = socket.create_connection(("127.0.0.1", args.port), timeout=10)
        conn.sendall(request)
        held.append(conn)
    say("HOLDING", len(held))
    while True:
        time.sleep(3600)


def stall_flood(args):
    """Opens many connections; on each the server accepts, sends a large fragmented message without
    its last frame, then waits for the server to end the connection."""
    conns = []
    refused = 0
    for i in range(args.connections):
        try:
            conn, status, rest = raw_handshake(args.port)
        except OSError as e:
            say("REFUSED", i, type(e).__name__)
            refused += 1
            continue
        if status != 101:
            say("REFUSED", i, status)
            refused += 1
            conn.close()
            continue
        conns.append((i, conn, rest))
    say("ACCEPTED", len(conns), "REFUSED", refused)
    chunk = b"x" * (1 << 20)

    def attack(i, conn, rest):
        try:
            for n in range(args.megabytes):
                conn.sendall(client_frame(0x2 if n == 0 else 0x0, chunk, fin=False))
            say("SENT", i)
        except OSError as e:
            say("SENDFAILED", i, type(e).__name__)
        close = read_until_end(conn, rest)
        say("ENDED", i, *(close or ("-",)))

    threads = [threading.Thread(target=attack, args=c) for c in conns]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    say("ALLENDED")
    while True:
        time.sleep(3600)


def body_flood(args):
    """Opens connections whose upgrade request announces a body of the given size (in millions of bytes)
    and sends that body; reports the status the server answered on each (0: none readable) and keeps the
    connections open."""
    body = b"b" * 1000000
    key = base64.b64encode(b"0123456789abcdef")
    conns = []

    def attack(i):
        conn = socket.create_connection(("127.0.0.1", args.port), timeout=60)
        conns.append(conn)
        status = 0
        try:
            conn.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n"
                         b"Content-Length: " + str(args.megabytes * 1000000).encode() + b"\r\n\r\n")
            for _ in range(args.megabytes):
                conn.sendall(body)
        except OSError:
            pass
        try:
            response = b""
            while b"\r\n\r\n" not in response:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                response += chunk
            if b"\r\n\r\n" in response:
                status = int(response.split(b" ")[1])
        except OSError:
            pass
        say("ANSWER", i, status)

    threads = [threading.Thread(target=attack, args=(i,)) for i in range(args.connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    say("ALLDONE")
    while True:
        time.sleep(3600)


def no_read_flood(args):
    """Sends messages (or pings) as fast as the server takes them and never reads a byte."""
    conn, status, _ = raw_handshake(args.port, rcvbuf=4096)
    if status != 101:
        say("REFUSED", status)
        return
    conn.settimeout(None)
    say("OPEN", conn.getsockname()[1])
    if args.ping:
        block = client_frame(0x9, b"p" * 125, fin=True) * 1024
    else:
        block = client_frame(0x2, b"m" * (1 << 20), fin=True)
    sent = 0
    try:
        while sent < args.megabytes << 20:
            conn.sendall(block)
            sent += len(block)
        say("DONE", sent >> 20)
    except OSError as e:
        say("ENDED", type(e).__name__, sent >> 20)
        return
    while True:
        time.sleep(3600)


def slow_message(args):
    """Sends one message in fragments at a steady pace, then the last frame; prints the echo's length."""
    conn, status, rest = raw_handshake(args.port)
    say("OPEN", conn.getsockname()[1])
    for n in range(args.fragments):
        conn.sendall(client_frame(0x2 if n == 0 else 0x0, b"s" * 1000, fin=False))
        time.sleep(args.pace)
    conn.sendall(client_frame(0x0, b"s" * 1000, fin=True))
    say("SENT", (args.fragments + 1) * 1000)
    buf = rest
    while len(buf) < 4 or len(buf) < 4 + int.from_bytes(buf[2:4], "big"):
        chunk = conn.recv(65536)
        if not chunk:
            say("CLOSED")
            return
        buf += chunk
    say("ECHO", int.from_bytes(buf[2:4], "big"))
    conn.sendall(client_frame(0x8, (1000).to_bytes(2, "big"), fin=True))
    read_until_end(conn)
    say("CLOSED")


def stalled_message(args):
    """Sends the first fragment of a message and nothing more; reports how the server ends it."""
    conn, status, rest = raw_handshake(args.port)
    say("OPEN", conn.getsockname()[1])
    conn.sendall(client_frame(0x1, b"never finished", fin=False))
    close = read_until_end(conn, rest)
    say("ENDED", *(close or ("-",)))
    while True:
        time.sleep(3600)


async def chatter(args):
    """Keeps one connection busy: a message, its echo, a short pause, again."""
    async with websockets.connect(args.url, ping_interval=None, max_size=None) as ws:
        say("OPEN")
        n = 0
        while True:
            await ws.send("chat %d" % n)
            reply = await ws.recv()
            if reply != "chat %d" % n:
                say("WRONG", reply)
                return
            say("ECHO", n)
            n += 1
            await asyncio.sleep(0.05)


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
    p.add_argument("--connections", type=int, default=1)
    p.add_argument("--megabytes", type=int, default=0)
    p.add_argument("--ping", action="store_true")
    p.add_argument("--fragments", type=int, default=10)
    p.add_argument("--pace", type=float, default=0.1)
    args = p.parse_args()
    if args.mode == "echo-server":
        asyncio.run(echo_server(args))
    elif args.mode == "silent-server":
        silent_server(args)
    elif args.mode == "raw-server":
        raw_server(args)
    elif args.mode == "raw-client":
        raw_client(args)
    elif args.mode == "hold":
        hold(args)
    elif args.mode == "stall-flood":
        stall_flood(args)
    elif args.mode == "body-flood":
        body_flood(args)
    elif args.mode == "no-read-flood":
        no_read_flood(args)
    elif args.mode == "slow-message":
        slow_message(args)
    elif args.mode == "stalled-message":
        stalled_message(args)
    elif args.mode == "chatter":
        try:
            asyncio.run(chatter(args))
        except Exception as e:
            say("ERROR", type(e).__name__, e)
    elif args.mode == "client":
        try:
            asyncio.run(client(args))
        except Exception as e:  # the test reads what went wrong
            say("ERROR", type(e).__name__, e)
    else:
        sys.exit("unknown mode " + args.mode)


if __name__ == "__main__":
    main()
