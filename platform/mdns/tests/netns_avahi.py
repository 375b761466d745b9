#!/usr/bin/python3
"""Runs the Avahi tests of the mDNS browser against a real avahi-daemon that sees nothing
but the loopback interface of a network namespace made for this run.

Outer run (as root): makes a uniquely named network namespace, runs this script again
inside it in a new mount namespace, and removes the namespace at the end, also on failure.
Inner run: brings lo up, puts /run/avahi-daemon on a tmpfs, starts a private system bus and
avahi-daemon, waits until the daemon runs, then runs the test program.
Usage: netns_avahi.py TEST_PROGRAM [gtest arguments...]
"""
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HOST_NAME = "lumeko-mdns-test"
TEST_LIMIT_S = 180
READY_LIMIT_S = 30


class Terminated(Exception):
    pass


def on_term(signum, frame):
    raise Terminated(f"signal {signum}")


def outer(argv):
    if os.geteuid() != 0:
        print("netns_avahi: needs root (network namespaces)", file=sys.stderr)
        return 1
    name = f"lumeko-mdns-{os.getpid()}-{secrets.token_hex(4)}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        inner_cmd = ["ip", "netns", "exec", name, "unshare", "--mount", "--propagation", "private",
                     sys.executable, os.path.abspath(__file__), "--inner"] + argv
        return subprocess.run(inner_cmd, timeout=TEST_LIMIT_S + 60).returncode
    finally:
        subprocess.run(["ip", "netns", "delete", name], check=False)


def write_configs(folder):
    bus_socket = os.path.join(folder, "system_bus_socket")
    bus_conf = os.path.join(folder, "bus.conf")
    with open(bus_conf, "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={bus_socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
""")
    avahi_conf = os.path.join(folder, "avahi-daemon.conf")
    with open(avahi_conf, "w") as f:
        f.write(f"""[server]
host-name={HOST_NAME}
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
""")
    return bus_conf, "unix:path=" + bus_socket, avahi_conf


def wait_ready(env, daemons):
    """Until the daemon answers on the bus with state 'running' (2)."""
    deadline = time.monotonic() + READY_LIMIT_S
    while time.monotonic() < deadline:
        for p in daemons:
            if p.poll() is not None:
                raise RuntimeError(f"{p.args[0]} ended early with {p.returncode}")
        r = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                            "org.freedesktop.Avahi.Server.GetState"],
                           env=env, capture_output=True, text=True, timeout=10)
        if r.returncode == 0 and "int32 2" in r.stdout:
            return
        time.sleep(0.1)
    raise RuntimeError("avahi-daemon did not become ready")


def inner(argv):
    program = argv[0]
    folder = tempfile.mkdtemp(prefix="lumeko-mdns-netns-")
    daemons = []
    try:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        os.makedirs("/run/avahi-daemon", exist_ok=True)
        # Private to this mount namespace: the daemon's pid file and socket never meet the host's.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/avahi-daemon"], check=True)
        bus_conf, bus_address, avahi_conf = write_configs(folder)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address, LUMEKO_MDNS_TEST_HOST=HOST_NAME)
        env.pop("LUMEKO_MDNS_SIM", None)
        daemons.append(subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + bus_conf],
                                        env=env))
        deadline = time.monotonic() + READY_LIMIT_S
        while not os.path.exists(bus_address[len("unix:path="):]):
            if time.monotonic() > deadline or daemons[0].poll() is not None:
                raise RuntimeError("the private system bus did not start")
            time.sleep(0.05)
        daemons.append(subprocess.Popen(["avahi-daemon", "--no-chroot", "--no-drop-root", "--no-rlimits",
                                         "-f", avahi_conf], env=env))
        wait_ready(env, daemons)
        return subprocess.run([program] + argv[1:], env=env, timeout=TEST_LIMIT_S).returncode
    finally:
        for p in reversed(daemons):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        subprocess.run(["umount", "/run/avahi-daemon"], check=False)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    if len(sys.argv) > 1 and sys.argv[1] == "--inner":
        return inner(sys.argv[2:])
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    return outer(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
