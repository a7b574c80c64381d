#!/usr/bin/env python3
"""Receive path over TLS beside plain TCP, in one run.

Starts a private mosquitto with a plain and a TLS listener (certificates of a
throwaway CA made with openssl), and for each run subscribes client_bench once
over plain TCP and once over TLS, in alternating order, while mosquitto_pub
publishes COUNT QoS 0 messages of 100 bytes to the plain listener. Reports
for each the receive rate (first to last message, the client's own clock),
the CPU time per message, and the ratios TLS / plain.

usage: run_tls_bench.py BUILD_DIR [--count N] [--runs R]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_client_bench import DEADLINE_S, TOPIC, Broker, Watch, free_port, reap  # noqa: E402


def make_certificates(workdir):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=workdir, check=True, capture_output=True, timeout=60)
    ec = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
    run("genpkey", *ec, "-out", "ca.key")
    run("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=Bench CA", "-days", "2", "-out", "ca.pem",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("genpkey", *ec, "-out", "server.key")
    run("req", "-new", "-key", "server.key", "-subj", "/CN=127.0.0.1", "-out", "server.csr")
    with open(os.path.join(workdir, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    return os.path.join(workdir, "ca.pem")


class TlsBroker(Broker):
    """The broker with a second listener that speaks TLS with the certificates in workdir."""

    def __init__(self, workdir):
        tls_port = free_port()
        super().__init__(workdir, {tls_port: f"certfile {workdir}/server.pem\nkeyfile {workdir}/server.key\n"})
        self.tls_port = tls_port


def receive(client_bench, broker, lines_file, count, ca):
    env = dict(os.environ)
    port = broker.port
    if ca:
        env["TELVORA_BENCH_TLS_CA"] = ca
        port = broker.tls_port
    ours = subprocess.Popen([client_bench, "receive", "127.0.0.1", str(port), TOPIC, str(count)],
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        ready = ours.stdout.readline().strip()
        if ready != "READY":
            raise RuntimeError("client_bench did not subscribe: " + ready)
        watch = Watch([ours])
        with open(lines_file) as stdin:
            pub = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", TOPIC,
                                    "-q", "0", "-l"], stdin=stdin)
            if reap(pub, DEADLINE_S, watch)[0] != 0:
                raise RuntimeError("mosquitto_pub failed")
        rc, usage = reap(ours, DEADLINE_S, watch)
        if rc != 0:
            raise RuntimeError(f"client_bench ended with {rc}")
        report = dict(kv.split("=") for kv in ours.stdout.readline().split())
        return {"rate": count / float(report["wall"]), "cpu": usage.ru_utime + usage.ru_stime}
    finally:
        if ours.returncode is None:
            ours.kill()
            ours.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--count", type=int, default=200_000)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    client_bench = os.path.join(args.build_dir, "bench", "client", "client_bench")

    with tempfile.TemporaryDirectory() as workdir:
        ca = make_certificates(workdir)
        lines_file = os.path.join(workdir, "lines.txt")
        with open(lines_file, "w") as f:
            for i in range(args.count):
                f.write(f"{i:010d}" + "x" * 90 + "\n")  # 100 bytes of payload each
        broker = TlsBroker(workdir)
        runs = []
        try:
            for i in range(args.runs):
                # Alternating order, so a drift of the machine's speed hits both alike.
                order = [None, ca] if i % 2 == 0 else [ca, None]
                results = {("tls" if c else "plain"): receive(client_bench, broker, lines_file, args.count, c)
                           for c in order}
                runs.append(results)
        finally:
            broker.stop()

    n = args.count
    print(f"receive: {n} QoS 0 messages of 100 bytes, {args.runs} runs (median)")
    print(f"{'':8}{'msg/s':>10}{'cpu us/msg':>12}")
    for name in ("plain", "tls"):
        rate = statistics.median(r[name]["rate"] for r in runs)
        cpu = statistics.median(r[name]["cpu"] for r in runs)
        print(f"{name:8}{rate:10.0f}{cpu / n * 1e6:12.2f}")
    rate_ratios = [r["tls"]["rate"] / r["plain"]["rate"] for r in runs]
    cpu_ratios = [r["tls"]["cpu"] / r["plain"]["cpu"] for r in runs]
    print(f"ratio tls/plain: rate {statistics.median(rate_ratios):.2f} "
          f"(runs: {', '.join(f'{x:.2f}' for x in rate_ratios)}), "
          f"cpu per message {statistics.median(cpu_ratios):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
