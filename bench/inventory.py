#!/usr/bin/python3
"""Wall time and memory of the inventory actions on this machine, side by side with facter.

    /usr/bin/python3 bench/inventory.py [agent binary] [runs]

The agent runs one job of `runs` fullInventory actions and then one of `runs` fastInventory
actions against the stand-in server on loopback. Per action the time runs from the server's
answer that hands the action out to the arrival of the inventory PUT: it covers the start of
the action child, every tool the collector runs, building and writing the document. The peak
memory is the action children's VmHWM, sampled from /proc. `facter -j` (when installed) is run
`runs` times with its peak memory from wait4. Nothing is asserted; the figures depend on the
machine and its load.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from execute_overhead import REPO, Bench, iso, sample_child_memory  # noqa: E402


def handout_to_put(bench, job, endpoint):
    reqs = bench.admin.requests(agent=bench.uuid)
    answers = sorted(iso(r["time"]) + r["ms"] / 1000 for r in reqs
                     if r["endpoint"] in ("getNextJob", "getNextActionForJob"))
    puts = sorted(iso(r["time"]) for r in reqs if r["endpoint"] == endpoint)
    times = []
    for put in puts:
        handout = max((a for a in answers if a <= put), default=None)
        if handout is not None:
            times.append((put - handout) * 1000)
    return times


def built_in(bench, command):
    """The action's own figures: milliseconds from its start to the document text."""
    path = os.path.join(bench.root, "log/subprocess_actions-INFO.log")
    found = re.findall(command + r": document of \d+ bytes built in (\d+) ms", open(path).read())
    return [float(ms) for ms in found]


def agent_runs(bench, command, runs):
    peaks, stop = {}, threading.Event()
    job = bench.run_job([{"command": command} for _ in range(runs)], timeout=600,
                        during=lambda pid: sample_child_memory(pid, peaks, stop))
    stop.set()
    ok = all(r["body"].get("ok") for r in job["results"])
    times = handout_to_put(bench, job, command)[-runs:]
    return times, built_in(bench, command)[-runs:], peaks.get("VmHWM", 0), ok


def facter_runs(runs):
    facter = shutil.which("facter")
    if not facter:
        return None, None
    times, peak = [], 0
    for _ in range(runs):
        start = time.monotonic()
        proc = subprocess.Popen([facter, "-j"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(proc.pid, 0)
        times.append((time.monotonic() - start) * 1000)
        peak = max(peak, usage.ru_maxrss)
    return times, peak


def line(name, times, peak_kb):
    if not times:
        return f"  {name:28} n/a"
    return (f"  {name:28} median {statistics.median(times):8.1f} ms  "
            f"min {min(times):8.1f} ms  (n={len(times)})  peak {peak_kb / 1024:6.1f} MB")


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                             os.path.join(REPO, "build/release/bin/tavo-agent"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    bench = Bench(binary)
    try:
        full, full_built, full_peak, full_ok = agent_runs(bench, "fullInventory", runs)
        fast, fast_built, fast_peak, fast_ok = agent_runs(bench, "fastInventory", runs)
    finally:
        bench.close()
    facter, facter_peak = facter_runs(runs)
    print(f"inventory of this machine, {os.cpu_count()} processors")
    print("handout to PUT (child start, collection, document):")
    print(line("fullInventory (agent)", full, full_peak) + ("" if full_ok else "  NOT ALL OK"))
    print(line("fastInventory (agent)", fast, fast_peak) + ("" if fast_ok else "  NOT ALL OK"))
    print("inside the action (collection and document, as the action logs it):")
    print(line("fullInventory (agent)", full_built, full_peak))
    print(line("fastInventory (agent)", fast_built, fast_peak))
    if facter is None:
        print("  facter -j                    not installed (apt-get install facter)")
    else:
        print(line("facter -j", facter, facter_peak))
        ratio = statistics.median(full) / statistics.median(facter) if full else float("nan")
        print(f"  full inventory / facter      {ratio:.3f} of facter's wall time")


if __name__ == "__main__":
    main()
