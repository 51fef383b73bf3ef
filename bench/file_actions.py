#!/usr/bin/python3
"""The upload and archive actions against the standard tools, on loopback, in one run.

    /usr/bin/python3 bench/file_actions.py [agent binary] [tree size in MiB, default 1024]

(a) Upload of one file of the largest size the upload action sends (209715200 bytes; larger
    files are refused by design) to the stand-in server over HTTPS: the upload action inside
    the agent (from its dispatch to its result: the digest pass and the streamed POST) against
    `curl --data-binary @file` to the same endpoint. Also the time the server spent receiving
    each body, and the peak memory of the action child (VmHWM).
(b) `zip` of a tree of the given size (half text, half random bytes, 1 MiB files in 64
    directories) by the zip action against `zip -r -q` (both Deflate at the default level), and
    `unzip` of the tool's archive by the unzip action against `unzip -q`.
The zip and unzip tools come from Debian (installed here when absent). Nothing is asserted;
the figures depend on the machine and its load. Not part of the test suite.
"""
import base64
import datetime
import hashlib
import os
import random
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

import jwt

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from execute_overhead import Bench, sample_child_memory  # noqa: E402

UPLOAD_BYTES = 209715200
MIB = 1 << 20


def ensure_tools():
    missing = [t for t in ("zip", "unzip", "curl") if shutil.which(t) is None]
    if missing:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        subprocess.run(sudo + ["apt-get", "install", "-y", "-q", *missing], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def log_time(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f").timestamp()


def action_seconds(root, command, end_marker):
    """From the last dispatch of `command` to the first following line with `end_marker`, in
    the action child's log."""
    lines = open(os.path.join(root, "log/subprocess_actions-INFO.log"),
                 errors="replace").read().splitlines()
    start = max(i for i, line in enumerate(lines) if line.endswith(f"Action: service/{command}"))
    end = next((i for i in range(start, len(lines)) if end_marker in lines[i]), None)
    if end is None:
        raise SystemExit("\n".join(lines[start:start + 40]))
    return log_time(lines[end]) - log_time(lines[start])


def timed(argv, **kw):
    t = time.monotonic()
    subprocess.run(argv, check=True, **kw)
    return time.monotonic() - t


def make_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MIB)
            f.write(os.urandom(n))
            left -= n


def make_tree(root, size_mib):
    rng = random.Random(7)
    words = [f"word{i}" for i in range(5000)]
    for i in range(size_mib):
        d = os.path.join(root, f"dir{i % 64:02d}")
        os.makedirs(d, exist_ok=True)
        if i % 2:
            data = os.urandom(MIB)
        else:
            text = []
            n = 0
            while n < MIB:
                line = " ".join(rng.choice(words) for _ in range(12)) + f" {rng.random()}\n"
                text.append(line)
                n += len(line)
            data = "".join(text).encode()[:MIB]
        with open(os.path.join(d, f"file{i:04d}.dat"), "wb") as f:
            f.write(data)


def curl_upload(bench, path, sha1):
    srv = bench.srv
    agent = srv.state.agent(bench.uuid)
    now = int(time.time())
    token = jwt.encode({"aud": [srv.state.public_host, "tavo-agent-api"], "iat": now,
                        "exp": now + 3600, "sub": bench.uuid, "agentUuid": bench.uuid,
                        "orgUUID": agent["org"], "hardwareId": agent["hardware_id"],
                        "legacyHardwareToken": agent["legacy_token"]},
                       srv.state.secrets["jwt_secret"], algorithm="HS256")
    # The token goes in a header file, not on the command line.
    header_file = os.path.join(bench.base, "curl-headers")
    with open(os.open(header_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(f"Authorization: Bearer {token}\nContent-Type: application/octet-stream\n")
    query = urllib.parse.urlencode({
        "jobId": 1, "jobTaskId": 1, "jobTaskHardwareId": 1, "actionId": 1, "stackPosition": 1,
        "command": "upload/curl.bin", "fileSize": UPLOAD_BYTES, "fileName": "curl.bin",
        "fileHashSHA1HEX": sha1.hexdigest(),
        "fileHashSHA1B64": base64.b64encode(sha1.digest()).decode()})
    url = f"{srv.base_url}/tavo-agent-api-jwt/rest/{agent['org']}/{bench.uuid}/api/upload?{query}"
    return timed(["curl", "-sS", "-f", "--cacert", srv.state.ca_cert_path, "-H", f"@{header_file}",
                  "--data-binary", f"@{path}", "-o", "/dev/null", url])


def upload_bench(bench):
    work = os.path.join(bench.root, "work", "777")
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "big.bin")
    make_file(path, UPLOAD_BYTES)
    sha1 = hashlib.sha1(open(path, "rb").read())
    peaks = {}
    stop = threading.Event()
    job = bench.run_job([{"command": "upload", "arg1": work, "arg2": "big.bin"}],
                        during=lambda pid: sample_child_memory(pid, peaks, stop))
    stop.set()
    result = job["results"][0]["body"]
    assert result["ok"], result
    agent_s = action_seconds(bench.root, "upload", "finish action subprocess")
    curl_s = curl_upload(bench, path, sha1)
    ups = bench.admin.uploads()
    agent_rx = next(u for u in ups if u["fileName"] == "big.bin")
    curl_rx = next(u for u in ups if u["fileName"] == "curl.bin")
    assert agent_rx["accepted"] and curl_rx["accepted"]
    mb = UPLOAD_BYTES / 1e6
    print(f"(a) upload of {UPLOAD_BYTES} bytes over loopback HTTPS")
    print(f"    agent action   {agent_s:7.2f} s  {mb / agent_s:7.1f} MB/s "
          f"(server receiving {agent_rx['receive_ms'] / 1000:.2f} s)")
    print(f"    curl           {curl_s:7.2f} s  {mb / curl_s:7.1f} MB/s "
          f"(server receiving {curl_rx['receive_ms'] / 1000:.2f} s)")
    print(f"    ratio agent/curl throughput: {curl_s / agent_s:.2f}x; "
          f"action child peak memory {peaks.get('VmHWM', 0) / 1024:.1f} MiB")
    os.unlink(path)


def archive_bench(bench, size_mib):
    work = os.path.join(bench.root, "work", "778")
    tree = os.path.join(work, "tree")
    make_tree(tree, size_mib)
    subprocess.run(["sync"])
    tool_zip = os.path.join(work, "tool.zip")
    tool_zip_s = timed(["zip", "-r", "-q", tool_zip, "tree"], cwd=work)
    job = bench.run_job([{"command": "zip", "zipFile": os.path.join(work, "agent.zip"),
                          "sources": [tree]}], timeout=3600)
    assert job["results"][0]["body"]["ok"], job["results"][0]["body"]
    agent_zip_s = action_seconds(bench.root, "zip", "packed ")
    out_tool = os.path.join(work, "x-tool")
    tool_unzip_s = timed(["unzip", "-q", tool_zip, "-d", out_tool])
    job = bench.run_job([{"command": "unzip", "sourceFile": tool_zip,
                          "destinationDirectory": os.path.join(work, "x-agent")}], timeout=3600)
    assert job["results"][0]["body"]["ok"], job["results"][0]["body"]
    agent_unzip_s = action_seconds(bench.root, "unzip", "unpacked ")
    sizes = {n: os.path.getsize(os.path.join(work, n)) / MIB for n in ("tool.zip", "agent.zip")}
    print(f"(b) tree of {size_mib} MiB")
    print(f"    zip    agent {agent_zip_s:7.2f} s ({sizes['agent.zip']:.0f} MiB)  "
          f"zip tool {tool_zip_s:7.2f} s ({sizes['tool.zip']:.0f} MiB)  "
          f"ratio agent/tool throughput {tool_zip_s / agent_zip_s:.2f}x")
    print(f"    unzip  agent {agent_unzip_s:7.2f} s  unzip tool {tool_unzip_s:7.2f} s  "
          f"ratio agent/tool throughput {tool_unzip_s / agent_unzip_s:.2f}x")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(HERE), "build/release/bin/tavo-agent")
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    ensure_tools()
    bench = Bench(binary)
    try:
        upload_bench(bench)
        archive_bench(bench, size_mib)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
