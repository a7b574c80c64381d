#!/usr/bin/env python3
"""The whole program under load, side by side with mosquitto_sub.

Starts the real `telvora` binary headless (QT_QPA_PLATFORM=offscreen) with a
throwaway HOME holding one account whose server is a raw loopback sender in
this script. The sender speaks the server's side of MQTT 3.1: CONNACK, then N
QoS 1 PUBLISHes of infos with distinct ids, then N chat messages, never more
than 64 unacknowledged. `mosquitto_sub` (MQTT 3.1, QoS 1, output to
/dev/null) is fed the same way by the same sender in the same run, one client
at a time so they do not share the two cores.

Reported per phase: CPU per message (user + system from /proc for telvora,
from wait4 for mosquitto_sub), wall rate (first PUBLISH to last PUBACK),
resident memory after, and the longest stall of the program's event loop
during the burst (the program's TELVORA_BENCH_STALLS hook). Then start-up to
the first painted window (TELVORA_BENCH_SHOWN hook) against a minimal Qt
Widgets program, with an empty history and with 1,000,000 history rows.

With --memory N, a run for resident memory: N infos over a fixed set of 1,000
ids (--memory-ids K: over K distinct ids, so up to K infos are held), then N
chat messages, RSS after each once the program is at rest (4 s after the
last acknowledgement; and right after start-up). --memory-runs R
repeats the run R times and reports each run and the median.

With --qos2-hold N, N QoS 2 chat messages of 200 kB whose PUBRELs never come:
resident memory once each has its PUBREC, and what the file holds after SIGTERM.

With --idle SECONDS, the program at rest: `telvora` with 1 and then 10
accounts, all online at a mosquitto the script starts on a free loopback port
(throwaway config, anonymous, no persistence), is left alone once every
account has connected and registered; then, over SECONDS: wake-ups per second
of each thread (voluntary + involuntary context switches from
/proc/PID/task/*/status, summed per thread name from comm; the window's thread
is the one whose id is the process id) and CPU ms per minute (/proc/PID/stat).

With --tls the load runs twice per n in the same run, alternating which goes
first: once over plain TCP and once over TLS (the sender wraps its socket with
Python's ssl, a server certificate of a throwaway CA made with openssl; the
account trusts that CA through its TLS settings), each beside mosquitto_sub
over the same kind of connection, and reports the ratio TLS / plain.

usage: run_program_bench.py BUILD_DIR [--counts 1000,10000,100000] [--startup-rows 1000000]
                                      [--startup-runs 5] [--skip-startup] [--skip-load] [--program PATH]
                                      [--tls [--runs 3]] [--kinds infos,chats] [--telvora-only] [--memory N
                                      [--memory-ids K] [--memory-runs R]]
                                      [--qos2-hold N] [--idle SECONDS]
"""
import argparse
import os
import select
import socket
import sqlite3
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import uuid

WINDOW = 64
DEADLINE_S = 900
TICK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


# ---- MQTT server side ------------------------------------------------------

def enc_len(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def publish_qos1(topic, payload, mid, header=b"\x32"):
    t = topic.encode()
    body = struct.pack("!H", len(t)) + t + struct.pack("!H", mid) + payload
    return header + enc_len(len(body)) + body


class Peer:
    """One accepted client connection, read incrementally."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.acked = 0
        self.last_ack = None
        self.registered = False
        self.subscribed = False
        self.closed = False

    def pump(self, timeout):
        # Bytes the TLS layer has already decrypted are not seen by select.
        pending = self.sock.pending() if isinstance(self.sock, ssl.SSLSocket) else None
        if not pending:
            r, _, _ = select.select([self.sock], [], [], timeout)
            if not r:
                return
        try:
            data = self.sock.recv(1 << 16)
        except ssl.SSLWantReadError:  # a TLS record not yet whole
            return
        if not data:
            self.closed = True
            return
        self.buf += data
        # Over TLS a read returns one record: take the others that are there
        # too, so the sender does not spend a turn of its loop on each.
        for _ in range(256 if pending is not None else 0):
            if not self.sock.pending() and not select.select([self.sock], [], [], 0)[0]:
                break
            try:
                more = self.sock.recv(1 << 16)
            except ssl.SSLWantReadError:
                break
            if not more:
                self.closed = True
                break
            self.buf += more
        while True:
            if len(self.buf) < 2:
                return
            n, mul, i = 0, 1, 1
            while True:
                if i >= len(self.buf):
                    return
                b = self.buf[i]
                n += (b & 0x7F) * mul
                mul *= 128
                i += 1
                if not b & 0x80:
                    break
            if len(self.buf) < i + n:
                return
            kind, body = self.buf[0], bytes(self.buf[i:i + n])
            del self.buf[:i + n]
            self.handle(kind, body)

    def handle(self, kind, body):
        t = kind >> 4
        if t == 1:    # CONNECT
            self.sock.sendall(b"\x20\x02\x00\x00")
        elif t == 3:  # PUBLISH from the client: the registration
            qos = (kind >> 1) & 3
            tl = struct.unpack("!H", body[:2])[0]
            if qos:
                mid = body[2 + tl:4 + tl]
                self.sock.sendall((b"\x40\x02" if qos == 1 else b"\x50\x02") + mid)
            self.registered = True
        elif t == 6:  # PUBREL
            self.sock.sendall(b"\x70\x02" + body[:2])
        elif t == 8:  # SUBSCRIBE
            mid, rest, granted = body[:2], body[2:], bytearray()
            while rest:
                tl = struct.unpack("!H", rest[:2])[0]
                granted.append(min(rest[2 + tl], 1))
                rest = rest[3 + tl:]
            self.sock.sendall(b"\x90" + enc_len(2 + len(granted)) + mid + bytes(granted))
            self.subscribed = True
        elif t == 12:  # PINGREQ
            self.sock.sendall(b"\xd0\x00")
        elif t in (4, 5):  # PUBACK, or PUBREC of a QoS 2 PUBLISH (whose PUBREL this sender withholds)
            self.acked += 1
            self.last_ack = time.monotonic()

    def wait(self, what, timeout):
        end = time.monotonic() + timeout
        while not what() and not self.closed:
            if time.monotonic() > end:
                raise RuntimeError("timed out waiting for the client")
            self.pump(0.05)

    def burst(self, packets, deadline_s):
        """Sends the packets, at most WINDOW unacknowledged; returns (start, end)."""
        base = self.acked
        sent = 0
        start = time.monotonic()
        end_by = start + deadline_s
        chunk = bytearray()
        while self.acked - base < len(packets):
            if self.closed:
                raise RuntimeError("the client closed the connection")
            if time.monotonic() > end_by:
                raise RuntimeError(f"burst timed out after {self.acked - base} of {len(packets)}")
            while sent < len(packets) and sent - (self.acked - base) < WINDOW:
                chunk += packets[sent]
                sent += 1
            if chunk:
                self.sock.sendall(chunk)
                chunk.clear()
            self.pump(1.0)
        return start, self.last_ack


class LazyPackets:
    """n packets made when sent, so a run of a million needs no million in memory."""

    def __init__(self, n, make):
        self.n, self.make = n, make

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        return self.make(i)


def repeated_info_packets(topic, n, ids):
    """n infos over a fixed set of ids: each id changes its text again and again."""
    return LazyPackets(n, lambda i: publish_qos1(
        topic, ('{"id":"fixed-%d","info":"Information number %d for the benchmark","caption":"Caption %d"}'
                % (i % ids, i, i % ids % 10)).encode(), i % 65535 + 1))


def lazy_chat_packets(topic, n, tag):
    return LazyPackets(n, lambda i: publish_qos1(
        topic, ('{"topic":"bench","text":"Chat message number %d of the benchmark","guid":"{%s-%d}",'
                '"username":"bob"}' % (i, tag, i)).encode(), i % 65535 + 1))


def info_packets(topic, n, tag):
    return [publish_qos1(topic, ('{"id":"%s-%d","info":"Information number %d for the benchmark",'
                                 '"caption":"Caption %d"}' % (tag, i, i, i % 10)).encode(), i % 65535 + 1)
            for i in range(n)]


def chat_packets(topic, n, tag):
    return [publish_qos1(topic, ('{"topic":"bench","text":"Chat message number %d of the benchmark",'
                                 '"guid":"{%s-%d}","username":"bob"}' % (i, tag, i)).encode(), i % 65535 + 1)
            for i in range(n)]


# ---- TLS ---------------------------------------------------------------------

class Tls:
    """A throwaway CA and a server certificate for 127.0.0.1, made with openssl."""

    def __init__(self, work):
        d = os.path.join(work, "tls")
        os.makedirs(d)

        def run(*args):
            subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, timeout=60)
        ec = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
        run("genpkey", *ec, "-out", "ca.key")
        run("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=Bench CA", "-days", "2", "-out", "ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("genpkey", *ec, "-out", "server.key")
        run("req", "-new", "-key", "server.key", "-subj", "/CN=127.0.0.1", "-out", "server.csr")
        with open(os.path.join(d, "server.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n")
        run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
        self.ca = os.path.join(d, "ca.pem")
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))

    def accept(self, sock):
        """The server's side of the handshake on an accepted socket."""
        sock.settimeout(30)
        wrapped = self.context.wrap_socket(sock, server_side=True)
        wrapped.setblocking(True)
        wrapped.settimeout(None)
        return wrapped


def accept(listener, tls):
    listener.settimeout(30)
    sock, _ = listener.accept()
    return tls.accept(sock) if tls else sock


# ---- processes -------------------------------------------------------------

def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mb(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE_KB / 1024


def stop(proc, timeout=20):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def make_home(work, name, port, ca=None, accounts=1):
    home = os.path.join(work, name)
    db_dir = os.path.join(home, "Documents", "telvora", "database")
    os.makedirs(db_dir)
    account = "{" + str(uuid.uuid4()).upper() + "}"
    others = ["{" + str(uuid.uuid4()).upper() + "}" for _ in range(accounts - 1)]
    db = sqlite3.connect(os.path.join(db_dir, "telvora.db"))
    db.executescript("""
        CREATE TABLE IF NOT EXISTS telvora (id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, version VARCHAR(255));
        CREATE TABLE IF NOT EXISTS servers (id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, host VARCHAR(255) NOT NULL,
          port INTEGER, username VARCHAR(255) NOT NULL, password VARCHAR(255) NOT NULL, description TEXT,
          enabled Integer NOT NULL, deleted Integer NOT NULL);
        CREATE TABLE IF NOT EXISTS infos (id VARCHAR(255) PRIMARY KEY NOT NULL UNIQUE, info TEXT);
        CREATE TABLE IF NOT EXISTS chats (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE,
          chatid VARCHAR(255) NOT NULL, text TEXT, inout INTEGER);""")
    for each in [account] + others:
        db.execute("INSERT INTO servers VALUES (?, '127.0.0.1', ?, 'BENCH\\user', '{credential-store}', '', 1, 0)",
                   (each, port))
    if ca:
        # The program's own table for an account's TLS settings, as it creates it.
        db.execute("CREATE TABLE IF NOT EXISTS tls_settings (account_id text primary key not null, "
                   "enabled integer not null default 0, ca_file text not null default '', "
                   "cert_file text not null default '', key_file text not null default '', "
                   "pin_sha256 text not null default '')")
        db.execute("INSERT INTO tls_settings (account_id, enabled, ca_file) VALUES (?, 1, ?)", (account, ca))
    db.commit()
    db.close()
    return home, account


def program_env(home, **hooks):
    env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="offscreen",
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_RUNTIME_DIR=home, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/telvora-bench-bus")
    env.update(hooks)
    return env


def stalls_between(path, start_wall, end_wall):
    worst = 0
    try:
        with open(path) as f:
            for line in f:
                at, late = line.split()
                if start_wall * 1000 <= int(at) <= end_wall * 1000 + 50:
                    worst = max(worst, int(late))
    except OSError:
        pass
    return worst


# ---- the load run ----------------------------------------------------------

def run_telvora(program, work, n, kinds=("infos", "chats"), tls=None, name=None):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    name = name or f"{n}"
    home, account = make_home(work, f"home-{name}", port, tls.ca if tls else None)
    stalls = os.path.join(work, f"stalls-{name}.txt")
    proc = subprocess.Popen([program], env=program_env(home, TELVORA_BENCH_STALLS=stalls),
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, f"telvora-{name}.err"), "w"))
    print(f"telvora pid {proc.pid}, n = {n}", file=sys.stderr, flush=True)
    try:
        sock = accept(listener, tls)
        peer = Peer(sock)
        peer.wait(lambda: peer.registered, 30)
        time.sleep(float(os.environ.get("BENCH_SETTLE_S", "0.5")))  # let the start-up settle (longer to attach a profiler)
        rss0 = rss_mb(proc.pid)
        tag = uuid.uuid4().hex[:8]
        out = {"rss_start": rss0}
        makers = {"infos": lambda: info_packets(f"$Q/telvora/client/mqtt/{account}/info", n, tag),
                  "chats": lambda: chat_packets(f"bench/telvora/client/chat/{account}", n, tag)}
        for kind in kinds:
            packets = makers[kind]()
            cpu0, wall0 = cpu_s(proc.pid), time.time()
            start, end = peer.burst(packets, DEADLINE_S)
            time.sleep(0.2)  # the last message's work after its PUBACK
            cpu1 = cpu_s(proc.pid)
            out[kind] = {"cpu_us": (cpu1 - cpu0) * 1e6 / n, "rate": n / (end - start),
                         "rss": rss_mb(proc.pid), "stall_ms": stalls_between(stalls, wall0, time.time())}
        sock.close()
        return out
    finally:
        stop(proc)
        listener.close()


def run_mosquitto_sub(n, kinds=("infos", "chats"), tls=None):
    out = {}
    for kind in kinds:
        make = info_packets if kind == "infos" else chat_packets
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        sub = subprocess.Popen(["mosquitto_sub", "-V", "mqttv31", "-h", "127.0.0.1", "-p", str(port), "-t", "#",
                                "-q", "1", "-C", str(n), "-i", f"bench-{os.getpid()}"]
                               + (["--cafile", tls.ca] if tls else []),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            sock = accept(listener, tls)
            peer = Peer(sock)
            peer.wait(lambda: peer.subscribed, 30)
            packets = make("x/telvora/client/mqtt/id/info" if kind == "infos" else "bench/telvora/client/chat/id",
                           n, uuid.uuid4().hex[:8])
            start, end = peer.burst(packets, DEADLINE_S)
            _, status, usage = os.wait4(sub.pid, 0)
            sub.returncode = os.waitstatus_to_exitcode(status)
            out[kind] = {"cpu_us": (usage.ru_utime + usage.ru_stime) * 1e6 / n, "rate": n / (end - start),
                         "rss": usage.ru_maxrss / 1024}
            sock.close()
        finally:
            stop(sub)
            listener.close()
    return out


def start_registered(program, work, name, wrap=()):
    """The program on a throwaway home whose one account is a raw sender here, connected and
    registered: (listener, process, home, account, socket, peer). The caller stops the
    process and closes the listener."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    home, account = make_home(work, f"home-{name}", listener.getsockname()[1])
    proc = subprocess.Popen([*wrap, program], env=program_env(home), stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, f"telvora-{name}.err"), "w"))
    try:
        listener.settimeout(30)
        sock, _ = listener.accept()
        peer = Peer(sock)
        peer.wait(lambda: peer.registered, 30)
        time.sleep(0.5)
        return listener, proc, home, account, sock, peer
    except BaseException:
        stop(proc)
        listener.close()
        raise


def run_memory(program, work, n, ids=1000, name="", wrap=(), settle_s=4.0):
    """Resident memory over a long stream: n infos over `ids` ids (each id held once, its text replaced
    by every later info of that id), then n chat messages into one chat (stored, not held: the
    conversation keeps a bounded window). `wrap`: a command the program runs under (a heap profiler)."""
    listener, proc, home, account, sock, peer = start_registered(program, work, f"memory-{n}-{ids}-{name}", wrap)
    print(f"telvora pid {proc.pid}, memory run n = {n}", file=sys.stderr, flush=True)
    try:
        out = [("start", 0, rss_mb(proc.pid), 0.0)]
        for kind, packets in (
                (f"infos over {ids:,} ids", repeated_info_packets(f"$Q/telvora/client/mqtt/{account}/info", n, ids)),
                ("chat messages", lazy_chat_packets(f"bench/telvora/client/chat/{account}", n, uuid.uuid4().hex[:8]))):
            cpu0 = cpu_s(proc.pid)
            peer.burst(packets, 3 * DEADLINE_S)
            # At rest: the last rows written, the log view caught up, the heap trimmed after the burst.
            time.sleep(settle_s)
            out.append((kind, n, rss_mb(proc.pid), (cpu_s(proc.pid) - cpu0) * 1e6 / n))
        sock.close()
        return out
    finally:
        stop(proc)
        listener.close()


def run_qos2_hold(program, work, n, size=200 * 1024):
    """n QoS 2 chat messages of `size` bytes whose PUBRELs never come: resident memory once each
    has its PUBREC, then SIGTERM, and how many of them the file holds afterwards."""
    listener, proc, home, account, sock, peer = start_registered(program, work, f"qos2-{n}")
    try:
        start = rss_mb(proc.pid)
        text = "x" * size
        packets = LazyPackets(n, lambda i: publish_qos1(
            f"bench/telvora/client/chat/{account}",
            ('{"topic":"bench","text":"%s","guid":"{q2-%d}","username":"bob"}' % (text, i)).encode(),
            i % 65535 + 1, b"\x34"))
        peer.burst(packets, 3 * DEADLINE_S)
        time.sleep(0.5)
        held = rss_mb(proc.pid)
        stop(proc)
        sock.close()
        db = sqlite3.connect(os.path.join(home, "Documents", "telvora", "database", "telvora.db"))
        stored = db.execute("select count(*) from chats where guid like '{q2-%'").fetchone()[0]
        db.close()
        return start, held, stored
    finally:
        stop(proc)
        listener.close()


# ---- start-up --------------------------------------------------------------

def thread_switches(pid):
    """{tid: (name, voluntary + involuntary context switches)} of the process's threads now."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
        except OSError:  # the thread ended meanwhile
            continue
        out[int(tid)] = (name, switches)
    return out


def start_mosquitto(work, name):
    """mosquitto on a free loopback port with a throwaway config; returns (process, port, log path)."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    conf, log = os.path.join(work, f"{name}.conf"), os.path.join(work, f"{name}.log")
    with open(conf, "w") as f:
        f.write(f"per_listener_settings false\nallow_anonymous true\npersistence false\n"
                f"log_dest stderr\nlog_type all\nlog_timestamp false\nlistener {port} 127.0.0.1\n")
    # To stderr, not a file: run as root, mosquitto drops to its own user, who may not write here.
    with open(log, "w") as out:
        proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=out)
    end = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return proc, port, log
        except OSError:
            if proc.poll() is not None or time.monotonic() > end:
                stop(proc)
                raise RuntimeError(f"mosquitto did not start on port {port}")
            time.sleep(0.05)


def log_lines(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def run_idle(program, work, accounts, seconds):
    """The program with `accounts` accounts online at a real mosquitto and nothing to do: once every
    account has connected and the broker has heard nothing but pings for 3 s (at most 60 s), the
    wake-ups of each thread and the CPU over `seconds`."""
    broker, port, log = start_mosquitto(work, f"mosquitto-idle-{accounts}")
    proc = None
    try:
        home, _ = make_home(work, f"home-idle-{accounts}", port, accounts=accounts)
        proc = subprocess.Popen([program], env=program_env(home), stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(work, f"telvora-idle-{accounts}.err"), "w"))
        print(f"telvora pid {proc.pid}, idle with {accounts} accounts", file=sys.stderr, flush=True)
        end = time.monotonic() + 60
        seen, quiet_since = 0, time.monotonic()
        while True:
            lines = [l for l in log_lines(log) if "PINGREQ" not in l and "PINGRESP" not in l]
            if len(lines) != seen:
                seen, quiet_since = len(lines), time.monotonic()
            online = sum("New client connected" in l for l in lines)
            if online >= accounts and time.monotonic() - quiet_since >= 3:
                break
            if proc.poll() is not None or time.monotonic() > end:
                raise RuntimeError(f"{online} of {accounts} accounts online after 60 s (log: {log})")
            time.sleep(0.2)
        connects = sum("New client connected" in l for l in log_lines(log))
        before, cpu0, wall0 = thread_switches(proc.pid), cpu_s(proc.pid), time.monotonic()
        time.sleep(seconds)
        after, cpu1, wall1 = thread_switches(proc.pid), cpu_s(proc.pid), time.monotonic()
        window = wall1 - wall0
        reconnects = sum("New client connected" in l for l in log_lines(log)) - connects
        rows = {}  # name -> [threads, wake-ups]
        for tid, (name, switches) in after.items():
            label = f"{name} (window)" if tid == proc.pid else name
            row = rows.setdefault(label, [0, 0])
            row[0] += 1
            row[1] += switches - before.get(tid, (name, 0))[1]
        return {"cpu_ms_per_min": (cpu1 - cpu0) * 1000 * 60 / window,
                "threads": {k: (v[0], v[1] / window) for k, v in rows.items()},
                "reconnects": reconnects}
    finally:
        if proc:
            stop(proc)
        stop(broker)


def shown_after(cmd, env, work):
    shown = os.path.join(work, "shown.txt")
    if os.path.exists(shown):
        os.remove(shown)
    env = dict(env, TELVORA_BENCH_SHOWN=shown)
    t0 = time.monotonic_ns()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + 60
        while time.monotonic() < end:
            try:
                with open(shown) as f:
                    text = f.read().strip()
                if text:
                    return (int(text) - t0) / 1e6
            except OSError:
                pass
            time.sleep(0.002)
        raise RuntimeError("no window within 60 s")
    finally:
        stop(proc)


def fill_history(home, account, rows):
    db = sqlite3.connect(os.path.join(home, "Documents", "telvora", "database", "telvora.db"))
    cols = [r[1] for r in db.execute("PRAGMA table_info(chats)")]
    chat = f"bench:{account}"
    batch = 50000
    for base in range(0, rows, batch):
        data = [(chat, f"history message {i}", i % 2, "{hist-%d}" % i, "bob", "2026-01-01 12:00:00")
                for i in range(base, min(rows, base + batch))]
        if "guid" in cols:
            db.executemany("INSERT INTO chats (chatid, text, inout, guid, username, datetime) VALUES (?,?,?,?,?,?)",
                           data)
        else:
            db.executemany("INSERT INTO chats (chatid, text, inout) VALUES (?,?,?)", [d[:3] for d in data])
    db.commit()
    db.close()


def run_startup(program, minimal, work, rows, runs):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]  # bound, never listening: the account's connection is refused
    home, account = make_home(work, "home-startup", port)
    env = program_env(home)
    shown_after([program], env, work)  # creates and migrates the tables
    results = {}
    for label, fill in (("empty history", 0), (f"{rows:,} history rows", rows)):
        if fill:
            fill_history(home, account, fill)
        ours = [shown_after([program], env, work) for _ in range(runs)]
        base = [shown_after([minimal], env, work) for _ in range(runs)]
        results[label] = (statistics.median(ours), statistics.median(base))
    closed.close()
    return results


def run_tls_load(program, work, counts, runs):
    tls = Tls(work)
    print(f"Medians of {runs} runs; the ratio is the median of the runs' ratios (each run's ratios in brackets).")
    print()
    print("| n | kind | telvora plain msg/s | telvora TLS msg/s | **TLS / plain** | telvora plain CPU µs/msg "
          "| telvora TLS CPU µs/msg | mosquitto_sub plain msg/s | mosquitto_sub TLS msg/s "
          "| longest stall plain / TLS (ms) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    turn = 0
    for n in counts:
        rounds = []
        for _ in range(runs):
            # Alternating which goes first, so neither always meets the machine's other load first.
            order = (("plain", None), ("tls", tls)) if turn % 2 == 0 else (("tls", tls), ("plain", None))
            ours = {name: run_telvora(program, work, n, tls=t, name=f"{n}-{name}-{turn}") for name, t in order}
            base = {name: run_mosquitto_sub(n, tls=t) for name, t in order}
            rounds.append((ours, base))
            turn += 1
        for kind in ("infos", "chats"):
            def med(side, name, what):
                return statistics.median(r[side][name][kind][what] for r in rounds)
            ratios = [r[0]["tls"][kind]["rate"] / r[0]["plain"][kind]["rate"] for r in rounds]
            stall = {name: max(r[0][name][kind]["stall_ms"] for r in rounds) for name in ("plain", "tls")}
            print(f"| {n:,} | {kind} | {med(0, 'plain', 'rate'):,.0f} | {med(0, 'tls', 'rate'):,.0f} | "
                  f"**{statistics.median(ratios):.2f}** ({', '.join(f'{x:.2f}' for x in ratios)}) | "
                  f"{med(0, 'plain', 'cpu_us'):.0f} | {med(0, 'tls', 'cpu_us'):.0f} | "
                  f"{med(1, 'plain', 'rate'):,.0f} | {med(1, 'tls', 'rate'):,.0f} | "
                  f"{stall['plain']} / {stall['tls']} |", flush=True)
        last = rounds[-1][0]
        print(f"<!-- n={n}: telvora RSS after plain {last['plain']['chats']['rss']:.0f} MB, "
              f"TLS {last['tls']['chats']['rss']:.0f} MB; load average {os.getloadavg()[0]:.1f} -->", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--counts", default="1000,10000,100000")
    ap.add_argument("--startup-rows", type=int, default=1000000)
    ap.add_argument("--startup-runs", type=int, default=5)
    ap.add_argument("--skip-startup", action="store_true")
    ap.add_argument("--skip-load", action="store_true")
    ap.add_argument("--program", help="another telvora binary (for a before/after comparison)")
    ap.add_argument("--kinds", default="infos,chats", help="the bursts to send, in this order")
    ap.add_argument("--memory", type=int, default=0,
                    help="also a memory run: this many infos over 1,000 ids, then as many chat messages")
    ap.add_argument("--memory-ids", type=int, default=1000,
                    help="with --memory: the infos go over this many distinct ids (each one held once)")
    ap.add_argument("--memory-wrap", default="",
                    help="with --memory: a command the program runs under, e.g. 'heaptrack -o /tmp/t' "
                         "(RSS is then the wrapper's)")
    ap.add_argument("--memory-runs", type=int, default=1, help="with --memory: runs, each reported, then the median")
    ap.add_argument("--qos2-hold", type=int, default=0,
                    help="also a run of this many QoS 2 chat messages of 200 kB whose PUBRELs never come")
    ap.add_argument("--idle", type=int, default=0, metavar="SECONDS",
                    help="also the program at rest with 1 and with 10 accounts online: wake-ups and CPU over SECONDS")
    ap.add_argument("--telvora-only", action="store_true",
                    help="no mosquitto_sub run (for profiling: attach to the telvora process the script starts)")
    ap.add_argument("--tls", action="store_true", help="the load over plain TCP and over TLS, side by side")
    ap.add_argument("--runs", type=int, default=3, help="with --tls: plain/TLS pairs per n")
    args = ap.parse_args()
    program = args.program or os.path.join(args.build, "src", "app", "telvora")
    minimal = os.path.join(args.build, "bench", "program", "minimal_window")
    with tempfile.TemporaryDirectory(prefix="telvora-program-bench-") as work:
        if not args.skip_load and args.tls:
            run_tls_load(program, work, [int(c) for c in args.counts.split(",")], args.runs)
        elif not args.skip_load:
            print("| n | kind | telvora CPU µs/msg | mosquitto_sub CPU µs/msg | telvora msg/s | mosquitto_sub msg/s "
                  "| rate ratio | telvora RSS after (MB) | longest stall (ms) |")
            print("|---|---|---|---|---|---|---|---|---|")
            kinds = args.kinds.split(",")
            for n in [int(c) for c in args.counts.split(",")]:
                ours = run_telvora(program, work, n, kinds)
                base = {k: {"cpu_us": float("nan"), "rate": float("nan")} for k in kinds} if args.telvora_only \
                    else run_mosquitto_sub(n, kinds)
                for kind in kinds:
                    o, b = ours[kind], base[kind]
                    print(f"| {n:,} | {kind} | {o['cpu_us']:.0f} | {b['cpu_us']:.1f} | {o['rate']:,.0f} | "
                          f"{b['rate']:,.0f} | {o['rate'] / b['rate']:.2f} | {o['rss']:.0f} | {o['stall_ms']} |",
                          flush=True)
                print(f"<!-- n={n}: telvora RSS before the burst {ours['rss_start']:.0f} MB -->", flush=True)
        if args.memory:
            print("\n| memory run | step | messages | telvora RSS after (MiB) | CPU µs/msg |\n|---|---|---|---|---|")
            runs = []
            for r in range(max(1, args.memory_runs)):
                runs.append(run_memory(program, work, args.memory, args.memory_ids, name=f"{r}",
                                       wrap=args.memory_wrap.split()))
                for kind, count, rss, cpu in runs[-1]:
                    print(f"| {r + 1} | {kind} | {count:,} | {rss:.1f} | {cpu:.0f} |", flush=True)
            if len(runs) > 1:
                for i, (kind, count, _, _) in enumerate(runs[0]):
                    rss = [run[i][2] for run in runs]
                    cpu = [run[i][3] for run in runs]
                    print(f"| median | {kind} | {count:,} | {statistics.median(rss):.1f} "
                          f"({min(rss):.1f}–{max(rss):.1f}) | {statistics.median(cpu):.0f} |", flush=True)
            print(f"<!-- load average {os.getloadavg()[0]:.1f} -->", flush=True)
        if args.qos2_hold:
            start, held, stored = run_qos2_hold(program, work, args.qos2_hold)
            print(f"\nQoS 2 without PUBREL, {args.qos2_hold:,} messages of 200 kB: RSS {start:.0f} MB before, "
                  f"{held:.0f} MB once all had their PUBREC; after SIGTERM the file holds {stored:,}", flush=True)
        if args.idle:
            print(f"\n| idle {args.idle} s | thread | threads | wake-ups/s |\n|---|---|---|---|")
            for accounts in (1, 10):
                idle = run_idle(program, work, accounts, args.idle)
                for name, (threads, rate) in sorted(idle["threads"].items(), key=lambda kv: -kv[1][1]):
                    print(f"| {accounts} accounts | {name} | {threads} | {rate:.2f} |", flush=True)
                print(f"| {accounts} accounts | CPU ms per minute, all threads | | {idle['cpu_ms_per_min']:.0f} |"
                      + (f" <!-- {idle['reconnects']} reconnections during the window -->" if idle["reconnects"]
                         else ""), flush=True)
            print(f"<!-- load average {os.getloadavg()[0]:.1f} -->", flush=True)
        if not args.skip_startup:
            for label, (ours, base) in run_startup(program, minimal, work, args.startup_rows,
                                                   args.startup_runs).items():
                print(f"start-up to first window, {label}: telvora {ours:.0f} ms, minimal Qt Widgets {base:.0f} ms, "
                      f"ratio {ours / base:.2f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
