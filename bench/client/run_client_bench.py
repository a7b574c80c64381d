#!/usr/bin/env python3
"""Receive path of the MQTT client against mosquitto_sub, side by side.

Starts a private mosquitto on a free loopback port, subscribes our client
(client_bench receive) and mosquitto_sub to the same topic, has mosquitto_pub
(libmosquitto) publish COUNT QoS 0 messages of 100 bytes, and compares the CPU
time (user + system, from the kernel's accounting of each process) per message
and the wall time. Then measures the QoS 1 publish rate with acknowledgements.

usage: run_client_bench.py BUILD_DIR [--count N] [--runs R] [--pub-count N]
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOPIC = "bench/rx"
DEADLINE_S = 300


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.01)
    raise RuntimeError("timed out waiting for " + what)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def resident_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Watch:
    """Samples the resident size of running processes. (ru_maxrss cannot be
    used: it keeps the peak of the forking Python process across exec.)"""

    def __init__(self, procs):
        self.procs = procs
        self.peak = {p.pid: 0 for p in procs}

    def sample(self):
        for p in self.procs:
            if p.returncode is None:
                self.peak[p.pid] = max(self.peak[p.pid], resident_kb(p.pid))


def reap(proc, timeout, watch):
    """Waits for proc (bounded) and returns (returncode, rusage)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        watch.sample()
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, usage
        time.sleep(0.005)
    proc.kill()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = -9
    return -9, usage


class Broker:
    """A private mosquitto on a free loopback port; `listeners` maps further
    ports to the configuration lines of their listener."""

    def __init__(self, workdir, listeners=None):
        self.port = free_port()
        self.log = os.path.join(workdir, "broker.log")
        conf = os.path.join(workdir, "mosquitto.conf")
        listeners = listeners or {}
        with open(conf, "w") as f:
            f.write("per_listener_settings false\nallow_anonymous true\n"
                    "persistence false\nmax_queued_messages 0\n"
                    "log_dest stderr\nlog_type error\nlog_type warning\nlog_type subscribe\n")
            if os.geteuid() == 0:
                f.write("user root\n")  # else it switches to a user that cannot read our folder
            for port, lines in {self.port: "", **listeners}.items():
                f.write(f"listener {port} 127.0.0.1\n{lines}")
        self.logfile = open(self.log, "w")
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=self.logfile)
        wait_for(lambda: all(accepts(p) for p in [self.port, *listeners]), 10, "the broker")

    def logged(self, text):
        try:
            with open(self.log) as f:
                return text in f.read()
        except OSError:
            return False

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.logfile.close()


def receive_run(client_bench, broker, lines_file, count):
    ours = subprocess.Popen([client_bench, "receive", "127.0.0.1", str(broker.port), TOPIC, str(count)],
                            stdout=subprocess.PIPE, text=True)
    base = None
    try:
        ready = ours.stdout.readline().strip()
        if ready != "READY":
            raise RuntimeError("client_bench did not subscribe: " + ready)
        sub_id = f"baseline-{os.getpid()}-{time.monotonic_ns()}"
        base = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", TOPIC,
                                 "-q", "0", "-C", str(count), "-i", sub_id],
                                stdout=subprocess.DEVNULL)
        wait_for(lambda: broker.logged(f"{sub_id} 0 {TOPIC}"), 10, "mosquitto_sub to subscribe")

        watch = Watch([ours, base])
        start = time.monotonic()
        with open(lines_file) as stdin:
            pub = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", TOPIC,
                                    "-q", "0", "-l"], stdin=stdin)
            if reap(pub, DEADLINE_S, watch)[0] != 0:
                raise RuntimeError("mosquitto_pub failed")
        results = {}
        for name, proc in (("ours", ours), ("mosquitto_sub", base)):
            rc, usage = reap(proc, DEADLINE_S, watch)
            if rc != 0:
                raise RuntimeError(f"{name} ended with {rc} (messages lost by the broker?)")
            results[name] = {"wall": time.monotonic() - start,
                             "cpu": usage.ru_utime + usage.ru_stime,
                             "user": usage.ru_utime, "sys": usage.ru_stime,
                             "maxrss_kb": watch.peak[proc.pid],
                             "ctxsw": usage.ru_nvcsw + usage.ru_nivcsw}
        line = ours.stdout.readline().strip()
        results["ours"]["report"] = dict(kv.split("=") for kv in line.split())
        return results
    finally:
        for proc in (ours, base):
            if proc and proc.returncode is None:
                proc.kill()
                proc.wait()


def publish_run(client_bench, broker, count, window):
    out = subprocess.run([client_bench, "publish", "127.0.0.1", str(broker.port), "bench/pub", str(count),
                          str(window)], capture_output=True, text=True, timeout=DEADLINE_S)
    if out.returncode != 0:
        raise RuntimeError("client_bench publish failed: " + out.stderr)
    return dict(kv.split("=") for kv in out.stdout.split())


def baseline_publish(broker, lines_file):
    start = time.monotonic()
    with open(lines_file) as stdin:
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "bench/pub",
                        "-q", "1", "-l"], stdin=stdin, check=True, timeout=DEADLINE_S)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--count", type=int, default=200_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--pub-count", type=int, default=50_000)
    ap.add_argument("--window", type=int, default=64)
    args = ap.parse_args()
    client_bench = os.path.join(args.build_dir, "bench", "client", "client_bench")

    with tempfile.TemporaryDirectory() as workdir:
        lines_file = os.path.join(workdir, "lines.txt")
        with open(lines_file, "w") as f:
            for i in range(args.count):
                f.write(f"{i:010d}" + "x" * 90 + "\n")  # 100 bytes of payload each
        pub_lines = os.path.join(workdir, "pub.txt")
        with open(pub_lines, "w") as f:
            for i in range(args.pub_count):
                f.write(f"{i:010d}" + "x" * 90 + "\n")

        broker = Broker(workdir)
        try:
            runs = [receive_run(client_bench, broker, lines_file, args.count) for _ in range(args.runs)]
            pubs = [publish_run(client_bench, broker, args.pub_count, args.window) for _ in range(args.runs)]
            base_pub = [baseline_publish(broker, pub_lines) for _ in range(args.runs)]
        finally:
            broker.stop()

    n = args.count
    print(f"receive: {n} QoS 0 messages of 100 bytes, {args.runs} runs (median)")
    print(f"{'':16}{'cpu us/msg':>12}{'user s':>9}{'sys s':>8}{'wall s':>9}{'msg/s':>10}{'peak RSS MB':>13}"
          f"{'ctx sw/msg':>12}")
    med = {}
    for name in ("ours", "mosquitto_sub"):
        cpu = statistics.median(r[name]["cpu"] for r in runs)
        user = statistics.median(r[name]["user"] for r in runs)
        sys_ = statistics.median(r[name]["sys"] for r in runs)
        wall = statistics.median(r[name]["wall"] for r in runs)
        rss = statistics.median(r[name]["maxrss_kb"] for r in runs) / 1024
        ctx = statistics.median(r[name]["ctxsw"] for r in runs)
        med[name] = (cpu, wall)
        print(f"{name:16}{cpu / n * 1e6:12.2f}{user:9.2f}{sys_:8.2f}{wall:9.2f}{n / wall:10.0f}{rss:13.1f}"
              f"{ctx / n:12.3f}")
    # Both receivers take the same stream at the same time, so each run's
    # ratio is measured under the same load; the median of those is the figure.
    ratios = [r["ours"]["cpu"] / r["mosquitto_sub"]["cpu"] for r in runs]
    print(f"ratio ours/mosquitto_sub: cpu per message {statistics.median(ratios):.2f} "
          f"(runs: {', '.join(f'{x:.2f}' for x in ratios)}), "
          f"wall {med['ours'][1] / med['mosquitto_sub'][1]:.2f}")
    chunks = statistics.median(int(r["ours"]["report"]["chunks"]) for r in runs)
    print(f"ours: {n / chunks:.1f} messages per hand-over from the link's reader")
    print(f"ours: resident after the run {statistics.median(int(r['ours']['report']['rss_kb']) for r in runs) / 1024:.1f} MB")
    rate = statistics.median(float(p["rate"]) for p in pubs)
    base_rate = args.pub_count / statistics.median(base_pub)
    print(f"publish: {args.pub_count} QoS 1 messages with PUBACK, window {args.window}: ours {rate:.0f} msg/s, "
          f"resident {statistics.median(int(p['rss_kb']) for p in pubs) / 1024:.1f} MB; "
          f"mosquitto_pub -q 1 -l {base_rate:.0f} msg/s (ratio {rate / base_rate:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
