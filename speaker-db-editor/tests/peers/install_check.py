"""Installs the build into a fresh prefix and starts the installed editor: the web
folder must be found in <prefix>/share/hollin and the backend must answer.
Usage: install_check.py <build folder> <work folder>"""
import sys
sys.dont_write_bytecode = True  # keep the source tree clean

import asyncio
import os
import shutil
import subprocess
import sys

from webchannel import Channel, Failure, Program, check


async def run(build, work):
    prefix = os.path.join(work, "prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL,
                   timeout=300)
    program = os.path.join(prefix, "bin", "hollin")
    for name in ["index.html", "app.js", "app.css", "qwebchannel.js", "help.pdf"]:
        check(os.path.isfile(os.path.join(prefix, "share", "hollin", name)), f"share/hollin/{name} not installed")
    with open(os.path.join(prefix, "share", "hollin", "help.pdf"), "rb") as f:
        check(f.read(5) == b"%PDF-", "help.pdf is no PDF")

    # Window mode: the web folder is found (no warning), the page runs.
    p = await Program(program, env={"QT_LOGGING_RULES": "*.debug=true"}).start()
    try:
        await p.wait_line(r"\[launcher\] \[info\] Start\.\.\.")
        check(not p.has_line("directory not found"), "the installed web folder was not found")
    finally:
        await p.stop()

    # Headless mode from the installed program.
    p = await Program(program, ["--wsPort=65536"]).start()
    try:
        ch = await Channel.open(await p.port())
        check(await ch.invoke("existsFile", prefix) is True, "installed backend does not answer")
        await ch.close()
    finally:
        await p.stop()
    shutil.rmtree(prefix, ignore_errors=True)


def main():
    build, work = sys.argv[1:3]
    os.makedirs(work, exist_ok=True)
    try:
        asyncio.run(asyncio.wait_for(run(build, work), 500))
    except (Failure, subprocess.CalledProcessError) as e:
        print("FAILED:", e, flush=True)
        return 1
    print("PASSED", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
