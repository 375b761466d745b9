#!/usr/bin/python3
"""FTP client scenarios with Python's ftplib; exits 0 when every check holds, else prints what failed."""
import ftplib
import os
import select
import socket
import struct
import sys
import time

TIMEOUT = 20


def connect(port, user="kovbelin", password="kovbelin"):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=TIMEOUT)
    if user:
        ftp.login(user, password)
    return ftp


def expect_error(code, action, *args):
    try:
        result = action(*args)
    except ftplib.all_errors as e:
        if not str(e).startswith(code):
            raise AssertionError(f"{action.__name__}{args}: expected {code}, got {e}")
        return
    raise AssertionError(f"{action.__name__}{args}: expected {code}, got success {result!r}")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def retr(ftp, name, rest=None):
    chunks = []
    ftp.retrbinary("RETR " + name, chunks.append, blocksize=65536, rest=rest)
    return b"".join(chunks)


def transfers(port, root, passive):
    ftp = connect(port)
    ftp.set_pasv(passive)
    big = open(os.path.join(root, "big.bin"), "rb").read()
    check(retr(ftp, "big.bin") == big, "RETR big.bin")
    for rest in (0, 1, 65536, 1000003, len(big) - 1, len(big)):
        check(retr(ftp, "big.bin", rest=rest) == big[rest:], f"REST {rest} + RETR")
    check(sorted(ftp.nlst()) == sorted(os.listdir(root)), f"NLST {ftp.nlst()}")
    check(ftp.nlst("sub") == ["inner.txt"], "NLST sub")
    lines = []
    ftp.retrlines("LIST", lines.append)
    check(any(l.endswith(" hello.txt") and l.startswith("-") for l in lines), f"LIST {lines}")
    check(any(l.endswith(" sub") and l.startswith("d") for l in lines), f"LIST {lines}")
    lines = []
    ftp.retrlines("LIST -la sub", lines.append)
    check(len(lines) == 1 and lines[0].endswith(" inner.txt"), f"LIST -la sub {lines}")
    check(ftp.size("big.bin") == len(big), "SIZE")
    mdtm = ftp.sendcmd("MDTM hello.txt")
    want = time.strftime("%Y%m%d%H%M%S", time.gmtime(os.stat(os.path.join(root, "hello.txt")).st_mtime))
    check(mdtm == "213 " + want, f"MDTM {mdtm} != {want}")
    expect_error("550", ftp.size, "sub")
    expect_error("550", ftp.size, "missing.bin")
    expect_error("550", ftp.sendcmd, "MDTM missing.bin")
    expect_error("554", retr, ftp, "hello.txt", 1000)
    ftp.quit()


def navigation(port, root):
    ftp = connect(port)
    check(ftp.pwd() == "/", "PWD at start")
    ftp.cwd("sub")
    check(ftp.pwd() == "/sub", "PWD after CWD sub")
    check(retr(ftp, "inner.txt") == b"inner\n", "RETR in sub")
    check(retr(ftp, "/hello.txt") == b"Hello, panel!\n", "RETR by absolute path")
    check(retr(ftp, "../hello.txt") == b"Hello, panel!\n", "RETR by relative path")
    ftp.sendcmd("CDUP")
    check(ftp.pwd() == "/", "PWD after CDUP")
    # ".." stops at the root instead of leaving it.
    for path in ("..", "../..", "/../../..", "sub/../../.."):
        ftp.cwd(path)
        check(ftp.pwd() == "/", f"PWD after CWD {path}: {ftp.pwd()}")
    for path in ("escape", "etc-link", "/etc", "../outside", "/../outside", "hello.txt", "missing"):
        expect_error("550", ftp.cwd, path)
        check(ftp.pwd() == "/", f"PWD after refused CWD {path}")
    for path in ("secret-link", "escape/secret.txt", "../outside/secret.txt", "/../outside/secret.txt",
                 "/etc/passwd", "etc-link/passwd", "../../../../etc/passwd"):
        expect_error("550", retr, ftp, path)
        expect_error("550", ftp.size, path)
    expect_error("550", ftp.nlst, "escape")
    expect_error("550", ftp.nlst, "etc-link")
    ftp.quit()


def tree(top):
    """Every entry below top (links not followed) with its type and contents or link target."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                out[path] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[path] = ("dir",)
            else:
                out[path] = ("file", open(path, "rb").read())
    return out


def refusals(port, root, user="kovbelin", password="kovbelin"):
    base = os.path.dirname(root)
    before = tree(base)
    ftp = connect(port, user, password)
    upload = open(__file__, "rb")
    for passive in (True, False):
        ftp.set_pasv(passive)
        for command in ("STOR new.txt", "STOR hello.txt", "STOR sub/new.txt", "STOR escape/new.txt",
                        "STOR ../outside/new.txt", "APPE hello.txt", "APPE new.txt"):
            expect_error("553", ftp.storbinary, command, upload)
    # Refused without a data connection too, and the REST before it is used up.
    expect_error("553", ftp.sendcmd, "STOR new.txt")
    ftp.sendcmd("REST 5")
    expect_error("553", ftp.sendcmd, "APPE hello.txt")
    check(retr(ftp, "hello.txt") == b"Hello, panel!\n", "REST used up by the refused upload")
    for path in ("hello.txt", "sub/inner.txt", "inside-link", "escape/secret.txt", "missing.txt"):
        expect_error("550", ftp.delete, path)
        expect_error("550", ftp.sendcmd, "RNFR " + path)
    expect_error("550", ftp.rename, "hello.txt", "moved.txt")
    expect_error("550", ftp.rename, "sub", "moved")
    expect_error("550", ftp.sendcmd, "RNTO moved.txt")
    for command in ("MKD", "XMKD"):
        for path in ("newdir", "sub/newdir", "../outside/newdir"):
            expect_error("550", ftp.sendcmd, command + " " + path)
    for command in ("RMD", "XRMD"):
        for path in ("sub", "escape", "missing"):
            expect_error("550", ftp.sendcmd, command + " " + path)
    expect_error("502", ftp.sendcmd, "SITE CHMOD 777 hello.txt")
    expect_error("502", ftp.sendcmd, "XYZZY")
    # Active mode only towards the client itself.
    expect_error("500", ftp.sendcmd, "PORT 10,0,0,1,4,1")
    expect_error("500", ftp.sendcmd, "EPRT |1|10.0.0.1|1025|")
    expect_error("501", ftp.sendcmd, "PORT 127,0,0,1,300,1")
    expect_error("501", ftp.sendcmd, "EPRT |1|not-an-address|1025|")
    expect_error("425", ftp.sendcmd, "RETR hello.txt")  # no PORT or PASV before
    check(ftp.sendcmd("TYPE I").startswith("200"), "TYPE I")
    check(ftp.sendcmd("TYPE A").startswith("200"), "TYPE A")
    expect_error("504", ftp.sendcmd, "TYPE E")
    check(ftp.sendcmd("OPTS UTF8 ON").startswith("200"), "OPTS UTF8 ON")
    check(ftp.sendcmd("SYST") == "215 UNIX Type: L8", "SYST")
    check(ftp.sendcmd("NOOP").startswith("200"), "NOOP")
    check(ftp.sendcmd("XPWD") == '257 "/" is the current directory', "XPWD")
    feat = ftp.sendcmd("FEAT")
    for f in ("EPSV", "MDTM", "REST STREAM", "SIZE", "UTF8"):
        check(" " + f + "\n" in feat, f"FEAT lacks {f}: {feat!r}")
    ftp.quit()
    after = tree(base)
    check(after == before, f"files changed: {sorted(set(after.items()) ^ set(before.items()))}"[:2000])


def login(port, root):
    for user, password in (("kovbelin", "wrong"), ("kovbelin", ""), ("nobody", "kovbelin"), ("anonymous", "x@y"),
                           ("KOVBELIN", "kovbelin")):
        ftp = connect(port, None)
        expect_error("530", ftp.login, user, password)
        ftp.close()
    ftp = connect(port, None)
    expect_error("530", ftp.sendcmd, "PWD")
    expect_error("530", ftp.sendcmd, "RETR hello.txt")
    expect_error("503", ftp.sendcmd, "PASS kovbelin")
    ftp.login("kovbelin", "kovbelin")
    check(ftp.pwd() == "/", "PWD after login")
    ftp.quit()


def limit(port, root, count):
    held = [connect(port) for _ in range(count)]
    try:
        extra = ftplib.FTP()
        extra.connect("127.0.0.1", port, timeout=TIMEOUT)
        raise AssertionError("connection over the limit was served: " + extra.getwelcome())
    except ftplib.error_temp as e:
        check(str(e).startswith("421"), f"over the limit: {e}")
    held.pop().quit()
    # The freed place becomes usable once the server has seen the close.
    deadline = time.time() + TIMEOUT
    while True:
        try:
            held.append(connect(port))
            break
        except ftplib.error_temp:
            if time.time() > deadline:
                raise
            time.sleep(0.05)
    for ftp in held:
        check(ftp.pwd() == "/", "held connection still served")
        ftp.quit()


def idle(port, root, wait_seconds):
    ftp = connect(port)
    time.sleep(wait_seconds)
    try:
        reply = ftp.sendcmd("NOOP")
        raise AssertionError("idle connection still open: " + reply)
    except ftplib.error_temp as e:
        check(str(e).startswith("421"), f"idle reply {e}")
    except (EOFError, OSError):
        pass


def data_timeout(port, root):
    ftp = connect(port)
    ftp.sendcmd("PASV")
    # Never connect to the passive port: the transfer must give up on its own.
    expect_error("425", ftp.sendcmd, "RETR hello.txt")
    check(retr(ftp, "hello.txt") == b"Hello, panel!\n", "session usable after the time-out")
    ftp.quit()


def pipeline(port, root):
    """Many commands sent at once, replies read only afterwards: every one is answered in order."""
    import threading
    count = 20000
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    reader = sock.makefile("rb")
    check(reader.readline().startswith(b"220"), "greeting")
    sock.sendall(b"USER kovbelin\r\nPASS kovbelin\r\n")
    sender = threading.Thread(target=lambda: sock.sendall(b"NOOP\r\n" * count + b"PWD\r\n"))
    sender.start()
    check(reader.readline().startswith(b"331"), "USER reply")
    check(reader.readline().startswith(b"230"), "PASS reply")
    for i in range(count):
        line = reader.readline()
        check(line.startswith(b"200"), f"reply {i}: {line!r}")
    check(reader.readline().startswith(b"257"), "PWD reply")
    sender.join(TIMEOUT)
    sock.close()


def cut_transfers(port, root, name, rounds):
    """Downloads cut short, rounds times each: the data connection reset after 1 MiB (linger 0), in passive
    and active mode, and ftplib giving up in its callback. Each gets 426 and the same control connection
    serves the next RETR."""
    ftp = connect(port)
    for passive in (True, False) * rounds:
        ftp.set_pasv(passive)
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("RETR " + name)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        got = 0
        while got < 1 << 20:
            chunk = conn.recv(65536)
            check(chunk, f"data ended after {got} bytes")
            got += len(chunk)
        conn.close()  # a reset, since linger is 0
        expect_error("426", ftp.voidresp)
        check(retr(ftp, "hello.txt") == b"Hello, panel!\n", "RETR after a reset transfer")

    class GiveUp(Exception):
        pass

    got = 0

    def take(data):
        nonlocal got
        got += len(data)
        if got >= 1 << 20:
            raise GiveUp()

    for _ in range(rounds):
        got = 0
        try:
            ftp.retrbinary("RETR " + name, take, blocksize=65536)
            raise AssertionError("the whole file arrived")
        except GiveUp:
            pass
        expect_error("426", ftp.voidresp)  # ftplib leaves the transfer's reply unread when the callback raises
        check(retr(ftp, "hello.txt") == b"Hello, panel!\n", "RETR after giving up")
    ftp.quit()
    # A fresh connection is served as well.
    ftp = connect(port)
    check(retr(ftp, "hello.txt") == b"Hello, panel!\n", "RETR on a new connection")
    ftp.quit()


def read_some(conn, count):
    got = 0
    while got < count:
        chunk = conn.recv(65536)
        check(chunk, f"data ended after {got} bytes")
        got += len(chunk)


def abort_transfers(port, root, name, rounds):
    """ABOR in the middle of a download, rounds times in passive and in active mode: STAT meanwhile reports
    the transfer, ABOR ends it with 426 and is answered 226, and the same control connection serves the
    next RETR at once. Also ABOR sent after the Telnet Synch, ABOR before the data connection, ABOR and
    STAT outside a transfer, and commands sent during a transfer (NOOP; QUIT with the client's side
    closed) answered after the transfer's reply."""
    big = open(os.path.join(root, "big.bin"), "rb").read()
    ftp = connect(port)
    for passive in (True, False) * rounds:
        ftp.set_pasv(passive)
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("RETR " + name)
        read_some(conn, 1 << 20)
        status = ftp.sendcmd("STAT")
        check(status.startswith("213 ") and ("RETR " + name) in status, f"STAT during the transfer: {status}")
        reply = ftp.abort()  # sent as urgent data
        check(reply.startswith("426"), f"reply to the aborted RETR: {reply}")
        reply = ftp.voidresp()
        check(reply.startswith("226"), f"reply to ABOR: {reply}")
        conn.close()
        check(retr(ftp, "big.bin") == big, "RETR after ABOR")

    # The Telnet way: Interrupt Process, then the Synch (Data Mark as urgent data), then ABOR.
    ftp.set_pasv(True)
    conn = ftp.transfercmd("RETR " + name)
    read_some(conn, 1 << 20)
    ftp.sock.sendall(b"\xff\xf4\xff")
    ftp.sock.sendall(b"\xf2", socket.MSG_OOB)
    ftp.sock.sendall(b"ABOR\r\n")
    check(ftp.getmultiline().startswith("426"), "426 after the Telnet Synch")
    check(ftp.voidresp().startswith("226"), "226 after the Telnet Synch")
    conn.close()
    check(retr(ftp, "hello.txt") == b"Hello, panel!\n", "RETR after the Telnet ABOR")

    # Outside a transfer.
    check(ftp.abort().startswith("225"), "ABOR without a transfer")
    status = ftp.sendcmd("STAT")
    check(status.startswith("211-") and "Logged in as kovbelin" in status and status.endswith("211 End of status."),
          f"STAT outside a transfer: {status!r}")
    expect_error("504", ftp.sendcmd, "STAT hello.txt")

    # Any other command sent during a transfer is answered after the transfer's own reply.
    conn = ftp.transfercmd("RETR big.bin")
    ftp.putcmd("NOOP")
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    conn.close()
    check(data == big, "RETR with a command sent meanwhile")
    check(ftp.voidresp().startswith("226"), "the transfer's reply first")
    check(ftp.voidresp().startswith("200"), "then the NOOP's")

    # ABOR while the transfer still waits for its data connection.
    ftp.sendcmd("PASV")
    ftp.putcmd("RETR hello.txt")
    reply = ftp.abort()
    check(reply.startswith("426"), f"reply to the RETR without a data connection: {reply}")
    check(ftp.voidresp().startswith("226"), "reply to ABOR before the data connection")
    check(retr(ftp, "hello.txt") == b"Hello, panel!\n", "RETR after aborting the wait")

    # QUIT during a transfer, the client's side then closed: the transfer still completes, then QUIT.
    conn = ftp.transfercmd("RETR " + name)
    ftp.putcmd("QUIT")
    ftp.sock.shutdown(socket.SHUT_WR)
    got = 0
    while True:
        chunk = conn.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
    conn.close()
    check(got == os.path.getsize(os.path.join(root, name)), f"RETR with QUIT sent meanwhile: {got} bytes")
    check(ftp.voidresp().startswith("226"), "the transfer's reply before QUIT's")
    check(ftp.voidresp().startswith("221"), "QUIT's reply")
    ftp.close()


def timed_pass(sock, reader, password):
    """Sends PASS and returns the reply line and the seconds it took."""
    start = time.monotonic()
    sock.sendall(b"PASS " + password.encode() + b"\r\n")
    line = reader.readline()
    return line, time.monotonic() - start


def failed_logins(port, root, delay):
    """Every failed PASS is answered only after the delay; the third closes the connection; another
    connection logs in meanwhile without waiting."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    reader = sock.makefile("rb")
    check(reader.readline().startswith(b"220"), "greeting")
    for attempt in range(3):
        sock.sendall(b"USER kovbelin\r\n")
        check(reader.readline().startswith(b"331"), "USER reply")
        if attempt == 0:
            # While this connection waits for its verdict, a good client logs in and is served.
            start = time.monotonic()
            sock.sendall(b"PASS wrong\r\n")
            good = connect(port)
            check(retr(good, "hello.txt") == b"Hello, panel!\n", "good client served")
            good.quit()
            pending, _, _ = select.select([sock], [], [], 0)
            check(not pending, "the failed login was answered before the good client was served")
            line = reader.readline()
            took = time.monotonic() - start
        else:
            line, took = timed_pass(sock, reader, "wrong" + str(attempt))
        check(line.startswith(b"530"), f"failure {attempt + 1}: {line!r}")
        check(took >= delay * 0.9, f"failure {attempt + 1} answered after {took:.3f} s")
    # The third failure ends the connection.
    try:
        sock.sendall(b"USER kovbelin\r\n")
        rest = reader.readline()
    except OSError:
        rest = b""
    check(rest == b"", f"connection still open after three failures: {rest!r}")
    sock.close()


def login_timeout(port, root, count, seconds):
    """count silent connections take every place; each is closed once it has not logged in within the
    time-out (also one that tried and failed, and one that only sent USER); a client that logged in
    stays; afterwards a good client is served."""
    start = time.monotonic()
    holder = connect(port)
    silent = []
    for i in range(count - 1):
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        silent.append((s, s.makefile("rb")))
        check(silent[-1][1].readline().startswith(b"220"), "greeting")
    silent[0][0].sendall(b"USER kovbelin\r\n")
    check(silent[0][1].readline().startswith(b"331"), "USER reply")
    silent[1][0].sendall(b"USER kovbelin\r\nPASS wrong\r\n")
    check(silent[1][1].readline().startswith(b"331"), "USER reply")
    check(silent[1][1].readline().startswith(b"530"), "PASS reply")
    # Every place is taken now.
    try:
        extra = ftplib.FTP()
        extra.connect("127.0.0.1", port, timeout=TIMEOUT)
        raise AssertionError("connection over the limit was served")
    except ftplib.error_temp as e:
        check(str(e).startswith("421"), f"over the limit: {e}")
    for s, reader in silent:
        line = reader.readline()
        check(line.startswith(b"421"), f"closing reply {line!r}")
        check(reader.readline() == b"", "closed after the reply")
        s.close()
    took = time.monotonic() - start
    check(took >= seconds * 0.9, f"closed after {took:.3f} s")
    check(holder.pwd() == "/", "a logged-in client stays")
    holder.quit()
    deadline = time.time() + TIMEOUT
    while True:
        try:
            good = connect(port)
            break
        except ftplib.error_temp:
            check(time.time() < deadline, "no place freed")
            time.sleep(0.05)
    check(retr(good, "hello.txt") == b"Hello, panel!\n", "good client served")
    good.quit()


def race(port, root, seconds, inside, outside):
    """While the test swaps the folder "swap" (holding image.bin with the text inside, and inside-only) for a
    link to a folder outside (image.bin with the text outside, dated 2001, and outside-only) and back,
    fetches, sizes, dates and lists what is in it; prints how often each showed the inside, the outside
    or something else, and how often it was refused."""
    inside, outside = inside.encode(), outside.encode()
    seen = {}
    for kind in ("retr", "size", "mdtm", "list"):
        for what in ("inside", "outside", "other"):
            seen[kind + "-" + what] = 0
    seen["refused"] = 0

    def attempt(kind, action, inside_if, outside_if):
        try:
            result = action()
        except ftplib.error_perm:
            seen["refused"] += 1
            return
        what = "inside" if inside_if(result) else "outside" if outside_if(result) else "other"
        seen[kind + "-" + what] += 1

    ftp = connect(port)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        attempt("retr", lambda: retr(ftp, "swap/image.bin"), lambda r: r == inside, lambda r: r == outside)
        attempt("size", lambda: ftp.size("swap/image.bin"), lambda r: r == len(inside), lambda r: r == len(outside))
        attempt("mdtm", lambda: ftp.sendcmd("MDTM swap/image.bin"), lambda r: not r.startswith("213 2001"),
                lambda r: r.startswith("213 2001"))
        attempt("list", lambda: ftp.nlst("swap"), lambda r: "inside-only" in r, lambda r: "outside-only" in r)
    ftp.quit()
    print(" ".join(f"{k}={v}" for k, v in seen.items()))


def main():
    scenario, port, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if scenario == "passive":
        transfers(port, root, True)
    elif scenario == "active":
        transfers(port, root, False)
    elif scenario == "navigation":
        navigation(port, root)
    elif scenario == "refusals":
        refusals(port, root)
    elif scenario == "refusals-all-rights":
        refusals(port, root, "writer", "secret")
    elif scenario == "login":
        login(port, root)
    elif scenario == "limit":
        limit(port, root, int(sys.argv[4]))
    elif scenario == "idle":
        idle(port, root, float(sys.argv[4]))
    elif scenario == "pipeline":
        pipeline(port, root)
    elif scenario == "data-timeout":
        data_timeout(port, root)
    elif scenario == "cut-transfers":
        cut_transfers(port, root, sys.argv[4], int(sys.argv[5]))
    elif scenario == "abort":
        abort_transfers(port, root, sys.argv[4], int(sys.argv[5]))
    elif scenario == "failed-logins":
        failed_logins(port, root, float(sys.argv[4]))
    elif scenario == "login-timeout":
        login_timeout(port, root, int(sys.argv[4]), float(sys.argv[5]))
    elif scenario == "race":
        race(port, root, float(sys.argv[4]), sys.argv[5], sys.argv[6])
    else:
        raise SystemExit("unknown scenario " + scenario)
    print("ok")


if __name__ == "__main__":
    socket.setdefaulttimeout(TIMEOUT)
    main()
