"""Runs a headless hollin as a service would be run: stopped by a signal with its simulated
amplifiers online, while it starts (headless or with its window), while a file dialog is open
or after its client left it open (the remembered folder stays), after a client asked for file
dialogs without end, flooded with connections that never finish a handshake while it may
hold only a few descriptors (clients before, during and after the flood are served), and under
a file-size limit a save past it fails while the editor serves on.
Usage: service_peer.py <program> <scenario> <work folder>"""
import sys
sys.dont_write_bytecode = True  # keep the source tree clean

import asyncio
import json
import os
import re
import signal
import socket
import time

from devices_peer import Editor, calls, full_name, headless, mdns, write_sims
from webchannel import INVOKE, Channel, Program, check, run_scenarios

AMPS = ("Amp One", "Amp Two")


async def signalled(program, signum):
    # Sends the signal to the running program; its exit status.
    check(program.proc.returncode is None, "the program ended before the signal")
    program.proc.send_signal(signum)
    return await program.wait_exit(60)


def check_stopped(program, code, signum):
    # Ended through its normal shut-down.
    check(code == 0, f"exit status {code} after {signum!r}")
    check(program.has_line(r"\[launcher\] \[info\] Stopped\.\.\."), "no \"Stopped...\" in the output")


async def stopped_by(program_path, work, signum):
    env = write_sims(work, [mdns(AMPS[0], "YB30:8", "One"), mdns(AMPS[1], "YB15:4", "Two")])
    program, port = await headless(program_path, env)
    try:
        ed = await Editor.open(port)
        await ed.wait(lambda s: len(s) == 2, "two devices")
        for d in ed.services():
            await ed.send("setOnline", service=d["serviceName"], value=True)
        await ed.wait(lambda s: all(d["online"] for d in s), "both devices online")
        check(not calls(work, "goOffline"), "a device went offline before the signal")
        code = await signalled(program, signum)
    finally:
        await program.stop()
    check_stopped(program, code, signum)
    for amp in AMPS:
        check(calls(work, "goOffline", full_name(amp)), f"{amp} was not taken offline")


async def scenario_sigterm(program_path, work):
    await stopped_by(program_path, work, signal.SIGTERM)


async def scenario_sigint(program_path, work):
    await stopped_by(program_path, work, signal.SIGINT)


async def signalled_at_start(program_path, args):
    """A signal at any moment of start-up ends the editor through its normal shut-down. The
    moments count from its first log line, the start of its own code (before that the dynamic
    loader maps its libraries, and the system's default action applies)."""
    for signum, delay in ((signal.SIGTERM, 0), (signal.SIGINT, 0.05), (signal.SIGTERM, 0.15)):
        program = await Program(program_path, args).start()
        try:
            await program.wait_line(r"\[launcher\] \[info\] Initialize Client\.\.\.")
            await asyncio.sleep(delay)
            program.proc.send_signal(signum)
            code = await program.wait_exit(60)
        finally:
            await program.stop()
        print(f"{signum.name} {delay} s after start: status {code}", flush=True)
        check(code == 0, f"exit status {code} after {signum!r} {delay} s after start")
        check(program.has_line(r"\[launcher\] \[info\] Stopped\.\.\."),
              f"no \"Stopped...\" after {signum!r} {delay} s after start")


async def scenario_signal_at_start(program_path, work):
    await signalled_at_start(program_path, ["--wsPort=65536"])


async def scenario_signal_at_start_window(program_path, work):
    await signalled_at_start(program_path, [])


def processor_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # user + system


async def processor_share(pid, seconds):
    before, start = processor_seconds(pid), time.monotonic()
    await asyncio.sleep(seconds)
    return (processor_seconds(pid) - before) / (time.monotonic() - start)


async def served(port, work, what, limit=5):
    start = time.monotonic()
    try:
        ch = await Channel.open(port)
    except Exception as e:  # reset, refused or timed out
        check(False, f"{what} not served: {e!r}")
    took = time.monotonic() - start
    print(f"{what} served after {took:.2f} s", flush=True)
    check(took < limit, f"{what} waited {took:.1f} s")
    check(await ch.invoke("existsFile", work) is True, f"{what} not answered")
    return ch


async def silent_flood(program_path, work, descriptors, silent_count, warning, good_first=False, clients_after=0):
    program = await Program("/usr/bin/prlimit", [f"--nofile={descriptors}:{descriptors}", program_path,
                                                 "--wsPort=65536"]).start()
    silent = []
    first = None
    try:
        port = await program.port()
        if good_first:
            first = await served(port, work, "the client before the flood")
        for _ in range(silent_count):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            silent.append(s)
            await asyncio.sleep(0.001)
        await asyncio.sleep(1)
        if clients_after:
            # Waiting for descriptors must not spin.
            share = await processor_share(program.proc.pid, 1.5)
            print(f"processor share while the flood waits: {share:.2f}", flush=True)
            check(share < 0.15, f"{share:.2f} of a processor while the flood waits")
        # A good client is served within seconds while the silent ones are still open.
        await (await served(port, work, "the good client")).close()
        await program.wait_line(warning)
        for s in silent:
            s.close()
        # Once the flood has gone, every client is served at once.
        for i in range(clients_after):
            await (await served(port, work, f"client {i + 1} after the flood")).close()
        if first:
            check(await first.invoke("existsFile", work) is True, "the client before the flood not answered")
            await first.close()
    finally:
        for s in silent:
            s.close()
        await program.stop()


# The program needs about ten descriptors of its own.
async def scenario_silent_flood(program_path, work):
    # Fewer descriptors than silent connections, more than the unfinished handshakes held (64).
    await silent_flood(program_path, work, 128, 500,
                       r"\[websocket\] \[warning\] Unfinished WebSocket handshakes at the limit")


async def scenario_silent_flood_few_descriptors(program_path, work):
    # Fewer descriptors than the unfinished handshakes held: running out makes room, whether the
    # flood is the first traffic or comes after a client, and clients after the flood get in.
    for good_first in (False, True):
        print("-- a client first, then the flood" if good_first else "-- the flood first", flush=True)
        await silent_flood(program_path, work, 40, 300,
                           r"\[websocket\] \[warning\] Out of descriptors, dropping the oldest unfinished",
                           good_first=good_first, clients_after=5)


async def saves_under_limit(program_path, work, limit, small, big):
    """Under a file-size limit (set in the child before the program runs, as a shell's ulimit -f
    does) a save within it succeeds; a save past it is answered false with one short warning that
    says why, the old file is kept whole with nothing left beside it, and the editor serves on."""
    program = await Program("/usr/bin/prlimit", [f"--fsize={limit}", program_path, "--wsPort=65536"]).start()
    try:
        port = await program.port()
        ch = await Channel.open(port)
        folder = os.path.join(work, f"projects-{limit}")
        os.makedirs(folder)
        path = os.path.join(folder, "project.hln")
        old = bytes(range(256)) * (small // 256)
        check(await ch.invoke("saveFile", path, list(old)) is True, "a save within the limit failed")
        with open(path, "rb") as f:
            check(f.read() == old, "the save within the limit wrote other bytes")
        warning = r"\[CLIENT\] \[warning\] Could not open file for writing: "
        warnings_before = count_lines(program, warning)
        start = time.monotonic()
        try:
            answer = await asyncio.wait_for(ch.invoke("saveFile", path, [7] * big), 60)
        except Exception as e:  # the connection cut, the program gone
            check(False, f"the save past the limit was not answered: {e!r}, program status {program.proc.returncode}")
        print(f"save of {big} bytes under a limit of {limit} bytes: answered {answer!r} after "
              f"{time.monotonic() - start:.2f} s", flush=True)
        check(answer is False, f"the save past the limit answered {answer!r}")
        await wait_count(program, warning, warnings_before + 1)
        line = [line for line in program.lines if re.search(warning, line)][-1]
        print(f"its warning: {line[line.find('[CLIENT]'):]}", flush=True)
        check(line.endswith('"File too large"') and len(line) < 400, "not a short warning that says why")
        with open(path, "rb") as f:
            check(f.read() == old, "the old file was not kept")
        check(os.listdir(folder) == ["project.hln"], f"left beside the file: {os.listdir(folder)}")
        # Still serving: this client and a new one.
        check(program.proc.returncode is None, f"the program ended with status {program.proc.returncode}")
        check(await ch.invoke("existsFile", path) is True, "the client is not answered after the failed save")
        await ch.close()
        await (await served(port, work, "a new client after the failed save")).close()
        code = await signalled(program, signal.SIGTERM)
    finally:
        await program.stop()
    check_stopped(program, code, signal.SIGTERM)


async def scenario_file_size_limit(program_path, work):
    # 8 MiB (ulimit -f 8192), and 1 MiB, below the 4,464,640-byte memory file Qt's QML engine
    # sizes at start (which then takes plain memory).
    for limit, small, big in ((8 * 1024 * 1024, 1024 * 1024, 9 * 1024 * 1024),
                              (1024 * 1024, 256 * 1024, 2 * 1024 * 1024)):
        await saves_under_limit(program_path, work, limit, small, big)


def remembered_folder(work, folder=None):
    """The dialogs' remembered folder in the settings the program reads with XDG_CONFIG_HOME=work;
    with folder, sets it first."""
    path = os.path.join(work, "Qorvan Audio GmbH", "Hollin.conf")
    if folder is not None:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"[General]\nlastDirectory={folder}\n")
    with open(path) as f:
        values = [line.rstrip("\n").split("=", 1)[1] for line in f if line.startswith("lastDirectory=")]
    return values[0] if len(values) == 1 else values


async def dialog_open_at_signal(program_path, work, method, client_leaves):
    # Nobody answers the dialog: the call is still running when its client leaves, or when the
    # program is stopped. Neither is a cancel by the user: the remembered folder stays.
    projects = os.path.join(work, "projects")
    os.makedirs(projects, exist_ok=True)
    remembered_folder(work, projects)
    program, port = await headless(program_path, {"XDG_CONFIG_HOME": work})
    try:
        ch = await Channel.open(port)
        other = "openSaveAsDialog" if method == "openFileDialog" else "openFileDialog"
        opened = await send_calls(ch, method, [1])
        refused = await send_calls(ch, other, [2])
        # Calls are handled in order: the second is refused, so the first has opened its dialog.
        check(await asyncio.wait_for(refused[2], 30) == "", "a second dialog not refused")
        check(not opened[1].done(), "the dialog answered without a user")
        if client_leaves:
            await ch.close()
            await wait_count(program, CLOSED, 1)
        code = await signalled(program, signal.SIGTERM)
    finally:
        await program.stop()
    check_stopped(program, code, signal.SIGTERM)
    folder = remembered_folder(work)
    print(f"remembered folder after the stop: {folder!r}", flush=True)
    check(folder == projects, f"remembered folder {folder!r}, not {projects!r}")


async def scenario_open_dialog_client_gone(program_path, work):
    await dialog_open_at_signal(program_path, work, "openFileDialog", client_leaves=True)


async def scenario_save_dialog_client_gone(program_path, work):
    await dialog_open_at_signal(program_path, work, "openSaveAsDialog", client_leaves=True)


async def scenario_open_dialog_at_signal(program_path, work):
    await dialog_open_at_signal(program_path, work, "openFileDialog", client_leaves=False)


async def scenario_save_dialog_at_signal(program_path, work):
    await dialog_open_at_signal(program_path, work, "openSaveAsDialog", client_leaves=False)


def process_figures(pid):
    """Threads, resident memory (MB) and open descriptors of a process."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return (int(fields["Threads"]), int(fields["VmRSS"].split()[0]) / 1024, len(os.listdir(f"/proc/{pid}/fd")))


async def send_calls(ch, method, ids):
    """Sends the calls in one go, without waiting; futures of their answers by id."""
    index = ch._index("lumekoServices", "methods", method)
    answers = {}
    for i in ids:
        answers[i] = asyncio.get_running_loop().create_future()
        ch.responses[i] = answers[i]
    for i in ids:
        await ch.ws.send(json.dumps({"type": INVOKE, "object": "lumekoServices", "method": index, "args": ["*"],
                                     "id": i}))
    return answers


REFUSED = r"File dialog refused, another file dialog is open"
CLOSED = r"Closed a file dialog, its client has left"


def count_lines(program, pattern):
    return sum(1 for line in program.lines if re.search(pattern, line))


async def wait_count(program, pattern, count, timeout=30):
    """Waits for exactly count log lines matching the pattern."""
    deadline = time.monotonic() + timeout
    while count_lines(program, pattern) < count:
        check(time.monotonic() < deadline, f"fewer than {count} log lines matching {pattern!r}")
        await asyncio.sleep(0.05)
    check(count_lines(program, pattern) == count, f"{count_lines(program, pattern)} log lines matching {pattern!r}")


async def scenario_dialog_flood(program_path, work):
    # One client asks for 200 dialogs without waiting: one opens, every other call is refused at
    # once with the empty name, so threads, memory and descriptors stay where they were.
    program, port = await headless(program_path, {"XDG_CONFIG_HOME": work})
    try:
        ch = await Channel.open(port)
        check(await ch.invoke("existsFile", work) is True, "not answered")
        threads, rss, fds = process_figures(program.proc.pid)
        print(f"before: {threads} threads, {rss:.0f} MB, {fds} descriptors", flush=True)
        methods = ("openSaveAsDialog", "openFileDialog")
        answers = {}
        for n in range(200):
            answers.update(await send_calls(ch, methods[n % 2], [1000 + n]))
        refused = [answers[1000 + n] for n in range(1, 200)]
        await asyncio.wait(refused, timeout=30)
        after_threads, after_rss, after_fds = process_figures(program.proc.pid)
        print(f"200 calls: {after_threads} threads, {after_rss:.0f} MB, {after_fds} descriptors", flush=True)
        check(all(a.done() for a in refused), f"{sum(a.done() for a in refused)} of 199 further calls answered")
        results = [a.result() for a in refused]
        check(all(r == "" for r in results), f"refused calls answered {set(results)}")
        check(not answers[1000].done(), "the first dialog answered without a user")
        await wait_count(program, REFUSED, 199)
        check(after_threads - threads <= 20, f"threads {threads} -> {after_threads}")
        check(after_rss - rss <= 150, f"resident memory {rss:.0f} -> {after_rss:.0f} MB")
        check(after_fds - fds <= 20, f"descriptors {fds} -> {after_fds}")

        # The client leaves (closing as a page does): its dialog closes, and the next client gets a
        # dialog of its own.
        await ch.close()
        await wait_count(program, CLOSED, 1)
        other = await Channel.open(port)
        first = await send_calls(other, "openFileDialog", [1])
        second = await send_calls(other, "openSaveAsDialog", [2])
        # Calls are handled in order: the second is refused, so the first has opened a dialog.
        check(await asyncio.wait_for(second[2], 30) == "", "the second call of the next client not refused")
        check(not first[1].done(), "the next client's dialog did not open")
        await wait_count(program, REFUSED, 200)
        # This one leaves without a close frame (its connection simply drops).
        other.ws.transport.abort()
        other.reader.cancel()
        await wait_count(program, CLOSED, 2)
        left_threads, left_rss, left_fds = process_figures(program.proc.pid)
        print(f"clients gone: {left_threads} threads, {left_rss:.0f} MB, {left_fds} descriptors", flush=True)
        code = await signalled(program, signal.SIGTERM)
    finally:
        await program.stop()
    check_stopped(program, code, signal.SIGTERM)


if __name__ == "__main__":
    sys.exit(run_scenarios(globals()))
