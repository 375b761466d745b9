"""Drives the devices of a headless hollin over the web channel: simulated mDNS and
audio-network discovery, simulated amplifiers with their call log.
Usage: devices_peer.py <program> <scenario> <work folder> [<web folder>]"""
import sys
sys.dont_write_bytecode = True  # keep the source tree clean

import asyncio
import json
import os

import websockets

from webchannel import Channel, Failure, Program, check, run_scenarios, whole_lines

MDNS_TYPE = {"type": "_lumekolink._tcp", "domain": "local", "host": "amp.local", "ip": "127.0.0.1", "port": 50001,
             "interface": 1}
KEYS = ["aesInputs", "analogInputs", "channels", "danteInputs", "deviceName", "gainreductionAmpGr",
        "gainreductionPeak", "gainreductionRms", "mute", "online", "power", "progress", "serviceName"]


def mdns(instance, amp_type, name, at_ms=0, until_ms=None):
    entry = dict(MDNS_TYPE, instance=instance, txt={"ampType": amp_type, "deviceName": name}, at_ms=at_ms)
    if until_ms is not None:
        entry["until_ms"] = until_ms
    return entry


def full_name(instance):
    return instance + "._lumekolink._tcp.local"


def write_sims(work, mdns_services=(), network_devices=()):
    env = {"LUMEKO_AMP_SIM_LOG": os.path.join(work, "calls.jsonl")}
    path = os.path.join(work, "mdns.json")
    with open(path, "w") as f:
        json.dump({"services": list(mdns_services)}, f)
    env["LUMEKO_MDNS_SIM"] = path
    path = os.path.join(work, "ulmex.json")
    with open(path, "w") as f:
        json.dump({"devices": list(network_devices)}, f)
    env["LUMEKO_ULMEX_SIM"] = path
    return env


def calls(work, call=None, service=None):
    path = os.path.join(work, "calls.jsonl")
    if not os.path.exists(path):
        return []
    # The program appends to it as it goes: a line not yet whole is left for a later look.
    entries = [json.loads(line) for line in whole_lines(path).splitlines() if line.strip()]
    return [e for e in entries if (call is None or e["call"] == call) and (service is None or e["service"] == service)]


class Editor:
    """One browser's view: its channel and the state it built from change sets."""

    def __init__(self, channel):
        self.ch = channel
        self.state = None
        self.next_id = 100

    @classmethod
    async def open(cls, port):
        editor = cls(await Channel.open(port))
        await editor.ch.connect_signal("receive")
        return editor

    async def send(self, method, **params):
        request = {"method": method}
        if params:
            request["params"] = params
        await self.ch.invoke("send", request)

    async def change_set(self, request_id=None):
        self.next_id += 1
        rid = self.next_id if request_id is None else request_id
        await self.ch.invoke("send", {"id": rid, "method": "getChangeSet"})
        reply = (await self.ch.next_signal("receive"))[0]
        check(reply["id"] == rid, f"reply id {reply['id']!r}, wanted {rid!r}")
        self.state = apply_patch(self.state, reply["result"])
        return reply["result"]

    async def wait(self, condition, text, timeout=20):
        for _ in range(int(timeout / 0.1)):
            await self.change_set()
            if condition(self.services()):
                return
            await asyncio.sleep(0.1)
        raise Failure(f"never reached: {text}; state {json.dumps(self.state)[:2000]}")

    async def wait_patch(self, text, timeout=20):
        """The next non-empty change set."""
        for _ in range(int(timeout / 0.1)):
            patch = await self.change_set()
            if patch:
                return patch
            await asyncio.sleep(0.1)
        raise Failure(f"no change set for {text}")

    def services(self):
        return (self.state or {}).get("services", [])

    def device(self, service):
        for d in self.services():
            if d["serviceName"] == service:
                return d
        return None


def pointer(path):
    return [t.replace("~1", "/").replace("~0", "~") for t in path.split("/")[1:]] if path else []


def apply_patch(doc, ops):
    for op in ops:
        tokens = pointer(op["path"])
        if not tokens:
            check(op["op"] in ("replace", "add"), f"root op {op}")
            doc = op["value"]
            continue
        parent = doc
        for t in tokens[:-1]:
            parent = parent[int(t)] if isinstance(parent, list) else parent[t]
        key = tokens[-1]
        if isinstance(parent, list):
            index = len(parent) if key == "-" else int(key)
            if op["op"] == "add":
                parent.insert(index, op["value"])
            elif op["op"] == "replace":
                parent[index] = op["value"]
            elif op["op"] == "remove":
                del parent[index]
            else:
                raise Failure(f"unexpected op {op}")
        else:
            if op["op"] in ("add", "replace"):
                parent[key] = op["value"]
            elif op["op"] == "remove":
                del parent[key]
            else:
                raise Failure(f"unexpected op {op}")
    return doc


async def headless(program_path, env):
    program = await Program(program_path, ["--wsPort=65536"], env=env).start()
    return program, await program.port()


async def scenario_change_sets(program_path, work):
    env = write_sims(work, [mdns("Amp One", "YB30:8", "One"), mdns("Amp Two", "YB15:4", "Two"),
                            mdns("Amp Three", "YB60:4", "Three", at_ms=6000, until_ms=9000)])
    program, port = await headless(program_path, env)
    try:
        ed = await Editor.open(port)
        await ed.wait(lambda s: len(s) == 2, "two devices")
        # First change set after "reconnect": one root replacement with both devices.
        await ed.send("reconnect")
        patch = await ed.change_set(7)
        check(len(patch) == 1 and patch[0]["op"] == "replace" and patch[0]["path"] == "", f"first {patch}")
        services = patch[0]["value"]["services"]
        check([d["serviceName"] for d in services] == [full_name("Amp One"), full_name("Amp Two")], "order")
        check(list(services[0].keys()) == KEYS, f"keys {list(services[0].keys())}")
        one = services[0]
        check(one["channels"] == 8 and one["deviceName"] == "One" and one["power"] is False, f"record {one}")
        check(len(one["analogInputs"]) == 8 and len(one["analogInputs"][0]) == 8 and one["aesInputs"][0] == [],
              "input vectors")
        # Nothing changed: an empty array, with the id.
        check(await ed.change_set("again") == [], "second change set not empty")
        # A power change is one replace (once the driver exists: making it refreshes the record from it).
        await ed.send("createDriver", service=full_name("Amp Two"))
        await ed.wait_patch("record refreshed from the new driver")
        await asyncio.sleep(0.3)
        await ed.change_set()
        await ed.send("setPower", service=full_name("Amp Two"), value=True)
        patch = await ed.wait_patch("power on")
        check(patch == [{"op": "replace", "path": "/services/1/power", "value": True}], f"power patch {patch}")
        check(calls(work, "setIsPowered", full_name("Amp Two"))[-1]["args"] == [True], "setIsPowered call")
        # A new device is one add at the end; its disappearance one removal (records of vanished devices are dropped).
        patch = await ed.wait_patch("new device")
        check(len(patch) == 1 and patch[0]["op"] == "add" and patch[0]["path"] == "/services/-"
              and patch[0]["value"]["serviceName"] == full_name("Amp Three"), f"add patch {patch}")
        patch = await ed.wait_patch("device gone")
        check(patch == [{"op": "remove", "path": "/services/2"}], f"remove patch {patch}")
        # "reconnect": the whole state again.
        await ed.send("reconnect")
        patch = await ed.change_set()
        check(len(patch) == 1 and patch[0]["path"] == "" and len(patch[0]["value"]["services"]) == 2, f"{patch}")
        await ed.ch.close()
    finally:
        await program.stop()


SETTING = {"id": "sp-1", "screenName": "Top 12", "shortName": "T12", "speakerBandAcousticRole": "FULL_RANGE",
           "trim": -1.5, "polarity": "INVERTING"}


async def scenario_commands(program_path, work):
    env = write_sims(work, [mdns("Amp One", "YB30:8", "One"), mdns("Amp Two", "YB30:4", "Two")])
    program, port = await headless(program_path, env)
    one, two = full_name("Amp One"), full_name("Amp Two")
    try:
        ed = await Editor.open(port)
        await ed.wait(lambda s: len(s) == 2, "two devices")
        # Unknown device: nothing happens, no driver.
        await ed.send("setMute", service="Nobody._lumekolink._tcp.local", channel=0, value=True)
        # setPower on a device without driver: made, subscribed, powered.
        await ed.send("setPower", service=one, value=True)
        log = calls(work)
        first = next(i for i, c in enumerate(log) if c["service"] == one)
        setup = [(c["call"], c["args"]) for c in log[first - 2:first + 1]]
        check(setup == [("init", [3]), ("setName", ["One"]), ("setPhysicalDeviceId", [one])], f"driver set-up {setup}")
        made = [c["call"] for c in calls(work, service=one)]
        powered = [c["args"] for c in calls(work, "setIsPowered", one)]
        check(powered == [[True]], f"setIsPowered calls {powered}")
        check(made.index("setIsPowered") > made.index("getSelectedDanteInputs"), f"powered before subscribed {made}")
        check("getIsPowered" in made and "getSelectedDanteInputs" in made, f"record refreshed from the driver {made}")
        await ed.wait(lambda s: ed.device(one)["power"] is True, "powered")
        # setInput Dante 3: one driver call; the other kinds cleared in the record only.
        await ed.send("setInput", service=one, channel=1, value="Analog 2")
        await ed.wait(lambda s: ed.device(one)["analogInputs"][1][1] is True, "analog 2 selected")
        before = len(calls(work, service=one))
        await ed.send("setInput", service=one, channel=1, value="Dante 3")
        sent = [c for c in calls(work, service=one)[before:] if c["call"].startswith("setSelected")]
        dante3 = [False, False, True, False, False, False, False, False]
        check(sent == [dict(sent[0], call="setSelectedDanteInputs", args=[1, dante3])] and len(sent) == 1,
              f"input calls {sent}")
        # The record follows the driver's report again (its analog selection was not sent).
        await ed.wait(lambda s: ed.device(one)["danteInputs"][1] == dante3, "dante 3 in the record")
        # A speaker setting tried on a channel: the driver gets the converted setting, the device goes online.
        await ed.send("setSpeakersetting", service=two, channel=3, speakersetting=SETTING)
        loaded = calls(work, "loadSpeakerSetting", two)
        check(len(loaded) == 1 and loaded[0]["args"][0] == 3, f"loadSpeakerSetting {loaded}")
        setting = loaded[0]["args"][1]
        check(setting["trim"] == -1.5 and setting["polarityInverted"] is True, f"converted setting {setting}")
        check(calls(work, "goOnline", two), "goOnline after the setting")
        await ed.wait(lambda s: ed.device(two)["online"] is True, "online after the setting")
        # destroyDriver: offline, no progress.
        await ed.send("destroyDriver", service=two)
        await ed.wait(lambda s: ed.device(two)["online"] is False and ed.device(two)["progress"] == 0, "offline")
        # Malformed requests: not carried out, one log line each, the program keeps answering.
        count = len(calls(work))
        bad = [("setMute", dict(service=one, channel=8, value=True)),
               ("setMute", dict(service=one, channel="0", value=True)),
               ("setPower", dict(service=one)),
               ("setInput", dict(service=one, channel=-1, value="Analog 1")),
               ("setSpeakersetting", dict(service=one, channel=0, speakersetting={"id": 5})),
               ("setSpeakersetting", dict(service=one, channel=0, speakersetting=dict(SETTING, polarity="SIDEWAYS")))]
        for method, params in bad:
            await ed.send(method, **params)
        await ed.send("setOnline")
        await program.wait_line(r"Ignored request \"setOnline\"")
        ignored = [line for line in program.lines if "Ignored request" in line]
        check(len(ignored) == len(bad) + 1, f"ignored lines {ignored}")
        check(len(calls(work)) == count or all(c["call"].startswith("get") for c in calls(work)[count:]),
              f"driver calls for refused requests {calls(work)[count:]}")
        check(await ed.ch.invoke("existsFile", work) is True, "still answering")
        await ed.ch.close()
    finally:
        await program.stop()


async def scenario_two_browsers(program_path, work):
    net = "Rack A._oca._tcp.local."
    late = "Rack B._oca._tcp.local."
    env = write_sims(work, [mdns("Amp One", "YB30:4", "One")],
                     [{"fullservicename": net, "modelname": "WZQ10", "deviceName": "Rack A", "at_ms": 0},
                      {"fullservicename": late, "modelname": "RWA10:8", "deviceName": "Rack B", "at_ms": 5000}])
    program, port = await headless(program_path, env)
    try:
        a = await Editor.open(port)
        await a.wait(lambda s: {d["serviceName"] for d in s} == {full_name("Amp One"), net}, "a: both devices")
        b = await Editor.open(port)  # joins after the audio network reported Rack A
        await b.wait(lambda s: {d["serviceName"] for d in s} == {full_name("Amp One"), net}, "b: both devices")
        check(b.device(net)["channels"] == 4 and len(b.device(net)["aesInputs"][0]) == 4, "b: WZQ10 record")
        # Independent state: b's commands and change sets do not touch a's.
        check(await a.change_set() == [], "a: nothing changed")
        await b.send("setMute", service=net, channel=0, value=True)
        await b.wait(lambda s: b.device(net)["mute"][0] is True, "b: mute")
        check(await a.change_set() == [], "a saw b's record change")
        # a leaves; b keeps its discovery (the audio-network service keeps running).
        await a.ch.close()
        await b.wait(lambda s: b.device(late) is not None, "b: device reported after a left", timeout=25)
        check(not program.has_line("AddressSanitizer"), "sanitizer report")
        await b.ch.close()
    finally:
        await program.stop()


async def scenario_leave_while_signalling(program_path, work):
    services = [mdns(f"Amp {i}", "YB30:8", f"A{i}") for i in range(4)]
    env = write_sims(work, services, [{"fullservicename": "Net._oca._tcp.local.", "modelname": "RWA10:8",
                                       "deviceName": "Net", "at_ms": 0}])
    program, port = await headless(program_path, env)
    try:
        for round_ in range(4):
            ed = await Editor.open(port)
            await ed.wait(lambda s: len(s) == 5, "five devices")
            for d in ed.services():
                await ed.send("setPower", service=d["serviceName"], value=True)
                await ed.send("setOnline", service=d["serviceName"], value=round_ % 2 == 0)
                for ch in range(d["channels"]):
                    await ed.send("setMute", service=d["serviceName"], channel=ch, value=bool(round_ % 2))
            await asyncio.sleep(0.05 * round_)
            await ed.ch.ws.close()  # leaves while its drivers still report
        last = await Editor.open(port)
        await last.wait(lambda s: len(s) == 5, "devices after the others left")
        check(await last.ch.invoke("existsFile", work) is True, "still answering")
        await last.ch.close()
    finally:
        await program.stop()
    check(not program.has_line("AddressSanitizer") and not program.has_line("runtime error"), "sanitizer report")


if __name__ == "__main__":
    sys.exit(run_scenarios(globals()))
