#!/usr/bin/env python3
"""Hostile and careless clients against a real qxmp-host on loopback; prints each attack's
outcome with the host's figures (the table of docs/reliability.md).

    hostile.py --host build/default/apps/host/qxmp-host [--scenario scenarios/demo.json]
               [--only NAME ...]

Each attack starts its own host with the default limits (port 0, --simulate SCENARIO) and
ends it with SIGTERM. The thread-limit attack runs the host as user nobody under a process
limit (setpriv, prlimit; needs root); it is skipped otherwise. Loopback only.
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import qxmp_protocol as qp  # noqa: E402
from pyclient import Closed, Connection, Timeout  # noqa: E402

ARGS = None


class Host:
    def __init__(self, extra=(), prefix=()):
        self.log = open("/tmp/hostile-host-%d.log" % os.getpid(), "w+b")
        cmd = list(prefix) + [ARGS.host, "--listen", "127.0.0.1:0", "--simulate", ARGS.scenario]
        self.proc = subprocess.Popen(cmd + list(extra), stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"listening on .*:(\d+)", line)
        if not m:
            raise RuntimeError("host did not start: %r" % line)
        self.port = int(m.group(1))

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.log.seek(0)
        text = self.log.read().decode("utf-8", "replace")
        self.log.close()
        os.unlink(self.log.name)
        return rc, text


def connect(host, source="127.0.0.1", timeout=3.0, receive_buffer=0):
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", host.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return Connection(sock)


def served(host, source):
    """A client from `source` that gets its handshake and network information."""
    try:
        with connect(host, source) as c:
            c.handshake()
            return c.netinfo(echo_id=5).type == qp.NETINFO_REPLY
    except (OSError, Closed, Timeout, qp.StreamBroken):
        return False


def others_served(host, count=70):
    return sum(served(host, "127.0.1.%d" % (i + 1)) for i in range(count))


def report(name, outcome, figures=""):
    print("%-22s %s%s" % (name, outcome, ("  [" + figures + "]") if figures else ""))
    sys.stdout.flush()


def attack_threads():
    if os.geteuid() != 0:
        report("threads", "skipped (needs root for setpriv)")
        return
    # Threads of user nobody, the host's own included: the first sessions fit, later ones
    # meet the limit.
    host = Host(prefix=("prlimit", "--nproc=24:24", "setpriv", "--reuid=nobody",
                        "--regid=nogroup", "--clear-groups"))
    results = []
    keep = []
    for i in range(20):
        try:
            c = connect(host, "127.0.2.%d" % (i + 1))
            c.handshake(timeout=2.0)
            keep.append(c)
            results.append(True)
        except (OSError, Closed, Timeout):
            results.append(False)
    alive = host.alive()
    for c in keep:
        c.close()
    rc, log = host.stop()
    refused = len(re.findall(r"cannot start: its .*thread cannot be created", log))
    report("threads", "%d of 20 sessions started, %d refused with the log line, host %s, "
           "SIGTERM exit %s" % (sum(results), refused, "alive" if alive else "DEAD", rc))


def attack_idle_slots():
    host = Host()
    idle = []
    for _ in range(64):
        try:
            c = connect(host)
            c.handshake(timeout=1.0)
            idle.append(c)
        except (OSError, Closed, Timeout):
            pass
    time.sleep(0.2)
    held = sum(1 for c in idle if not c.closed)
    got = others_served(host)
    for c in idle:
        c.close()
    host.stop()
    report("idle slots", "one address holds %d sessions; %d of 70 other clients served"
           % (held, got))


def attack_churn():
    host = Host()
    stop = threading.Event()
    counts = {"connects": 0}

    def churner():
        while not stop.is_set():
            try:
                c = connect(host, timeout=1.0)
                counts["connects"] += 1
                try:
                    while not stop.is_set():  # never answers; reconnects when dropped
                        c.receive(0.2)
                except Timeout:
                    pass
                except (Closed, OSError):
                    pass
                c.close()
            except OSError:
                time.sleep(0.01)

    threads = [threading.Thread(target=churner, daemon=True) for _ in range(60)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    start = time.monotonic()
    got = others_served(host)
    took = time.monotonic() - start
    stop.set()
    for t in threads:
        t.join(5)
    rc, log = host.stop()
    report("handshake churn", "%d of 70 other clients served (%.1f s for the 70)" % (got, took),
           "%d churn connects, %d refused" % (counts["connects"],
                                              log.count("unanswered handshakes per address")))


def attack_half_close():
    host = Host()
    c = connect(host, receive_buffer=64 * 1024)
    c.handshake()
    text = "e" * (200 * 1024)
    c.sock.settimeout(10.0)
    for i in range(40):
        c.send(qp.create_message(qp.NETINFO_REQUEST, echoId=i, echoText=text))
    c.sock.shutdown(socket.SHUT_WR)
    time.sleep(0.5)  # reads only once the host has seen the FIN
    got = 0
    try:
        while True:
            m = c.receive(10.0)
            if m.type == qp.NETINFO_REPLY:
                got += 1
    except (Closed, Timeout):
        pass
    c.close()
    rc, log = host.stop()
    report("half-close", "%d of 40 replies received, then the close" % got,
           "host logged %d sends" % log.count("Send <127.0.0.1>(852)"))


def attack_release_flood():
    host = Host()
    c = connect(host)
    c.handshake()
    frame = qp.encode_frame(qp.create_message(853)) * 4096
    sent = 0
    peak = 0
    start = time.monotonic()
    c.sock.settimeout(1.0)
    while time.monotonic() - start < 12.0:
        try:
            c.send_bytes(frame)
            sent += 4096
        except OSError:
            break
        peak = max(peak, host.rss_kib())
    other = served(host, "127.0.0.2")
    end = host.rss_kib()
    c.close()
    host.stop()
    report("release flood", "%d releases asked for in 12 s: VmRSS peak %.1f MiB, at the end "
           "%.1f MiB; another client %s" % (sent, peak / 1024, end / 1024,
                                            "served" if other else "NOT served"))


def attack_airplay():
    host = Host()
    a = connect(host)
    a.handshake()
    b = connect(host)
    b.handshake()
    a.send(qp.create_message(831, echoId=1))
    on_b = b.wait_for(lambda m: m.type == 832, 3.0).echoId == 1
    b.close()
    time.sleep(0.2)
    a.send(qp.create_message(831, echoId=2))
    on_a = a.wait_for(lambda m: m.type == 832, 3.0).echoId == 2
    # New sessions of the address while A keeps asking: none may see an answer before its
    # handshake request, nor inherit A's AirPlay state.
    stop = threading.Event()

    def asker():
        while not stop.is_set():
            try:
                a.send(qp.create_message(831, echoId=3))
            except OSError:
                return
            time.sleep(0.001)

    t = threading.Thread(target=asker, daemon=True)
    t.start()
    early = 0
    for _ in range(100):
        c = connect(host)
        first = c.receive(3.0)
        if first.type != qp.HANDSHAKE_REQUEST:
            early += 1
        c.close()
    stop.set()
    t.join()
    # A's state ends with A: a later session releasing AirPlay gets no 833.
    a.close()
    time.sleep(0.2)
    d = connect(host)
    d.handshake()
    d.send(qp.create_message(853))
    try:
        d.wait_for(lambda m: m.type == 833, 0.5)
        inherited = True
    except Timeout:
        inherited = False
    d.close()
    host.stop()
    report("airplay", "A's request answered on %s while B was open; after B closed on %s; "
           "%d of 100 new sessions saw an answer before their handshake request; a later "
           "session %s A's state" % ("B" if on_b else "A", "A" if on_a else "B", early,
                                      "inherited" if inherited else "did not inherit"))


def attack_log_forgery():
    host = Host()
    c = connect(host)
    c.handshake()
    forged = "x\nE1222 12:00:00.000000 1 Forged.cpp:1] forged line"
    c.send(qp.create_message(851, note=forged))
    c.wait_for(lambda m: m.type == 852, 3.0)
    c.close()
    rc, log = host.stop()
    at_start = sum(1 for line in log.splitlines() if line.startswith("E1222 12:00:00"))
    report("log forgery", "%d forged lines at column 1; the note logged as: %s"
           % (at_start, next((line for line in log.splitlines() if "Forged.cpp" in line), "")))


def attack_not_reading():
    host = Host()
    base = host.rss_kib()
    text = "n" * (256 * 1024)
    frame = qp.encode_frame(qp.create_message(851, echoText=text))
    stop = threading.Event()
    socks = []
    for i in range(64):  # four addresses of 16, the default limits
        s = socket.create_connection(("127.0.0.1", host.port), source_address=(
            "127.0.3.%d" % (i // 16 + 1), 0))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        socks.append(s)
    time.sleep(0.3)
    for s in socks:  # answers the handshake, then never reads
        s.sendall(qp.encode_frame(qp.create_message(3, major=1)))

    def flood(s):
        s.settimeout(2.0)
        while not stop.is_set():
            try:
                s.sendall(frame)
            except OSError:
                return

    threads = [threading.Thread(target=flood, args=(s,), daemon=True) for s in socks]
    for t in threads:
        t.start()
    peak = 0
    start = time.monotonic()
    while time.monotonic() - start < 10.0:
        peak = max(peak, host.rss_kib())
        time.sleep(0.05)
    other = served(host, "127.0.0.9")
    stop.set()
    for s in socks:
        s.close()
    rc, log = host.stop()
    report("not reading", "64 clients: VmRSS peak %.1f MiB (%.1f MiB at start); another "
           "client %s" % (peak / 1024, base / 1024, "served" if other else "NOT served"),
           "%d dropped at the per-connection limit, %d at the process-wide limit"
           % (log.count("over the limit of 16777216"), log.count("process-wide limit")))


def attack_burst():
    host = Host()
    socks = []
    start = time.monotonic()
    for _ in range(200):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", host.port))
        except BlockingIOError:
            pass
        socks.append(s)
    import select
    pending = set(socks)
    slowest = 0.0
    while pending and time.monotonic() - start < 5.0:
        _, writable, _ = select.select([], list(pending), [], 0.05)
        for s in writable:
            pending.discard(s)
            slowest = time.monotonic() - start
    for s in socks:
        s.close()
    host.stop()
    report("burst of 200", "%d of 200 connected, the last after %.0f ms"
           % (200 - len(pending), slowest * 1000))


ATTACKS = {
    "threads": attack_threads,
    "idle": attack_idle_slots,
    "churn": attack_churn,
    "half-close": attack_half_close,
    "release": attack_release_flood,
    "airplay": attack_airplay,
    "log": attack_log_forgery,
    "not-reading": attack_not_reading,
    "burst": attack_burst,
}


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--scenario", default=os.path.join(HERE, "..", "..", "scenarios",
                                                           "demo.json"))
    parser.add_argument("--only", nargs="*", choices=sorted(ATTACKS))
    ARGS = parser.parse_args()
    for name in ARGS.only or ATTACKS:
        ATTACKS[name]()


if __name__ == "__main__":
    main()
