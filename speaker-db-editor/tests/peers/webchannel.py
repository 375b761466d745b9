"""A small client of the Qt web channel protocol over a WebSocket, and a runner for
the hollin program, for the tests' real-peer checks."""
import asyncio
import atexit
import json
import os
import re
import shutil
import signal
import sys
import tempfile

import websockets

# The test Python that every component's peers share; the editor's peers take it from here.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../common/testing/python"))
from whole_lines import whole_lines  # noqa: F401 (for the peers)

TIMEOUT = 15
# Longest log line the runner reads.
LONGEST_LINE = 32 * 1024 * 1024

SIGNAL, PROPERTY_UPDATE, INIT, IDLE, DEBUG, INVOKE, CONNECT_SIGNAL, DISCONNECT_SIGNAL, SET_PROPERTY, RESPONSE = range(1, 11)


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


class Channel:
    """One WebSocket connection speaking the web channel's JSON messages."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.responses = {}
        self.signals = asyncio.Queue()
        self.property_updates = asyncio.Queue()
        self.objects = {}
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def open(cls, port, origin=None, init=True):
        headers = {}
        ws = await asyncio.wait_for(
            # No keep-alive pings, as the page sends none: a program busy with a flood answers them
            # late, and the client would give up on a connection that is working.
            websockets.connect(f"ws://127.0.0.1:{port}", origin=origin, max_size=None, extra_headers=headers,
                               ping_interval=None),
            TIMEOUT)
        channel = cls(ws)
        if init:
            await channel.init()
        return channel

    async def _read(self):
        try:
            async for frame in self.ws:
                message = json.loads(frame)
                if message.get("type") == RESPONSE:
                    future = self.responses.pop(message.get("id"), None)
                    if future and not future.done():
                        future.set_result(message.get("data"))
                elif message.get("type") == SIGNAL:
                    await self.signals.put(message)
                elif message.get("type") == PROPERTY_UPDATE:
                    await self.property_updates.put(message)
        except websockets.ConnectionClosed:
            pass

    async def request(self, message):
        self.next_id += 1
        message["id"] = self.next_id
        future = asyncio.get_running_loop().create_future()
        self.responses[self.next_id] = future
        await self.ws.send(json.dumps(message))
        return await asyncio.wait_for(future, TIMEOUT)

    async def init(self):
        self.objects = await self.request({"type": INIT})
        await self.ws.send(json.dumps({"type": IDLE}))
        return self.objects

    def _index(self, obj, kind, name):
        for entry in self.objects[obj][kind]:
            if entry[0] == name:
                return entry[1]
        raise Failure(f"{obj} has no {kind} {name}")

    async def invoke(self, name, *args, obj="lumekoServices"):
        result = await self.request({"type": INVOKE, "object": obj, "method": self._index(obj, "methods", name),
                                     "args": list(args)})
        await self.ws.send(json.dumps({"type": IDLE}))
        return result

    async def connect_signal(self, name, obj="lumekoServices"):
        await self.ws.send(json.dumps({"type": CONNECT_SIGNAL, "object": obj,
                                       "signal": self._index(obj, "signals", name)}))

    async def next_signal(self, name, obj="lumekoServices"):
        index = self._index(obj, "signals", name)
        while True:
            message = await asyncio.wait_for(self.signals.get(), TIMEOUT)
            if message.get("object") == obj and message.get("signal") == index:
                return message.get("args", [])

    def property_value(self, name, obj="lumekoServices"):
        for entry in self.objects[obj]["properties"]:
            if entry[1] == name:
                return entry[3]
        raise Failure(f"{obj} has no property {name}")

    async def set_property(self, name, value, obj="lumekoServices"):
        for entry in self.objects[obj]["properties"]:
            if entry[1] == name:
                await self.ws.send(json.dumps({"type": SET_PROPERTY, "object": obj, "property": entry[0],
                                               "value": value}))
                return
        raise Failure(f"{obj} has no property {name}")

    async def close(self):
        await self.ws.close()
        self.reader.cancel()


class Program:
    """The hollin program with its log (standard error) collected line by line."""

    def __init__(self, path, args=(), env=None, cwd=None):
        self.path = path
        self.args = list(args)
        self.env = dict(os.environ)
        self.runtime_dir = tempfile.mkdtemp(prefix="hollin-xdg-")
        os.chmod(self.runtime_dir, 0o700)
        # Also when a scenario fails before it stops the program.
        atexit.register(shutil.rmtree, self.runtime_dir, True)
        self.env["XDG_RUNTIME_DIR"] = self.runtime_dir
        self.env.setdefault("QT_QPA_PLATFORM", "offscreen")
        self.env.setdefault("QTWEBENGINE_DISABLE_SANDBOX", "1")
        self.env.pop("HLN_WS_PORT", None)
        self.env.pop("HLN_ALLOWED_ORIGINS", None)
        self.env.update(env or {})
        self.cwd = cwd
        self.lines = []
        self.changed = asyncio.Event()
        self.proc = None

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            self.path, *self.args, env=self.env, cwd=self.cwd,
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE,
            # A line far too long is read whole, so that a check can measure it.
            limit=LONGEST_LINE)
        self.reader = asyncio.ensure_future(self._read())
        return self

    async def _read(self):
        while True:
            line = await self.proc.stderr.readline()
            if not line:
                break
            text = line.decode("utf-8", "replace").rstrip("\n")
            print("hollin:", text, flush=True)
            self.lines.append(text)
            self.changed.set()

    async def wait_line(self, pattern, timeout=TIMEOUT):
        regex = re.compile(pattern)

        async def scan():
            seen = 0
            while True:
                for line in self.lines[seen:]:
                    m = regex.search(line)
                    if m:
                        return m
                seen = len(self.lines)
                if self.proc.returncode is not None and self.reader.done():
                    raise Failure(f"program ended without a line matching {pattern!r}")
                self.changed.clear()
                try:
                    await asyncio.wait_for(self.changed.wait(), 0.5)
                except asyncio.TimeoutError:
                    pass
        try:
            return await asyncio.wait_for(scan(), timeout)
        except asyncio.TimeoutError:
            raise Failure(f"no log line matching {pattern!r}")

    def has_line(self, pattern):
        regex = re.compile(pattern)
        return any(regex.search(line) for line in self.lines)

    async def port(self):
        m = await self.wait_line(r"\[launcher\] \[info\] Started WebSocket Server on port: (\d+)")
        return int(m.group(1))

    async def wait_exit(self, timeout=TIMEOUT):
        code = await asyncio.wait_for(self.proc.wait(), timeout)
        await asyncio.wait_for(self.reader, timeout)
        return code

    async def stop(self):
        if self.proc and self.proc.returncode is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                await asyncio.wait_for(self.proc.wait(), TIMEOUT)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()
        if self.proc:
            try:
                await asyncio.wait_for(self.reader, TIMEOUT)
            except asyncio.TimeoutError:
                pass
        if not self.proc or self.proc.returncode is not None:
            shutil.rmtree(self.runtime_dir, ignore_errors=True)


def run_scenarios(namespace, extra_arguments=0, time_limit=240):
    """Runs the scenario named on the command line (program, scenario, work folder, then
    extra_arguments more for the scenario) from the scenario_* functions of namespace; the
    exit status tells the test."""
    scenarios = {name[len("scenario_"):]: fn for name, fn in namespace.items() if name.startswith("scenario_")}
    program_path, scenario, work = sys.argv[1:4]
    extra = sys.argv[4:4 + extra_arguments]
    os.makedirs(work, exist_ok=True)
    try:
        asyncio.run(asyncio.wait_for(scenarios[scenario](program_path, work, *extra), time_limit))
    except Failure as e:
        print("FAILED:", e, flush=True)
        return 1
    print("PASSED", flush=True)
    return 0
