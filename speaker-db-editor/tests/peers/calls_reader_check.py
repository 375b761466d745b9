"""The call log read while it is written: beside a process that appends call-log lines, each in
two writes a moment apart (so that a line is often only half there), calls() and the shared
whole_lines() are called again and again for a few seconds. Every read must parse, hold only
whole lines the writer wrote, in its order, and never fewer than the read before.
Usage: calls_reader_check.py [<seconds for each reader>]
       calls_reader_check.py write <file> <seconds>    (the writer, run by the check itself)"""
import sys
sys.dont_write_bytecode = True  # keep the source tree clean

import json
import os
import subprocess
import tempfile
import time

from devices_peer import calls, whole_lines


def entry(i):
    """The i-th line the writer appends, as calls() gives it back: of varied lengths."""
    return {"t_ms": i, "service": f"Amp {i % 3}._lumekolink._tcp.local.", "call": "setGain",
            "args": [i % 8, "x" * (i * 7 % 61)]}


def line(i):
    return json.dumps(entry(i)).encode() + b"\n"


def write(path, seconds):
    """Appends lines for that long, each as a head and, half a millisecond later, the rest with
    its line end; the head is cut anywhere from the first byte on. Prints how many it wrote."""
    end = time.monotonic() + seconds
    count = 0
    with open(path, "ab") as log:
        while time.monotonic() < end:
            whole = line(count)
            cut = 1 + count * 13 % (len(whole) - 1)
            log.write(whole[:cut])
            log.flush()
            time.sleep(0.0005)
            log.write(whole[cut:])
            log.flush()
            count += 1
    print(count, flush=True)


def read_calls(path):
    return calls(os.path.dirname(path))


def read_whole_lines(path):
    data = whole_lines(path)
    if data and not data.endswith(b"\n"):
        raise ValueError(f"ends inside a line: {data[-40:]!r}")
    return [json.loads(text) for text in data.splitlines()]


READERS = [("calls()", read_calls), ("whole_lines()", read_whole_lines)]


def check_reader(name, read, folder, seconds):
    """Reads beside the writer until it ends; the failures found."""
    path = os.path.join(folder, "calls.jsonl")
    open(path, "wb").close()
    writer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "write", path, str(seconds)],
                              stdout=subprocess.PIPE, text=True)
    expected = []
    reads, unreadable, wrong, backwards, most = 0, 0, 0, 0, 0
    first = None
    while True:
        ended = writer.poll() is not None
        reads += 1
        try:
            got = read(path)
        except ValueError as e:  # a line that does not parse, or one cut short
            unreadable += 1
            first = first or f"unreadable: {e}"
            continue
        while len(expected) < len(got):
            expected.append(entry(len(expected)))
        if got != expected[:len(got)]:
            wrong += 1
            first = first or f"not the lines written: {got[-2:]!r}"
        if len(got) < most:
            backwards += 1
            first = first or f"{len(got)} entries after {most}"
        most = max(most, len(got))
        if ended:
            break
    written = int(writer.communicate()[0])
    failures = []
    if writer.returncode != 0:
        failures.append(f"the writer ended with {writer.returncode}")
    if most != written:
        failures.append(f"the last read held {most} of the {written} lines written")
    failed = unreadable + wrong + backwards
    print(f"figure: {name}: {reads} reads beside a writer of {written} lines in halves: {failed} failed "
          f"({unreadable} unreadable, {wrong} not the lines written, {backwards} went backwards)", flush=True)
    if failed:
        failures.append(f"{failed} of {reads} reads failed, the first {first}")
    return [f"{name}: {f}" for f in failures]


def main():
    if sys.argv[1:2] == ["write"]:
        write(sys.argv[2], float(sys.argv[3]))
        return 0
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    failures = []
    for name, read in READERS:
        with tempfile.TemporaryDirectory(prefix="calls-reader-") as folder:
            failures += check_reader(name, read, folder, seconds)
    for failure in failures:
        print("FAILED", failure, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
