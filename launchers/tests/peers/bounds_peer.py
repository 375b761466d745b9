#!/usr/bin/env python3
"""The bounds of zantero's line endpoint and of the work its peers can queue, one scenario per call:
    bounds_peer.py <scenario> <program dir> <work dir>
Every wait has a time limit; figures are printed as "figure: ..."."""
import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import base64
import hashlib
import itertools
import json
import os
import struct
import resource
import signal
import socket
import threading
import time

from launcher_peer import LIMIT, Program, check, fail, run_scenario, Skip
from hostile_peer import LnpClient, MEMORY_FACTOR, frame_length, figure, keyword_event, lnp_port, measured, memory


# zantero's documented limits.
MAX_CONNECTIONS = 64
LINE_TIMEOUT = 10.0
FLOOD_MEMORY_BOUND = 150  # MiB above the memory at the start


def set_line(keyword, value):
    return (json.dumps({"keyword": json.dumps({"method": "set", "keyword": keyword, "value": value})}) + "\n").encode()


def good_client(port, tag):
    """A well-behaved client is welcomed and gets the event of its own change."""
    good = LnpClient(port)
    good.send({"hello": tag})
    good.until(lambda m: "welcome" in m, f"{tag}: welcome")
    good.sock.sendall(set_line(f"store/{tag}", 1))
    good.until(lambda m: keyword_event(m, f"store/{tag}"), f"{tag}: its event")
    good.sock.close()


TOO_MANY = {"error": "too many connections"}


def placed(port, listener, probes):
    """A new client in one of the places that clients which have just closed free. The program
    counts a client until it has read its close, so a newcomer may still be refused meanwhile: it
    then tries again, for a bounded time. A change the listener makes tells whether the newcomer
    holds its place without the newcomer sending anything (its line time-out runs from its
    connection); a newcomer accepted after that change went out waits for the next one.
    Returns the newcomer, when it connected and when it had a change (its line time-out runs
    from its acceptance, which comes between the two)."""
    end = time.monotonic() + LIMIT
    while True:
        check(time.monotonic() < end, f"no place freed within {LIMIT:.0f} s of the clients' closes")
        c = LnpClient(port)
        connected = time.monotonic()
        c.sock.settimeout(0.5)
        first = None
        while time.monotonic() < end:
            probe = f"store/probe{next(probes)}"
            listener.sock.sendall(set_line(probe, 1))
            listener.until(lambda m: keyword_event(m, probe), "its probe's change")
            try:
                first = c.line()
            except socket.timeout:
                continue  # not accepted yet, or accepted after the change went out
            except ConnectionResetError:
                pass  # refused, its answer lost with the reset
            break
        if first is not None and "keywordEvent" in first:
            c.sock.settimeout(10)
            return c, connected, time.monotonic()
        check(first in (TOO_MANY, None), f"a newcomer got {first}")
        c.sock.close()
        time.sleep(0.05)  # the program is reading closes: no need to press it


def zantero_lnp_cap_and_timeout(bindir, workdir):
    """64 clients at once, one more refused; clients that send nothing or leave a line unfinished
    are let go after the line time-out, one that said hello and listens is kept."""
    p = Program(bindir, workdir, "zantero", ["-s", "-v"], "lnp-cap")
    try:
        port = lnp_port(p)
        clients = []
        for i in range(MAX_CONNECTIONS):
            c = LnpClient(port)
            c.send({"hello": f"c{i}"})
            c.until(lambda m: "welcome" in m, f"client {i}: welcome")
            clients.append(c)
        extra = LnpClient(port)
        check(extra.line() == TOO_MANY, "client 65 not refused")
        check(extra.closed(), "client 65 kept")
        figure(f"zantero: {len(clients)} LNP clients at once, the next one refused")
        for c in clients[1:]:
            c.sock.close()
        listener = clients[0]

        # The newcomers take places of the clients that closed: they wait until they are free.
        started = time.monotonic()
        probes = itertools.count()
        silent = placed(port, listener, probes)
        unfinished = placed(port, listener, probes)
        unfinished[0].sock.sendall(b'{"hello":"half')
        big = placed(port, listener, probes)
        big[0].sock.sendall(b'{"hello":"' + b"b" * ((1 << 20) - 100))
        figure(f"zantero: three newcomers in the places of closed clients after {time.monotonic() - started:.2f} s "
               f"({next(probes)} changes to tell)")
        # Each newcomer's answer is awaited at once, so each comes when it is sent, not after the
        # one before it was read.
        newcomers = (("silent", *silent), ("unfinished", *unfinished), ("1 MiB unfinished", *big))
        answers = {}

        def await_answer(name, c):
            c.sock.settimeout(LIMIT)
            try:
                answers[name] = (c.until(lambda m: "keywordEvent" not in m, f"{name}: an answer"), time.monotonic())
            except (AssertionError, OSError) as e:
                answers[name] = (e, time.monotonic())
        readers = [threading.Thread(target=await_answer, args=(name, c), daemon=True) for name, c, _, _ in newcomers]
        for t in readers:
            t.start()
        for t in readers:
            t.join(2 * LIMIT)
        for name, c, connected, accepted in newcomers:
            check(name in answers, f"{name}: no answer")
            answer, at = answers[name]
            check(answer == {"error": f"no complete line within {LINE_TIMEOUT:g} s"}, f"{name}: {answer}")
            check(c.closed(), f"{name}: kept")
            # The time-out runs from its acceptance, which comes after its connection and before
            # its first change.
            took = at - connected
            figure(f"zantero: {name} LNP client let go {took:.2f} s after its connection, {at - accepted:.2f} s "
                   f"after its first change")
            check(took >= LINE_TIMEOUT - 0.01, f"{name}: let go {took:.2f} s after its connection")
            check(at - accepted <= LINE_TIMEOUT + 1.0, f"{name}: let go {at - accepted:.2f} s after its first change")
        # The listener said hello long before: it stays and is served.
        listener.sock.sendall(set_line("store/listener", 1))
        listener.until(lambda m: keyword_event(m, "store/listener"), "the listener's event")
        good_client(port, "good")
    finally:
        p.stop()


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def zantero_lnp_descriptors(bindir, workdir):
    """The program runs out of descriptors while clients connect: it logs, keeps trying, and
    welcomes a good client once descriptors are free again."""
    if MEMORY_FACTOR != 1:
        # The sanitizers' own checks need descriptors (a pipe) and report false errors without.
        raise Skip("not under the sanitizers")
    p = Program(bindir, workdir, "zantero", ["-s", "-v"], "lnp-fds")
    pid = p.proc.pid
    saved = None
    try:
        port = lnp_port(p)
        good_client(port, "before")
        saved = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        in_use = open_fds(pid)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 2, saved[1]))
        crowd = []
        for i in range(12):
            c = LnpClient(port)
            c.send({"hello": f"crowd{i}"})
            crowd.append(c)
        p.wait_stderr(r"LNP endpoint: accepting a connection failed \(Too many open files\)")
        figure(f"zantero: out of descriptors at {in_use + 2}, accepting failed and is retried")
        for c in crowd:
            c.sock.close()
        # Descriptors are back (the crowd went): a good client is welcomed, still under the low limit.
        end = time.monotonic() + LIMIT
        while True:
            try:
                good_client(port, "after")
                break
            except (AssertionError, ConnectionResetError, BrokenPipeError, socket.timeout):
                check(time.monotonic() < end, "no good client welcomed after the descriptors came back")
                time.sleep(0.2)
        p.wait_stderr(r"LNP endpoint: accepting again after \d+ failed attempts")
        resource.prlimit(pid, resource.RLIMIT_NOFILE, saved)
        saved = None
        check(p.proc.poll() is None, "zantero ended")
    finally:
        if saved and p.proc.poll() is None:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, saved)
        p.stop()


def drain_in_child(sock):
    """Reads and forgets what the program sends, in a process of its own: a thread would share
    the interpreter lock with the sender and, on a loaded machine, fall so far behind that the
    program rightly drops the client. Returns the reader's process id."""
    pid = os.fork()
    if pid == 0:
        while True:
            try:
                if not sock.recv(1 << 20):
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        os._exit(0)
    return pid


def stop_child(pid):
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


def zantero_flood(bindir, workdir):
    """One peer sends 2,000,000 tiny "set" lines (and reads what it is sent): memory stays under
    the documented bound, and a good client is served meanwhile and after."""
    # A sanitized program is several times slower: a quarter of the flood shows the same.
    lines = 2_000_000 if MEMORY_FACTOR == 1 else 500_000
    # Tracing every event would make this a test of the trace file.
    p = Program(bindir, workdir, "zantero", ["-v"], "flood", env=measured({"LUMEKO_FW_TRACE": ""}))
    try:
        port = lnp_port(p)
        p.wait_stderr(r"LNP client connected: zantero")
        time.sleep(1.0)  # the window settles
        base = memory(p)
        flood = LnpClient(port)
        flood.send({"hello": "flood"})
        flood.until(lambda m: "welcome" in m, "welcome")
        flood.sock.settimeout(LIMIT)
        reader = drain_in_child(flood.sock)
        batch = b"".join(set_line("store/f", i) for i in range(1000))
        started = time.monotonic()
        sent = 0
        peak = 0
        for _ in range(lines // 1000):
            flood.sock.sendall(batch)
            sent += 1000
            if sent % 100_000 == 0:
                peak = max(peak, memory(p)[0])
        took = time.monotonic() - started
        good_client(port, "during")
        stop_child(reader)
        rss, hwm = memory(p)
        figure(f"zantero: {sent} set lines from one peer in {took:.1f} s; VmHWM {base[1]:.0f} -> {hwm:.0f} MiB, "
               f"VmRSS {base[0]:.0f} -> {rss:.0f} MiB")
        check(hwm - base[1] < FLOOD_MEMORY_BOUND * MEMORY_FACTOR, f"peak memory rose by {hwm - base[1]:.0f} MiB")
        flood.sock.close()
        good_client(port, "after")
    finally:
        p.stop()


def zantero_sigterm_backlog(bindir, workdir):
    """30 peers pipeline 20,000 "get" requests of a 100 KB value each; SIGTERM still ends the
    program within a few seconds (work that has not started is dropped), with status 0."""
    for tag, args in (("backlog", ["-v"]), ("backlog-server", ["-s", "-v"])):
        p = Program(bindir, workdir, "zantero", args, tag, env={"LUMEKO_FW_TRACE": ""})
        peers = []
        try:
            port = lnp_port(p)
            setter = LnpClient(port)
            setter.sock.sendall(set_line("store/big", "v" * 100_000))
            setter.until(lambda m: keyword_event(m, "store/big"), "the value")
            get = (json.dumps({"keyword": json.dumps({"method": "get", "keyword": "store/big"})}) + "\n").encode()
            pipeline = get * 20_000

            def push(sock):
                sock.settimeout(3)
                try:
                    sock.sendall(pipeline)
                except OSError:
                    pass
            threads = []
            for _ in range(30):
                c = LnpClient(port)
                peers.append(c)
                t = threading.Thread(target=push, args=(c.sock,), daemon=True)
                t.start()
                threads.append(t)
            for t in threads:
                t.join(LIMIT)
            time.sleep(0.5)
            check(p.proc.poll() is None, f"{tag}: zantero ended")
            started = time.monotonic()
            p.proc.send_signal(15)
            try:
                code = p.proc.wait(timeout=LIMIT)
            except Exception:
                fail(f"{tag}: no end within {LIMIT} s of SIGTERM")
            took = time.monotonic() - started
            figure(f"zantero {' '.join(args)}: ended {took:.1f} s after SIGTERM with 30 peers' backlog")
            check(code == 0, f"{tag}: status {code}\n{p.stderr()[-2000:]}")
            check(took < 5, f"{tag}: SIGTERM took {took:.1f} s")
        finally:
            for c in peers:
                c.sock.close()
            p.kill()


def get_line(keyword):
    return (json.dumps({"keyword": json.dumps({"method": "get", "keyword": keyword})}) + "\n").encode()


class ReadingClient:
    """An LNP client that reads everything it is sent on a thread of its own, as a good client
    does: lines of up to 4 KiB are kept, longer ones only counted."""
    SMALL = 4096

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.lock = threading.Lock()
        self.messages = []
        self.large = 0
        self.closed = False
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        self.sock.settimeout(0.2)
        pending = bytearray()
        while not self.stop.is_set():
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                with self.lock:
                    self.closed = True
                return
            begin = len(pending)
            pending += chunk
            start = 0
            while (end := pending.find(b"\n", max(start, begin))) >= 0:
                line = pending[start:end]
                with self.lock:
                    if len(line) <= self.SMALL:
                        self.messages.append(json.loads(line))
                    else:
                        self.large += 1
                start = begin = end + 1
            del pending[:start]

    def send(self, message):
        self.sock.sendall((json.dumps(message) + "\n").encode())

    def count(self):
        with self.lock:
            return len(self.messages)

    def wait(self, predicate, what, timeout=LIMIT, since=0):
        """The first message kept (from the since-th on) that satisfies predicate; fails once
        closed or out of time."""
        end = time.monotonic() + timeout
        while True:
            with self.lock:
                found = next((m for m in self.messages[since:] if predicate(m)), None)
                closed = self.closed
            if found is not None:
                return found
            check(not closed, f"LNP: closed before {what}")
            check(time.monotonic() < end, f"LNP: no {what} within {timeout:.0f} s")
            time.sleep(0.01)

    def close(self):
        self.stop.set()
        self.thread.join(LIMIT)
        self.sock.close()


def value_event(message, keyword):
    if "keywordEvent" not in message:
        return False
    event = json.loads(message["keywordEvent"])
    return event.get("event") == "value" and event.get("keyword") == keyword


OWN_ANSWER_LIMIT = 10.0  # s; a generous "a few seconds" for a loaded machine


def zantero_own_answer_under_flood(bindir, workdir):
    """30 peers pipeline 20,000 "get" requests of a 100 KB value each and read nothing: their
    replies go to them alone, so a good client that reads gets none of them, and its own "get"
    is answered within a few seconds without the client being dropped."""
    peers_count, requests = 30, 20_000
    p = Program(bindir, workdir, "zantero", ["-s", "-v"], "own-answer", env={"LUMEKO_FW_TRACE": ""})
    peers = []
    good = None
    try:
        port = lnp_port(p)
        setter = LnpClient(port)
        setter.sock.sendall(set_line("store/big", "v" * 100_000) + set_line("store/good", "mine"))
        setter.until(lambda m: keyword_event(m, "store/good"), "the values set")
        setter.sock.close()
        base = memory(p)
        good = ReadingClient(port)
        good.send({"hello": "good"})
        good.wait(lambda m: "welcome" in m, "welcome")

        pipeline = get_line("store/big") * requests
        sent = [0] * peers_count

        def push(index, sock):
            sock.settimeout(LIMIT)
            view = memoryview(pipeline)
            try:
                while sent[index] < len(pipeline):
                    sent[index] += sock.send(view[sent[index]:sent[index] + 65536])
            except OSError:
                sent[index] = len(pipeline)  # dropped: it has done its part
        threads = []
        for i in range(peers_count):
            c = LnpClient(port)
            peers.append(c)
            t = threading.Thread(target=push, args=(i, c.sock), daemon=True)
            t.start()
            threads.append(t)
        # The flood is on once every peer has handed the system a good part of its pipeline.
        end = time.monotonic() + LIMIT
        while min(sent) < 128 << 10:
            check(time.monotonic() < end, f"the peers could send only {min(sent)} bytes")
            time.sleep(0.01)

        started = time.monotonic()
        good.sock.sendall(get_line("store/good"))
        try:
            answer = good.wait(lambda m: value_event(m, "store/good"), "its own answer")
        finally:
            waited = time.monotonic() - started
            with good.lock:
                others, closed = good.large, good.closed
            rss, hwm = memory(p)
            figure(f"zantero: {peers_count} peers pipeline {requests} \"get\" requests of a 100 KB value; a good "
                   f"client's own \"get\": {'dropped' if closed else 'answered'} after {waited:.2f} s, "
                   f"{others} replies to the peers received; VmHWM {base[1]:.0f} -> {hwm:.0f} MiB")
        check(json.loads(answer["keywordEvent"])["value"] == "mine", f"answer {answer}")
        check(others == 0, f"the good client received {others} replies to other peers' requests")
        check(waited < OWN_ANSWER_LIMIT * MEMORY_FACTOR, f"the good client waited {waited:.1f} s for its answer")
        # Still connected and served.
        kept = good.count()
        good.send({"hello": "good again"})
        good.wait(lambda m: "welcome" in m, "a second welcome", since=kept)
        for t in threads:
            t.join(LIMIT)
        check(p.proc.poll() is None, "zantero ended")
        rss, hwm = memory(p)
        figure(f"zantero: after the {peers_count} peers were dropped: VmHWM {base[1]:.0f} -> {hwm:.0f} MiB, "
               f"VmRSS {base[0]:.0f} -> {rss:.0f} MiB")
    finally:
        if good:
            good.close()
        for c in peers:
            c.sock.close()
        p.stop()


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def change_line(keyword, value_text):
    """The line, with its line break, of the change a "set" of the value (JSON text) gives."""
    return compact({"keywordEvent": compact({"event": "changed", "keyword": keyword, "value": json.loads(value_text)})}) + "\n"


def string_of(keyword, size):
    """A string value whose change line is size bytes long."""
    around = len(change_line(keyword, '""'))
    return '"' + "s" * (size - around) + '"'


def numbers_of(keyword, size):
    """An array of 1e9 (each written 1000000000.0 in the change, 13 bytes with its comma) whose
    change line is size bytes long; a string at its end takes up the rest."""
    around = len(change_line(keyword, '[""]'))
    numbers = (size - around) // 13
    return "[" + "1e9," * numbers + '"' + "n" * (size - around - 13 * numbers) + '"]'


CHANGE_REFUSED = {"event": "error", "message": "the change would be a line longer than 1048576 bytes"}


def zantero_change_line_cap(bindir, workdir):
    """The line endpoint sends no change line longer than zantero -v's own client takes: a change
    line of exactly 1 MiB (line break included) reaches the client, a "set" whose change line
    would be one byte longer is refused to its sender and reaches no client, and the client is
    never cut off. A string, and an array of 1e9 that the change writes longer than the request."""
    p = Program(bindir, workdir, "zantero", ["-v"], "change-line-cap")
    try:
        port = lnp_port(p)
        p.wait_trace("LNP welcome")
        # The own client's hello is a change too: once it has come back, it has gone to every
        # peer there is, so the peer below, connected after it, gets its own answers first.
        p.wait_trace('LNP event {"event":"changed","keyword":"store/client"')
        peer = LnpClient(port)
        peer.sock.settimeout(LIMIT)
        peer.send({"hello": "peer"})
        peer.until(lambda m: "welcome" in m, "welcome")
        cases = [("a string", string_of, MB, True), ("a string", string_of, MB + 1, False),
                 ("numbers", numbers_of, MB, True), ("numbers", numbers_of, MB + 1, False)]
        for i, (what, value_of, size, taken) in enumerate(cases):
            keyword = f"store/cap{i}"
            text = value_of(keyword, size)
            line = change_line(keyword, text)
            check(len(line) == size, f"{what}: a change line of {len(line)} bytes")
            request = compact({"keyword": '{"method":"set","keyword":"' + keyword + '","value":' + text + "}"})
            peer.sock.sendall(request.encode() + b"\n")
            answer = peer.line()
            expected = json.loads(line) if taken else {"keywordEvent": compact(CHANGE_REFUSED)}
            check(answer == expected, f"{what}, change line of {size} bytes: answered {str(answer)[:200]}")
            # The own client's next change after it: the large one came before, or not at all.
            after = f"store/after{i}"
            peer.sock.sendall(set_line(after, 1))
            peer.until(lambda m: keyword_event(m, after), "the next change")
            p.wait_trace(f'LNP event {{"event":"changed","keyword":"{after}"')
            got = any(f'LNP event {{"event":"changed","keyword":"{keyword}"' in l for l in p.trace())
            check(got == taken, f"{what}, change line of {size} bytes: the own client got it: {got}")
            figure(f"zantero: {what}, a request line of {len(request) + 1} bytes, a change line of {size} bytes: "
                   f"{'sent' if taken else 'refused'}")
        check("sent a line longer than" not in p.stderr(), "the own client was cut off")
    finally:
        p.stop()


# ---------------------------------------------------------------------------------------------
# The programs' own clients against a server that sends without end.

MB = 1 << 20
OVERSIZE_BUDGET = 64 * MB  # what the fake server is willing to send before it gives up
CLIENT_MEMORY_RISE = 32  # MiB


def listener():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    server.settimeout(LIMIT)
    return server


def stream(conn, head=b""):
    """Sends head, then zeros until the budget is spent or the client closed; returns what went."""
    conn.settimeout(5)
    sent = 0
    try:
        conn.sendall(head)
        chunk = b"x" * MB
        while sent < OVERSIZE_BUDGET:
            conn.sendall(chunk)
            sent += len(chunk)
    except (OSError, socket.timeout):
        pass
    return sent


def read_line(conn):
    conn.settimeout(LIMIT)
    data = b""
    while b"\n" not in data:
        chunk = conn.recv(65536)
        check(chunk, "closed before a line")
        data += chunk
    return json.loads(data.split(b"\n", 1)[0])


def zantero_client_line_cap(bindir, workdir):
    """zantero -c against an LNP server that, after its welcome, sends one line without end: the
    client closes at 1 MiB, logs why and connects again."""
    server = listener()
    port = server.getsockname()[1]
    p = Program(bindir, workdir, "zantero", ["-c", "-p", str(port), "-v"], "client-line-cap")
    try:
        conn, _ = server.accept()
        check("hello" in read_line(conn), "no hello")
        conn.sendall((json.dumps({"welcome": "fake", "endpoint": f"tcp://127.0.0.1:{port}"}) + "\n").encode())
        p.wait_trace("LNP welcome fake")
        base = memory(p)
        sent = stream(conn)
        p.wait_stderr(r"sent a line longer than 1048576 bytes - connection closed, connecting again")
        again, _ = server.accept()
        check("hello" in read_line(again), "no hello on the second connection")
        rss, hwm = memory(p)
        figure(f"zantero -c: an endless line cut after {sent / MB:.0f} MiB sent; VmHWM {base[1]:.0f} -> {hwm:.0f} MiB")
        check(sent < OVERSIZE_BUDGET, "the client took the whole endless line")
        check(hwm - base[1] < CLIENT_MEMORY_RISE * MEMORY_FACTOR, f"peak memory rose by {hwm - base[1]:.0f} MiB")
        conn.close()
        again.close()
    finally:
        server.close()
        p.stop()


def websocket_accept(conn):
    """Answers a WebSocket upgrade; returns the bytes that followed the request."""
    conn.settimeout(LIMIT)
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(65536)
        check(chunk, "closed during the upgrade")
        request += chunk
    head, rest = request.split(b"\r\n\r\n", 1)
    key = next(l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return rest


def read_client_text(conn, pending):
    """The client's first text frame (masked, as a client's must be)."""
    data = pending
    while True:
        if len(data) >= 2:
            n, at = frame_length(data)
            if len(data) >= at + 4 + n:
                mask = data[at:at + 4]
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(data[at + 4:at + 4 + n]))
                check(data[0] & 0x0F == 1, f"opcode {data[0] & 0x0F}")
                return payload.decode()
        chunk = conn.recv(65536)
        check(chunk, "closed before a message")
        data += chunk


def control_client_frame_cap(bindir, workdir):
    """zantero-control -u ws://... against a keyword server that announces a 2 GiB text frame:
    the client closes, logs why and connects again."""
    server = listener()
    port = server.getsockname()[1]
    p = Program(bindir, workdir, "zantero-control", ["-u", f"ws://127.0.0.1:{port}"], "client-frame-cap")
    try:
        conn, _ = server.accept()
        hello = json.loads(read_client_text(conn, websocket_accept(conn)))
        check(hello.get("keyword") == "store/client", f"first message {hello}")
        p.wait_trace("ViewerGuiApplication::exec window shown")
        base = memory(p)
        sent = stream(conn, bytes([0x81, 127]) + struct.pack("!Q", 2 << 30))
        p.wait_stderr(r"sent a message larger than 4194304 bytes .*- connection closed, connecting again")
        again, _ = server.accept()
        hello = json.loads(read_client_text(again, websocket_accept(again)))
        check(hello.get("keyword") == "store/client", f"first message after the reconnection {hello}")
        rss, hwm = memory(p)
        figure(f"zantero-control: a 2 GiB frame refused after {sent / MB:.0f} MiB sent; "
               f"VmHWM {base[1]:.0f} -> {hwm:.0f} MiB")
        check(sent < OVERSIZE_BUDGET, "the client took the whole frame")
        check(hwm - base[1] < CLIENT_MEMORY_RISE * MEMORY_FACTOR, f"peak memory rose by {hwm - base[1]:.0f} MiB")
        conn.close()
        again.close()
    finally:
        server.close()
        p.stop()


SCENARIOS = {f.__name__: f for f in [
    zantero_lnp_cap_and_timeout, zantero_lnp_descriptors, zantero_flood, zantero_sigterm_backlog,
    zantero_own_answer_under_flood, zantero_change_line_cap, zantero_client_line_cap, control_client_frame_cap]}

if __name__ == "__main__":
    run_scenario(SCENARIOS)
