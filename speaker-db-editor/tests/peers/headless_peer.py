"""Drives the hollin program in headless mode as a browser would, over the web
channel's JSON protocol. Usage: headless_peer.py <program> <scenario> <work folder>"""
import sys
sys.dont_write_bytecode = True  # keep the source tree clean

import asyncio
import json
import os
import socket
import sys

import websockets

from webchannel import Channel, Failure, Program, check, run_scenarios


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def headless(program_path, *args, env=None, cwd=None):
    program = await Program(program_path, ["--wsPort=65536", *args], env=env, cwd=cwd).start()
    return program, await program.port()


async def expect_refused(port, origin, status=403):
    try:
        channel = await Channel.open(port, origin=origin, init=False)
    except websockets.InvalidStatusCode as e:
        check(e.status_code == status, f"origin {origin!r}: status {e.status_code}, wanted {status}")
        return
    await channel.close()
    raise Failure(f"origin {origin!r} was accepted")


async def expect_accepted(port, origin):
    channel = await Channel.open(port, origin=origin)
    check("lumekoServices" in channel.objects, f"origin {origin!r}: no backend object")
    await channel.close()


async def scenario_protocol(program_path, work):
    project = os.path.join(work, "demo.hln")
    program, port = await headless(program_path, project)
    try:
        ch = await Channel.open(port)
        services = ch.objects["lumekoServices"]
        names = {m[0] for m in services["methods"]}
        for name in ["openSaveAsDialog", "openFileDialog", "closeWindow", "openHelp", "saveFile", "encryptAndSave",
                     "loadFile", "existsFile", "send"]:
            check(name in names, f"method {name} missing")
        signals = {s[0] for s in services["signals"]}
        for name in ["receive", "requestCloseWindow", "acknowledgeCloseWindow"]:
            check(name in signals, f"signal {name} missing")
        check(ch.property_value("startupProject") == project,
              f"startupProject {ch.property_value('startupProject')!r}")

        # Change sets: the whole state first, then nothing, then everything again after "reconnect".
        await ch.connect_signal("receive")
        await ch.invoke("send", {"id": 7, "method": "getChangeSet"})
        reply = (await ch.next_signal("receive"))[0]
        check(reply == {"id": 7, "result": [{"op": "replace", "path": "", "value": {"services": []}}]},
              f"first change set {reply}")
        await ch.invoke("send", {"id": "b", "method": "getChangeSet"})
        reply = (await ch.next_signal("receive"))[0]
        check(reply == {"id": "b", "result": []}, f"second change set {reply}")
        await ch.invoke("send", {"method": "reconnect"})
        await ch.invoke("send", {"method": "unknown"})
        await ch.invoke("send", {"method": 5})
        await ch.invoke("send", {"method": "getChangeSet"})
        reply = (await ch.next_signal("receive"))[0]
        check(reply == {"id": None, "result": [{"op": "replace", "path": "", "value": {"services": []}}]},
              f"change set after reconnect {reply}")

        # Files as byte arrays.
        target = os.path.join(work, "bytes.bin")
        ok = await ch.invoke("saveFile", target, [104, 105, 256, -1, 1.5, "x"])
        check(ok is True, f"saveFile returned {ok}")
        with open(target, "rb") as f:
            data = f.read()
        check(data == bytes([0x68, 0x69, 0x00, 0xFF, 0x00, 0x00]), f"saved bytes {data!r}")
        check(await ch.invoke("loadFile", target) == [104, 105, 0, 255, 0, 0], "loadFile")
        check(await ch.invoke("loadFile", os.path.join(work, "missing")) == [], "loadFile of a missing file")
        check(await ch.invoke("existsFile", work) is True, "existsFile of a folder")
        check(await ch.invoke("existsFile", os.path.join(work, "missing")) is False, "existsFile of nothing")
        bad = os.path.join(work, "no-such-folder", "x.hln")
        check(await ch.invoke("saveFile", bad, [1]) is False, "saveFile into a missing folder")
        await program.wait_line(r"\[CLIENT\] \[warning\] Could not open file for writing: \"" + bad)

        # The close handshake's answer is a signal.
        await ch.connect_signal("acknowledgeCloseWindow")
        await ch.invoke("closeWindow")
        await ch.next_signal("acknowledgeCloseWindow")

        # The property: a new value comes back as a property update (its notify signal).
        await ch.set_property("startupProject", "/elsewhere/other.hln")
        await ch.ws.send(json.dumps({"type": 4}))
        update = await asyncio.wait_for(ch.property_updates.get(), 15)
        values = [entry.get("properties", {}) for entry in update.get("data", [])]
        check(any("/elsewhere/other.hln" in v.values() for v in values), f"property update {update}")
        await ch.close()
    finally:
        await program.stop()


async def scenario_bad_frames(program_path, work):
    program, port = await headless(program_path)
    try:
        ch = await Channel.open(port)
        await ch.ws.send("this is not json")
        await program.wait_line(r"\[CLIENT\] \[warning\] Failed to parse text message as JSON object: "
                                r"\"this is not json\" Error is: \"")
        await ch.ws.send("[1, 2]")
        await program.wait_line(r"\[CLIENT\] \[warning\] Received JSON message that is not an object: .*\[1, 2\]")
        await ch.ws.send(b"\x00\x01binary")
        check(await ch.invoke("existsFile", work) is True, "the connection no longer answers")
        await ch.close()
    finally:
        await program.stop()


async def scenario_two_connections(program_path, work):
    program, port = await headless(program_path, os.path.join(work, "shared.hln"))
    try:
        a = await Channel.open(port)
        b = await Channel.open(port)
        for ch in (a, b):
            check(ch.property_value("startupProject") == os.path.join(work, "shared.hln"), "startup project")
            await ch.connect_signal("receive")
        await a.invoke("send", {"id": 1, "method": "getChangeSet"})
        check(len((await a.next_signal("receive"))[0]["result"]) == 1, "a: first change set")
        await a.invoke("send", {"id": 2, "method": "getChangeSet"})
        check((await a.next_signal("receive"))[0]["result"] == [], "a: second change set")
        # b has its own change-set state: its first reply is complete.
        await b.invoke("send", {"id": 3, "method": "getChangeSet"})
        reply = (await b.next_signal("receive"))[0]
        check(reply["id"] == 3 and reply["result"][0]["op"] == "replace", f"b: first change set {reply}")
        # Signals reach only their own connection.
        check(a.signals.empty(), "a received b's reply")
        await a.close()
        await asyncio.sleep(0.3)
        await b.invoke("send", {"id": 4, "method": "getChangeSet"})
        check((await b.next_signal("receive"))[0] == {"id": 4, "result": []}, "b after a left")
        await b.close()
    finally:
        await program.stop()


async def scenario_origins(program_path, work):
    program, port = await headless(program_path)
    try:
        for origin in [None, "http://localhost", "http://localhost:8080", "https://127.0.0.1:1", "http://[::1]:5"]:
            await expect_accepted(port, origin)
        for origin in ["http://evil.example", "null", "http://localhost.evil.example", "file://",
                       "http://user@localhost:80", "ftp://localhost"]:
            await expect_refused(port, origin)
        await program.wait_line(r"\[launcher\] \[warning\] Refused WebSocket connection from origin: \"null\"")
        await program.wait_line(r"Refused WebSocket connection from origin: \"http://evil.example\"")
    finally:
        await program.stop()
    program, port = await headless(program_path,
                                   env={"HLN_ALLOWED_ORIGINS": "null, http://trusted.example:8000/"})
    try:
        await expect_accepted(port, "null")
        await expect_accepted(port, "http://trusted.example:8000")
        await expect_accepted(port, "http://localhost:3000")
        await expect_refused(port, "http://trusted.example:8001")
    finally:
        await program.stop()


async def scenario_caps(program_path, work):
    program, port = await headless(program_path, env={"HLN_MAX_CONNECTIONS": "2", "HLN_MAX_MESSAGE_BYTES": "4096"})
    try:
        a = await Channel.open(port)
        b = await Channel.open(port)
        c = await Channel.open(port, init=False)
        await asyncio.wait_for(c.reader, 15)
        check(c.ws.close_code == 1008, f"third connection: close code {c.ws.close_code}")
        await program.wait_line(r"Refused WebSocket connection, connection limit reached: 2")
        # A frame above the cap ends that connection only.
        await a.ws.send(json.dumps({"type": 6, "pad": "x" * 10000}))
        await asyncio.wait_for(a.reader, 15)
        check(a.ws.close_code == 1009, f"oversized frame: close code {a.ws.close_code}")
        check(await b.invoke("existsFile", work) is True, "b no longer answers")
        # The place a left is free again.
        for _ in range(50):
            d = await Channel.open(port, init=False)
            try:
                await asyncio.wait_for(d.init(), 2)
                break
            except (asyncio.TimeoutError, websockets.ConnectionClosed):
                await d.close()
                await asyncio.sleep(0.1)
        else:
            raise Failure("no new connection after one left")
        check(await d.invoke("existsFile", work) is True, "new connection does not answer")
        await b.close()
        await d.close()
    finally:
        await program.stop()


async def scenario_command_line(program_path, work):
    # HLN_WS_PORT selects headless mode on that port.
    port = free_port()
    program = await Program(program_path, env={"HLN_WS_PORT": str(port)}).start()
    try:
        check(await program.port() == port, "HLN_WS_PORT ignored")
        await expect_accepted(port, None)
    finally:
        await program.stop()
    # An explicit wsPort wins over the environment; 0 and a non-number mean window mode.
    for args in (["--wsPort=0"], ["--wsPort", "abc"]):
        program = await Program(program_path, args, env={"HLN_WS_PORT": str(port)}).start()
        try:
            await program.wait_line(r"\[launcher\] \[info\] Start\.\.\.")
            check(not program.has_line("Started WebSocket Server"), f"{args}: headless mode")
        finally:
            await program.stop()
    # A port above 16 bits is cut: 65536 listens on a port the system chooses.
    program = await Program(program_path, ["--wsPort=65536"]).start()
    try:
        chosen = await program.port()
        check(chosen != 0, "port 0 reported")
        await expect_accepted(chosen, None)
    finally:
        await program.stop()
    # Startup projects: only a last argument ending in ".hln".
    cases = [
        (["--wsPort=65536", "sub/demo.hln"], "sub/demo.hln"),
        (["--wsPort=65536", "demo.HLN"], ""),
        (["--wsPort=65536", "first.hln", "other"], ""),
        (["--wsPort=65536", "/abs/path/x.hln"], "/abs/path/x.hln"),
        (["--wsPort=65536"], ""),
    ]
    for args, expected in cases:
        program = await Program(program_path, args).start()
        try:
            ch = await Channel.open(await program.port())
            got = ch.property_value("startupProject")
            check(got == expected, f"{args}: startupProject {got!r}, wanted {expected!r}")
            await ch.close()
        finally:
            await program.stop()


async def scenario_port_in_use(program_path, work):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        program = await Program(program_path, [f"--wsPort={port}"]).start()
        try:
            code = await program.wait_exit()
        finally:
            await program.stop()
        check(code != 0, "exit status 0 although the port is in use")
        check(program.has_line(rf"\[launcher\] \[fatal\] Failed to open WebSocket server on port: {port}$"),
              "fatal line missing")
        check(not program.has_line(r"Start\.\.\."), "event loop entered")


if __name__ == "__main__":
    sys.exit(run_scenarios(globals()))
