#!/usr/bin/env python3
"""Start-up and shut-down of the launcher programs under signals and failures (full file
systems, file-size limits), one scenario per call:
    lifecycle_peer.py <scenario> <program dir> <work dir>
Every wait has a time limit; a failed check raises and the script exits non-zero."""
import sys

sys.dont_write_bytecode = True  # keep the source tree clean

import os
import signal
import socket
import stat
import subprocess
import time

from launcher_peer import LIMIT, Program, Skip, asan_options, check, fail, run_scenario

# SIGINT and SIGTERM in a /proc/<pid>/status signal mask.
TERMINATION_MASK = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))


def signals_caught(program):
    """True once the program catches SIGINT and SIGTERM (the first thing its own code does)."""
    try:
        with open(f"/proc/{program.proc.pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) & TERMINATION_MASK == TERMINATION_MASK
    except FileNotFoundError:
        pass
    return False


def wait_caught(program):
    end = time.monotonic() + LIMIT
    while not signals_caught(program):
        if program.proc.poll() is not None:
            fail(f"{program.name} ended ({program.proc.returncode}) before catching the signals")
        check(time.monotonic() < end, f"{program.name} never caught SIGINT and SIGTERM")
        time.sleep(0.001)


def signal_at_start(bindir, workdir, name, args):
    """A signal at any moment of start-up ends the program through its normal shut-down. The
    moments count from the first the program can act on (before that the dynamic loader maps
    its libraries, and the system's default action applies)."""
    cases = [(signal.SIGTERM, 0), (signal.SIGINT, 0), (signal.SIGTERM, 0.05), (signal.SIGTERM, 0.15),
             (signal.SIGTERM, 0.4)]
    for i, (sig, delay) in enumerate(cases):
        p = Program(bindir, workdir, name, args, f"{name}-start-{i}")
        try:
            wait_caught(p)
            time.sleep(delay)
            started = time.monotonic()
            p.proc.send_signal(sig)
            try:
                code = p.proc.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                fail(f"{name} {args} did not end on {sig.name} sent {delay} s")
            print(f"figure: {name} {args}: {sig.name} {delay} s after start: status {code}, "
                  f"{time.monotonic() - started:.2f} s", flush=True)
            check(code == 0, f"{name} {args}: {sig.name} {delay} s after start ended it with {code}\n"
                             + p.stderr()[-3000:])
            if name != "zantero":
                check(os.listdir(p.tmp) == [], f"{name}: temporary folder left: {os.listdir(p.tmp)}")
        finally:
            p.kill()


def zantero_signal_at_start(bindir, workdir):
    signal_at_start(bindir, workdir, "zantero", [])


def zantero_server_signal_at_start(bindir, workdir):
    signal_at_start(bindir, workdir, "zantero", ["-s"])


def control_signal_at_start(bindir, workdir):
    signal_at_start(bindir, workdir, "zantero-control", ["-u", "inproc"])


def designer_signal_at_start(bindir, workdir):
    signal_at_start(bindir, workdir, "zantero-designer", [])


def second_signal_late(bindir, workdir, name, args):
    """A second signal at the very end of the shut-down, after main and the program's exit
    handlers, still ends the program with 128 + the signal's number, not by the signal."""
    for second in (signal.SIGTERM, signal.SIGINT):
        env = {"LD_PRELOAD": os.environ["TERMINATION_LINGER"],
               # The sanitizers' run-time library need not come first here.
               "ASAN_OPTIONS": asan_options("verify_asan_link_order=0")}
        p = Program(bindir, workdir, name, args, f"{name}-late-{second.name}", env=env)
        try:
            p.wait_stderr(r"Start\.\.\.")
            p.proc.send_signal(signal.SIGTERM)
            p.wait_stderr("lingering at exit")
            p.proc.send_signal(second)
            try:
                code = p.proc.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                fail(f"{name}: a second signal at the end of the exit did not end it")
            print(f"figure: {name}: {second.name} at the end of the exit: status {code}", flush=True)
            check(code == 128 + second, f"{name}: {second.name} at the end of the exit ended it with {code}\n"
                                        + p.stderr()[-3000:])
        finally:
            p.kill()


def control_second_signal_late(bindir, workdir):
    second_signal_late(bindir, workdir, "zantero-control", ["-u", "inproc"])


def designer_second_signal_late(bindir, workdir):
    second_signal_late(bindir, workdir, "zantero-designer", [])


def designer_server_not_started(bindir, workdir):
    """The keyword server cannot start (no temporary folder): the reason is logged, what had
    started is stopped, and the program ends with status 2 instead of aborting."""
    p = Program(bindir, workdir, "zantero-designer", [], "designer-no-tmp", env={"TMPDIR": "/nonexistent"})
    try:
        code = p.proc.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        fail("zantero-designer went on without its keyword server")
    err = p.stderr()
    print(f"figure: designer without a temporary folder: status {code}", flush=True)
    check(code == 2, f"status {code}\n{err[-3000:]}")
    check("terminate called" not in err, "aborted")
    check("[launcher] [critical] the keyword server did not start:" in err, f"no reason logged\n{err[-3000:]}")
    check("Start..." not in err, "the client ran without its server")
    trace = p.trace()
    check(not any("KeywordWebsocketServer::start" in l for l in trace), "the WebSocket server started")
    for line in ("EntityContext::release", "DesignerGuiApplication::~DesignerGuiApplication"):
        check(any(line in l for l in trace), f"'{line}' missing from the trace")
    check(not any("while the task queue runs" in l for l in trace), "shut-down under a running queue")


# ---------------------------------------------------------------------------------------------
# Folders on a full file system or under a file-size limit

# The marker of a scenario that runs in a mount namespace of its own.
PRIVATE_MOUNTS = "LAUNCHER_PRIVATE_MOUNTS"


def in_private_mounts(bindir, workdir):
    """True inside a mount namespace of the scenario's own, where it mounts small file systems
    that vanish with it. Outside, runs the scenario in one (as root only) and returns False
    once it has passed there."""
    if os.environ.get(PRIVATE_MOUNTS) == "1":
        return True
    if os.geteuid() != 0:
        raise Skip("a mount namespace of its own needs root")
    scenario = sys.argv[1]
    try:
        inner = subprocess.run(["/usr/bin/unshare", "--mount", "--propagation", "private", sys.executable,
                                os.path.abspath(__file__), scenario, bindir, workdir],
                               env=dict(os.environ, **{PRIVATE_MOUNTS: "1"}), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=8 * LIMIT)
    except subprocess.TimeoutExpired as e:
        fail(f"{scenario} did not end within {8 * LIMIT:.0f} s\n{(e.stdout or b'').decode(errors='replace')}")
    output = inner.stdout.decode(errors="replace")
    print(output, end="", flush=True)
    if inner.returncode == 77:
        raise Skip(output)
    check(inner.returncode == 0, f"{scenario} in a mount namespace of its own ended with {inner.returncode}")
    return False


def mount_small(folder, size):
    """A tmpfs of size bytes (whole pages) on folder."""
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", folder], check=True,
                   timeout=LIMIT)


def fill(folder, size):
    with open(os.path.join(folder, "filler"), "wb") as f:
        f.write(b"\0" * size)


def check_room(folder, room):
    free = os.statvfs(folder)
    check(free.f_bavail * free.f_frsize == room, f"{folder}: {free.f_bavail * free.f_frsize} bytes free, not {room}")


def give_room(folder):
    subprocess.run(["mount", "-o", "remount,size=64m", folder], check=True, timeout=LIMIT)


def files_below(folder):
    """Path (relative to folder) and size of every file below folder."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = os.path.getsize(path)
    return found


def start_and_stop(bindir, workdir, name, args, tag, env, prefix=()):
    """The program starts (its window is loaded) and ends normally on SIGTERM."""
    p = Program(bindir, workdir, name, args, tag, env=env, prefix=prefix)
    try:
        p.wait_trace("exec window shown")
    finally:
        p.stop()
    return p


def cache_cut_short(bindir, workdir, name, args):
    """The cache folder ($XDG_CACHE_HOME) with 4 KiB left, full, or under a file-size limit of
    4 KiB (a cache file there would be cut short): the program starts, and starts again with
    room and no limit. Nothing of its QML is cached at run time."""
    if not in_private_mounts(bindir, workdir):
        return
    # What is left on a small file system of its own; None: a file-size limit instead.
    cases = [("4 KiB left", 4096), ("full", 0), ("file-size limit of 4 KiB", None)]
    for i, (label, room) in enumerate(cases):
        cache = os.path.join(workdir, f"cache-{i}")
        os.makedirs(cache)
        prefix = []
        if room is None:
            prefix = ["/usr/bin/prlimit", "--fsize=4096"]
        else:
            mount_small(cache, 4096)
            if room == 0:
                fill(cache, 4096)
            check_room(cache, room)
        env = {"XDG_CACHE_HOME": cache}
        start_and_stop(bindir, workdir, name, args, f"cache-{i}-short", env, prefix)
        print(f"figure: {name}, cache folder {label}: started and ended normally; files {files_below(cache)}",
              flush=True)
        if room is not None:
            give_room(cache)
        start_and_stop(bindir, workdir, name, args, f"cache-{i}-room", env)
        files = files_below(cache)
        print(f"figure: {name}, then with room: started and ended normally; files {files}", flush=True)
        cached = [f for f in files if f.endswith(".qmlc") or f.startswith("Lumeko" + os.sep)]
        check(not cached, f"{name}: QML cached at run time: {cached}")


def zantero_cache_cut_short(bindir, workdir):
    cache_cut_short(bindir, workdir, "zantero", [])


def control_cache_cut_short(bindir, workdir):
    cache_cut_short(bindir, workdir, "zantero-control", ["-u", "inproc"])


def designer_cache_cut_short(bindir, workdir):
    cache_cut_short(bindir, workdir, "zantero-designer", [])


def zantero_data_folder_full(bindir, workdir):
    """The application data folder on a full file system, with an earlier origin.txt and
    without: zantero starts, warns that it could not write origin.txt, and leaves the folder as
    it was (the earlier file whole, or none; no file cut short, no temporary one); with room
    again it writes the file whole."""
    if not in_private_mounts(bindir, workdir):
        return
    for i, earlier in enumerate([None, "/opt/an/earlier/installation/bin/zantero\n"]):
        data = os.path.join(workdir, f"data-{i}")
        folder = os.path.join(data, "lumeko", "zt7")
        origin = os.path.join(folder, "origin.txt")
        # A page for the earlier file, one for the filler.
        mount_small(data, 4096 * (2 if earlier else 1))
        os.makedirs(folder)
        if earlier:
            with open(origin, "w") as f:
                f.write(earlier)
        fill(data, 4096)
        check_room(data, 0)
        p = start_and_stop(bindir, workdir, "zantero", [], f"data-full-{i}", {"XDG_DATA_HOME": data})
        warnings = [l for l in p.stderr().splitlines() if "the origin file could not be written" in l]
        left = files_below(folder)
        print(f"figure: zantero, data folder full, {'an' if earlier else 'no'} earlier origin.txt: warnings "
              f"{warnings}; folder {left}", flush=True)
        if earlier:
            with open(origin) as f:
                check(f.read() == earlier, "the earlier origin.txt changed")
        else:
            check("origin.txt" not in left, f"origin.txt of {left.get('origin.txt')} bytes left")
        check(not [f for f in left if f.startswith("origin.txt.")], f"a temporary file left: {left}")
        check(len(warnings) == 1 and origin in warnings[0] and "No space left on device" in warnings[0],
              "no warning naming the origin file and the reason:\n" + p.stderr()[-3000:])
        give_room(data)
        p = start_and_stop(bindir, workdir, "zantero", [], f"data-room-{i}", {"XDG_DATA_HOME": data})
        check("the origin file could not be written" not in p.stderr(), "a warning with room")
        with open(origin) as f:
            check(f.read() == p.path + "\n", "origin.txt not exactly the program path")


def zantero_data_folder_read_only(bindir, workdir):
    """The application data folder read-only (it takes no new file, even for root), origin.txt
    in it writable and holding the longer path of an earlier installation: zantero writes its
    own path over it, the file cut to that length, with no warning about it."""
    if not in_private_mounts(bindir, workdir):
        return
    data = os.path.join(workdir, "data")
    folder = os.path.join(data, "lumeko", "zt7")
    origin = os.path.join(folder, "origin.txt")
    held = os.path.join(workdir, "origin-held")  # bound over origin.txt, where it stays writable
    os.makedirs(folder)
    with open(held, "w") as f:
        f.write("/opt/an/earlier/installation/of/the/product/bin/zantero\n")
    open(origin, "w").close()
    for command in (["mount", "--bind", folder, folder], ["mount", "-o", "remount,bind,ro", folder],
                    ["mount", "--bind", held, origin]):
        subprocess.run(command, check=True, timeout=LIMIT)
    p = start_and_stop(bindir, workdir, "zantero", [], "data-read-only", {"XDG_DATA_HOME": data})
    warnings = [l for l in p.stderr().splitlines() if "origin file" in l]
    with open(origin) as f:
        written = f.read()
    print(f"figure: zantero, data folder read-only, origin.txt writable with a longer earlier path: it holds "
          f"{written!r}; warnings {warnings}", flush=True)
    check(not warnings, "a warning about the origin file:\n" + p.stderr()[-3000:])
    check(written == p.path + "\n", "origin.txt not exactly the program path")
    check(os.listdir(folder) == ["origin.txt"], f"the read-only folder holds {os.listdir(folder)}")


def zantero_data_folder_read_only_fifo(bindir, workdir):
    """The application data folder read-only and origin.txt in it a FIFO that no one writes:
    zantero starts without waiting on it, its path goes to the FIFO's reader, SIGTERM ends it
    with status 0 within seconds, and the FIFO stays as it was."""
    if not in_private_mounts(bindir, workdir):
        return
    data = os.path.join(workdir, "data")
    folder = os.path.join(data, "lumeko", "zt7")
    origin = os.path.join(folder, "origin.txt")
    os.makedirs(folder)
    os.mkfifo(origin, 0o600)
    before = os.lstat(origin)
    for command in (["mount", "--bind", folder, folder], ["mount", "-o", "remount,bind,ro", folder]):
        subprocess.run(command, check=True, timeout=LIMIT)
    p = Program(bindir, workdir, "zantero", [], "data-read-only-fifo", env={"XDG_DATA_HOME": data})
    try:
        p.wait_trace("exec window shown")
        reader = os.open(origin, os.O_RDONLY | os.O_NONBLOCK)
        try:
            got = os.read(reader, 8192).decode(errors="replace")
        except BlockingIOError:
            got = ""
        finally:
            os.close(reader)
        started = time.monotonic()
    finally:
        p.stop()
    took = time.monotonic() - started
    warnings = [l for l in p.stderr().splitlines() if "origin file" in l]
    print(f"figure: zantero, data folder read-only, origin.txt a FIFO: its reader got {got!r}; SIGTERM ended it "
          f"with 0 in {took:.2f} s; warnings {warnings}", flush=True)
    check(took < 10, f"SIGTERM took {took:.1f} s")
    check(got == p.path + "\n", "the FIFO's reader did not get exactly the program path")
    check(not warnings, "a warning about the origin file:\n" + p.stderr()[-3000:])
    after = os.lstat(origin)
    check((after.st_mode, after.st_ino) == (before.st_mode, before.st_ino), "the FIFO was replaced")
    check(os.listdir(folder) == ["origin.txt"], f"the read-only folder holds {os.listdir(folder)}")


def zantero_data_folder_socket(bindir, workdir):
    """origin.txt in the application data folder, which takes new files, a Unix socket that
    listens (its name cannot be opened): zantero starts and ends normally, with no warning about
    the origin file, and the socket is still there, as it was, with no file beside it."""
    data = os.path.join(workdir, "data")
    folder = os.path.join(data, "lumeko", "zt7")
    origin = os.path.join(folder, "origin.txt")
    os.makedirs(folder)
    listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    here = os.getcwd()
    try:
        os.chdir(folder)  # a short name for bind: the folder's path may pass a socket name's limit
        listening.bind("origin.txt")
        os.chdir(here)
        listening.listen(1)
        before = os.lstat(origin)
        p = start_and_stop(bindir, workdir, "zantero", [], "data-socket", {"XDG_DATA_HOME": data})
    finally:
        os.chdir(here)
        listening.close()
    warnings = [l for l in p.stderr().splitlines() if "origin file" in l]
    after = os.lstat(origin)
    left = sorted(os.listdir(folder))
    print(f"figure: zantero, origin.txt a listening socket in a writable data folder: status {p.proc.returncode}; "
          f"socket kept {stat.S_ISSOCK(after.st_mode) and after.st_ino == before.st_ino}; folder {left}; "
          f"warnings {warnings}", flush=True)
    check(stat.S_ISSOCK(after.st_mode) and after.st_ino == before.st_ino, "the socket was replaced")
    check([n for n in left if n != "log"] == ["origin.txt"], f"the data folder holds {left}")
    check(not warnings, "a warning about the origin file:\n" + p.stderr()[-3000:])


SCENARIOS = {f.__name__: f for f in [
    zantero_signal_at_start, zantero_server_signal_at_start, control_signal_at_start, designer_signal_at_start,
    control_second_signal_late, designer_second_signal_late, designer_server_not_started,
    zantero_cache_cut_short, control_cache_cut_short, designer_cache_cut_short, zantero_data_folder_full,
    zantero_data_folder_read_only, zantero_data_folder_read_only_fifo, zantero_data_folder_socket]}

if __name__ == "__main__":
    run_scenario(SCENARIOS)
