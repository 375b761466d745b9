#!/usr/bin/env python3
"""Other peers' traffic against the keyword WebSocket servers and the designer's own keyword
client, one scenario per call:
    keyword_flood_peer.py <scenario> <program dir> <work dir>
Every wait has a time limit; a failed check raises and the script exits non-zero."""
import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import asyncio
import base64
import fcntl
import json
import os
import select
import signal
import socket
import struct
import termios
import threading
import time

import websockets

from launcher_peer import LIMIT, Program, check, recv, run_scenario, whole_lines
from hostile_peer import MEMORY_FACTOR, RawWebSocket, designer_port, figure, frames_of, measured, memory
from bounds_peer import drain_in_child, stop_child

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


# ---------------------------------------------------------------------------------------------
# One peer floods the keyword WebSocket server with tiny "set" frames.

FLOOD_MEMORY_BOUND = 150  # MiB above the memory at the start, as documented
OWN_ANSWER_LIMIT = 10.0  # s; a generous "a few seconds" for a loaded machine


def set_frame(keyword, value):
    return RawWebSocket.frame(json.dumps({"method": "set", "keyword": keyword, "value": value}).encode())


class RawReader:
    """A raw WebSocket client that reads everything it is sent on a thread of its own, without
    decoding it, and notes when a given text has come (so it keeps up with any flood)."""

    def __init__(self, port, counted=b""):
        self.raw = RawWebSocket(port)
        self.counted = counted  # how often this text has come is counted
        self.count = 0
        self.raw.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.data_tail = self.raw.pending
        self.wanted = None
        self.found = threading.Event()
        self.closed = False
        self.received = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while not self.stop.is_set():
            try:
                chunk = self.raw.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                self.found.set()
                return
            self.received += len(chunk)
            with self.lock:
                data = self.data_tail + chunk
                if self.wanted and self.wanted in data:
                    self.wanted = None
                    self.found.set()
                if self.counted:
                    # What stays of the last chunk is shorter than the text: nothing counts twice.
                    keep = len(self.counted) - 1
                    self.count += data[len(self.data_tail) - min(keep, len(self.data_tail)):].count(self.counted)
                self.data_tail = data[-200:]

    def ask(self, frame, answer, timeout):
        """Sends the frame and waits for the answer text; the time it took (None: none came)."""
        with self.lock:
            self.wanted = answer
            self.found.clear()
        started = time.monotonic()
        self.raw.sock.sendall(frame)
        self.found.wait(timeout)
        return None if self.closed or not self.found.is_set() else time.monotonic() - started

    def get(self, keyword):
        """Asks for the keyword's value; its JSON text as answered (None: no answer came)."""
        frame = RawWebSocket.frame(json.dumps({"method": "get", "keyword": keyword}).encode())
        if self.ask(frame, b'{"event":"value","keyword":"' + keyword.encode() + b'","value":', LIMIT) is None:
            return None
        with self.lock:
            tail = self.data_tail
        return tail[tail.rfind(b'"value":') + 8:].split(b"}")[0].decode()

    def close(self):
        self.stop.set()
        self.thread.join(LIMIT)
        self.raw.close()


def set_flood(p, port, label):
    """One peer sends 2,000,000 tiny "set" frames (and reads what it is sent) while a good client
    asks for a value now and then: the program's memory stays under the documented bound, the
    good client is answered within seconds each time and never dropped, nor is anyone else."""
    # A sanitized program is several times slower: a tenth of the flood keeps it short.
    frames = 2_000_000 if MEMORY_FACTOR == 1 else 200_000
    flood_event = b'{"event":"changed","keyword":"store/f",'
    good = RawReader(port, flood_event)
    check(good.ask(RawWebSocket.frame(json.dumps({"method": "set", "keyword": "store/good", "value": "mine"}).encode()),
                   b'{"event":"changed","keyword":"store/good"', LIMIT) is not None, "the good client's set")
    time.sleep(1.0)
    base = memory(p)
    flood = RawWebSocket(port)
    flood.sock.settimeout(LIMIT)
    reader = drain_in_child(flood.sock)
    batch = b"".join(set_frame("store/f", i % 1000) for i in range(1000))
    get = RawWebSocket.frame(json.dumps({"method": "get", "keyword": "store/good"}).encode())
    waits = []
    sent = [0]

    def push():
        try:
            while sent[0] < frames:
                flood.sock.sendall(batch)
                sent[0] += 1000
        except OSError:
            pass  # dropped: checked below
    pusher = threading.Thread(target=push, daemon=True)
    started = time.monotonic()
    pusher.start()
    try:
        while pusher.is_alive():
            pusher.join(1.0)
            if pusher.is_alive():
                waits.append(good.ask(get, b'{"event":"value","keyword":"store/good","value":"mine"}',
                                      OWN_ANSWER_LIMIT * MEMORY_FACTOR))
                check(waits[-1] is not None, f"the good client's get unanswered after {sent[0]} frames")
            check(time.monotonic() - started < 300, f"only {sent[0]} frames taken in 300 s")
            rise = memory(p)[1] - base[1]
            check(rise < FLOOD_MEMORY_BOUND * MEMORY_FACTOR, f"peak memory rose by {rise:.0f} MiB after {sent[0]} frames")
    finally:
        took = time.monotonic() - started
        rss, hwm = memory(p)
        figure(f"{label}: {sent[0]} set frames from one peer in {took:.1f} s; VmHWM {base[1]:.0f} -> {hwm:.0f} MiB, "
               f"VmRSS {base[0]:.0f} -> {rss:.0f} MiB; the good client's get answered after "
               f"{', '.join('-' if w is None else f'{w:.2f}' for w in waits)} s; it read {good.received >> 20} MiB")
    check(sent[0] == frames, f"the flooding peer could send only {sent[0]} frames")
    # Once the flood has been taken, the good client is still there and answered.
    waits.append(good.ask(get, b'{"event":"value","keyword":"store/good","value":"mine"}', LIMIT))
    check(waits[-1] is not None, "the good client's get unanswered after the flood")
    check(not good.closed, "the good client was dropped")
    # Nothing the flooding peer sent was lost: the good client saw the change of every frame.
    end = time.monotonic() + LIMIT
    while good.count < frames and time.monotonic() < end:
        time.sleep(0.05)
    figure(f"{label}: the good client received {good.count} change events of the flood")
    check(good.count == frames, f"{good.count} change events of {frames} frames")
    stop_child(reader)
    flood.close()
    good.close()
    check(hwm - base[1] < FLOOD_MEMORY_BOUND * MEMORY_FACTOR, f"peak memory rose by {hwm - base[1]:.0f} MiB")
    check("keyword WebSocket peer dropped" not in p.stderr(), "a peer that reads was dropped")


def on_control(bindir, workdir, name, scenario, env=None):
    """Runs scenario(p, port, label) against `zantero-control -u inproc`."""
    # Tracing every event would make these tests of the trace file.
    p = Program(bindir, workdir, "zantero-control", ["-u", "inproc"], name, env={"LUMEKO_FW_TRACE": "", **(env or {})})
    try:
        p.wait_stderr(r"keyword WebSocket server listening on port 27999")
        scenario(p, 27999, "zantero-control -u inproc")
    finally:
        p.stop()


def on_designer(bindir, workdir, name, scenario, env=None):
    """Runs scenario(p, port, label) against `zantero-designer`."""
    p = Program(bindir, workdir, "zantero-designer", [], name, env={"LUMEKO_FW_TRACE": "", **(env or {})})
    try:
        port = designer_port(p)
        p.wait_stderr(r"keyword service connected")
        scenario(p, port, "zantero-designer")
    finally:
        p.stop()


def control_set_flood(bindir, workdir):
    on_control(bindir, workdir, "control-set-flood", set_flood, measured())


def designer_set_flood(bindir, workdir):
    """The same against the designer, whose own client (on the same server) must keep up too:
    it is connected once and never again."""
    def scenario(p, port, label):
        set_flood(p, port, label)
        connected = p.stderr().count("keyword service connected")
        check(connected == 1, f"the designer's own client connected {connected} times")
    on_designer(bindir, workdir, "designer-set-flood", scenario, measured())


# ---------------------------------------------------------------------------------------------
# Slow readers come one after another while a good peer keeps changing a value.

TURNS_STREAM = 15.0  # s of newcomers: far longer than a hold may last
TURNS_EVERY = 2.0  # s between newcomers: each comes before the one before it is dropped
HOLD_LIMIT = 6.0  # s; the backlog time (3 s) with room for a loaded machine


def slow_readers_in_turn(p, port, label):
    """A newcomer with a 4 KiB receive buffer asks once for a 2,000,000-character value every 2 s
    and never reads, so one peer is always over the backlog limit while the one before it is
    dropped; the good peer's changes, one after another, are each answered within a few
    seconds all the same."""
    good = RawReader(port)
    check(good.ask(RawWebSocket.frame(json.dumps({"method": "set", "keyword": "store/big", "value": "b" * 2_000_000})
                                      .encode()), b'"keyword":"store/big"', LIMIT) is not None, "the value set")
    get = RawWebSocket.frame(json.dumps({"method": "get", "keyword": "store/big"}).encode())
    stream_end = time.monotonic() + TURNS_STREAM
    slow = []

    def arrivals():
        while time.monotonic() < stream_end:
            peer = RawWebSocket(port, receive_buffer=4096)
            peer.sock.sendall(get)
            slow.append(peer)
            time.sleep(TURNS_EVERY)
    newcomers = threading.Thread(target=arrivals, daemon=True)
    newcomers.start()
    waits = []
    try:
        while time.monotonic() < stream_end:
            value = len(waits)
            waits.append(good.ask(set_frame("store/turns", value),
                                  f'{{"event":"changed","keyword":"store/turns","value":{value}}}'.encode(), LIMIT))
            check(waits[-1] is not None, f"change {value} unanswered within {LIMIT:.0f} s")
    finally:
        newcomers.join(LIMIT)
        figure(f"{label}: {len(slow)} slow readers in turn over {TURNS_STREAM:.0f} s; the good peer's {len(waits)} "
               f"changes answered after {', '.join('-' if w is None else f'{w:.2f}' for w in waits)} s")
        for peer in slow:
            peer.close()
    check(len(slow) >= 5, f"only {len(slow)} slow readers came")
    check(max(waits) < HOLD_LIMIT, f"a change waited {max(waits):.1f} s while slow readers took turns")
    check(not good.closed, "the good peer was dropped")
    good.close()
    check("keyword WebSocket peer dropped" in p.stderr(), "no slow reader was dropped")


def control_slow_readers_in_turn(bindir, workdir):
    on_control(bindir, workdir, "control-turns", slow_readers_in_turn)


def designer_slow_readers_in_turn(bindir, workdir):
    on_designer(bindir, workdir, "designer-turns", slow_readers_in_turn)


# ---------------------------------------------------------------------------------------------
# A peer sends a burst of "set"s and its close frame in one write, then resets the connection.

BURST_SETS = 10_000


def unsent(sock):
    """The bytes written to the socket that the other side's system has not yet acknowledged."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, struct.pack("i", 0)))[0]


def burst_then_reset(p, port, label):
    """A peer sends 10,000 "set"s of distinct values to one key and a close frame in one write and
    closes its socket at once, with change events unread, so its system resets the connection and
    drops what it had not yet handed over. Every "set" that had reached the program's system is
    carried out all the same, in order: another peer sees each change, and the last one stands."""
    changed = b'{"event":"changed","keyword":"store/burst",'
    good = RawReader(port, changed)
    burst = RawWebSocket(port)
    burst.sock.settimeout(LIMIT)
    frames = [set_frame("store/burst", f"v{i:05d}") for i in range(BURST_SETS)]
    write = b"".join(frames) + RawWebSocket.frame(struct.pack("!H", 1000), opcode=8)
    burst.sock.sendall(write)
    # A change event waits unread: the close resets the connection.
    check(select.select([burst.sock], [], [], LIMIT)[0], "no change event came to the bursting peer")
    left = unsent(burst.sock)
    burst.sock.close()
    # The frames the program's system had acknowledged before the close (more may have come).
    reached = min(BURST_SETS, (len(write) - left) // len(frames[0]))
    end = time.monotonic() + LIMIT * MEMORY_FACTOR
    while good.count < reached and time.monotonic() < end:
        time.sleep(0.05)
    time.sleep(0.5)  # the last of them, if more had come
    value = good.get("store/burst")
    check(value is not None, "the get unanswered")
    figure(f"{label}: a peer's {BURST_SETS} \"set\"s and close frame in one write, then a reset: {reached} had "
           f"reached the program's system; {good.count} changes seen by another peer, the value then {value}")
    good.close()
    check(good.count >= reached, f"{good.count} \"set\"s carried out of the {reached} that had reached the program")
    check(value == f'"v{good.count - 1:05d}"', f"the value after {good.count} changes is {value}")


def control_burst_reset(bindir, workdir):
    on_control(bindir, workdir, "control-burst", burst_then_reset)


def designer_burst_reset(bindir, workdir):
    on_designer(bindir, workdir, "designer-burst", burst_then_reset)


# ---------------------------------------------------------------------------------------------
# A client sends part of an upgrade request and waits.

PART_WAIT = 4.0  # s
PART_CPU_BOUND = 1.0  # s of CPU time over the wait beyond the idle figure; looking over and over took a core


def cpu_seconds(pid):
    """The process's CPU time so far (user and system), in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()  # from the state on: utime and stime are the 12th and 13th
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def part_of_a_request(p, port, label):
    """A client sends the request line of an upgrade request and its line end, and waits: over the
    wait the program's CPU time stays near its idle figure, and the rest of the request, once it
    comes, is answered."""
    before = cpu_seconds(p.proc.pid)
    time.sleep(PART_WAIT)
    idle = cpu_seconds(p.proc.pid) - before
    used = []

    def wait():
        start = cpu_seconds(p.proc.pid)
        time.sleep(PART_WAIT)
        used.append(cpu_seconds(p.proc.pid) - start)
    RawWebSocket(port, between=wait).close()  # answered 101
    figure(f"{label}: {used[0]:.2f} s of CPU time over {PART_WAIT:.0f} s with part of a request waiting "
           f"({idle:.2f} s idle)")
    check(used[0] < idle + PART_CPU_BOUND, "the program looked at the part of the request over and over")


def upgrade_request(port, size):
    """An upgrade request of that many bytes (a filler header line makes it up)."""
    key = base64.b64encode(os.urandom(16)).decode()
    request = (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n").encode()
    filler = b"X-Filler: "
    return request + filler + b"f" * (size - len(request) - len(filler) - 4) + b"\r\n\r\n"


DRIP_BYTES = 4000  # well past the point where the system held the socket readable with nothing new


def request_drip(p, port, label):
    """A client with TCP_NODELAY sends the first 4,000 bytes of an upgrade request one byte per
    segment, about half a millisecond apart, and waits: over the wait the program's CPU time stays
    near its idle figure, and the rest of the request, once it comes, is answered 101; a lone close
    frame then gets the server's close frame back."""
    before = cpu_seconds(p.proc.pid)
    time.sleep(PART_WAIT)
    idle = cpu_seconds(p.proc.pid) - before
    request = upgrade_request(port, 2 * DRIP_BYTES)
    sock = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for i in range(DRIP_BYTES):
        sock.send(request[i:i + 1])
        time.sleep(0.0005)
    start = cpu_seconds(p.proc.pid)
    time.sleep(PART_WAIT)
    used = cpu_seconds(p.proc.pid) - start
    sock.sendall(request[DRIP_BYTES:])
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(4096)
        if not chunk:
            break
        response += chunk
    head, rest = response.split(b"\r\n\r\n", 1) if b"\r\n\r\n" in response else (response, b"")
    sock.sendall(CLOSE_FRAME)
    data, how = read_to_end(sock)
    frames, left = frames_of(rest + data)
    sock.close()
    figure(f"{label}: {used:.2f} s of CPU time over {PART_WAIT:.0f} s with {DRIP_BYTES} bytes of a request waiting, "
           f"sent one per segment ({idle:.2f} s idle); answered {head[:12]!r}")
    check(used < idle + PART_CPU_BOUND, "the program looked at the request's bytes over and over")
    check(head.startswith(b"HTTP/1.1 101"), f"the request was not taken: {head[:100]!r}")
    check([opcode for opcode, _ in frames] == [8] and not left and how == "fin",
          f"a close frame was not answered with one: {frames!r}, {left!r}, {how}")


def control_request_drip(bindir, workdir):
    on_control(bindir, workdir, "control-drip", request_drip)


def designer_request_drip(bindir, workdir):
    on_designer(bindir, workdir, "designer-drip", request_drip)


def control_part_of_a_request(bindir, workdir):
    on_control(bindir, workdir, "control-part", part_of_a_request)


def designer_part_of_a_request(bindir, workdir):
    on_designer(bindir, workdir, "designer-part", part_of_a_request)


# ---------------------------------------------------------------------------------------------
# A peer held back for its backlog goes while nothing is being written to it: it resets the
# connection, or ends its sending (after a close frame, or without).

HELD_BIG = 4  # "set"s of 300,000-character values: the fourth takes the peer's backlog over 1 MiB
HELD_SMALL = 10


def tcp_table():
    """The fields of each socket's line in /proc/net/tcp:
    "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."."""
    # A long table the kernel gives in several reads, as the sockets come and go.
    return [line.split() for line in whole_lines("/proc/net/tcp").decode("ascii").splitlines()[1:]]


def local_port(fields):
    return int(fields[1].split(":")[1], 16)


def connection_inode(port, peer_port):
    """The inode of the program's socket of the connection that came from peer_port to port."""
    for fields in tcp_table():
        if local_port(fields) == port and int(fields[2].split(":")[1], 16) == peer_port:
            return int(fields[9])
    return None


def unsent_on_closed_sockets(port):
    """The bytes the system still holds to send on the sockets of the port that no process has any
    more (closed while their connection goes on: no inode)."""
    return sum(int(fields[4].split(":")[0], 16) for fields in tcp_table()
               if local_port(fields) == port and fields[9] == "0")


def holds_socket(pid, inode):
    """True while the process has a descriptor of the socket."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
                return True
        except OSError:
            pass  # closed meanwhile
    return False


def held_then_gone(p, port, label, going):
    """A peer with a 4 KiB receive buffer that reads nothing sends 4 "set"s of 300,000-character
    values, whose changes go to it too, so it is held back for its backlog; then 10 small ones,
    and once they have all reached the program's system, with all that was written to it in the
    system's send queue, it goes: it resets the connection ("reset"), or sends a close frame and
    shuts down its sending ("close"), or only shuts it down ("fin"). Its 14 "set"s are carried
    out all the same, in order, it is not dropped, and its connection ends and frees the
    program's socket; though it stays connected without reading, the system then holds nothing
    more to send to it."""
    changed = b'{"event":"changed","keyword":"store/held",'
    get = RawWebSocket.frame(json.dumps({"method": "get", "keyword": "store/held"}).encode())
    good = RawReader(port, changed)
    # Answered: the program counts it among its peers, and every change reaches it.
    check(good.ask(get, b'"message":"no keyword store/held"', LIMIT) is not None, "the good peer's get")
    held = RawWebSocket(port, receive_buffer=4096)
    inode = connection_inode(port, held.sock.getsockname()[1])
    check(inode is not None, "the held peer's connection is not in /proc/net/tcp")
    held.sock.settimeout(LIMIT * MEMORY_FACTOR)
    held.sock.sendall(b"".join(set_frame("store/held", chr(ord("a") + i) * 300_000) for i in range(HELD_BIG)))
    end = time.monotonic() + LIMIT * MEMORY_FACTOR
    while good.count < HELD_BIG and time.monotonic() < end:
        time.sleep(0.01)
    check(good.count == HELD_BIG, f"{good.count} of the held peer's {HELD_BIG} large changes came")
    # It is held back now: what it sends waits in the program's system.
    held.sock.sendall(b"".join(set_frame("store/held", f"small{i}") for i in range(HELD_SMALL)))
    end = time.monotonic() + LIMIT
    while unsent(held.sock) and time.monotonic() < end:
        time.sleep(0.005)
    check(unsent(held.sock) == 0, "the program's system did not take the small \"set\"s")
    if going == "reset":
        held.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        held.sock.close()
    else:
        if going == "close":
            held.sock.sendall(RawWebSocket.frame(struct.pack("!H", 1000), opcode=8))
        held.sock.shutdown(socket.SHUT_WR)
    went = time.monotonic()
    # Its socket is freed, and its "set"s are carried out or it was dropped.
    freed_after = None
    end = went + LIMIT * MEMORY_FACTOR
    while time.monotonic() < end:
        if freed_after is None and not holds_socket(p.proc.pid, inode):
            freed_after = time.monotonic() - went
        if freed_after is not None and (good.count >= HELD_BIG + HELD_SMALL or "peer dropped" in p.stderr()):
            break
        time.sleep(0.01)
    value = good.get("store/held")
    check(value is not None, "the get unanswered")
    value = value[:20]
    left = unsent_on_closed_sockets(port)
    ended = "not" if freed_after is None else f"{freed_after:.2f} s"
    how = {"reset": "a reset", "close": "a close frame and FIN", "fin": "a FIN"}[going]
    figure(f"{label}: a held peer's {HELD_BIG} large and {HELD_SMALL} small \"set\"s, then {how}: its socket freed "
           f"after {ended}; {good.count} changes carried out, the value then {value}; {left} bytes left in the "
           "system to send on the port's closed sockets")
    good.close()
    held.sock.close()  # already closed after a reset
    check("keyword WebSocket peer dropped" not in p.stderr(), "the held peer was dropped")
    check(freed_after is not None, "the held peer's connection did not free its socket")
    check(good.count == HELD_BIG + HELD_SMALL, f"{good.count} of the held peer's {HELD_BIG + HELD_SMALL} \"set\"s "
          "carried out")
    check(value == f'"small{HELD_SMALL - 1}"', f"the value after {how} is {value}")
    check(left == 0, f"{left} bytes still to be sent to the held peer stay in the system")


# ---------------------------------------------------------------------------------------------
# A peer ends its sending (a close frame and its FIN, or the FIN alone) with replies to it still to
# be sent, and reads on; or reads nothing; or the program stops while it closes and reads.

OVER_VALUE = 1_500_000  # a reply over the 1 MiB backlog limit
UNDER_VALUE = 1_000_000  # one under it
CLOSE_FRAME = RawWebSocket.frame(struct.pack("!H", 1000), opcode=8)


def get_frame(keyword):
    return RawWebSocket.frame(json.dumps({"method": "get", "keyword": keyword}).encode())


def read_to_end(sock, pace=None):
    """What comes until the end of the stream, and how it ended: "fin", "reset" or "timeout".
    pace: (bytes, seconds): at most that many bytes read at a time, with that pause between."""
    data = b""
    sock.settimeout(LIMIT)
    while True:
        try:
            chunk = sock.recv(pace[0] if pace else 1 << 20)
        except socket.timeout:
            return data, "timeout"
        except ConnectionResetError:
            return data, "reset"
        if not chunk:
            return data, "fin"
        data += chunk
        if pace:
            time.sleep(pace[1])


def set_values(port, values):
    """A good peer sets each keyword to its value (answered: carried out)."""
    good = RawReader(port)
    for keyword, value in values.items():
        check(good.ask(set_frame(keyword, value), f'{{"event":"changed","keyword":"{keyword}"'.encode(), LIMIT)
              is not None, f"setting {keyword}")
    good.close()


def check_whole(label, data, how, keyword, size, replies, close_frame):
    """The replies came whole (each the value of that size), then the close frame if one is due,
    then the end of the stream."""
    frames, left = frames_of(data)
    values = [json.loads(payload) for opcode, payload in frames if opcode == 1]
    whole = sum(1 for v in values if v.get("keyword") == keyword and len(v.get("value", "")) == size)
    closes = [payload for opcode, payload in frames if opcode == 8]
    figure(f"{label}: {len(data)} bytes, {whole} of {replies} replies whole, {len(closes)} close frames, "
           f"{len(left)} bytes of a cut frame, then {how}")
    check(whole == replies and len(values) == replies, f"{whole} of {replies} replies came whole")
    check(not left, f"a frame was cut after {len(left)} of its bytes")
    check(closes == ([struct.pack("!H", 1000)] if close_frame else []), f"close frames: {closes!r}")
    check(how == "fin", f"the stream ended with {how}, not the end of the stream")


def ending_reads_on(p, port, label):
    """Peers that end their sending with replies still to be sent to them and read on get every
    reply whole, the program's close frame after theirs, then the end of the stream: over the
    backlog limit (two "get"s of a 1,500,000-character value, nothing read for 0.5 s, then a close
    frame and FIN, or the FIN alone), and under it (one "get" of a 1,000,000-character value, the
    FIN as the first bytes of the reply come, then read as fast as it can)."""
    set_values(port, {"store/over": "o" * OVER_VALUE, "store/under": "u" * UNDER_VALUE})
    for keyword, size, gets, close_frame in (("store/over", OVER_VALUE, 2, True), ("store/over", OVER_VALUE, 2, False),
                                             ("store/under", UNDER_VALUE, 1, False),
                                             ("store/under", UNDER_VALUE, 1, True)):
        peer = RawWebSocket(port)
        peer.sock.sendall(get_frame(keyword) * gets)
        if size > 1 << 20:
            time.sleep(0.5)
        else:
            check(select.select([peer.sock], [], [], LIMIT)[0], "no reply began")
        if close_frame:
            peer.sock.sendall(CLOSE_FRAME)
        peer.sock.shutdown(socket.SHUT_WR)
        data, how = read_to_end(peer.sock)
        peer.sock.close()
        how_ended = "a close frame and FIN" if close_frame else "a FIN"
        check_whole(f"{label}: {gets} \"get\"s of {size} characters, then {how_ended}", peer.pending + data, how,
                    keyword, size, gets, close_frame)


def ending_reads_nothing(p, port, label):
    """A peer with a 4 KiB receive buffer asks for a 1,000,000-character value (under the backlog
    limit), ends its sending as the reply begins and reads nothing: within a few seconds the
    program no longer has its connection, and the system holds nothing more to send to it."""
    set_values(port, {"store/under": "u" * UNDER_VALUE})
    peer = RawWebSocket(port, receive_buffer=4096)
    inode = connection_inode(port, peer.sock.getsockname()[1])
    check(inode is not None, "the peer's connection is not in /proc/net/tcp")
    peer.sock.sendall(get_frame("store/under"))
    check(select.select([peer.sock], [], [], LIMIT)[0], "no reply began")
    peer.sock.shutdown(socket.SHUT_WR)
    went = time.monotonic()
    freed_after = None
    end = went + LIMIT
    while time.monotonic() < end:
        if not holds_socket(p.proc.pid, inode):
            freed_after = time.monotonic() - went
            break
        time.sleep(0.01)
    left = unsent_on_closed_sockets(port)
    figure(f"{label}: a peer that ended its sending under the limit and reads nothing: its connection ended after "
           f"{'-' if freed_after is None else f'{freed_after:.2f}'} s; {left} bytes left in the system to send on the "
           "port's closed sockets")
    peer.sock.close()
    check(freed_after is not None, "its connection was kept")
    check(left == 0, f"{left} bytes still to be sent to it stay in the system")


def stop_while_closing(p, port, label):
    """A peer over the backlog limit (a "get" of a 1,500,000-character value) sends a close frame
    without a FIN and reads at about 400 KB/s; the program gets SIGTERM 0.3 s later: the peer gets
    the whole reply and the close frame, then the end of the stream."""
    set_values(port, {"store/over": "o" * OVER_VALUE})
    peer = RawWebSocket(port)
    peer.sock.sendall(get_frame("store/over"))
    check(select.select([peer.sock], [], [], LIMIT)[0], "no reply began")
    peer.sock.sendall(CLOSE_FRAME)
    result = []
    reader = threading.Thread(target=lambda: result.append(read_to_end(peer.sock, (4096, 0.01))), daemon=True)
    reader.start()
    time.sleep(0.3)
    p.proc.send_signal(signal.SIGTERM)
    reader.join(LIMIT * 2)
    check(result, "the peer's reading did not end")
    data, how = result[0]
    peer.sock.close()
    check_whole(f"{label}: a peer over the limit that sent a close frame and reads at 400 KB/s, SIGTERM 0.3 s later",
                peer.pending + data, how, "store/over", OVER_VALUE, 1, True)


def ending_scenarios():
    """Each of the scenarios above on each program."""
    made = []
    for scenario in (ending_reads_on, ending_reads_nothing, stop_while_closing):
        for program, run in (("control", on_control), ("designer", on_designer)):
            def test(bindir, workdir, scenario=scenario, program=program, run=run):
                run(bindir, workdir, f"{program}-{scenario.__name__}", scenario)
            test.__name__ = f"{program}_{scenario.__name__}"
            made.append(test)
    return made


def held_scenarios(going):
    """The scenario on each program, for a held peer that goes that way."""
    def control(bindir, workdir):
        on_control(bindir, workdir, f"control-held-{going}",
                   lambda p, port, label: held_then_gone(p, port, label, going))

    def designer(bindir, workdir):
        on_designer(bindir, workdir, f"designer-held-{going}",
                    lambda p, port, label: held_then_gone(p, port, label, going))
    control.__name__, designer.__name__ = f"control_held_{going}", f"designer_held_{going}"
    return [control, designer]


SCENARIOS = {f.__name__: f for f in [designer_get_flood, control_set_flood, designer_set_flood,
                                     control_slow_readers_in_turn, designer_slow_readers_in_turn,
                                     control_burst_reset, designer_burst_reset,
                                     control_part_of_a_request, designer_part_of_a_request,
                                     control_request_drip, designer_request_drip, *ending_scenarios(),
                                     *held_scenarios("reset"), *held_scenarios("close"),
                                     *held_scenarios("fin")]}

if __name__ == "__main__":
    run_scenario(SCENARIOS)
