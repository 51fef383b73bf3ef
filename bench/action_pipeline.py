#!/usr/bin/python3
"""Cost of one trivial action end to end, on loopback against the stand-in server.

    /usr/bin/python3 bench/action_pipeline.py [agent binary] [number of actions]

A freshly enrolled agent gets one job of N actions whose command no action implements, so
each action is: fetch → start the action child → dispatch → deliver the result. Printed
(medians over the N actions, milliseconds):
  handout→result   from the server's answer to getNextActionForJob/getNextJob to the arrival
                   of that action's result
  child start      the handler's "action_subprocess started" to the child's first log line
  child to result  the child's first log line to the result's arrival at the server
and the memory of one action child (PSS) taken while a sleep action runs.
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
        children = subprocess.run(["pgrep", "-f", "--", "--tavo-child actions"],
                                  capture_output=True, text=True).stdout.split()
        pss = []
        for pid in children:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                pss += [int(l.split()[1]) for l in f if l.startswith("Pss:")]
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

    med = lambda xs: f"{statistics.median(xs):7.1f} ms (n={len(xs)})" if xs else "n/a"
    print(f"handout→result   {med(handout)}")
    print(f"child start      {med(child_start)}   (log times have millisecond resolution)")
    print(f"child to result  {med(to_result)}")
    if pss:
        print(f"action child PSS {pss[0]} kB")
    srv.stop()
    shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
