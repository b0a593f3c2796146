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


# The fair-slot and memory shapes: attackers that reconnect whenever the host drops them,
# while well-behaved clients of another address try, one after the other, to be served.

class Swarm:
    """Attacker connections, each kept up by a thread of its own: `act(sock)` runs on every
    (re)connection until the host drops it or the swarm stops."""

    def __init__(self, host, sources, act, per_source):
        self.host = host
        self.stop = threading.Event()
        self.connects = 0
        self.threads = []
        for source in sources:
            for _ in range(per_source):
                t = threading.Thread(target=self._run, args=(source, act), daemon=True)
                self.threads.append(t)
                t.start()

    def _run(self, source, act):
        while not self.stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.host.port), timeout=5.0,
                                             source_address=(source, 0))
            except OSError:
                time.sleep(0.05)
                continue
            self.connects += 1
            try:
                act(s, self.stop)
            except (OSError, Closed, Timeout, qp.StreamBroken):
                pass
            finally:
                s.close()
            time.sleep(0.01)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(10)


def answer_handshake(s, timeout=3.0):
    c = Connection(s)
    s.settimeout(timeout)
    m = c.receive(timeout)
    if m.type != qp.HANDSHAKE_REQUEST:
        raise Closed()
    c.send(qp.create_message(qp.HANDSHAKE_REPLY, major=1))
    return c


def wait_closed(s, stop):
    s.settimeout(0.5)
    while not stop.is_set():
        try:
            if not s.recv(65536):
                return
        except socket.timeout:
            pass


def silent(s, stop):
    answer_handshake(s)
    wait_closed(s, stop)


def drip(s, stop):
    answer_handshake(s)
    frame = qp.encode_frame(qp.create_message(qp.NETINFO_REQUEST, echoId=1))
    s.settimeout(0.05)
    while not stop.is_set():
        for b in frame:
            s.sendall(bytes([b]))
            end = time.monotonic() + 1.0
            while time.monotonic() < end and not stop.is_set():
                try:
                    if not s.recv(65536):
                        return
                except socket.timeout:
                    pass


def zero_window(s, stop):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    answer_handshake(s)
    s.sendall(qp.encode_frame(qp.create_message(qp.NETINFO_REQUEST,
                                                echoText="z" * (256 * 1024))))
    while not stop.is_set():  # never reads; waits for the host's close
        try:
            s.settimeout(0.5)
            s.send(b"")
        except OSError:
            return
        time.sleep(0.5)
        try:
            if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                return
        except (BlockingIOError, socket.timeout):
            pass


def never_answer(s, stop):
    wait_closed(s, stop)


def echo_flood(size):
    frame = qp.encode_frame(qp.create_message(qp.NETINFO_REQUEST, echoText="m" * size))

    def act(s, stop):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        answer_handshake(s)
        s.settimeout(2.0)
        while not stop.is_set():
            s.sendall(frame)
    return act


def echo_then_truncated(s, stop):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    answer_handshake(s)
    s.settimeout(2.0)
    echo = qp.encode_frame(qp.create_message(qp.NETINFO_REQUEST, echoText="q" * (900 * 1024)))
    s.sendall(echo)
    big = qp.encode_frame(qp.create_message(qp.NETINFO_REQUEST, echoText="t" * (1024 * 1000)))
    s.sendall(big[:-1])
    wait_closed(s, stop)


def slow_reader(s, stop):
    c = answer_handshake(s)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    frame = qp.encode_frame(qp.create_message(qp.NETINFO_REQUEST, echoText="r" * (256 * 1024)))
    s.settimeout(0.1)
    while not stop.is_set():
        try:
            s.sendall(frame)
        except socket.timeout:
            pass
        try:
            if not s.recv(4096):
                return
        except socket.timeout:
            pass
    del c


def truncated(s, stop):
    answer_handshake(s)
    big = qp.encode_frame(qp.create_message(qp.NETINFO_REQUEST, echoText="t" * (1024 * 1000)))
    s.settimeout(5.0)
    s.sendall(big[:-1])
    wait_closed(s, stop)


def shape(name, act, sources, per_source, extra=(), settle=4.0, tries=30, spacing=0.3):
    host = Host(extra=extra)
    base = host.rss_kib()
    # One quiet session of its own address stays through the run, so the figure after the
    # attack is taken while the host still serves a session.
    sentinel = connect(host, "127.0.8.1")
    sentinel.handshake()
    swarm = Swarm(host, sources, act, per_source)
    peak = [0]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], host.rss_kib())
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    time.sleep(settle)
    got = 0
    for i in range(tries):
        got += served(host, "127.0.9.%d" % (i % 200 + 1))
        time.sleep(spacing)
    held = host.rss_kib()
    swarm.end()
    time.sleep(1.5)
    after = host.rss_kib()
    try:
        kept = sentinel.netinfo(echo_id=9).type == qp.NETINFO_REPLY
    except (OSError, Closed, Timeout, qp.StreamBroken):
        kept = False
    sentinel.close()
    sampling.set()
    sampler.join()
    rc, log = host.stop()
    if os.environ.get("HOSTILE_LOG"):
        with open(os.environ["HOSTILE_LOG"], "a") as f:
            f.write("== %s\n" % name)
            f.write(log)
    figures = ("%d attacker connects; evicted %d, refused full %d, unanswered-limit %d/%d, "
               "stalled %d, partial %d, budget %d" % (
                   swarm.connects, log.count("host full ("),
                   log.count("reached: closing the connection from 127.0.9") +
                   log.count(" reached: closing the connection from 127.0.5"),
                   log.count("unanswered handshakes reached: closing session"),
                   log.count("unanswered handshakes reached: closing the connection"),
                   log.count("queued output for"), log.count("incomplete frame has been held"),
                   log.count("process-wide limit")))
    report(name, "%d of %d other clients served; VmRSS %.1f MiB at start, peak %.1f MiB, "
           "%.1f MiB under attack at the end, %.1f MiB 1.5 s after the attackers left (a session "
           "%s)" % (got, tries, base / 1024, peak[0] / 1024, held / 1024, after / 1024,
                    "still served" if kept else "LOST"), figures)


def addresses(count, third=5):
    return ["127.0.%d.%d" % (third, i + 1) for i in range(count)]


def attack_fair_silent():
    shape("fair: silent", silent, addresses(5), 16)


def attack_fair_drip():
    shape("fair: drip", drip, addresses(5), 16)


def attack_fair_zero_window():
    shape("fair: zero window", zero_window, addresses(5), 16)


def attack_fair_unanswered():
    shape("fair: unanswered", never_answer, addresses(16), 4, settle=5.0)


def attack_memory_echo():
    shape("memory: 1 MiB echoes", echo_flood(1024 * 1024 - 64), addresses(4), 16, settle=8.0)


def attack_memory_truncated_tail():
    shape("memory: queue+tail", echo_then_truncated, addresses(4), 16, settle=8.0)


def attack_memory_slow_readers():
    shape("memory: slow readers", slow_reader, addresses(4), 16, settle=8.0)


def attack_memory_truncated_512():
    shape("memory: 512 truncated", truncated, addresses(32), 16,
          extra=("--max-sessions", "512"), settle=10.0)


def attack_reconnect():
    host = Host(extra=("--max-per-address", "1"))
    refused = 0
    cycles = 200
    c = None
    for _ in range(cycles):
        if c:
            c.close()
        try:
            c = connect(host)
            c.handshake(timeout=2.0)
        except (OSError, Closed, Timeout):
            refused += 1
            c = None
    if c:
        c.close()
    rc, log = host.stop()
    report("reconnect at limit", "%d of %d immediate reconnects refused (--max-per-address 1)"
           % (refused, cycles), "%d refusal lines" % log.count("per address reached"))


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
    "fair-silent": attack_fair_silent,
    "fair-drip": attack_fair_drip,
    "fair-zero-window": attack_fair_zero_window,
    "fair-unanswered": attack_fair_unanswered,
    "memory-echo": attack_memory_echo,
    "memory-tail": attack_memory_truncated_tail,
    "memory-slow": attack_memory_slow_readers,
    "memory-512": attack_memory_truncated_512,
    "reconnect": attack_reconnect,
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
