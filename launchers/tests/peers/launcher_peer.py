#!/usr/bin/env python3
"""Runs the launcher programs as a user and a diagnostic tool would, one scenario per call:
    launcher_peer.py <scenario> <program dir> <work dir>
Every wait has a time limit; a failed check raises and the script exits non-zero."""
import asyncio
import io
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import websockets

# The test Python that every component's peers share, compiled in memory only (the source tree
# stays clean).
sys.dont_write_bytecode = True
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../common/testing/python"))
from whole_lines import whole_lines

LIMIT = 40.0


def fail(message):
    raise AssertionError(message)


def check(condition, message):
    if not condition:
        fail(message)


def asan_options(*options):
    """ASAN_OPTIONS as the test run sets them, with options added (of two with one name, the
    later holds)."""
    return ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), *options]))


class Skip(Exception):
    """Raised by a scenario that cannot run on this machine (exit status 77)."""


def run_scenario(scenarios):
    """Runs the scenario named on the command line (name, bin folder, work folder) and exits
    with 0, 1 (failed) or 77 (skipped)."""
    scenario, bindir, workdir = sys.argv[1:4]
    try:
        scenarios[scenario](bindir, workdir)
    except Skip as e:
        print(f"skipped {scenario}: {e}", flush=True)
        sys.exit(77)
    except AssertionError as e:
        print(f"FAILED {scenario}: {e}", flush=True)
        sys.exit(1)
    print(f"passed {scenario}")


class Program:
    def __init__(self, bindir, workdir, name, args, tag, env=None, prefix=()):
        """prefix: a command that runs the program (prlimit with a limit, say) in the same process."""
        self.name = name
        self.dir = os.path.join(workdir, tag)
        for sub in ("data", "tmp", "rt"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        os.chmod(os.path.join(self.dir, "rt"), 0o700)
        self.trace_path = os.path.join(self.dir, "trace")
        self.data = os.path.join(self.dir, "data")
        self.tmp = os.path.join(self.dir, "tmp")
        environment = dict(os.environ)
        environment.update({
            "QT_QPA_PLATFORM": "offscreen",
            "XDG_DATA_HOME": self.data,
            "LUMEKO_FW_TRACE": self.trace_path,
            "TMPDIR": self.tmp,
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "rt"),
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
        })
        environment.pop("LUMEKO_ALLOW_SECURE", None)
        environment.update(env or {})
        self.path = os.path.realpath(os.path.join(bindir, name))
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        self.proc = subprocess.Popen(list(prefix) + [self.path] + args, env=environment, stdin=subprocess.DEVNULL,
                                     stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))

    def written(self, path, errors="strict"):
        """The text the program has written to the file: while it runs, up to the last line end
        (what follows is a line still being written); all of it once it has ended."""
        if self.proc.poll() is None:
            data = whole_lines(path)
        else:
            with open(path, "rb") as f:
                data = f.read()
        return io.TextIOWrapper(io.BytesIO(data), encoding="utf-8", errors=errors).read()

    def stdout(self):
        return self.written(self.out_path, errors="replace")

    def stderr(self):
        return self.written(self.err_path, errors="replace")

    def trace(self):
        try:
            return self.written(self.trace_path).splitlines()
        except FileNotFoundError:
            return []

    def wait_for(self, predicate, what, timeout=LIMIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate():
                return
            if self.proc.poll() is not None and not predicate():
                fail(f"{self.name} ended ({self.proc.returncode}) before {what}\n{self.stderr()[-3000:]}")
            time.sleep(0.05)
        fail(f"{self.name}: timed out waiting for {what}\n{self.stderr()[-3000:]}")

    def wait_trace(self, text):
        self.wait_for(lambda: any(text in line for line in self.trace()), f"trace '{text}'")

    def wait_stderr(self, pattern):
        self.wait_for(lambda: re.search(pattern, self.stderr()) is not None, f"stderr /{pattern}/")
        return re.search(pattern, self.stderr())

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            fail(f"{self.name} did not end on {sig!r}")
        check(code == 0, f"{self.name} ended with {code}\n{self.stderr()[-3000:]}")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def in_order(lines, expected, label):
    """Every expected fragment appears in a line, in this order."""
    position = 0
    for fragment in expected:
        while position < len(lines) and fragment not in lines[position]:
            position += 1
        check(position < len(lines), f"{label}: '{fragment}' missing or out of order in\n" + "\n".join(lines))
        position += 1


def index_of(lines, fragment):
    for i, line in enumerate(lines):
        if fragment in line:
            return i
    fail(f"'{fragment}' not in trace:\n" + "\n".join(lines))


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


async def recv(ws, timeout=10):
    return await asyncio.wait_for(ws.recv(), timeout)


async def no_message(ws, seconds=1.0):
    try:
        message = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return
    fail(f"unexpected message {message[:200]}")


async def refused(url, origin):
    try:
        async with websockets.connect(url, origin=origin, open_timeout=10):
            pass
    except websockets.exceptions.InvalidStatusCode:
        return
    except websockets.exceptions.InvalidHandshake:
        return
    fail(f"{url} accepted origin {origin}")


async def keyword_roundtrip(url, origin=None):
    async with websockets.connect(url, origin=origin, open_timeout=10) as ws:
        await ws.send(json.dumps({"method": "set", "keyword": "store/peer", "value": 42}))
        while True:
            event = json.loads(await recv(ws))
            if event.get("keyword") == "store/peer":
                check(event == {"event": "changed", "keyword": "store/peer", "value": 42}, f"event {event}")
                break
        await ws.send(json.dumps({"method": "get", "keyword": "store/peer"}))
        while True:
            event = json.loads(await recv(ws))
            if event.get("event") == "value":
                check(event["value"] == 42, f"value {event}")
                break
        await ws.send("not json")
        while True:
            event = json.loads(await recv(ws))
            if event.get("event") == "error":
                break


# ---------------------------------------------------------------------------------------------
# zantero

def log_files(program):
    folder = os.path.join(program.data, "lumeko", "zt7", "log")
    return [os.path.join(folder, f) for f in sorted(os.listdir(folder))] if os.path.isdir(folder) else []


def zantero_default(bindir, workdir):
    """No options: server and client, endpoint handed over, bridge, order of start and stop,
    origin file truncated, log file name and pattern."""
    origin = os.path.join(workdir, "default", "data", "lumeko", "zt7", "origin.txt")
    os.makedirs(os.path.dirname(origin), exist_ok=True)
    with open(origin, "w") as f:
        f.write("/a/much/longer/path/left/by/an/earlier/installation/" + "x" * 300 + "\n")
    p = Program(bindir, workdir, "zantero", ["-v"], "default")
    p.wait_trace("GuiApplication::exec window shown")
    p.wait_trace("LNP welcome")
    p.wait_trace('GuiApplication::event {"event":"changed","keyword":"store/client","value":"zantero"}')
    p.stop()
    trace = p.trace()
    endpoint = re.search(r"setLnpEndpoint (tcp://127\.0\.0\.1:\d+)$", "\n".join(trace), re.M)
    check(endpoint, "client did not get the server's endpoint")
    in_order(trace, [
        "zt7::client::GuiApplication::configure",
        "zt7::client::GuiApplication::GuiApplication",
        "zt7::client::GuiApplication::setApplicationVersion 1.6.0",
        "zt7::server::Application::Application",
        "zt7::client::GuiApplication::showSplashScreen",
        "zt7::server::Application::create",
        "zt7::server::Application::run",
        "zt7::client::GuiApplication::setLnpEndpoint tcp://127.0.0.1:",
        "zt7::client::GuiApplication::setKeywordServiceInProcess",
        "zt7::client::GuiApplication::exec",
        "zt7::client::GuiApplication::exec returned 0",
        "zt7::server::Application::teardown",
        "zt7::client::GuiApplication::~GuiApplication",
        "zt7::server::Application::~Application",
    ], "zantero start and stop")
    # The server stops sending events before the client goes.
    check(index_of(trace, "Application::teardown") < index_of(trace, "~GuiApplication"), "teardown after client")
    with open(origin) as f:
        check(f.read() == p.path + "\n", "origin.txt not exactly the program path")
    files = log_files(p)
    check(len(files) == 1, f"log files {files}")
    name = os.path.basename(files[0])
    m = re.fullmatch(r"zt7_(\d+)_\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d_\d{3}_1_6_0_5595\.log", name)
    check(m and int(m.group(1)) == p.proc.pid, f"log file name {name} (pid {p.proc.pid})")
    check(f'"{files[0]}"' in p.stderr(), "log file path not logged")
    content = open(files[0], encoding="utf-8").read()
    check(re.search(r'^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[CLIENT\] \[info\] "tcp://127\.0\.0\.1:\d+"$',
                    content, re.M), "endpoint line with the pattern missing in the log file:\n" + content)
    check("LNP client connected: zantero" in content, "server did not see the client")


def zantero_log_folder_not_creatable(bindir, workdir):
    """The application data folder lies below a file: the exact message on standard error,
    and the program goes on and ends normally."""
    blocker = os.path.join(workdir, "a-file")
    open(blocker, "w").close()
    p = Program(bindir, workdir, "zantero", ["-s", "-v"], "log-folder", env={"XDG_DATA_HOME": blocker})
    try:
        p.wait_trace("zt7::server::Application::run")
        p.wait_stderr(r'\[CLIENT\] \[info\] "tcp://127\.0\.0\.1:\d+"')
    finally:
        p.stop()
    err = open(p.err_path, "rb").read()
    check(err.count(b"LOGPATH couldn\xc2\xb4t be created!\n") == 1, "message missing or not exact:\n" + p.stderr())
    check(b"\nLOGPATH couldn\xc2\xb4t be created!\n" in b"\n" + err, "message not a line of its own")
    check(os.path.isfile(blocker), "the file in the way was touched")


def banner_lines(text):
    """The five lines of the start banner that follow a line holding one blank."""
    lines = text.split("\n")
    check(lines[0] == " ", f"first line {lines[0]!r}")
    art = lines[1:6]
    width = max(len(l) for l in art)
    columns = [c for c in range(width) if any(c < len(l) and l[c] != " " for l in art)]
    check(columns == list(range(columns[0], columns[-1] + 1)), "a blank column splits the banner's word:\n" +
          "\n".join(art))
    return art


def zantero_server_alone(bindir, workdir):
    """-s alone, quiet: an event loop runs and SIGINT ends it with the normal shut-down;
    level 4 keeps info lines out of the log file."""
    p = Program(bindir, workdir, "zantero", ["-s"], "server-alone")
    p.wait_trace("zt7::server::Application::run")
    time.sleep(0.3)
    p.stop(signal.SIGINT)
    trace = p.trace()
    check(not any("GuiApplication::exec" in l for l in trace), "client event loop ran in server mode")
    check(not any("showSplashScreen" in l for l in trace), "splash in server mode")
    in_order(trace, ["zt7::server::Application::teardown", "EntityContext::deactivate",
                     "zt7::client::GuiApplication::~GuiApplication", "zt7::server::Application::~Application"],
             "server alone shut-down")
    files = log_files(p)
    check(len(files) == 1, f"log files {files}")
    content = open(files[0], encoding="utf-8").read()
    check("[info]" not in content, "info lines at level 4:\n" + content)


def zantero_server_inspector(bindir, workdir):
    """-s -d: only the server inspector listens; snapshots per message; foreign origins refused."""
    p = Program(bindir, workdir, "zantero", ["-s", "-d", "-v"], "server-inspector")
    try:
        p.wait_stderr(r"ServerDiagWebsocketServer listening on port 9001 \(ok= true \)")
        check(not port_open(9002), "client inspector listens in server mode")

        async def run():
            async with websockets.connect("ws://127.0.0.1:9001", open_timeout=10) as ws:
                first = json.loads(await recv(ws))
                check(first["source"] == "server", f"source {first}")
                keys = [next(iter(e)) for e in first["entities"]]
                check(all(len(e) == 1 for e in first["entities"]), "entity elements hold one member")
                check("zt7/system" in keys and "context" in keys, f"keys {keys}")
                system = next(e["zt7/system"] for e in first["entities"] if "zt7/system" in e)
                check(system == {"data": {"product": "zantero", "version": "1.6.0"}, "type": "zt7.system"},
                      f"system entity {system}")
                await ws.send("")
                second = await recv(ws)
                check(json.loads(second)["source"] == "server", "second snapshot")
                check(second.startswith('{"entities":['), "members not in key order: " + second[:80])
                await ws.send(b"\x01\x02")
                await no_message(ws)
                await ws.send("again")
                json.loads(await recv(ws))
            await refused("ws://127.0.0.1:9001", "http://evil.example")
            async with websockets.connect("ws://127.0.0.1:9001", origin="http://localhost:8080") as ws:
                json.loads(await recv(ws))
        asyncio.run(run())
    finally:
        p.stop()


def zantero_inspector_port_taken(bindir, workdir):
    """Port 9001 taken: listen reports false, the inspector stays idle, the server runs on."""
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 9001))
    blocker.listen(1)
    try:
        p = Program(bindir, workdir, "zantero", ["-s", "-d", "-v"], "inspector-taken")
        try:
            p.wait_stderr(r"ServerDiagWebsocketServer listening on port 0 \(ok= false \)")
            p.wait_trace("zt7::server::Application::run")
        finally:
            p.stop()
    finally:
        blocker.close()


def walk(node, depth=0):
    yield node, depth
    for child in node.get("children", []):
        yield from walk(child, depth + 1)


def zantero_inspectors(bindir, workdir):
    """-d: both inspectors; the client snapshot's entities and window trees; peers apart."""
    p = Program(bindir, workdir, "zantero", ["-d", "-v"], "inspectors")
    try:
        p.wait_trace("GuiApplication::exec window shown")
        p.wait_stderr(r"ClientDiagWebsocketServer listening on port 9002 \(ok= true \)")
        p.wait_stderr(r"ServerDiagWebsocketServer listening on port 9001 \(ok= true \)")

        async def run():
            async with websockets.connect("ws://127.0.0.1:9002") as a, websockets.connect("ws://127.0.0.1:9002") as b:
                snap = json.loads(await recv(a))
                json.loads(await recv(b))
                check(snap["source"] == "client", "client source")
                check(list(snap.keys()) == ["entities", "source", "windows"], f"keys {list(snap)}")
                entity = snap["entities"][0]
                check(entity["type"] == "lumeko::client::ConnectionEntity", f"type {entity['type']}")
                check(re.fullmatch(r"\{[0-9a-f-]{36}\}", entity["id"]), f"id {entity['id']}")
                check(set(entity["properties"]) == {"endpoint", "status", "eventCount"},
                      f"own properties only: {entity['properties']}")
                check(entity["properties"]["endpoint"].startswith("tcp://127.0.0.1:"), "endpoint property")
                check(len(snap["windows"]) >= 1, "no window")
                nodes = list(walk(snap["windows"][0]))
                check(any(n.get("class") == "QQuickText" for n, _ in nodes), "no text item in the window tree")
                for node, _ in nodes:
                    check(node.get("children", None) != [], "empty children member")
                    check("contentItem" not in node.get("properties", {}), "object pointer listed")
                    check("parent" not in node.get("properties", {}), "object pointer listed")
                for _ in range(3):
                    await a.send("x")
                    json.loads(await recv(a))
                await no_message(b, 0.5)
                await b.send("")
                json.loads(await recv(b))
            async with websockets.connect("ws://127.0.0.1:9001") as s:
                check(json.loads(await recv(s))["source"] == "server", "server inspector")
            await refused("ws://127.0.0.1:9002", "http://192.0.2.7")
        asyncio.run(run())
    finally:
        p.stop()


def zantero_two_processes(bindir, workdir):
    """zantero -s and zantero -c -p <port>: the client reaches the server in another process."""
    server = Program(bindir, workdir, "zantero", ["-s", "-v"], "two-server")
    client = None
    try:
        port = server.wait_stderr(r'\[CLIENT\] \[info\] "tcp://127\.0\.0\.1:(\d+)"').group(1)
        client = Program(bindir, workdir, "zantero", ["-c", "-p", port, "-v"], "two-client")
        client.wait_trace("LNP welcome zt7::server::Application")
        client.wait_trace('LNP event {"event":"changed","keyword":"store/client","value":"zantero"}')
        server.wait_stderr(r"LNP client connected: zantero")
        trace = client.trace()
        check(f"zt7::client::GuiApplication::setLnpEndpoint tcp://localhost:{port}" in trace, "client endpoint")
        check(not any("zt7::server::Application::create" in l for l in trace), "client created a server")
        # The bridge feeds a server application that was never created: logged and dropped.
        check(any("keywordHandleMessage dropped" in l for l in trace), "bridge message not dropped")
        check("keyword message dropped: the server application is not running" in client.stderr(), "no log line")
        client.stop()
        trace = client.trace()
        check(not any("Application::teardown" in l for l in trace), "teardown without a running server")
    finally:
        if client:
            client.kill()
        server.stop()


def zantero_client_endpoints(bindir, workdir):
    """Option table: the endpoint handed to the client and which applications run."""
    cases = [
        (["-c", "-p", "5555"], "tcp://localhost:5555", False),
        (["-c", "-p", "tcp://localhost:6000"], "tcp://localhost:6000", False),
        (["-c", "--port", "7000"], "tcp://localhost:7000", False),
        (["-c"], "tcp://localhost:", False),
        (["--unknown", "-c", "-p", "5556"], "tcp://localhost:5556", False),
        (["-sc"], "tcp://127.0.0.1:", True),
        (["-s", "-c", "-p", "5557"], "tcp://127.0.0.1:", True),
    ]
    for i, (args, endpoint, server) in enumerate(cases):
        p = Program(bindir, workdir, "zantero", args, f"endpoint-{i}")
        try:
            p.wait_trace("GuiApplication::exec window shown")
            trace = p.trace()
            line = next((l for l in trace if "setLnpEndpoint" in l), "")
            got = line.split("setLnpEndpoint ", 1)[1] if "setLnpEndpoint " in line else None
            if endpoint.endswith(":") and server:
                check(got and re.fullmatch(r"tcp://127\.0\.0\.1:\d+", got), f"{args}: endpoint {got}")
            else:
                check(got == endpoint, f"{args}: endpoint {got!r}, wanted {endpoint!r}")
            check(any("Application::create" in l for l in trace) == server, f"{args}: server runs {not server}")
        finally:
            p.stop()


# ---------------------------------------------------------------------------------------------
# zantero-control

def control_inproc(bindir, workdir):
    """-u inproc: the in-process server answers on 27999, the viewer is bridged to it, and the
    program stops it, removes its folder and ends cleanly."""
    # The program chooses the virtual keyboard whatever the environment said.
    p = Program(bindir, workdir, "zantero-control", ["-u", "inproc"], "control-inproc", env={"QT_IM_MODULE": "ibus"})
    try:
        p.wait_trace("ViewerGuiApplication::exec window shown")
        in_order(p.trace(), ["zt7::client::ViewerGuiApplication::configure",
                             "zt7::client::ViewerGuiApplication::input method qtvirtualkeyboard"], "input method")
        p.wait_trace('ViewerGuiApplication::event {"event":"changed","keyword":"store/client"')
        err = p.stderr()
        check(err.count("[launcher] [info] allocating server") == 1, "allocating server once")
        check(err.count("[launcher] [info] starting server") == 1, "starting server once")
        check('[launcher] [info] LKeywordServerSelection::url "inproc"' in err, "selection line")
        in_order(err.splitlines(), ["Initialize Client...", "LKeywordServerSelection::url", "allocating server",
                                    "starting server", "Start..."], "control log")
        banner_lines(p.stdout())  # on standard output
        check(len(os.listdir(p.tmp)) == 1, f"temporary folder {os.listdir(p.tmp)}")

        async def run():
            await keyword_roundtrip("ws://127.0.0.1:27999")
            await keyword_roundtrip("ws://localhost:27999", origin="http://localhost:3000")
            async with websockets.connect("ws://127.0.0.1:27999") as ws:
                await ws.send(json.dumps({"method": "get", "keyword": "VQN7/model"}))
                check(json.loads(await recv(ws))["value"] == "VQN7", "VQN7 provider")
                await ws.send(json.dumps({"method": "list"}))
                names = json.loads(await recv(ws))["names"]
                for model in ["store", "VQN7", "WZQ10", "RWA5:4", "YB60:8", "YB15:4"]:
                    check(model in names, f"provider {model} missing: {names}")
            await refused("ws://127.0.0.1:27999", "http://evil.example")
        asyncio.run(run())
    finally:
        p.stop()
    check(os.listdir(p.tmp) == [], f"temporary folder left: {os.listdir(p.tmp)}")
    err = p.stderr()
    in_order(err.splitlines(), ["Start...", "Stopped..."], "control stop log")
    trace = p.trace()
    in_order(trace, ["KeywordWebsocketServer::stop", "EntityContext::shutdownServices", "EntityContext::deactivate",
                     "EntityContext::release", "ViewerGuiApplication::~ViewerGuiApplication"], "control shut-down")
    check(not any("while the task queue runs" in l for l in trace), "shut-down under a running queue")


def control_no_selection(bindir, workdir):
    """No "u": nothing is connected until the window chooses; an unknown option drops "u"."""
    for tag, args in (("control-none", []), ("control-unknown", ["--bogus", "-u", "inproc"])):
        p = Program(bindir, workdir, "zantero-control", args, tag)
        try:
            p.wait_trace("ViewerGuiApplication::exec window shown")
            time.sleep(0.3)
        finally:
            p.stop()
        err = p.stderr()
        check('LKeywordServerSelection::url ""' in err, f"{args}: selection line")
        for text in ("allocating server", "starting server", "setting client url", "stopping server"):
            check(text not in err, f"{args}: '{text}' without a selection")


def control_url(bindir, workdir):
    """-u ws://...: the viewer connects to that keyword server (a real peer here)."""
    received = []

    async def run():
        async def handler(ws, *_):
            async for message in ws:
                received.append(message)
                await ws.send(json.dumps({"event": "changed", "keyword": "store/client", "value": "peer"}))
        async with websockets.serve(handler, "127.0.0.1", 0) as server:
            port = server.sockets[0].getsockname()[1]
            p = Program(bindir, workdir, "zantero-control", ["--url", f"ws://127.0.0.1:{port}"], "control-url")
            try:
                end = time.monotonic() + LIMIT
                while not received and time.monotonic() < end:
                    await asyncio.sleep(0.05)
                check(received, "viewer did not send to the selected URL")
                check(json.loads(received[0]) == {"method": "set", "keyword": "store/client",
                                                  "value": "zantero-control"}, f"message {received[0]}")
                end = time.monotonic() + LIMIT
                while not any("ViewerGuiApplication::event" in l for l in p.trace()) and time.monotonic() < end:
                    await asyncio.sleep(0.05)
                check(any("ViewerGuiApplication::event" in l for l in p.trace()), "viewer saw no event")
                check("[launcher] [info] setting client url" in p.stderr(), "setting client url")
                check("allocating server" not in p.stderr(), "server allocated for a URL")
            finally:
                p.proc.send_signal(signal.SIGTERM)
                for _ in range(int(LIMIT / 0.05)):
                    if p.proc.poll() is not None:
                        break
                    await asyncio.sleep(0.05)
                p.stop()
    asyncio.run(run())


def control_port_taken(bindir, workdir):
    """27999 taken: the failed start is logged, the program goes on and ends cleanly."""
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 27999))
    blocker.listen(1)
    try:
        p = Program(bindir, workdir, "zantero-control", ["-u", "inproc"], "control-taken")
        try:
            p.wait_trace("ViewerGuiApplication::exec window shown")
            p.wait_stderr(r"the in-process keyword server did not start")
        finally:
            p.stop()
        check(os.listdir(p.tmp) == [], f"temporary folder left: {os.listdir(p.tmp)}")
    finally:
        blocker.close()


# ---------------------------------------------------------------------------------------------
# zantero-designer

def designer(bindir, workdir):
    """The designer's keyword server: system-chosen port, URL on localhost, log order, shut-down
    with the queue stopped first, folder removed."""
    p = Program(bindir, workdir, "zantero-designer", [], "designer", env={"LUMEKO_ALLOW_SECURE": "1"})
    try:
        port = int(p.wait_stderr(r'\[launcher\] \[info\] Initialize Connection\.\.\. "ws://localhost:(\d+)"').group(1))
        check(port not in (0, 27999), f"port {port}")
        p.wait_trace('DesignerGuiApplication::event {"event":"changed","keyword":"store/client"')
        in_order(p.stderr().splitlines(), [" ", "/___", "Initialize Client...", "Initialize Server...",
                                           "Initialize Connection...", "Start..."], "designer log")
        check(any(f"setKeywordServiceUrl ws://localhost:{port}" in l for l in p.trace()), "client URL")

        async def run():
            await keyword_roundtrip(f"ws://127.0.0.1:{port}")
            async with websockets.connect(f"ws://127.0.0.1:{port}") as ws:
                await ws.send(json.dumps({"method": "list"}))
                check(json.loads(await recv(ws))["names"] == ["store"], "designer providers")
            await refused(f"ws://127.0.0.1:{port}", "https://evil.example")
        asyncio.run(run())
    finally:
        p.stop()
    check(os.listdir(p.tmp) == [], f"temporary folder left: {os.listdir(p.tmp)}")
    trace = p.trace()
    in_order(trace, ["KeywordWebsocketServer::stop", "EntityContext::deactivate", "EntityContext::shutdownServices",
                     "EntityContext::release", "DesignerGuiApplication::~DesignerGuiApplication"], "designer shut-down")
    check(not any("while the task queue runs" in l for l in trace), "shut-down under a running queue")
    in_order(p.stderr().splitlines(), ["Start...", "Stopped..."], "designer stop log")


SCENARIOS = {f.__name__: f for f in [
    zantero_default, zantero_server_alone, zantero_server_inspector, zantero_inspector_port_taken,
    zantero_inspectors, zantero_two_processes,
    zantero_client_endpoints, zantero_log_folder_not_creatable, control_inproc, control_no_selection, control_url, control_port_taken, designer]}

if __name__ == "__main__":
    run_scenario(SCENARIOS)
