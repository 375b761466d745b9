#!/usr/bin/env python3
"""Hostile peers against the launcher programs over loopback, one scenario per call:
    hostile_peer.py <scenario> <program dir> <work dir>
Each scenario attacks the real program and checks that it lives, that its memory stays
bounded and that a good client is still served; it prints the figures it saw. Every wait
has a time limit. Exit status 77: the scenario cannot run on this machine."""
import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import asyncio
import base64
import json
import os
import re
import select
import socket
import struct
import subprocess
import time

import websockets

from launcher_peer import LIMIT, Program, asan_options, check, fail, keyword_roundtrip, recv, run_scenario, Skip

MB = 1024 * 1024
BIG_VALUE = "x" * 900_000
DEEP_SET = '{"method":"set","keyword":"store/deep","value":' + "[" * 100_000 + "]" * 100_000 + "}"
TOO_DEEP = {"event": "error", "message": "nested deeper than 256 levels"}
# A sanitized program carries shadow memory and a red zone around each block.
MEMORY_FACTOR = 3 if os.environ.get("LAUNCHER_SANITIZED") == "1" else 1
QUARANTINE_MB = 16


def measured(env=None):
    """The environment of a program whose memory a flood of small messages must leave bounded. A
    sanitized program also keeps what it frees in quarantine, 256 MB by default, which such a
    flood fills and the bounds would count as the program's own: a small quarantine keeps what
    they measure the program's, and still catches a block used just after it was freed. Only the
    floods run so; every other scenario, hostile input and all, keeps the default quarantine,
    which catches a block used long after it was freed too."""
    env = dict(env or {})
    if MEMORY_FACTOR != 1:
        env["ASAN_OPTIONS"] = asan_options(f"quarantine_size_mb={QUARANTINE_MB}", "thread_local_quarantine_size_kb=256")
    return env



def frame_length(data):
    """Payload length of the WebSocket frame at the start of data, and where its length field ends."""
    n, at = data[1] & 0x7F, 2
    if n == 126:
        return struct.unpack("!H", data[2:4])[0], 4
    if n == 127:
        return struct.unpack("!Q", data[2:10])[0], 10
    return n, at


def frames_of(data):
    """The (opcode, payload) of each whole server frame in data, and what is left after them."""
    frames = []
    while len(data) >= 2:
        n, at = frame_length(data)
        if len(data) < at + n:
            break
        frames.append((data[0] & 0x0F, data[at:at + n]))
        data = data[at + n:]
    return frames, data


def memory(program):
    """VmRSS and VmHWM (the peak) of the program, in MiB."""
    with open(f"/proc/{program.proc.pid}/status") as f:
        status = f.read()
    return tuple(int(re.search(rf"{name}:\s+(\d+) kB", status).group(1)) / 1024 for name in ("VmRSS", "VmHWM"))


def figure(text):
    print("figure:", text, flush=True)


def check_memory(program, base, label, peak_rise):
    rss, hwm = memory(program)
    figure(f"{label}: VmRSS {rss:.0f} MiB, VmHWM {hwm:.0f} MiB (at the start {base[0]:.0f} / {base[1]:.0f})")
    check(hwm - base[1] < peak_rise * MEMORY_FACTOR, f"{label}: peak memory rose by {hwm - base[1]:.0f} MiB")


def check_settled(program, label, seconds=1.5, growth=40):
    """Once the peer went quiet the program's memory no longer climbs."""
    before = memory(program)[0]
    time.sleep(seconds)
    after = memory(program)[0]
    figure(f"{label}: VmRSS {before:.0f} -> {after:.0f} MiB over {seconds} s of quiet")
    check(after - before < growth * MEMORY_FACTOR, f"{label}: memory still climbing ({before:.0f} -> {after:.0f} MiB)")


# ---------------------------------------------------------------------------------------------
# Bare peers: they write what they like and read only when told.

class RawWebSocket:
    def __init__(self, port, receive_buffer=0, between=None):
        """receive_buffer: the system's receive buffer (0: its default), set before connecting so
        that the window stays that small; between: called once the request line has been sent,
        before the rest of the request."""
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        request_line = b"GET / HTTP/1.1\r\n"
        if between:
            self.sock.sendall(request_line)
            between()
            request_line = b""
        self.sock.sendall(request_line + (f"Host: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                                          "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        response = b""
        while b"\r\n\r\n" not in response:
            chunk = self.sock.recv(4096)
            check(chunk, "handshake: connection closed")
            response += chunk
        head, self.pending = response.split(b"\r\n\r\n", 1)
        check(head.startswith(b"HTTP/1.1 101"), f"handshake refused: {head[:100]!r}")

    @staticmethod
    def frame(payload, opcode=1, length=None):
        """A masked client frame; length may claim more than the payload holds."""
        n = len(payload) if length is None else length
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        return head + b"\0\0\0\0" + payload  # a zero mask key leaves the payload as it is

    def read_frames(self, quiet=1.0):
        """(frames, closed): what arrived until nothing came for `quiet` seconds or the peer closed."""
        data, self.pending, closed = self.pending, b"", False
        self.sock.settimeout(quiet)
        end = time.monotonic() + LIMIT
        while time.monotonic() < end:
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            data += chunk
        return frames_of(data)[0], closed

    def close(self):
        self.sock.close()


def huge_frame(port, budget=64 * MB):
    """Claims a 512 MiB frame and streams it; the program must refuse it long before the end.
    Returns how much it took to be refused (None: never)."""
    raw = RawWebSocket(port)
    raw.read_frames(0.3)  # whatever the program sends first
    raw.sock.settimeout(5)
    sent, chunk = 0, bytes(MB)
    try:
        raw.sock.sendall(RawWebSocket.frame(b"", length=512 * MB))
        while sent < budget:
            raw.sock.sendall(chunk)
            sent += len(chunk)
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        pass
    frames, closed = raw.read_frames(1.0)
    raw.close()
    close_codes = [struct.unpack("!H", payload[:2])[0] for opcode, payload in frames if opcode == 8 and payload]
    return sent if (closed or 1009 in close_codes) and sent < budget else None


async def closed_with(ws, code):
    """Reads until the program closes the connection; its close code must be `code`."""
    try:
        while True:
            await recv(ws)
    except websockets.exceptions.ConnectionClosed as e:
        check(e.code == code, f"closed with {e.code}, expected {code}")


async def too_big(url, message):
    """The program closes the connection with code 1009 (message too big)."""
    async with websockets.connect(url, max_size=None) as ws:
        try:
            await ws.send(message)
            while True:
                await recv(ws)
        except websockets.exceptions.ConnectionClosed as e:
            check(e.code == 1009, f"closed with {e.code}, expected 1009")
        except asyncio.TimeoutError:
            fail(f"a message of {len(message)} bytes is taken")


class LnpClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""

    def send(self, message):
        self.sock.sendall((json.dumps(message) + "\n").encode())

    def line(self):
        end = time.monotonic() + LIMIT
        while b"\n" not in self.buffer:
            check(time.monotonic() < end, "LNP: no line in time")
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def until(self, predicate, what):
        while True:
            message = self.line()
            check(message is not None, f"LNP: closed before {what}")
            if predicate(message):
                return message

    def dropped(self):
        """True when the program cut the connection; nothing is read meanwhile."""
        poller = select.poll()
        poller.register(self.sock, select.POLLERR | select.POLLHUP | select.POLLRDHUP)
        return bool(poller.poll(LIMIT * 1000))

    def closed(self):
        """True when the program closed the connection (what it sent before is read away)."""
        self.sock.settimeout(LIMIT)
        try:
            while self.sock.recv(1 << 20):
                pass
        except ConnectionResetError:
            pass
        except socket.timeout:
            return False
        return True


def keyword_event(message, keyword):
    return "keywordEvent" in message and json.loads(message["keywordEvent"]).get("keyword") == keyword


def walk(node):
    yield node
    for child in node.get("children", []):
        yield from walk(child)


# ---------------------------------------------------------------------------------------------
# zantero

def lnp_port(program):
    return int(program.wait_stderr(r'\[CLIENT\] \[info\] "tcp://127\.0\.0\.1:(\d+)"').group(1))


def zantero_lnp(bindir, workdir):
    """The line-based endpoint: a 100,000-deep value, large values (the client window's list),
    a flood of hello lines (the log), a client that never reads, an overlong line."""
    p = Program(bindir, workdir, "zantero", ["-d", "-v"], "hostile-lnp")
    try:
        port = lnp_port(p)
        p.wait_trace("GuiApplication::exec window shown")
        p.wait_stderr(r"ClientDiagWebsocketServer listening on port 9002 \(ok= true \)")
        base = memory(p)

        peer = LnpClient(port)
        peer.send({"hello": "peer"})
        peer.until(lambda m: "welcome" in m, "welcome")
        peer.send({"keyword": DEEP_SET})
        event = peer.until(lambda m: "keywordEvent" in m and json.loads(m["keywordEvent"]).get("event") == "error",
                           "the answer to the deep value")
        check(json.loads(event["keywordEvent"]) == TOO_DEEP, f"deep value: {event}")

        for i in range(20):
            peer.send({"keyword": json.dumps({"method": "set", "keyword": f"store/big{i}", "value": BIG_VALUE})})
        for i in range(20):
            peer.until(lambda m: keyword_event(m, f"store/big{i}"), f"store/big{i}")
        p.wait_trace('GuiApplication::event {"event":"changed","keyword":"store/big19"')

        async def window_texts():
            async with websockets.connect("ws://127.0.0.1:9002", max_size=None) as ws:
                snapshot = json.loads(await recv(ws))
                return [n["properties"]["text"] for w in snapshot["windows"] for n in walk(w)
                        if "text" in n.get("properties", {})]
        texts = asyncio.run(window_texts())
        traffic = [t for t in texts if "store/big" in t]
        check(traffic, "the window shows no keyword traffic")
        check(max(len(t) for t in texts) < 400, f"a window text of {max(len(t) for t in texts)} characters")
        check(any("... (" in t and "characters)" in t for t in traffic), f"large values not cut: {traffic[:2]}")
        figure(f"zantero window: {len(traffic)} traffic lines, longest text {max(len(t) for t in texts)} characters")
        check_memory(p, base, "zantero after 20 values of 900 KB", 400)
        check_settled(p, "zantero after the large values")

        # A flood of hello lines, one with a name of 100 KB: the log gets a line a second.
        flood = LnpClient(port)
        flood.sock.sendall((json.dumps({"hello": "flood"}) + "\n").encode() * 1000 +
                           (json.dumps({"hello": "n" * 100_000}) + "\n").encode())
        for _ in range(1001):
            flood.until(lambda m: "welcome" in m, "welcome")
        time.sleep(1.3)  # the count of the last second is written when the second is over
        # The console gets every log line at once (the file, as the logger flushes it).
        lines = [l for l in p.stderr().splitlines() if "LNP client connected: " in l]
        told = sum(1 + int(m.group(1)) if (m := re.search(r"\((\d+) more hello lines not logged\)", l)) else 1
                   for l in lines)
        welcomed = sum(1 for l in p.trace() if "::LNP welcome " in l)  # the program's own client
        figure(f"zantero log: {len(lines)} lines for {told} hello lines")
        check(len(lines) <= 5, f"{len(lines)} log lines for a hello flood")
        check(told == 1002 + welcomed, f"the log accounts for {told} hello lines, {1002 + welcomed} were sent")
        check(max(len(l) for l in lines) < 400, "a client's name fills the log")

        # A client that sends and never reads: once the answers waiting for it pass its budget it
        # is given no more work and not read (the large values it asks for are its own replies;
        # the peer's go to the peer alone), so it costs little while the others are served.
        silent = LnpClient(port)
        get_big = (json.dumps({"keyword": json.dumps({"method": "get", "keyword": "store/big0"})}) + "\n").encode()
        silent.sock.settimeout(2)
        try:
            silent.sock.sendall(b"x\n" * 100_000 + get_big * 30)
        except (BrokenPipeError, ConnectionResetError, TimeoutError):
            pass  # the rest waits with the client
        for _ in range(30):
            peer.send({"keyword": json.dumps({"method": "get", "keyword": "store/big0"})})
            peer.until(lambda m: keyword_event(m, "store/big0"), "a large value")
        check_memory(p, base, "zantero with a client that never reads", 400)
        silent.sock.close()

        overlong = LnpClient(port)
        try:
            overlong.sock.sendall(b"y" * (MB + 10) + b"\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        check(overlong.line() == {"error": "line longer than 1048576 bytes"}, "overlong line not answered")
        check(overlong.closed(), "overlong line: connection kept")

        good = LnpClient(port)
        good.send({"hello": "good"})
        good.until(lambda m: "welcome" in m, "welcome")
        good.send({"keyword": json.dumps({"method": "set", "keyword": "store/good", "value": 1})})
        good.until(lambda m: keyword_event(m, "store/good"), "the good client's event")
        check(p.proc.poll() is None, "zantero ended")
    finally:
        p.stop()


def zantero_inspector_requests(bindir, workdir):
    """A burst of requests without reading: exactly one snapshot per request, on both inspectors."""
    p = Program(bindir, workdir, "zantero", ["-d", "-v"], "inspector-requests")
    try:
        p.wait_trace("GuiApplication::exec window shown")
        for port, source in ((9001, "server"), (9002, "client")):
            p.wait_stderr(rf"DiagWebsocketServer listening on port {port} \(ok= true \)")
            raw = RawWebSocket(port)
            frames, _ = raw.read_frames(0.5)
            check(len(frames) == 1, f"{port}: {len(frames)} first snapshots")
            raw.sock.sendall(b"".join(RawWebSocket.frame(f"request {i}".encode()) for i in range(20)))
            frames, closed = raw.read_frames(1.5)
            check(not closed, f"{port}: closed")
            sources = [json.loads(payload)["source"] for opcode, payload in frames if opcode == 1]
            figure(f"inspector {port}: {len(sources)} snapshots for 20 requests")
            check(sources == [source] * 20, f"{port}: {len(sources)} snapshots for 20 requests")
            raw.close()
    finally:
        p.stop()


def zantero_inspector_limits(bindir, workdir):
    """Inspector caps: request size, a 512 MiB frame, the number of peers."""
    p = Program(bindir, workdir, "zantero", ["-s", "-d", "-v"], "inspector-limits")
    try:
        p.wait_stderr(r"ServerDiagWebsocketServer listening on port 9001 \(ok= true \)")
        base = memory(p)
        url = "ws://127.0.0.1:9001"

        asyncio.run(too_big(url, "r" * 100_000))

        taken = huge_frame(9001)
        check(taken is not None, "a 512 MiB frame is read on and on")
        figure(f"inspector: a 512 MiB frame refused after {taken / MB:.0f} MiB sent")
        check_memory(p, base, "zantero after the 512 MiB frame", 100)

        async def peers():
            opened = []
            try:
                for _ in range(16):
                    ws = await websockets.connect(url)
                    opened.append(ws)
                    json.loads(await recv(ws))
                extra = await websockets.connect(url)
                await closed_with(extra, 1008)
                await opened.pop().close()
                end = time.monotonic() + 10
                while True:  # the program notices the closed peer in a moment
                    ws = await websockets.connect(url)
                    try:
                        check(json.loads(await recv(ws))["source"] == "server", "snapshot")
                        opened.append(ws)
                        break
                    except websockets.exceptions.ConnectionClosed:
                        check(time.monotonic() < end, "no room after a peer left")
                        await asyncio.sleep(0.1)
            finally:
                for ws in opened:
                    await ws.close()
        asyncio.run(peers())
        check(p.proc.poll() is None, "zantero ended")
    finally:
        p.stop()


# ---------------------------------------------------------------------------------------------
# zantero-designer

def designer_port(program):
    return int(program.wait_stderr(r'Initialize Connection\.\.\. "ws://localhost:(\d+)"').group(1))


def designer_keywords(bindir, workdir):
    """The keyword WebSocket server: a 100,000-deep value, large values, message size, a 512 MiB
    frame, a peer that never reads, the number of peers."""
    p = Program(bindir, workdir, "zantero-designer", [], "hostile-designer")
    try:
        port = designer_port(p)
        url = f"ws://127.0.0.1:{port}"
        p.wait_trace('DesignerGuiApplication::event {"event":"changed","keyword":"store/client"')
        base = memory(p)

        async def values():
            async with websockets.connect(url, max_size=None) as ws:
                await ws.send(DEEP_SET)
                while (event := json.loads(await recv(ws))).get("event") != "error":
                    pass
                check(event == TOO_DEEP, f"deep value: {event}")
                for i in range(20):
                    await ws.send(json.dumps({"method": "set", "keyword": f"store/big{i}", "value": BIG_VALUE}))
                seen = 0
                while seen < 20:
                    seen += json.loads(await recv(ws)).get("keyword", "").startswith("store/big")
        asyncio.run(values())
        p.wait_trace('DesignerGuiApplication::event {"event":"changed","keyword":"store/big19"')
        check_memory(p, base, "designer after 20 values of 900 KB", 400)
        check_settled(p, "designer after the large values")

        asyncio.run(too_big(url, "m" * (5 * MB)))
        taken = huge_frame(port)
        check(taken is not None, "a 512 MiB frame is read on and on")
        figure(f"keyword server: a 512 MiB frame refused after {taken / MB:.0f} MiB sent")
        check_memory(p, base, "designer after the 512 MiB frame", 400)

        # A peer that never reads while another one sets 30 values of 900 KB: dropped.
        silent = RawWebSocket(port)
        async def sets():
            async with websockets.connect(url, max_size=None) as ws:
                for i in range(30):
                    await ws.send(json.dumps({"method": "set", "keyword": f"store/flood{i}", "value": BIG_VALUE}))
                    while not json.loads(await recv(ws)).get("keyword", "") == f"store/flood{i}":
                        pass
        asyncio.run(sets())
        p.wait_stderr(r"keyword WebSocket peer dropped")
        _, closed = silent.read_frames(2.0)
        check(closed, "a peer that never reads is kept")
        silent.close()
        check_memory(p, base, "designer after a peer that never reads", 400)

        async def peers():
            opened = []
            try:
                # The designer's own client holds one of the 64 places.
                while True:
                    check(len(opened) < 64, "more than 64 peers accepted")
                    # Every peer gets every event: unread ones must not hold up the close later.
                    ws = await websockets.connect(url, max_queue=None)
                    try:
                        await ws.send(json.dumps({"method": "list"}))
                        await recv(ws)
                        opened.append(ws)
                    except websockets.exceptions.ConnectionClosed as e:
                        check(e.code == 1008, f"refused with {e.code}")
                        break
                figure(f"keyword server: {len(opened)} peers besides the designer's client, then refused")
                check(len(opened) == 63, f"{len(opened)} peers accepted besides the designer's client")
                await opened.pop().close()
                end = time.monotonic() + 10
                while True:
                    try:
                        await keyword_roundtrip(url)
                        break
                    except websockets.exceptions.ConnectionClosed:
                        check(time.monotonic() < end, "no room after a peer left")
                        await asyncio.sleep(0.1)
            finally:
                for ws in opened:
                    await ws.close()
        asyncio.run(peers())
        check(p.proc.poll() is None, "zantero-designer ended")
    finally:
        p.stop()


def designer_folder_kept(bindir, workdir):
    """A temporary folder that cannot be removed: logged, and the designer still ends normally."""
    p = Program(bindir, workdir, "zantero-designer", [], "designer-folder")
    pinned = None
    try:
        designer_port(p)
        entries = os.listdir(p.tmp)
        check(len(entries) == 1, f"temporary folders {entries}")
        pinned = os.path.join(p.tmp, entries[0], "pinned")
        open(pinned, "w").close()
        try:
            made = subprocess.run(["chattr", "+i", pinned], capture_output=True).returncode == 0
        except FileNotFoundError:
            made = False
        if not made:
            pinned = None
            raise Skip("chattr +i does not work here")
        p.stop()
    finally:
        if pinned:
            subprocess.run(["chattr", "-i", pinned])
        p.kill()
    err = p.stderr()
    check("[launcher] [warning] the temporary folder could not be removed:" in err, "no log line\n" + err[-2000:])
    check("terminate" not in err, "ended in terminate")
    check(os.path.exists(pinned), "the pinned file went")


SCENARIOS = {f.__name__: f for f in [
    zantero_lnp, zantero_inspector_requests, zantero_inspector_limits, designer_keywords, designer_folder_kept]}

if __name__ == "__main__":
    run_scenario(SCENARIOS)
