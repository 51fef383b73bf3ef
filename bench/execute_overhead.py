#!/usr/bin/python3
"""What the execute action costs on top of the program it runs, on loopback against the
stand-in server.

    /usr/bin/python3 bench/execute_overhead.py [agent binary] [number of actions]

(a) One job of N actions of a command no action implements (the bare action pipeline),
    then N executes of /bin/true. Printed as medians over the N actions, milliseconds:
      handout→result      the server's answer to the action fetch to the arrival of the result
      child→result        the handler's "action_subprocess started" to the result
      handout→1st update  until the first status update (sent before the program starts)
      1st→last update     the program's run, the readers' ends and the output sender's wake
      last update→result  the result post after the last status update
    An execute of /bin/true waits for nothing fixed: the two status updates (the first one
    before the start, the last one when the program ended) are its only required round
    trips; the periodic five-second wait is cut short by the finish event.
(b) An execute_script that writes 100 MB of text in 100-character lines: the pipeline's wall
    time inside the agent against the same script run alone (output to /dev/null and
    through a pipe read by this process), the rate, the number of status updates and the
    peak memory of the action child (VmHWM sampled from /proc/<pid>/status).
Nothing is asserted; the figures depend on the machine and its load.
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
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
from devserver.server import DevServer  # noqa: E402

OUTPUT_BYTES = 100_000_000
LINE = 100
# Times only the pipeline, so the shell's own start is left out on both sides.
STREAM_SCRIPT = f"""start=$(date +%s%N)
head -c {OUTPUT_BYTES} /dev/zero | tr '\\0' x | fold -w {LINE}
end=$(date +%s%N)
echo "elapsed_ms=$(( (end - start) / 1000000 ))" >&2
"""


def parse_log_time(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f").timestamp()


def iso(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def med(values):
    return f"{statistics.median(values):8.1f} ms (n={len(values)})" if values else "n/a"


class Bench:
    def __init__(self, binary):
        self.base = tempfile.mkdtemp(prefix="tavo-bench-exec-")
        self.root = os.path.join(self.base, "agent")
        os.makedirs(os.path.join(self.root, "bin"))
        shutil.copy2(binary, os.path.join(self.root, "bin/tavo-agent"))
        self.srv = DevServer(os.path.join(self.base, "state")).start()
        self.admin = self.srv.admin
        self.admin.init_agent(self.root)
        self.exe = os.path.join(self.root, "bin/tavo-agent")
        self.log = os.path.join(self.root, "log/core_service-INFO.log")
        self.proc = None
        self.start()
        self.wait_for("begin whatsnext loop")
        self.stop()
        self.uuid = self.admin.agents()[0]["uuid"]

    def start(self):
        self.proc = subprocess.Popen([self.exe], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(30)

    def wait_for(self, text, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(self.log) and text in open(self.log).read():
                return
            time.sleep(0.05)
        raise SystemExit(f"agent never logged {text!r}")

    def run_job(self, actions, timeout=600, during=None):
        """Queues a job, lets a freshly started agent run it and returns the finished job;
        `during(service_pid)` runs beside it."""
        job = self.admin.queue_job(self.uuid, actions)
        self.start()
        sampler = None
        if during:
            sampler = threading.Thread(target=during, args=(self.proc.pid,), daemon=True)
            sampler.start()
        try:
            job = self.admin.wait_job(job["jobId"], timeout=timeout)
        finally:
            self.stop()
        if sampler:
            sampler.join(5)
        return job

    def fetches(self):
        reqs = self.admin.requests(agent=self.uuid)
        return [iso(r["time"]) + r["ms"] / 1000 for r in reqs
                if r["endpoint"] in ("getNextJob", "getNextActionForJob")]

    def close(self):
        self.stop()
        self.srv.stop()
        shutil.rmtree(self.base, ignore_errors=True)


def per_action(job, fetches):
    """For each action: (handout, update times, result time)."""
    out = []
    for action, result in zip(job["actions"], job["results"]):
        ups = sorted(iso(u["time"]) for u in job["updates"]
                     if u["body"].get("actionId") == action["actionId"])
        done = iso(result["time"])
        first = ups[0] if ups else done
        handout = max((f for f in fetches if f <= first), default=None)
        out.append((handout, ups, done))
    return out


def overhead(bench, count):
    actions = ([{"command": "bench_noop"} for _ in range(count)] +
               [{"command": "execute", "arg1": "/bin/true"} for _ in range(count)])
    job = bench.run_job(actions)
    timings = per_action(job, bench.fetches())
    noop, execute = timings[:count], timings[count:]
    bodies = [r["body"] for r in job["results"][count:]]
    failed = [b for b in bodies if not (b.get("ok") is True and b.get("returnCode") == 0)]

    service_lines = open(bench.log).read().splitlines()
    started = [parse_log_time(l) for l in service_lines if "action_subprocess started" in l]
    child_to_result = [(done - s) * 1000 for s, (_, _, done) in zip(started[count:], execute)]

    ms = lambda a, b: (b - a) * 1000
    print("(a) /bin/true through a full execute action")
    print(f"  bare action       handout→result      {med([ms(h, d) for h, _, d in noop])}")
    print(f"  execute /bin/true handout→result      {med([ms(h, d) for h, _, d in execute])}")
    print(f"                    child→result        {med(child_to_result)}"
          "   (log times have millisecond resolution)")
    seen = [(h, u, d) for h, u, d in execute if u]
    print(f"                    handout→1st update  {med([ms(h, u[0]) for h, u, _ in seen])}")
    print(f"                    1st→last update     {med([ms(u[0], u[-1]) for _, u, _ in seen])}")
    print(f"                    last update→result  {med([ms(u[-1], d) for _, u, d in seen])}")
    counts = sorted({len(u) for _, u, _ in execute})
    print(f"  status updates per execute: {counts}")
    reqs = bench.admin.requests(agent=bench.uuid, endpoint="action_statusupdate")
    print(f"  server time per status update: {med([r['ms'] for r in reqs])}")
    begin = time.perf_counter()
    for _ in range(count):
        subprocess.run(["/bin/true"])
    print(f"  /bin/true alone (fork+exec+wait from Python): "
          f"{(time.perf_counter() - begin) * 1000 / count:.1f} ms")
    if failed:
        print(f"  {len(failed)} executes did not report ok/0, e.g. {failed[0]}")


def sample_child_memory(service_pid, peaks, stop):
    """Peak VmHWM/VmRSS (kB) of the service's action children until `stop` is set."""
    while not stop.is_set():
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                if ppid != service_pid:
                    continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"actions" not in f.read():
                        continue
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        key, _, value = line.partition(":")
                        if key in ("VmHWM", "VmRSS"):
                            peaks[key] = max(peaks.get(key, 0), int(value.split()[0]))
            except (OSError, ValueError, IndexError):
                continue
        time.sleep(0.05)


def alone(script, through_pipe):
    """Elapsed ms the script reports when run without the agent."""
    if not through_pipe:
        r = subprocess.run(["/bin/bash", script], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        return int(re.search(r"elapsed_ms=(\d+)", r.stderr).group(1))
    p = subprocess.Popen(["/bin/bash", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    while p.stdout.read(1 << 16):
        pass
    err = p.stderr.read().decode()
    p.wait()
    return int(re.search(r"elapsed_ms=(\d+)", err).group(1))


def streaming(bench):
    peaks, stop = {}, threading.Event()
    job = bench.run_job(
        [{"command": "execute_script", "script_type": "bash", "script_content": STREAM_SCRIPT}],
        during=lambda pid: sample_child_memory(pid, peaks, stop))
    stop.set()
    (result,) = job["results"]
    bodies = [u["body"] for u in job["updates"]]
    stderr = "".join(b.get("stderr") or "" for b in bodies)
    stdout = "".join(b.get("stdout") or "" for b in bodies)
    found = re.search(r"elapsed_ms=(\d+)", stderr)
    total_bytes = OUTPUT_BYTES + OUTPUT_BYTES // LINE  # the line feeds fold adds
    script = os.path.join(bench.base, "stream.sh")
    with open(script, "w") as f:
        f.write(STREAM_SCRIPT)
    devnull, piped = alone(script, False), alone(script, True)

    print(f"(b) {total_bytes / 1e6:.0f} MB of output in {LINE}-character lines")
    print(f"  result: ok={result['body'].get('ok')} returnCode={result['body'].get('returnCode')}"
          f", {len(bodies)} status updates, {stdout.count(chr(10))} lines collected")
    rate = lambda ms: f"{ms:6d} ms  {total_bytes / 1e6 / (ms / 1000):7.1f} MB/s"
    if found:
        print(f"  inside the agent          {rate(int(found.group(1)))}")
    else:
        print("  inside the agent          no elapsed time in the collected stderr")
    print(f"  alone, to /dev/null       {rate(devnull)}")
    print(f"  alone, through a pipe     {rate(piped)}")
    if peaks:
        print(f"  action child peak memory  VmHWM {peaks.get('VmHWM', 0)} kB, "
              f"largest sampled VmRSS {peaks.get('VmRSS', 0)} kB")
    else:
        print("  action child peak memory  not sampled (no action child seen)")


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                             os.path.join(REPO, "build/release/bin/tavo-agent"))
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    bench = Bench(binary)
    try:
        overhead(bench, count)
        streaming(bench)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
