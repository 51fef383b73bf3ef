#!/usr/bin/python3
"""Download throughput of the agent against `curl -o`, same file, same server, same run.

    flock /tmp/tavo-build.lock /usr/bin/python3 bench/download_throughput.py \\
        [agent binary] [size in MiB, default 1024] [rounds, default 2]

A file of random bytes is served over loopback HTTPS by `openssl s_server -WWW` (a server
that costs little next to either client, and answers without Content-Length, so the agent's
streamed path for such answers is what is measured). Each round runs `curl -s -o` and then a
`download2` action with a SHA-256 checksum by a freshly enrolled agent (stand-in server for the
job). Printed per round: curl's wall time, the agent's `download_time_sec` (first request to
verified file) and the action's wall time from queueing (agent start included) to result (to
a quarter second), the throughput ratio, and the peak resident memory (VmHWM) of the action
child, sampled while it runs.

curl does not hash what it fetches, so the run also times the same work done by the tools
(`curl -s URL | tee FILE | openssl dgst -sha256`) and SHA-256 alone over the file
(`openssl dgst -sha256 FILE`, from the page cache): on a processor without SHA instructions the
digest, not the transfer, sets the pace, and the ratio against curl cannot pass the digest's.
"""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
from devserver.server import DevServer  # noqa: E402

MIB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_memory(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                             os.path.join(REPO, "build/release/bin/tavo-agent"))
    size = int(sys.argv[2]) * MIB if len(sys.argv) > 2 else 1024 * MIB
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    base = tempfile.mkdtemp(prefix="tavo-bench-download-")
    procs = []
    srv = None
    try:
        www = os.path.join(base, "www")
        os.makedirs(www)
        sha = hashlib.sha256()
        with open(os.path.join(www, "big.bin"), "wb") as f:
            left = size
            while left:
                block = os.urandom(min(left, 8 * MIB))
                sha.update(block)
                f.write(block)
                left -= len(block)
        checksum = sha.hexdigest()
        key, cert = os.path.join(base, "key.pem"), os.path.join(base, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True)
        port = free_port()
        procs.append(subprocess.Popen(["openssl", "s_server", "-accept", str(port), "-cert", cert,
                                       "-key", key, "-WWW", "-quiet"], cwd=www,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        url = f"https://localhost:{port}/big.bin"
        time.sleep(0.5)

        root = os.path.join(base, "agent")
        os.makedirs(os.path.join(root, "bin"))
        exe = os.path.join(root, "bin/tavo-agent")
        shutil.copy2(binary, exe)
        srv = DevServer(os.path.join(base, "state")).start()
        admin = srv.admin
        cfg = admin.init_agent(root)
        # The agent trusts the file server's certificate through its shipped bundle.
        bundle = cfg["paths"].get("devserver_ca.pem") or os.path.join(root, "devserver_ca.pem")
        with open(bundle, "a") as out, open(cert) as extra:
            out.write("\n" + extra.read())
        log = os.path.join(root, "log/core_service-INFO.log")

        def start_agent():
            p = subprocess.Popen([exe], cwd=root, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            procs.append(p)
            return p

        agent = start_agent()
        deadline = time.time() + 60
        while not (os.path.exists(log) and "begin whatsnext loop" in open(log).read()):
            if time.time() > deadline:
                raise SystemExit("the agent did not log in")
            time.sleep(0.1)
        uuid = admin.agents()[0]["uuid"]
        # Stopped between rounds: a fresh start polls at once, where a running agent would
        # wait for its next poll.
        agent.send_signal(signal.SIGTERM)
        agent.wait(20)

        print(f"file {size // MIB} MiB over loopback HTTPS (openssl s_server), SHA-256 checked")
        ratios, same_work = [], []
        for n in range(1, rounds + 1):
            target = os.path.join(base, "curl.bin")
            begin = time.perf_counter()
            subprocess.run(["curl", "-s", "-o", target, "--cacert", cert, url], check=True)
            curl_s = time.perf_counter() - begin
            begin = time.perf_counter()
            subprocess.run(["openssl", "dgst", "-sha256", target], check=True,
                           capture_output=True)
            digest_s = time.perf_counter() - begin
            os.remove(target)
            begin = time.perf_counter()
            subprocess.run(f"curl -s --cacert {cert} {url} | tee {target} | "
                           "openssl dgst -sha256 >/dev/null", shell=True, check=True)
            tools_s = time.perf_counter() - begin
            os.remove(target)

            entry = {"filename_after_download": f"agent{n}.bin", "checksum_algorithm": "sha256",
                     "checksum": checksum, "sources": [{"url": url, "timeout": 60}]}
            begin = time.perf_counter()
            job = admin.queue_job(uuid, [{"command": "download2", "downloads": [entry],
                                          "maxRuntime": 3600}])
            agent = start_agent()
            # The sampling must not compete with the transfer for the CPU: the child is looked
            # up until found, then only its status file is read (its VmHWM is a high-water
            # mark), and the server is asked for the result four times a second.
            child, peak, deadline, next_poll = None, 0, time.time() + 600, 0.0
            while True:
                if time.time() >= next_poll:
                    if admin.job(job["jobId"])["results"]:
                        break
                    next_poll = time.time() + 0.25
                if time.time() > deadline:
                    raise SystemExit("the download did not finish")
                if child is None:
                    pids = subprocess.run(["pgrep", "-f", "--", f"{exe} --tavo-child actions"],
                                          capture_output=True, text=True).stdout.split()
                    child = pids[0] if pids else None
                if child is not None:
                    peak = max(peak, peak_memory(child))
                time.sleep(0.05)
            wall_s = time.perf_counter() - begin
            agent.send_signal(signal.SIGTERM)
            agent.wait(20)
            body = admin.job(job["jobId"])["results"][0]["body"]
            if not body.get("ok"):
                raise SystemExit(f"download failed: {body.get('msg')}")
            source = body["return_data"]["download_results"][0]["sources"][0]
            agent_s = source["download_time_sec"]
            work = os.path.join(root, "work", str(job["jobTaskHardwareId"]))
            shutil.rmtree(work, ignore_errors=True)
            mb = size / 1e6
            ratio = (size / agent_s) / (size / curl_s) if agent_s else 0
            ratios.append(ratio)
            same_work.append(tools_s / agent_s if agent_s else 0)
            print(f"round {n}: curl {curl_s:6.2f} s ({mb / curl_s:7.1f} MB/s)   "
                  f"agent {agent_s:6.2f} s ({mb / agent_s:7.1f} MB/s, action wall "
                  f"{wall_s:6.2f} s)   ratio {ratio:4.2f}   child peak {peak / MIB:5.1f} MiB")
            print(f"         curl|tee|sha256 {tools_s:6.2f} s (ratio {same_work[-1]:4.2f})   "
                  f"sha256 alone {digest_s:6.2f} s ({mb / digest_s:7.1f} MB/s, "
                  f"bound on the ratio to curl {curl_s / digest_s:4.2f})")
        print(f"best ratio {max(ratios):.2f}, median-ish {sorted(ratios)[len(ratios) // 2]:.2f}; "
              f"against curl|tee|sha256: best {max(same_work):.2f}")
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if srv is not None:
            srv.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
