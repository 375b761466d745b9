"""Loads the web front end into headless Chromium, served over HTTP from the web
folder, connected to a headless hollin over the web channel; drives the page
through the DevTools protocol. Usage: chromium_peer.py <program> <scenario> <work folder> <web folder>"""
import sys
sys.dont_write_bytecode = True  # keep the source tree clean

import asyncio
import atexit
import functools
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websockets

from webchannel import Failure, Program, check, run_scenarios

TIMEOUT = 20


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class StaticServer:
    """A loopback HTTP server for the web folder: the editor's own file server (its
    runner named in HOLLIN_HTTP_SERVER), else Python's."""

    def __init__(self, root):
        self.root = root
        self.process = None
        tool = os.environ.get("HOLLIN_HTTP_SERVER")
        if tool:
            self.process = subprocess.Popen([tool, root], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            m = None
            while m is None:
                line = self.process.stdout.readline()
                check(line != "", "the file server ended before listening")
                m = re.match(r"PORT (\d+)", line)
            self.port = int(m.group(1))
        else:
            handler = functools.partial(QuietHandler, directory=root)
            self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
            self.port = self.httpd.server_address[1]
            threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        if self.process:
            self.process.stdin.close()  # the server ends when its input closes
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        else:
            self.httpd.shutdown()
            self.httpd.server_close()


class Browser:
    def __init__(self, url, extra_args=()):
        self.profile = tempfile.mkdtemp(prefix="hollin-chromium-")
        # Its helper processes write into the profile too: they share a process group of their
        # own, which close() ends as a whole before the profile is removed.
        self.process = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
             "--remote-debugging-port=0", f"--user-data-dir={self.profile}", *extra_args, url],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.ended = False
        atexit.register(self._end)
        self.next_id = 0

    async def attach(self):
        loop = asyncio.get_running_loop()
        line = ""
        while "DevTools listening on" not in line:
            line = await asyncio.wait_for(loop.run_in_executor(None, self.process.stderr.readline), TIMEOUT)
            check(line != "", "chromium ended before listening")
        port = int(re.search(r"ws://127\.0\.0\.1:(\d+)/", line).group(1))
        for _ in range(100):
            targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5))
            pages = [t for t in targets if t.get("type") == "page"]
            if pages:
                break
            await asyncio.sleep(0.1)
        self.ws = await websockets.connect(pages[0]["webSocketDebuggerUrl"], max_size=None)
        return self

    async def evaluate(self, expression):
        self.next_id += 1
        await self.ws.send(json.dumps({"id": self.next_id, "method": "Runtime.evaluate", "params": {
            "expression": expression, "awaitPromise": True, "returnByValue": True}}))
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), TIMEOUT))
            if message.get("id") == self.next_id:
                result = message["result"]
                if "exceptionDetails" in result:
                    raise Failure(f"page error for {expression!r}: {result['exceptionDetails']}")
                return result["result"].get("value")

    async def wait_for(self, expression, text):
        last = None
        for _ in range(int(TIMEOUT / 0.1)):
            try:
                if await self.evaluate(expression):
                    return
            except Failure as e:  # the page may not be there yet
                last = e
            await asyncio.sleep(0.1)
        raise Failure(f"page never reached: {text} ({last})")

    def _end(self):
        """Ends the browser and its helpers and removes the profile; also at exit, when a
        scenario failed before it closed the browser."""
        if self.ended:
            return
        self.ended = True
        for signum in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.process.pid, signum)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(10)
                break
            except subprocess.TimeoutExpired:
                pass
        # Helpers may outlive the browser for a moment.
        for _ in range(100):
            try:
                os.killpg(self.process.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # The browser keeps its singleton socket in a folder of its own, which a link in the
        # profile names.
        try:
            socket_dir = os.path.dirname(os.readlink(os.path.join(self.profile, "SingletonSocket")))
            if os.path.basename(socket_dir).startswith("org.chromium.Chromium."):
                shutil.rmtree(socket_dir, ignore_errors=True)
        except OSError:
            pass
        shutil.rmtree(self.profile, ignore_errors=True)

    async def close(self):
        try:
            await self.ws.close()
        except Exception:
            pass
        self._end()


def call(method, *args):
    """JavaScript for a promise of a backend call through qwebchannel.js."""
    parts = ", ".join(json.dumps(a) for a in args)
    return f"new Promise((resolve) => window.hollin.services.{method}({parts}{', ' if parts else ''}resolve))"


FAKE_DEVICE = {
    "deviceName": "<img src=x onerror=\"window.pwned=1\">Amp",
    "serviceName": "<b>Amp One</b>._lumekolink._tcp.local",
    "channels": 2, "mute": [False, True], "power": True, "online": False, "progress": 0.5,
    "analogInputs": [[False, True], [False, False]], "danteInputs": [[False], [True]], "aesInputs": [[], []],
    "gainreductionAmpGr": [0, 0], "gainreductionPeak": [0, 0], "gainreductionRms": [0, 0],
}


async def scenario_page(program_path, work, web):
    project = os.path.join(work, "demo.hln")
    with open(project, "w") as f:
        json.dump({"format": "hollin-project", "version": 1, "speakerDatabase": "{\"speakers\": []}",
                   "speakerSettings": {}}, f)
    program = await Program(program_path, ["--wsPort=65536", project]).start()
    server = StaticServer(web)
    browser = None
    try:
        ws_port = await program.port()
        browser = Browser(f"http://127.0.0.1:{server.port}/index.html?ws={ws_port}")
        await browser.attach()
        await browser.wait_for("document.getElementById('connection-status').textContent === 'connected'",
                               "connected")
        await browser.wait_for("window.hollin.changeSets >= 2", "change sets polled")
        check(await browser.evaluate("document.getElementById('device-count').textContent") == "0", "device count")
        check(await browser.evaluate("document.getElementById('no-devices').hidden") is False, "empty list text")
        check(await browser.evaluate("window.hollin.services.startupProject") == project, "startup project")
        await browser.wait_for("document.getElementById('project-name').textContent === 'demo.hln'",
                               "startup project opened")
        check(await browser.evaluate("document.getElementById('speaker-database').value") == "{\"speakers\": []}",
              "project content")

        # The backend through qwebchannel.js.
        target = os.path.join(work, "from-browser.bin")
        check(await browser.evaluate(call("saveFile", target, [104, 105, 256, -1])) is True, "saveFile")
        with open(target, "rb") as f:
            check(f.read() == bytes([0x68, 0x69, 0x00, 0xFF]), "bytes written from the browser")
        check(await browser.evaluate(call("loadFile", target)) == [104, 105, 0, 255], "loadFile")
        check(await browser.evaluate(call("existsFile", work)) is True, "existsFile")
        check(await browser.evaluate(call("saveFile", os.path.join(work, "none", "x"), [1])) is False,
              "saveFile failure")

        # Saving the project through the page's own save path.
        saved = os.path.join(work, "saved.hln")
        check(await browser.evaluate(f"new Promise((r) => window.hollin.writeProject({json.dumps(saved)}, r))")
              is True, "writeProject")
        with open(saved) as f:
            check(json.load(f)["speakerDatabase"] == "{\"speakers\": []}", "saved project")

        # Names from the network are text, never markup.
        patch = {"id": 0, "result": [{"op": "replace", "path": "", "value": {"services": [FAKE_DEVICE]}}]}
        await browser.evaluate(f"window.hollin.onReceive({json.dumps(patch)}), true")
        await browser.wait_for("document.getElementById('device-count').textContent === '1'", "device shown")
        check(await browser.evaluate("document.querySelectorAll('#devices img, #devices b').length") == 0,
              "markup from a device name was inserted")
        check(await browser.evaluate("document.querySelector('.device-name').textContent")
              == FAKE_DEVICE["deviceName"], "device name text")
        check(await browser.evaluate("document.querySelector('.service-name').textContent")
              == FAKE_DEVICE["serviceName"], "service name text")
        check(await browser.evaluate("window.pwned === undefined"), "script from a device name ran")
        check(await browser.evaluate("Array.from(document.querySelectorAll('#devices select')).map(s => s.value)")
              == ["Analog 2", "Dante 1"], "selected inputs")
        check(await browser.evaluate("Array.from(document.querySelectorAll('#devices td input')).map(b => b.checked)")
              == [False, True], "mute boxes")
        # A change set against that state: one replace.
        patch = {"id": 1, "result": [{"op": "replace", "path": "/services/0/power", "value": False},
                                     {"op": "add", "path": "/services/-", "value": dict(FAKE_DEVICE, deviceName="Two")}]}
        await browser.evaluate(f"window.hollin.onReceive({json.dumps(patch)}), true")
        await browser.wait_for("document.getElementById('device-count').textContent === '2'", "added device shown")
        check(await browser.evaluate("window.hollin.state.services[0].power") is False, "patched power")
        # Controls send commands (no device behind them yet: nothing happens, nothing breaks).
        await browser.evaluate("document.querySelector('.device-head input').click(), true")
        check(await browser.evaluate(call("existsFile", work)) is True, "backend alive after a command")
        await browser.close()
        browser = None
    finally:
        if browser:
            await browser.close()
        server.close()
        await program.stop()


async def scenario_foreign_origin(program_path, work, web):
    program = await Program(program_path, ["--wsPort=65536"]).start()
    server = StaticServer(web)
    browser = None
    try:
        ws_port = await program.port()
        # A page from another site (resolved to this machine) must not reach the backend.
        browser = Browser(f"http://evil.test:{server.port}/index.html?ws={ws_port}",
                          ["--host-resolver-rules=MAP evil.test 127.0.0.1"])
        await browser.attach()
        await browser.wait_for("/cannot connect|disconnected/.test("
                               "document.getElementById('connection-status').textContent)", "refused")
        check(await browser.evaluate("window.hollin.services === null"), "backend reached")
        await program.wait_line(r"Refused WebSocket connection from origin: \"http://evil\.test:")
    finally:
        if browser:
            await browser.close()
        server.close()
        await program.stop()


async def scenario_devices_page(program_path, work, web):
    from devices_peer import calls, full_name, mdns, write_sims
    env = write_sims(work, [mdns("Amp One", "YB30:8", "One"), mdns("Amp Two", "YB15:4", "Two")])
    program = await Program(program_path, ["--wsPort=65536"], env=env).start()
    server = StaticServer(web)
    browser = None
    try:
        ws_port = await program.port()
        browser = Browser(f"http://127.0.0.1:{server.port}/index.html?ws={ws_port}")
        await browser.attach()
        await browser.wait_for("document.getElementById('device-count').textContent === '2'", "two devices listed")
        names = await browser.evaluate("Array.from(document.querySelectorAll('.device-name')).map(e => e.textContent)")
        check(names == ["One", "Two"], f"listed names {names}")
        # Mute channel 1 of the second device through its box.
        mute_box = "document.querySelectorAll('.device')[1].querySelectorAll('td input')[0]"
        check(await browser.evaluate(f"{mute_box}.checked") is False, "mute box before")
        await browser.evaluate(f"{mute_box}.click(), true")
        await browser.wait_for("window.hollin.state.services[1].mute[0] === true", "mute in the state")
        await browser.wait_for(f"{mute_box}.checked === true", "mute box after")
        muted = calls(work, "setUserMute", full_name("Amp Two"))
        check(muted and muted[-1]["args"] == [0, True], f"setUserMute calls {muted}")
        await browser.evaluate(f"{mute_box}.click(), true")
        await browser.wait_for("window.hollin.state.services[1].mute[0] === false", "unmuted")
        check(await browser.evaluate("window.hollin.state.services[0].mute.every(m => m === false)"), "other device")
        await browser.close()
        browser = None
    finally:
        if browser:
            await browser.close()
        server.close()
        await program.stop()


if __name__ == "__main__":
    sys.exit(run_scenarios(globals(), extra_arguments=1))
