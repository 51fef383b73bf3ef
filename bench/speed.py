#!/usr/bin/python3
"""The agent beside Debian's Zabbix agent, in one run on one machine: job latency, action child
start and idle memory, each printed with its ratio to the peer.

    /usr/bin/python3 bench/speed.py [agent binary] [runs]

(a) admin's wait: from queuing `execute /bin/true` at the stand-in server (which sends the
    wake-up frame at once) to its result stored there, by the server's clock, with the wake-up
    websocket on, each job queued while the service sleeps between polls; median of `runs` (30).
    Measured twice: with the stand-in server's 3600-s tokens, which make the service log in
    again before every action, and with tokens that outlive the action's limit.
    Beside it a floor: the server's handling plus one fresh TLS handshake with it (timed by the
    curl command line, the agent's own TLS stack), which every action child, a new process,
    makes at least once. Beside them the round trip of `system.run[true]` against zabbix_agentd,
    asked by the documented passive-check protocol over TCP as zabbix_get asks it (this
    client does not pay zabbix_get's own start, so the peer's figure is if anything low).
(b) action child start: `bench_child_start` (built from bench/child_start.cpp, run from here)
    for spawn to the child's first instruction; here the trivial action (a command no action implements)
    from the server's handout to its result arriving there, median over `runs` actions, with
    both token lifetimes as in (a).
(c) idle memory with the background children switched on (all three features; the logon-event
    child runs only where the system has logon events to report), in the steady state (75 s
    after the service first idled, so every process has done its periodic work since, and
    again in the main loop's sleep): PSS of the service and of each process
    below it, their private anonymous memory (`Anonymous` pages not shared with any other
    process, from /proc/<pid>/smaps), against the total PSS of all zabbix_agentd processes.
The agent's CA file is the stand-in server's CA followed by the system's public bundle, as an
installed agent's `cacert.pem` is a public bundle.
The peer comes from the `zabbix-agent` package; when zabbix_agentd is missing its column
says so and the agent's figures are printed alone. Nothing is asserted.
"""
import datetime
import json
import os
import random
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
from devserver.agentconfig import CA_FILE  # noqa: E402
from devserver.server import DevServer  # noqa: E402

ZABBIX_AGENTD = "/usr/sbin/zabbix_agentd"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
LONG_TOKEN_LIFETIME = 2 * 86400  # longer than the actions' limit (3600 s)
# Longer than the service's poll interval and the websocket's ping interval (60 s each).
STEADY_STATE_WAIT = 75


def free_port():
    """A free port in the range zabbix_agentd accepts (1024 to 32767)."""
    for port in random.sample(range(20000, 32768), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise SystemExit("no free port for zabbix_agentd")


class Zabbix:
    """zabbix_agentd in the foreground with a configuration of our own, in `work`."""

    def __init__(self, work):
        self.proc = None
        if not os.path.exists(ZABBIX_AGENTD):
            self.why = (f"{ZABBIX_AGENTD} is not installed "
                        "(apt-get install zabbix-agent); the peer is skipped")
            return
        self.port = free_port()
        conf = os.path.join(work, "zabbix_agentd.conf")
        with open(conf, "w") as f:
            f.write(f"Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort={self.port}\n"
                    "StartAgents=3\nServerActive=\nHostname=bench\nAllowKey=system.run[*]\n"
                    f"LogType=file\nLogFile={work}/zabbix_agentd.log\n"
                    f"PidFile={work}/zabbix_agentd.pid\nAllowRoot=1\nTimeout=5\n")
        self.proc = subprocess.Popen([ZABBIX_AGENTD, "-f", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                if self.get("agent.ping") == "1":
                    return
            except OSError:
                pass
            time.sleep(0.1)
        self.stop()
        self.why = "zabbix_agentd did not answer; the peer is skipped"

    def get(self, key):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            data = key.encode()
            s.sendall(b"ZBXD\x01" + struct.pack("<II", len(data), 0) + data)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        return reply[13:].decode()

    def round_trip_ms(self, key):
        begin = time.perf_counter()
        self.get(key)
        return (time.perf_counter() - begin) * 1000

    def pids(self):
        return [self.proc.pid] + descendants(self.proc.pid) if self.proc else []

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(20)
            self.proc = None


def descendants(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    found = []
    for child in map(int, out):
        found += [child] + descendants(child)
    return found


def memory(pid):
    """(PSS, Pss_Anon, private anonymous) in kB."""
    pss = pss_anon = private_anon = 0
    anonymous = private = 0
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if " " in key or "-" in key:  # a mapping's header line
                private_anon += min(anonymous, private)
                anonymous = private = 0
                continue
            value = rest.split()
            if not value or not value[0].isdigit():
                continue
            kb = int(value[0])
            if key == "Pss":
                pss += kb
            elif key == "Anonymous":
                anonymous = kb
            elif key in ("Private_Clean", "Private_Dirty"):
                private += kb
    private_anon += min(anonymous, private)
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss_Anon:"):
                pss_anon = int(line.split()[1])
    return pss, pss_anon, private_anon


def label(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        args = f.read().rstrip(b"\0 ").replace(b"\0", b" ").decode(errors="replace").split()
    if "--tavo-child" in args:
        return args[args.index("--tavo-child") + 1]
    return os.path.basename(args[0]) if args else str(pid)


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def ratio(ours, peer):
    return f"{ours / peer:.2f}×" if peer and peer == peer else "n/a"


class Agent:
    def __init__(self, binary, base, srv):
        self.root = os.path.join(base, "agent")
        os.makedirs(os.path.join(self.root, "bin"))
        shutil.copy2(binary, os.path.join(self.root, "bin/tavo-agent"))
        # Written back before it runs: pages of the copy still waiting for the disk would count
        # as private dirty memory of every agent process.
        os.sync()
        self.admin = srv.admin
        self.admin.init_agent(self.root)
        # The stand-in server's CA is shipped into the agent root; an installed agent's CA file
        # is a public bundle (`cacert.pem`), so the system's bundle follows it here, and every
        # TLS connection of the agent checks the server against a file of that size.
        if os.path.exists(SYSTEM_BUNDLE):
            with open(os.path.join(self.root, CA_FILE), "a") as f, open(SYSTEM_BUNDLE) as bundle:
                f.write(bundle.read())
        with open(os.path.join(self.root, "https_config.ini"), "w") as f:
            f.write("[DEFAULT]\ncert_store = certifi\nverify = True\n")
        self.admin.settings(features={"hasMonitoring": True, "hasWebsocket": True,
                                      "hasLogonEvent": True})
        self.proc = subprocess.Popen([os.path.join(self.root, "bin/tavo-agent")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.uuid = self.admin.wait_agent(timeout=120)["uuid"]
        self.wait(lambda: self.admin.agent(self.uuid)["ws_connections"], 60,
                  "the wake-up websocket never connected")

    def memory(self):
        return [(pid, label(pid), *memory(pid))
                for pid in [self.proc.pid] + descendants(self.proc.pid)]

    @staticmethod
    def wait(predicate, timeout, what):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        raise SystemExit(what)

    def sleeping(self):
        """True once the main loop is in its wait for the next poll (not in the fixed pause
        before it, nor about to poll again for a wake-up that came meanwhile)."""
        log = os.path.join(self.root, "log/core_service-INFO.log")
        if not os.path.exists(log):
            return False
        last = None
        for line in open(log).read().splitlines():
            if ("sleeping for" in line or "no need to sleep" in line or
                    "interrupted by event" in line):
                last = line
        if not last or "sleeping for" not in last:
            return False
        when = datetime.datetime.strptime(last[:23], "%Y-%m-%d %H:%M:%S,%f").timestamp()
        return time.time() - when > 0.3

    def idle(self):
        self.wait(self.sleeping, 120, "the service never idled")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)


def server_time(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def admin_wait(agent, runs):
    """From the job's creation to its result's arrival, both by the stand-in server's clock; the
    admin's client asks for the job only every 20 ms, so that it does not compete with the agent
    for the server (one Python event loop) while the job runs."""
    admin, waits, handling = agent.admin, [], []
    for _ in range(runs):
        agent.idle()  # an admin's job finds the agent asleep between polls
        since = max([r["seq"] for r in admin.requests(agent=agent.uuid)] or [0])
        job = admin.queue_job(agent.uuid, [{"command": "execute", "arg1": "/bin/true"}])
        done = admin.wait_job(job["jobId"], timeout=120, interval=0.02, results=1)
        created, stored = server_time(done["created"]), server_time(done["results"][0]["time"])
        waits.append((stored - created) * 1000)
        # The server's own time for the agent's requests within the wait: no agent's wait with
        # this server can be shorter.
        handling.append(sum(r["ms"] for r in admin.requests(agent=agent.uuid, since=since)
                            if created <= server_time(r["time"]) <= stored))
    return waits, handling


def handout_to_result(agent, runs):
    admin = agent.admin
    since = max([r["seq"] for r in admin.requests(agent=agent.uuid)] or [0])
    job = admin.queue_job(agent.uuid, [{"command": "bench_noop"} for _ in range(runs)])
    admin.wait_job(job["jobId"], timeout=300, results=runs)
    reqs = admin.requests(agent=agent.uuid, since=since)
    t = lambda r: server_time(r["time"])
    fetches = [r for r in reqs if r["endpoint"] in ("getNextJob", "getNextActionForJob")]
    results = [r for r in reqs if r["endpoint"] == "sendLastActionResult"]
    times = []
    for res in results:
        before = [f for f in fetches if t(f) <= t(res)]
        if before:
            times.append((t(res) - (t(before[-1]) + before[-1]["ms"] / 1000)) * 1000)
    return times


def tls_handshakes(srv, runs, curves=None):
    """Fresh TLS handshakes with the stand-in server by the curl command line (libcurl and
    OpenSSL, as the agent's own requests), from its connect to the end of the handshake: every
    action child is a new process, so it makes at least one. With `curves` the client offers
    only those groups; otherwise it takes the system's OpenSSL settings, as the agent does.
    Nothing when curl is missing."""
    curl = shutil.which("curl")
    if not curl:
        return []
    times = []
    for _ in range(runs):
        out = subprocess.run([curl, "-s", "-o", "/dev/null", "--cacert", srv.ca_cert, "-w",
                              "%{time_connect} %{time_appconnect}"] +
                             (["--curves", curves] if curves else []) + [f"{srv.base_url}/"],
                             capture_output=True, text=True).stdout.split()
        if len(out) == 2 and float(out[1]) > 0:
            times.append((float(out[1]) - float(out[0])) * 1000)
    return times


def child_start_figures():
    """Spawn to the child's first instruction, executed and launched, from bench_child_start
    (built beside the agent); nothing when it is not built."""
    exe = os.path.join(REPO, "build/release/bench/bench_child_start")
    if not os.path.exists(exe):
        print(f"    child start: {exe} is not built")
        return []
    out = subprocess.run([exe, "--benchmark_format=json"], capture_output=True, text=True,
                         check=True).stdout
    figures = []
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = "executed" if "Executed" in b["name"] else "forked by the launcher"
        figures.append((name, b["real_time"]))
    return figures


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                             os.path.join(REPO, "build/release/bin/tavo-agent"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    base = tempfile.mkdtemp(prefix="tavo-speed-")
    srv = DevServer(os.path.join(base, "state")).start()
    zabbix = Zabbix(base)
    agent = None
    try:
        agent = Agent(binary, base, srv)
        agent.idle()
        time.sleep(3)
        first_rows = agent.memory()
        # Once more after every process has done its periodic work at least once since (the
        # poll, the websocket's ping, monitoring samples, logon-event polls): the figure that
        # counts is the steady state, not a moment right after a release.
        time.sleep(STEADY_STATE_WAIT)
        agent.idle()
        rows = agent.memory()
        waits, handling = admin_wait(agent, runs)
        handouts = handout_to_result(agent, runs)
        # The stand-in server's tokens live 3600 s, as long as the limit of its actions, so the
        # service logs in again before every action (it renews a token that would end before
        # the action's limit): two more signed round trips per action. The same again with
        # tokens that outlive the limit; the first job renews the token once.
        srv.admin.settings(token_lifetime=LONG_TOKEN_LIFETIME)
        admin_wait(agent, 1)
        long_waits, long_handling = admin_wait(agent, runs)
        long_handouts = handout_to_result(agent, runs)
        handshakes = tls_handshakes(srv, runs)
        x25519_handshakes = tls_handshakes(srv, runs, "X25519")
        peer_trips, peer_pss = [], float("nan")
        if zabbix.proc:
            peer_trips = [zabbix.round_trip_ms("system.run[true]") for _ in range(runs)]
            peer_pss = sum(memory(pid)[0] for pid in zabbix.pids())
    finally:
        if agent:
            agent.stop()
        zabbix.stop()
        srv.stop()
    shutil.rmtree(base, ignore_errors=True)

    if not zabbix.proc and hasattr(zabbix, "why"):
        print(f"peer: {zabbix.why}")
    print(f"(a) admin's wait, execute /bin/true   median {median(waits):7.1f} ms "
          f"(min {min(waits):.1f}, n={len(waits)})")
    print(f"    of which the stand-in server handles the agent's requests  median "
          f"{median(handling):7.1f} ms")
    print(f"    zabbix system.run[true] round trip median {median(peer_trips):7.1f} ms "
          f"(n={len(peer_trips)})   ratio {ratio(median(waits), median(peer_trips))}")
    print(f"    with tokens of {LONG_TOKEN_LIFETIME} s (no login before each action)  median "
          f"{median(long_waits):7.1f} ms (min {min(long_waits):.1f}), of which the server "
          f"{median(long_handling):.1f} ms   ratio {ratio(median(long_waits), median(peer_trips))}")
    if handshakes:
        # What no agent that hands each action to a new process can go below with this server.
        floor = median(long_handling) + median(handshakes)
        print(f"    one fresh TLS handshake with the stand-in server (curl, the system's OpenSSL "
              f"settings)  median {median(handshakes):.1f} ms "
              f"(offering X25519 alone {median(x25519_handshakes):.1f} ms)")
        print(f"    floor for any agent whose action child is a new process: the server's "
              f"handling above plus that handshake, {floor:.1f} ms   ratio "
              f"{ratio(floor, median(peer_trips))}")
    print(f"(b) trivial action handout→result     median {median(handouts):7.1f} ms "
          f"(n={len(handouts)})")
    print(f"    with tokens of {LONG_TOKEN_LIFETIME} s (no login before each action)  median "
          f"{median(long_handouts):7.1f} ms (n={len(long_handouts)})")
    for name, ms in child_start_figures():
        print(f"    child start, {name:<27} mean {ms:7.2f} ms (bench_child_start)")
    print("(c) idle memory, kB                pid      PSS  Pss_Anon  private anon")
    for pid, name, pss, pss_anon, private_anon in rows:
        print(f"    {name:<22} {pid:>8} {pss:>8} {pss_anon:>9} {private_anon:>13}")
    total = sum(r[2] for r in rows)
    print(f"    agent total PSS 3 s after the service first idled {sum(r[2] for r in first_rows)} "
          f"kB; the table is {STEADY_STATE_WAIT} s later")
    print(f"    agent total PSS {total} kB, zabbix_agentd total PSS {peer_pss} kB, "
          f"ratio {ratio(total, peer_pss)}")
    children = rows[1:]
    if children:
        print(f"    largest private anon per child {max(r[4] for r in children)} kB")


if __name__ == "__main__":
    main()
