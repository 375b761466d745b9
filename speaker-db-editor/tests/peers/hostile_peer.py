"""Hostile peers of the hollin program in headless mode: a client that never reads,
malformed messages, connections that stay silent or leave a message unfinished, files
at the file cap, calls sent faster than they run, and a huge object name written. After
each, the program lives, its memory stays bounded and a good client is served. Usage: hostile_peer.py <program> <scenario> <work folder>"""
import sys
sys.dont_write_bytecode = True  # keep the source tree clean

import asyncio
import base64
import json
import os
import select
import socket
import struct
import time

from webchannel import Channel, Failure, Program, check, run_scenarios, whole_lines

# The program starts at about 75 MB; whatever a hostile peer does, it stays below this.
MEMORY_BOUND_KB = 400 * 1024
INVOKE = 6


def peak_kb(program):
    with open(f"/proc/{program.proc.pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise Failure("no VmHWM")


async def headless(program_path, env):
    program = await Program(program_path, ["--wsPort=65536"], env=env).start()
    return program, await program.port()


async def good_client_served(program, port, work, memory_bound_kb=MEMORY_BOUND_KB):
    """A well-behaved client connects, calls the backend and gets its answer."""
    for _ in range(100):
        try:
            channel = await Channel.open(port)
            break
        except Exception:  # a place may take a moment to become free
            await asyncio.sleep(0.1)
    else:
        raise Failure("a good client cannot connect")
    try:
        check(await channel.invoke("existsFile", work) is True, "a good client is not answered")
    finally:
        await channel.close()
    check(program.proc.returncode is None, "the program ended")
    check(peak_kb(program) < memory_bound_kb, f"peak memory {peak_kb(program)} kB")


class RawClient:
    """A WebSocket client written out by hand, so it can misbehave: never read, stop in
    the middle of a message, say nothing."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def open(cls, port, receive_buffer=None):
        sock = socket.socket()
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
        reader, writer = await asyncio.open_connection(sock=sock)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 15)
        check(head.startswith(b"HTTP/1.1 101"), f"handshake refused: {head[:40]!r}")
        return cls(reader, writer)

    def frame(self, payload, opcode=1, fin=True):
        if isinstance(payload, str):
            payload = payload.encode()
        mask = os.urandom(4)
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def read_frame(self, timeout=15):
        """(opcode, payload) of the next frame; payloads of continuation frames are joined."""
        head = await asyncio.wait_for(self.reader.readexactly(2), timeout)
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack("!H", await self.reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
        return head[0] & 0x0F, await asyncio.wait_for(self.reader.readexactly(n), timeout)

    async def close_code(self, timeout=15):
        """The close code the server sends (frames before it are skipped); None when the
        connection simply ends."""
        try:
            while True:
                opcode, payload = await self.read_frame(timeout)
                if opcode == 8:
                    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
        except (asyncio.IncompleteReadError, ConnectionResetError):
            return None

    def close(self):
        self.writer.close()


def call(method, args, call_id):
    return json.dumps({"type": INVOKE, "object": "lumekoServices", "method": method, "args": args, "id": call_id},
                      separators=(",", ":"))


async def method_index(port, name):
    channel = await Channel.open(port)
    index = channel._index("lumekoServices", "methods", name)
    await channel.close()
    return index


async def scenario_never_reads(program_path, work):
    # Replies of about 0.9 MB each to a client that reads nothing: beyond 4 MiB waiting to be
    # sent the connection is dropped, and the requests it had already sent are not carried out.
    big = os.path.join(work, "quarter.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(256 * 1024))
    program, port = await headless(program_path, {"HLN_MAX_BUFFERED_BYTES": str(4 * 1024 * 1024)})
    try:
        load, save = await method_index(port, "loadFile"), await method_index(port, "saveFile")
        client = await RawClient.open(port, receive_buffer=4096)
        burst = b""
        for i in range(200):
            burst += client.frame(call(load, [big], 2 * i))
            burst += client.frame(call(save, [os.path.join(work, f"marker-{i}"), [i % 256]], 2 * i + 1))
        await client.send(burst)
        await program.wait_line(r"\[launcher\] \[warning\] Closed WebSocket connection, "
                                r"bytes waiting to be sent above: 4194304")
        await asyncio.sleep(0.5)
        markers = sorted(int(name.split("-")[1]) for name in os.listdir(work) if name.startswith("marker-"))
        check(markers == list(range(len(markers))), f"requests carried out out of order: {markers}")
        check(len(markers) < 20, f"{len(markers)} of 200 requests carried out after the connection was dropped")
        print(f"never_reads: {len(markers)} of 200 requests carried out before the drop", flush=True)
        client.close()
        await good_client_served(program, port, work)

        # Pings answered by pongs nobody reads are capped the same way.
        flooder = await RawClient.open(port, receive_buffer=4096)
        await flooder.send(flooder.frame(json.dumps({"type": 3, "id": 1})))
        ping = flooder.frame(b"p" * 125, opcode=9)
        try:
            for _ in range(100):
                await flooder.send(ping * 1000)
        except ConnectionError:
            pass
        for _ in range(300):
            if len([line for line in program.lines if "bytes waiting to be sent above" in line]) == 2:
                break
            await asyncio.sleep(0.1)
        else:
            raise Failure("the ping flood was not dropped")
        flooder.close()
        await good_client_served(program, port, work)
        print(f"never_reads: peak memory {peak_kb(program) // 1024} MB", flush=True)
    finally:
        await program.stop()


async def scenario_log_flood(program_path, work):
    # Large malformed messages reach the log as a few hundred characters and their length.
    program, port = await headless(program_path, {})
    try:
        client = await RawClient.open(port)
        for i in range(5):
            await client.send(client.frame("x" * (1024 * 1024 - 1) + str(i)))
        await client.send(client.frame("[" + "1," * 300000 + "1]"))
        for _ in range(5):
            await program.wait_line(r"Failed to parse text message as JSON object: \"x{300}\" \.\.\. "
                                    r"\(1048576 bytes\) Error is: \"")
        await program.wait_line(r"Received JSON message that is not an object:  \"\[1,1,.*\" \.\.\. \(600003 bytes\)")
        longest = max(len(line) for line in program.lines)
        check(longest < 2000, f"a log line of {longest} characters")
        client.close()
        await good_client_served(program, port, work)
    finally:
        await program.stop()


async def scenario_silent(program_path, work):
    # Connections that say nothing after the handshake no longer hold every place.
    program, port = await headless(program_path, {"HLN_MAX_CONNECTIONS": "2", "HLN_FIRST_MESSAGE_TIMEOUT_MS": "700"})
    try:
        silent = [await RawClient.open(port) for _ in range(2)]
        codes = await asyncio.gather(*(c.close_code() for c in silent))
        check(codes == [1008, 1008], f"silent connections closed with {codes}")
        await program.wait_line(r"\[launcher\] \[warning\] Closed WebSocket connection, "
                                r"no complete message within ms: 700")
        for c in silent:
            c.close()
        await good_client_served(program, port, work)
        # A client that has spoken may then stay quiet as long as it likes.
        quiet = await Channel.open(port)
        await asyncio.sleep(1.5)
        check(await quiet.invoke("existsFile", work) is True, "a quiet client was dropped")
        await quiet.close()
    finally:
        await program.stop()


async def scenario_unfinished(program_path, work):
    # A message left unfinished is closed after the time-out without a byte; one whose bytes
    # keep coming, however slowly, is not.
    program, port = await headless(program_path, {"HLN_INCOMPLETE_MESSAGE_TIMEOUT_MS": "700",
                                                  "HLN_MAX_MESSAGE_BYTES": str(64 * 1024 * 1024)})
    try:
        init = json.dumps({"type": 3, "id": 1})
        stalled = []
        for _ in range(4):
            client = await RawClient.open(port)
            await client.send(client.frame(init))
            await client.read_frame()
            # Several MB in fragments, then nothing.
            await client.send(client.frame('{"type":3,"pad":"' + "p" * (4 * 1024 * 1024), fin=False))
            stalled.append(client)
        codes = await asyncio.gather(*(c.close_code() for c in stalled))
        check(codes == [1008] * 4, f"unfinished messages closed with {codes}")
        await program.wait_line(r"\[launcher\] \[warning\] Closed WebSocket connection, "
                                r"unfinished message idle for ms: 700")
        for c in stalled:
            c.close()

        slow = await RawClient.open(port)
        await slow.send(slow.frame('{"type":3,', fin=False))
        rest = slow.frame('"id":2}', opcode=0)
        for i in range(len(rest)):  # about 2.5 s for the last frame, a byte at a time
            await slow.send(rest[i:i + 1])
            await asyncio.sleep(0.15)
        opcode, payload = await slow.read_frame()
        check(opcode == 1 and json.loads(payload).get("id") == 2, f"slow message answered with {opcode} {payload[:80]}")
        slow.close()
        await good_client_served(program, port, work)
    finally:
        await program.stop()


async def file_round_trip(program_path, work, env, cap):
    """A file of exactly the cap loads and goes back through saveFile in one message;
    a byte more is refused."""
    program, port = await headless(program_path, env)
    try:
        channel = await Channel.open(port)
        at_cap, over_cap, back = (os.path.join(work, name) for name in ("at-cap", "over-cap", "back"))
        with open(at_cap, "wb") as f:
            f.write(b"\xff" * cap)  # four characters a byte: the longest message
        with open(over_cap, "wb") as f:
            f.write(b"\xff" * (cap + 1))
        loaded = await channel.invoke("loadFile", at_cap)
        check(loaded == [255] * cap, f"file at the cap: {len(loaded)} bytes loaded")
        # Sent back as the web channel's script sends it: compact JSON.
        channel.next_id += 1
        future = asyncio.get_running_loop().create_future()
        channel.responses[channel.next_id] = future
        await channel.ws.send(call(channel._index("lumekoServices", "methods", "saveFile"), [back, loaded],
                                   channel.next_id))
        check(await asyncio.wait_for(future, 15) is True, "saving the loaded file back failed")
        with open(back, "rb") as f:
            check(f.read() == b"\xff" * cap, "saved bytes differ")
        check(await channel.invoke("loadFile", over_cap) == [], "a file above the cap was loaded")
        await program.wait_line(r"\[CLIENT\] \[warning\] Could not open file: \"" + over_cap)
        await channel.close()
        await good_client_served(program, port, work)
    finally:
        await program.stop()


async def scenario_file_caps(program_path, work):
    await file_round_trip(program_path, work, {"HLN_MAX_FILE_BYTES": "1000"}, 1000)
    # Only the message cap given: the file cap follows from it.
    await file_round_trip(program_path, work, {"HLN_MAX_MESSAGE_BYTES": "40000"}, (40000 - 32 * 1024) // 4)


async def raw_request(channel, text, call_id, timeout=120):
    """Sends a call written out as text and waits for its answer."""
    future = asyncio.get_running_loop().create_future()
    channel.responses[call_id] = future
    await channel.ws.send(text)
    return await asyncio.wait_for(future, timeout)


async def scenario_wrong_types(program_path, work):
    # Arguments of the wrong kind, 16 MiB each, cost what a well-typed call of that size
    # costs: one short line in the log for each, and no value per element on the way.
    program, port = await headless(program_path, {})
    try:
        ch = await Channel.open(port)
        exists = ch._index("lumekoServices", "methods", "existsFile")
        save = ch._index("lumekoServices", "methods", "saveFile")
        kept = os.path.join(work, "kept.bin")
        with open(kept, "wb") as f:
            f.write(b"keep")
        zeros = "[" + "0," * (16 * 1024 * 1024 - 1) + "0]"
        head = '{"type":6,"object":"lumekoServices","method":%d,"args":[%s],"id":%d}'
        # The yardstick: a well-typed save of the same array (the blank keeps it on the parser's path).
        start = time.monotonic()
        same = head % (save, json.dumps(os.path.join(work, "same.bin")) + ", " + zeros, 101)
        check(await raw_request(ch, same, 101) is True, "the well-typed save failed")
        well_typed_s, well_typed_kb = time.monotonic() - start, peak_kb(program)
        log_before = sum(len(line) + 1 for line in program.lines)
        start = time.monotonic()
        check(await raw_request(ch, head % (exists, zeros, 102), 102) is False, "existsFile: not answered false")
        wrong_s = time.monotonic() - start
        # Objects, and a string where saveFile expects an array, are cut short as well.
        mib = "0," * (512 * 1024) + "0"
        for name, text, call_id in [
            ("existsFile with an object", head % (exists, '{"a":[' + mib + "]}", 103), 103),
            ("saveFile with a string", head % (save, json.dumps(kept) + ',"' + mib + '"', 104), 104),
        ]:
            check(await raw_request(ch, text, call_id) is False, f"{name}: not answered false")
        await program.wait_line(r"Refused call \"saveFile\": argument 2 is a string, not an array")
        growth = sum(len(line) + 1 for line in program.lines) - log_before
        longest = max(len(line) for line in program.lines)
        peak = peak_kb(program)
        print(f"wrong_types: well-typed save {well_typed_s:.2f} s, peak {well_typed_kb // 1024} MB; wrong-typed call "
              f"{wrong_s:.2f} s, peak {peak // 1024} MB; log grew {growth} bytes, longest line {longest}", flush=True)
        check(growth < 3 * 400, f"the log grew by {growth} bytes")
        check(longest < 400, f"a log line of {longest} characters")
        check(peak < well_typed_kb + 64 * 1024, f"peak {peak} kB against {well_typed_kb} kB for a well-typed call")
        with open(kept, "rb") as f:
            check(f.read() == b"keep", "the file changed")
        await ch.close()
        # No more than the well-typed call took.
        await good_client_served(program, port, work, memory_bound_kb=well_typed_kb + 64 * 1024)
    finally:
        start = time.monotonic()
        await program.stop()
        print(f"wrong_types: shut down in {time.monotonic() - start:.2f} s", flush=True)


def unmasked_frame(payload):
    """A client's text frame with the all-zero mask key, which leaves the payload as it is, so a
    flood is built at the speed of joining bytes."""
    n = len(payload)
    if n < 126:
        head = bytes([0x81, 0x80 | n])
    elif n < 65536:
        head = bytes([0x81, 0x80 | 126]) + struct.pack("!H", n)
    else:
        head = bytes([0x81, 0x80 | 127]) + struct.pack("!Q", n)
    return head + b"\0\0\0\0" + payload


class Flood:
    """A client on a plain socket that sends frames as fast as the program takes them, from one
    thread, and reads and counts the program's frames as they come, from another, so the answers
    never wait on it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           ).encode())
        self.pending = b""
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(4096)
            check(chunk, "the handshake was not answered")
            self.pending += chunk
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        check(head.startswith(b"HTTP/1.1 101"), f"handshake refused: {head[:40]!r}")
        self.frames = 0
        self.sent_s = None

    def send(self, frames, batch=8192):
        start = time.monotonic()
        for at in range(0, len(frames), batch):
            self.sock.sendall(b"".join(frames[at:at + batch]))
        self.sent_s = time.monotonic() - start

    def read(self, expected, limit_s):
        """Counts whole frames until `expected` have come or the time is up."""
        data, at = self.pending, 0
        until = time.monotonic() + limit_s
        while self.frames < expected and time.monotonic() < until:
            while len(data) - at >= 2:
                n, head = data[at + 1] & 0x7F, 2
                if n == 126:
                    if len(data) - at < 4:
                        break
                    n, head = struct.unpack_from("!H", data, at + 2)[0], 4
                elif n == 127:
                    if len(data) - at < 10:
                        break
                    n, head = struct.unpack_from("!Q", data, at + 2)[0], 10
                if len(data) - at < head + n:
                    break
                at += head + n
                self.frames += 1
            data, at = data[at:], 0
            # Waited for here, not with a time-out of the socket's: that would also bound the sends.
            if not select.select([self.sock], [], [], 1)[0]:
                continue
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk

    def close(self):
        self.sock.close()


async def scenario_call_flood(program_path, work):
    # A client that sends calls faster than they run waits in its own socket: the program
    # handles what one read brought before it reads again, so its memory does not grow with
    # what it has been sent. (The sanitizers' quarantine would hide that, so it is kept small.)
    # The client takes every answer as it comes, so no memory of the program's goes to answers
    # waiting for it.
    calls = 500000
    asan = (os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1").lstrip(":")
    program, port = await headless(program_path, {"ASAN_OPTIONS": asan})
    try:
        exists = await method_index(port, "existsFile")
        missing = json.dumps(os.path.join(work, "missing"))
        head = '{"type":6,"object":"lumekoServices","method":%d,"args":[%s],"id":' % (exists, missing)
        frames = [unmasked_frame((head + str(call_id + 10) + "}").encode()) for call_id in range(calls)]
        flood = Flood(port)
        before_kb = peak_kb(program)
        start = time.monotonic()
        loop = asyncio.get_running_loop()
        reading = loop.run_in_executor(None, flood.read, calls, 240)
        await loop.run_in_executor(None, flood.send, frames)
        del frames
        await reading
        growth_kb = peak_kb(program) - before_kb
        print(f"call_flood: {calls} calls sent in {flood.sent_s:.1f} s, {flood.frames} answered after "
              f"{time.monotonic() - start:.1f} s, peak grew {growth_kb // 1024} MB", flush=True)
        flood.close()
        check(flood.frames == calls, f"{flood.frames} of {calls} calls answered")
        # One read takes what the kernel holds for the socket (4 MB at most where the test runs it):
        # the peak grew by 29 to 36 MB, and by 45 to 52 MB under the sanitizers, idle or loaded. A
        # queue of everything sent takes well over a hundred (126 MB; 195 MB under the sanitizers).
        # A long table the kernel gives in several reads.
        bound_mb = 100 if b"libasan" in whole_lines(f"/proc/{program.proc.pid}/maps") else 64
        check(growth_kb < bound_mb * 1024, f"peak memory grew by {growth_kb} kB")
        await good_client_served(program, port, work)
    finally:
        await program.stop()


async def scenario_call_then_close(program_path, work):
    # A page that saves and is then closed sends the call and the close in one go: the call is
    # carried out (its answer goes to nobody), on the fast path and on the parser's, whether the
    # connection ends with a close frame or simply ends; a call after the close frame is not.
    program, port = await headless(program_path, {})
    try:
        save = await method_index(port, "saveFile")
        init = json.dumps({"type": 3, "id": 0})
        close_frame = struct.pack("!H", 1000)
        for name, blank in [("fast", ""), ("parser", " ")]:
            for ending in ["close-frame", "end-of-stream"]:
                target = os.path.join(work, f"{name}-{ending}.bin")
                after = os.path.join(work, f"{name}-{ending}-after-close.bin")
                text = ('{"type":6,"object":"lumekoServices","method":%d,"args":[%s,%s[65,66,67]],"id":1}'
                        % (save, json.dumps(target), blank))
                client = await RawClient.open(port)
                burst = client.frame(init) + client.frame(text)
                if ending == "close-frame":
                    burst += client.frame(close_frame, opcode=8) + client.frame(call(save, [after, [68]], 2))
                    await client.send(burst)
                else:
                    await client.send(burst)
                    client.writer.write_eof()
                await client.close_code()  # the program has read the close
                client.close()
                # Handled in order: once a later client is answered, the earlier calls have run.
                await good_client_served(program, port, work)
                check(os.path.exists(target), f"{name} path, {ending}: the save before the close was lost")
                with open(target, "rb") as f:
                    check(f.read() == b"ABC", f"{name} path, {ending}: wrong bytes saved")
                check(not os.path.exists(after), f"{name} path, {ending}: a call after the close was carried out")
                print(f"call_then_close: {name} path, {ending}: saved", flush=True)
    finally:
        await program.stop()


def reset_peak(program):
    """Starts the program's peak memory afresh (VmHWM)."""
    with open(f"/proc/{program.proc.pid}/clear_refs", "w") as f:
        f.write("5")


async def scenario_bad_envelopes(program_path, work):
    # Messages the web channel cannot place (no type, an init or call without an id, an unknown
    # object or method name) with large values cost what a well-typed call of their size costs:
    # one short line in the log each, and no more memory than a well-typed save of the same array.
    program, port = await headless(program_path, {})
    try:
        ch = await Channel.open(port)
        exists = ch._index("lumekoServices", "methods", "existsFile")
        save = ch._index("lumekoServices", "methods", "saveFile")
        zeros = "[" + "0," * (16 * 1024 * 1024 - 1) + "0]"
        mb = "v" * (1024 * 1024)
        # The yardstick: a well-typed save of the array (the blank keeps it on the parser's path).
        reset_peak(program)
        same = ('{"type":6,"object":"lumekoServices","method":%d,"args":[%s, %s],"id":1}'
                % (save, json.dumps(os.path.join(work, "same.bin")), zeros))
        check(await raw_request(ch, same, 1) is True, "the well-typed save failed")
        well_typed_kb = peak_kb(program)
        print(f"bad_envelopes: well-typed save of 16 M elements, peak {well_typed_kb // 1024} MB", flush=True)
        shapes = [
            ("no type, 16 M-element array", '{"object":"lumekoServices","method":%d,"args":[%s,%s],"id":2}'
             % (save, json.dumps(os.path.join(work, "no-type.bin")), zeros), None),
            ("no type, 16 MiB string", '{"data":"%s"}' % ("s" * (16 * 1024 * 1024)), None),
            ("no type, 1 MB", '{"object":"lumekoServices","method":%d,"args":["%s"],"id":3}' % (exists, mb), None),
            ("call without id, 1 MB", '{"type":6,"object":"lumekoServices","method":%d,"args":["%s"]}'
             % (exists, mb), None),
            ("init without id, 1 MB", '{"type":3,"data":"%s"}' % mb, None),
            ("unknown object, 1 MB", '{"type":6,"object":"%s","method":%d,"args":["x"],"id":4}' % (mb, exists), None),
            ("unknown method name, 1 MB", '{"type":6,"object":"lumekoServices","method":"%s","args":[],"id":5}' % mb,
             5),
        ]
        call_id = 100
        failures = []
        for name, text, answered_id in shapes:
            reset_peak(program)
            log_before = sum(len(line) + 1 for line in program.lines)
            lines_before = len(program.lines)
            start = time.monotonic()
            if answered_id is not None:
                check(await raw_request(ch, text, answered_id) == [], f"{name}: not answered as the channel does")
            else:
                await ch.ws.send(text)
            # Handled in order: once the next call is answered, this message has been dealt with.
            call_id += 1
            check(await raw_request(ch, call(exists, [work], call_id), call_id) is True, f"{name}: next call failed")
            seconds = time.monotonic() - start
            growth = sum(len(line) + 1 for line in program.lines) - log_before
            longest = max((len(line) for line in program.lines[lines_before:]), default=0)
            peak = peak_kb(program)
            print(f"bad_envelopes: {name}: {seconds:.2f} s, log grew {growth} bytes, longest line {longest}, "
                  f"peak {peak // 1024} MB", flush=True)
            # One line: its time, levels and words, and at most 300 characters of the client's value.
            if growth > 500 or longest > 500:
                failures.append(f"{name}: the log grew by {growth} bytes, longest line {longest}")
            if peak > well_typed_kb + 64 * 1024:
                failures.append(f"{name}: peak {peak} kB against {well_typed_kb} kB for a well-typed save")
        check(not failures, "; ".join(failures))
        check(not os.path.exists(os.path.join(work, "no-type.bin")), "a message without a type was carried out")
        await ch.close()
        await good_client_served(program, port, work, memory_bound_kb=well_typed_kb + 64 * 1024)
    finally:
        await program.stop()


async def scenario_object_name(program_path, work):
    # A client may write only the property the backend declares: the object name it inherits
    # would be printed whole by the channel's own warnings, a line of a megabyte for each later
    # call of an unknown index or with the wrong number of arguments.
    program, port = await headless(program_path, {})
    try:
        ch = await Channel.open(port)
        name_index = next(p[0] for p in ch.objects["lumekoServices"]["properties"] if p[1] == "objectName")
        log_before = sum(len(line) + 1 for line in program.lines)
        lines_before = len(program.lines)
        await ch.ws.send(json.dumps({"type": 9, "object": "lumekoServices", "property": name_index,
                                     "value": "n" * (1024 * 1024)}))
        answers = []
        for i in range(10):
            answers.append(await raw_request(ch, call(100000 + i, [], 200 + i), 200 + i))
            answers.append(await raw_request(ch, call("existsFile", [], 300 + i), 300 + i))
        growth = sum(len(line) + 1 for line in program.lines) - log_before
        longest = max((len(line) for line in program.lines[lines_before:]), default=0)
        print(f"object_name: a 1 MiB name, then 10 calls of an unknown index and 10 by name with no argument: "
              f"log grew {growth} bytes, longest line {longest}", flush=True)
        check(growth < 21 * 300, f"the log grew by {growth} bytes")
        check(longest < 400, f"a log line of {longest} characters")
        # Called by name with the wrong number of arguments: the method's failure result.
        check(answers[1::2] == [False] * 10, f"wrong-count calls answered {answers[1::2][:2]}")
        await ch.close()
        await good_client_served(program, port, work)
    finally:
        await program.stop()


if __name__ == "__main__":
    sys.exit(run_scenarios(globals()))
