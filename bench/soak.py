"""The job stream and the sampler of bench/soak.sh."""
import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from devserver.client import AdminClient  # noqa: E402


def tree(pid):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def sample(pid):
    """PSS and private memory in kB, open descriptors and threads, summed over the tree."""
    pss = private = fds = threads = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    key, value = line.split(":", 1)
                    if key == "Pss":
                        pss += int(value.split()[0])
                    elif key in ("Private_Clean", "Private_Dirty"):
                        private += int(value.split()[0])
            fds += len(os.listdir(f"/proc/{p}/fd"))
            with open(f"/proc/{p}/status") as f:
                threads += next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
        except (OSError, StopIteration):
            continue  # a child that ended meanwhile
    return pss, private, fds, threads


def slope(points):
    """Least-squares slope of (hours, value) points, per hour."""
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    var = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / var if var else float("nan")


POLL_SECONDS = 600  # long enough that a job not announced by a wake-up shows as slow


def wait_wakeup_connection(admin, uuid, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(e["detail"].startswith("connected over")
               for e in admin.events(uuid, kinds=["ws"])):
            return True
        time.sleep(0.5)
    return False


def job_stream(admin, uuid, stop, counts):
    admin.wait_job(admin.queue_job(uuid, [{"command": "set_waiting_time",
                                           "maxRuntime": POLL_SECONDS}])["jobId"], timeout=300)
    if not wait_wakeup_connection(admin, uuid):
        print("soak: no wake-up connection; jobs wait for polls", flush=True)
    n = 0
    while not stop.is_set():
        n += 1
        try:
            if n % 5 == 0:  # a time-out: a budget of 3 s for a command that would take 2 min
                job = admin.queue_job(uuid, [{"command": "execute", "arg1": "sleep 120",
                                              "maxRuntime": 33}], wake=True)
                kind = "timeout"
            elif n % 3 == 0:  # a kill from the server once the command reported
                job = admin.queue_job(uuid, [{"command": "execute", "arg1": "sleep 120"}],
                                      wake=True)
                deadline = time.monotonic() + 60
                while not admin.job_updates(job["jobId"])["updates"]:
                    if time.monotonic() > deadline or stop.is_set():
                        break
                    time.sleep(0.5)
                admin.kill(job["jobId"])
                kind = "kill"
            else:  # output and a sleep
                job = admin.queue_job(uuid, [
                    {"command": "execute", "arg1": "/bin/sh -c 'seq 1 20000; echo done'"},
                    {"command": "sleep", "sleepTime": 1}], wake=True)
                kind = "execute+sleep"
            if not job.get("woken"):
                counts["not woken"] = counts.get("not woken", 0) + 1
            admin.wait_job(job["jobId"], timeout=300)
            counts[kind] = counts.get(kind, 0) + 1
        except Exception as ex:  # a slow job is reported, the stream goes on
            counts["failed"] = counts.get("failed", 0) + 1
            print(f"soak: job {n} ({ex})", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--state", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--hours", type=float, required=True)
    ap.add_argument("--interval", type=float, default=60)
    args = ap.parse_args()

    admin = AdminClient.from_state(args.state)
    uuid = admin.wait_agent(timeout=120)["uuid"]
    stop, counts = threading.Event(), {}
    stream = threading.Thread(target=job_stream, args=(admin, uuid, stop, counts), daemon=True)
    start = time.monotonic()
    end = start + args.hours * 3600
    warm_up = min(600.0, args.hours * 3600 / 5)
    stream.start()
    samples = []
    print("soak: minutes  pss_kB  private_kB  fds  threads", flush=True)
    while True:
        now = time.monotonic()
        if not os.path.exists(f"/proc/{args.pid}"):
            print("soak: the agent is gone", flush=True)
            return 1
        values = sample(args.pid)
        samples.append((now - start, values))
        print(f"soak: {(now - start) / 60:7.1f} " + " ".join(f"{v:9d}" for v in values),
              flush=True)
        if now >= end:
            break
        time.sleep(min(args.interval, max(0.0, end - time.monotonic())))
    stop.set()
    stream.join(timeout=5)
    kept = [(t / 3600, v) for t, v in samples if t >= warm_up]
    names = ("PSS kB", "private kB", "descriptors", "threads")
    print(f"soak: {len(samples)} samples, {len(kept)} after {warm_up / 60:.1f} min warm-up; "
          f"jobs {counts}", flush=True)
    for i, name in enumerate(names):
        print(f"soak: slope {name}: {slope([(t, v[i]) for t, v in kept]):+.1f} per hour",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
