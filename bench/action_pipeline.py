#!/usr/bin/python3
"""Cost of one trivial action end to end, on loopback against the stand-in server.

    /usr/bin/python3 bench/action_pipeline.py [agent binary] [number of actions]

A freshly enrolled agent gets one job of N actions whose command no action implements, so
each action is: fetch → start the action child → dispatch → deliver the result. Printed
(medians over the N actions, milliseconds):
  handout→result   from the server's answer to getNextActionForJob/getNextJob to the arrival
                   of that action's result
  record→spawn     the handler's log of the fetched record to "action_subprocess started"
                   (includes a token renewal whenever maxRuntime outlasts the token)
  child start      the handler's "action_subprocess started" to the child's first log line
  child to result  the child's first log line to the result's arrival at the server
  exit seen        the child's "bye bye" to the handler's "returned with exitcode"
  exec floor       starting the agent binary in a child mode that ends at once (loading the
                   executable and its shared libraries, and exit), next to /bin/true
and the memory of one action child (PSS) and the shared objects it maps, taken while a sleep
action runs.
"""
import datetime
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
from devserver.server import DevServer  # noqa: E402


def parse_log_time(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f").timestamp()


def exec_floor(exe, runs=40):
    """Median milliseconds to run `exe` with no work: spawn, dynamic loading, exit."""
    times = []
    for _ in range(runs):
        begin = time.perf_counter()
        subprocess.run(exe, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        times.append((time.perf_counter() - begin) * 1000)
    return statistics.median(times)


def shared_objects(pid):
    with open(f"/proc/{pid}/maps") as f:
        return len({line.split()[-1] for line in f if ".so" in line.split()[-1]})


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                             os.path.join(REPO, "build/release/bin/tavo-agent"))
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    base = tempfile.mkdtemp(prefix="tavo-bench-")
    root = os.path.join(base, "agent")
    os.makedirs(os.path.join(root, "bin"))
    shutil.copy2(binary, os.path.join(root, "bin/tavo-agent"))
    srv = DevServer(os.path.join(base, "state")).start()
    admin = srv.admin
    admin.init_agent(root)
    exe = os.path.join(root, "bin/tavo-agent")
    log = os.path.join(root, "log/core_service-INFO.log")

    def start():
        return subprocess.Popen([exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_for(text, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(log) and text in open(log).read():
                return
            time.sleep(0.05)
        raise SystemExit(f"agent never logged {text!r}")

    agent = start()
    wait_for("begin whatsnext loop")
    agent.send_signal(signal.SIGTERM)
    agent.wait(20)
    uuid = admin.agents()[0]["uuid"]
    job = admin.queue_job(uuid, [{"command": "bench_noop"} for _ in range(count)] +
                          [{"command": "sleep", "sleepTime": 25, "maxRuntime": 120}])
    agent = start()
    try:
        deadline = time.time() + 300
        while len(admin.job(job["jobId"])["results"]) < count:
            if time.time() > deadline:
                raise SystemExit("the job did not finish")
            time.sleep(0.2)
        time.sleep(2)  # the sleep action's child is running now
        # This agent's children only: other agents may be running on the machine.
        children = subprocess.run(["pgrep", "-f", "--", f"{exe} --tavo-child actions"],
                                  capture_output=True, text=True).stdout.split()
        pss, objects = [], []
        for pid in children:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                pss += [int(l.split()[1]) for l in f if l.startswith("Pss:")]
            objects.append(shared_objects(pid))
    finally:
        agent.send_signal(signal.SIGTERM)
        agent.wait(20)

    reqs = admin.requests(agent=uuid)
    reqs = reqs.get("requests", reqs) if isinstance(reqs, dict) else reqs
    t = lambda r: datetime.datetime.fromisoformat(r["time"]).timestamp()
    fetches = [r for r in reqs if r["endpoint"] in ("getNextJob", "getNextActionForJob")]
    results = [r for r in reqs if r["endpoint"] == "sendLastActionResult"][:count]
    handout = []
    for res in results:
        before = [f for f in fetches if t(f) <= t(res)]
        if before:
            f = before[-1]
            handout.append((t(res) - (t(f) + f["ms"] / 1000)) * 1000)

    service_lines = open(log).read().splitlines()
    child_log = open(os.path.join(root, "log/subprocess_actions-INFO.log")).read().splitlines()
    started = [parse_log_time(l) for l in service_lines if "action_subprocess started" in l]
    child_first = [parse_log_time(l) for l in child_log if "new action_subprocess pid" in l]
    child_start = [(c - s) * 1000 for s, c in zip(started, child_first)]
    to_result = [(t(r) - c) * 1000 for c, r in zip(child_first, results)]
    record_to_spawn, fetched = [], None
    for line in service_lines:
        if "getNextJob returned:" in line or "getNextActionForJob returned:" in line:
            fetched = parse_log_time(line)
        elif "action_subprocess started" in line and fetched is not None:
            record_to_spawn.append((parse_log_time(line) - fetched) * 1000)
    bye = [parse_log_time(l) for l in child_log if l.endswith("bye bye")]
    exited = [parse_log_time(l) for l in service_lines if "returned with exitcode" in l]
    exit_seen = [(e - b) * 1000 for b, e in zip(bye, exited)]
    floor_agent = exec_floor([exe, "--tavo-child", "bench_none", "0", "0"])
    floor_true = exec_floor(["/bin/true"])

    med = lambda xs: f"{statistics.median(xs):7.1f} ms (n={len(xs)})" if xs else "n/a"
    print(f"handout→result   {med(handout)}")
    print(f"record→spawn     {med(record_to_spawn)}")
    print(f"child start      {med(child_start)}   (log times have millisecond resolution)")
    print(f"child to result  {med(to_result)}")
    print(f"exit seen        {med(exit_seen)}")
    print(f"exec floor       {floor_agent:7.1f} ms (agent binary), {floor_true:.1f} ms (/bin/true)")
    if pss:
        print(f"action child PSS {pss[0]} kB, {objects[0]} shared objects mapped")
    srv.stop()
    shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
