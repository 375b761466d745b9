#!/usr/bin/env python3
"""HTTP clients for the file server's tests (http.client and raw sockets).

Every line is flushed at once so the test can follow along; every wait has a limit.
"""
import argparse
import http.client
import os
import socket
import sys
import time


def say(*words):
    print(*words, flush=True)


def request(args):
    """One request through http.client; prints the status, the headers and the body's hex."""
    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=20)
    conn.putrequest(args.method, args.target, skip_host=False, skip_accept_encoding=True)
    conn.endheaders()
    resp = conn.getresponse()
    say("STATUS", resp.status, resp.reason)
    say("VERSION", resp.version)
    for name, value in resp.getheaders():
        say("HEADER", name.lower() + ":", value)
    body = resp.read()
    say("BODY", body.hex())
    say("END")


def unescaped(text):
    return text.encode().decode("unicode_escape").encode("latin-1")


def raw(args):
    """Sends the given bytes (escapes allowed) and --extra bytes more, and prints everything that comes back until
    the server closes."""
    conn = socket.create_connection(("127.0.0.1", args.port), timeout=20)
    conn.sendall(unescaped(args.data) + b"b" * args.extra)
    data = b""
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        say("ERROR", type(e).__name__)
    say("RESPONSES", data.count(b"HTTP/1."))
    say("DATA", data.hex())
    say("END")


def more_after_head(args):
    """Asks for --target and, once the answer has begun to arrive, sends --data (escapes allowed) on the same
    connection; reads at once to the end. Writes the whole answer to --out, prints RECEIVED and its size, and
    ERROR when the connection failed (a reset)."""
    conn = socket.create_connection(("127.0.0.1", args.port), timeout=20)
    conn.sendall(b"GET " + args.target.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    try:
        data = conn.recv(65536)
        conn.sendall(unescaped(args.data))
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        say("ERROR", type(e).__name__)
    with open(args.out, "wb") as out:
        out.write(data)
    say("RECEIVED", len(data))


def send_on(args):
    """Asks for --target, reads the answer to the server's end of sending, and meanwhile and after it sends a
    kilobyte every --pace-ms milliseconds (0: as fast as it can) until the server no longer takes them. Prints
    ANSWER and the status line, SENT and the bytes sent after the answer's end, and CLOSED_MS and the
    milliseconds from the answer's end until the server closed."""
    import selectors
    conn = socket.create_connection(("127.0.0.1", args.port), timeout=20)
    conn.sendall(b"GET " + args.target.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    conn.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(conn, selectors.EVENT_READ | selectors.EVENT_WRITE)
    answer, ended, sent, last = b"", None, 0, 0.0
    until = time.time() + 120  # longer than the test waits
    while time.time() < until:
        for _, events in sel.select(timeout=0.01):
            if events & selectors.EVENT_READ and ended is None:
                try:
                    chunk = conn.recv(65536)
                except BlockingIOError:
                    chunk = None
                except OSError:
                    chunk = b""
                if chunk == b"":
                    ended = time.time()
                    say("ANSWER", answer.split(b"\r\n", 1)[0].decode(errors="replace"))
                    sel.modify(conn, selectors.EVENT_WRITE)
                elif chunk:
                    answer += chunk
        if args.pace_ms and time.time() - last < args.pace_ms / 1000:
            continue
        try:
            n = conn.send(b"x" * 1024)
            last = time.time()
            if ended is not None:
                sent += n
        except BlockingIOError:
            pass
        except OSError:
            if ended is None:
                say("ANSWER", answer.split(b"\r\n", 1)[0].decode(errors="replace"))
                ended = time.time()
            say("SENT", sent)
            say("CLOSED_MS", int((time.time() - ended) * 1000))
            return
    say("ERROR never closed")


def waiting(args):
    """Sends a request (SENT); reports WAITING when no answer came within a second, then the answer."""
    # A loaded machine may take its time over the connect: only the wait for the answer is short.
    conn = socket.create_connection(("127.0.0.1", args.port), timeout=20)
    conn.sendall(b"GET " + args.target.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    say("SENT")
    conn.settimeout(1)
    data = b""
    try:
        data = conn.recv(65536)
    except socket.timeout:
        say("WAITING")
    conn.settimeout(30)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        say("ERROR", type(e).__name__)
    say("ANSWER", data.split(b"\r\n", 1)[0].decode(errors="replace"))


def slow_reader(args):
    """Asks for a file and reads nothing until the file named by --go exists; then reads to the end."""
    conn = socket.socket()
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    conn.connect(("127.0.0.1", args.port))
    conn.sendall(b"GET " + args.target.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    say("SENT")
    until = time.time() + 300  # longer than the test waits for the server's time-out
    while not os.path.exists(args.go) and time.time() < until:
        time.sleep(0.05)
    conn.settimeout(20)
    received = 0
    try:
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            received += len(chunk)
    except OSError as e:
        say("ERROR", type(e).__name__)
    say("RECEIVED", received)


def paced(args):
    """Asks for --target and takes the answer at a pace: its first --burst bytes at once, then --rate bytes a
    second, --read-size bytes at a time and never catching up on a late turn, until the file named by --go
    exists (when given), then as fast as it can. A receive buffer of --rcvbuf bytes and segments of --maxseg
    bytes at most (0: the system's) keep small what the server's socket holds of the answer. Sends a stray line
    end once the file named by --stray exists (when given). Prints STARTED once the answer has begun to come,
    then WHOLE and the milliseconds since the request once the answer's Content-Length has come, CUT and the
    bytes received when the server ended it before (after ERROR and the reason for a reset), or GAVE_UP after
    --limit-s seconds. Writes what it received to --out."""
    conn = socket.socket()
    if args.rcvbuf:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    if args.maxseg:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, args.maxseg)
    conn.settimeout(20)
    conn.connect(("127.0.0.1", args.port))
    conn.sendall(b"GET " + args.target.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
    start = time.time()
    conn.settimeout(0.05)
    data, started, stray_sent, verdict = b"", False, not args.stray, None
    next_read = time.time()
    while verdict is None:
        if time.time() - start > args.limit_s:
            verdict = "GAVE_UP"
            break
        if not stray_sent and os.path.exists(args.stray):
            conn.sendall(b"\r\n")
            stray_sent = True
        if args.go and os.path.exists(args.go):
            size = 1 << 20
        elif len(data) < args.burst:
            size = args.burst - len(data)
        else:
            if time.time() < next_read:
                time.sleep(max(0.0, min(0.05, next_read - time.time())))  # the turn may have come meanwhile
                continue
            next_read = max(next_read + args.read_size / args.rate, time.time())
            size = args.read_size
        try:
            chunk = conn.recv(size)
        except socket.timeout:
            continue
        except OSError as e:
            say("ERROR", type(e).__name__)
            chunk = b""
        if not chunk:
            verdict = "CUT"
            break
        data += chunk
        if not started:
            started = True
            say("STARTED")
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length = [line for line in data[:head_end].split(b"\r\n") if line.lower().startswith(b"content-length:")]
            if length and len(data) >= head_end + 4 + int(length[0].split(b":")[1]):
                verdict = "WHOLE"
    if args.out:
        with open(args.out, "wb") as out:
            out.write(data)
    if verdict == "WHOLE":
        say("WHOLE", int((time.time() - start) * 1000))
    elif verdict == "CUT":
        say("CUT", len(data))
    else:
        say("GAVE_UP", len(data))


def dribble(args):
    """Keeps --clients connections that send a request head a byte at a time and never finish it, opening a
    new one whenever the server closes one. Prints STARTED once all are connected, then goes on until
    killed (at most five minutes)."""
    import selectors
    head = b"GET /data.json HTTP/1.1\r\nHost: x\r\nX-Trickle: " + b"y" * 100000
    sel = selectors.DefaultSelector()

    def open_one():
        conn = socket.create_connection(("127.0.0.1", args.port), timeout=20)
        conn.setblocking(False)
        sel.register(conn, selectors.EVENT_READ, {"sent": 0})

    for _ in range(args.clients):
        open_one()
    say("STARTED")
    reconnects = 0
    until = time.time() + 300
    while time.time() < until:
        for key, _ in sel.select(timeout=0.05):
            try:
                closed = key.fileobj.recv(4096) == b""
            except BlockingIOError:
                closed = False
            except OSError:
                closed = True
            if closed:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                open_one()
                reconnects += 1
        for key in list(sel.get_map().values()):
            sent = key.data["sent"]
            try:
                key.data["sent"] += key.fileobj.send(head[sent:sent + 1])
            except OSError:
                pass


def trickle_body(args):
    """Keeps --clients connections that send a complete request head announcing a body of 1,000,000 bytes
    and then one body byte a second each, opening a new one for each that the server closes. Prints STARTED
    once all have sent their heads, ANSWER and the status line of every answer that comes, and goes on until
    killed (at most five minutes)."""
    import selectors
    head = (args.method.encode() + b" /data.json HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n")
    sel = selectors.DefaultSelector()

    def open_one():
        conn = socket.create_connection(("127.0.0.1", args.port), timeout=20)
        conn.sendall(head)
        conn.setblocking(False)
        sel.register(conn, selectors.EVENT_READ, {"answer": b""})

    for _ in range(args.clients):
        open_one()
    say("STARTED")
    until = time.time() + 300
    while time.time() < until:
        tick = time.time() + 1
        closed = 0
        while time.time() < tick:
            for key, _ in sel.select(timeout=max(0.0, tick - time.time())):
                try:
                    chunk = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if chunk and not key.data["answer"]:
                    say("ANSWER", chunk.split(b"\r\n", 1)[0].decode(errors="replace"))
                key.data["answer"] += chunk[:1]
                if not chunk:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    closed += 1
        # The attack renews itself: a place given back is taken again, at most once a second each.
        for _ in range(closed):
            open_one()
        for key in list(sel.get_map().values()):
            try:
                key.fileobj.send(b"b")
            except OSError:
                pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--method", default="GET")
    p.add_argument("--target", default="/")
    p.add_argument("--data", default="")
    p.add_argument("--go", default="")
    p.add_argument("--clients", type=int, default=1)
    p.add_argument("--extra", type=int, default=0)
    p.add_argument("--out", default="")
    p.add_argument("--pace-ms", type=int, default=0)
    p.add_argument("--stray", default="")
    p.add_argument("--rcvbuf", type=int, default=0)
    p.add_argument("--maxseg", type=int, default=0)
    p.add_argument("--rate", type=float, default=1024)
    p.add_argument("--read-size", type=int, default=1024)
    p.add_argument("--burst", type=int, default=0)
    p.add_argument("--limit-s", type=float, default=120)
    args = p.parse_args()
    modes = {"request": request, "raw": raw, "more-after-head": more_after_head, "send-on": send_on,
             "waiting": waiting, "slow-reader": slow_reader, "paced": paced, "dribble": dribble,
             "trickle-body": trickle_body}
    if args.mode not in modes:
        sys.exit("unknown mode " + args.mode)
    try:
        modes[args.mode](args)
    except Exception as e:  # the test reads what went wrong
        say("ERROR", type(e).__name__, e)


if __name__ == "__main__":
    main()
