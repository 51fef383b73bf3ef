"""The download actions end to end: files fetched by the real agent from the stand-in server
with checksums, resumption after a cut connection, falling through to a further source, a
kill from the server, the name the source reports, and credentials kept off plain http."""
import hashlib
import os
import time

from conftest import action_children, results, run

MIB = 1024 * 1024


def payload(size, seed=b"tavo"):
    """`size` bytes that differ at every offset, so a misplaced resume shows."""
    out, counter = bytearray(), 0
    while len(out) < size:
        out += hashlib.sha256(seed + counter.to_bytes(8, "big")).digest()
        counter += 1
    return bytes(out[:size])


def url(devserver, name):
    return f"{devserver.base_url}/files/{name}"


def download2(*entries, **fields):
    return {"command": "download2", "downloads": list(entries), "maxRuntime": 600, **fields}


def work_dir(agent, job):
    return agent.root / "work" / str(job["jobTaskHardwareId"])


def file_results(body):
    return body["return_data"]["download_results"]


def all_logs(root):
    text = ""
    for dirpath, _, names in os.walk(root / "log"):
        for name in names:
            with open(os.path.join(dirpath, name), errors="replace") as f:
                text += f.read()
    return text


def test_each_checksum_algorithm_checks_the_file(devserver, enrolled):
    data = payload(3 * MIB + 17)
    devserver.admin.host_file("data.bin", data)
    entries = [{"filename_after_download": f"by_{algo}.bin", "checksum_algorithm": algo,
                "checksum": hashlib.new(algo, data).hexdigest(),
                "sources": [{"url": url(devserver, "data.bin")}]}
               for algo in ("md5", "sha1", "sha256", "sha512")]
    # Written in upper case with colons: compared on letters and digits only.
    sha1 = hashlib.sha1(data).hexdigest().upper()
    entries.append({"filename_after_download": "by_default.bin",
                    "checksum": ":".join(sha1[i:i + 2] for i in range(0, len(sha1), 2)),
                    "sources": [{"url": url(devserver, "data.bin")}]})
    entries.append({"filename_after_download": "from_url.bin", "checksum_algorithm": "sha256",
                    "checksum": "ignored because a checksum file is given",
                    "checksum_from_url": url(devserver, "data.bin.sha256"),
                    "sources": [{"url": url(devserver, "data.bin")}]})

    job, agent = run(devserver, enrolled, [download2(*entries)])
    body = results(job)[0]

    assert (body["ok"], body["returnCode"], body["msg"]) == (True, 0,
                                                            "download finished successfully")
    work = work_dir(agent, job)
    for entry, result in zip(entries, file_results(body)):
        name = entry["filename_after_download"]
        assert result["filename_after_download"] == name and result["download_ok"]
        assert (work / name).read_bytes() == data
        (source,) = result["sources"]
        assert source["http_status_code"] == 200
        assert "checksum is the same" in source["download_msg"]
        assert (source["filesize_on_disk"], source["filename_on_disk"]) == (len(data), name)
        assert source["md5_on_disk"] == hashlib.md5(data).hexdigest()
        assert source["sha1_on_disk"] == hashlib.sha1(data).hexdigest()
        assert source["sha256_on_disk"] == hashlib.sha256(data).hexdigest()


def test_a_cut_transfer_is_resumed_from_the_bytes_on_disk(devserver, enrolled):
    data = payload(6 * MIB)
    meta = devserver.admin.host_file("cut.bin", data, cut_after=2 * MIB, cut_times=1)
    etag = '"' + meta["digests"]["sha256"][:32] + '"'
    entry = {"filename_after_download": "cut.bin", "checksum_algorithm": "sha256",
             "checksum": hashlib.sha256(data).hexdigest(),
             "sources": [{"url": url(devserver, "cut.bin"), "timeout": 5}]}

    job, agent = run(devserver, enrolled, [download2(entry)])
    body = results(job)[0]

    assert body["ok"], body["msg"]
    assert (work_dir(agent, job) / "cut.bin").read_bytes() == data
    first, second = [e for e in devserver.admin.file_log() if e["name"] == "cut.bin"]
    assert first["range"] is None and first["cut_at"] == 2 * MIB
    # The second request asks for the rest only, on condition that the file is the same.
    start = int(second["range"].removeprefix("bytes=").removesuffix("-"))
    assert 0 < start <= 2 * MIB and second["range"] == f"bytes={start}-"
    assert second["if_range"] == etag
    assert (second["status"], second["bytes"]) == (206, len(data) - start)


def test_a_missing_first_source_falls_through_to_the_second(devserver, enrolled):
    data = payload(100_000)
    devserver.admin.host_file("second.bin", data)
    entry = {"filename_after_download": "f.bin",
             "sources": [{"url": url(devserver, "missing.bin")},
                         {"url": url(devserver, "second.bin")}]}

    job, agent = run(devserver, enrolled, [download2(entry)])
    body = results(job)[0]

    assert body["ok"], body["msg"]
    (result,) = file_results(body)
    missing, found = result["sources"]
    assert (missing["download_ok"], missing["http_status_code"], missing["download_msg"]) == (
        False, 404, "File not found")
    assert missing["url"] == url(devserver, "missing.bin")
    assert (found["download_ok"], found["http_status_code"]) == (True, 200)
    assert (work_dir(agent, job) / "f.bin").read_bytes() == data


def test_a_wrong_checksum_deletes_the_file(devserver, enrolled):
    devserver.admin.host_file("bad.bin", payload(50_000))
    wrong = "0" * 64
    entry = {"filename_after_download": "bad.bin", "checksum_algorithm": "sha256",
             "checksum": wrong, "sources": [{"url": url(devserver, "bad.bin")}]}

    job, agent = run(devserver, enrolled, [download2(entry)])
    body = results(job)[0]

    (result,) = file_results(body)
    assert (body["ok"], body["returnCode"], result["download_ok"]) == (False, 1, False)
    (source,) = result["sources"]
    assert source["http_status_code"] == 200
    assert "downloaded successfully but checksum is different" in source["download_msg"]
    assert source["download_msg"].endswith(" != " + wrong)
    assert body["msg"].startswith("download failed with http statuscode 200 File ")
    assert not (work_dir(agent, job) / "bad.bin").exists()
    # One attempt only: a checksum failure is not retried.
    assert len([e for e in devserver.admin.file_log() if e["name"] == "bad.bin"]) == 1


def test_a_kill_from_the_server_stops_the_transfer(devserver, enrolled):
    devserver.admin.host_file("slow.bin", payload(20 * MIB), throttle=256 * 1024)
    agent, uuid = enrolled
    job = devserver.admin.queue_job(uuid, [download2(
        {"filename_after_download": "slow.bin",
         "sources": [{"url": url(devserver, "slow.bin")}]})])
    agent.start()
    deadline = time.time() + 60
    while not [u for u in devserver.admin.job_updates(job["jobId"])["updates"]
               if u["body"].get("stage") in ("request", "download")]:
        assert time.time() < deadline, "no progress report"
        time.sleep(0.2)
    devserver.admin.kill(job["jobId"])

    done = devserver.admin.wait_job(job["jobId"], timeout=90)
    body = results(done)[0]

    assert (body["ok"], body["msg"]) == (False, "Got kill from server")
    log = [e for e in devserver.admin.file_log() if e["name"] == "slow.bin"]
    assert len(log) == 1 and log[0].get("bytes") is None  # never sent to the end


def test_an_unknown_name_becomes_the_reported_one(devserver, enrolled):
    data = payload(70_000)
    devserver.admin.host_file("report.bin", data, disposition=True)
    devserver.admin.host_file("no-header.bin", data)
    entries = [{"sources": [{"url": url(devserver, "report.bin")}]},
               {"sources": [{"url": url(devserver, "no-header.bin") + "?v=1"}]}]

    job, agent = run(devserver, enrolled, [download2(*entries)])
    body = results(job)[0]

    assert body["ok"], body["msg"]
    work = work_dir(agent, job)
    by_header, by_url = file_results(body)
    assert by_header["filename_after_download"] == "report.bin"
    assert by_header["sources"][0]["filename_on_disk"] == "report.bin"
    assert by_url["filename_after_download"] == "no-header.bin?v=1"
    assert (work / "report.bin").read_bytes() == data
    assert (work / "no-header.bin?v=1").read_bytes() == data
    assert not (work / "filename.unknown").exists()


def test_a_reported_name_that_climbs_out_is_refused(devserver, enrolled, tmp_path):
    agent, _ = enrolled
    devserver.admin.host_file("climb.bin", payload(1000), disposition="../../escaped.bin")
    devserver.admin.host_file("sneaky", payload(1000), disposition='"..\\\\up.bin"')
    entries = [{"sources": [{"url": url(devserver, "climb.bin")}]},
               {"sources": [{"url": url(devserver, "sneaky")}]}]

    job, agent = run(devserver, enrolled, [download2(*entries)])
    body = results(job)[0]

    assert body["ok"] is False
    for result in file_results(body):
        assert result["download_ok"] is False
        assert result["filename_after_download"] == "filename.unknown"
        assert "refused: it holds a path separator" in result["sources"][0]["download_msg"]
    found = [os.path.join(d, n) for d, _, names in os.walk(agent.root.parent) for n in names
             if n in ("escaped.bin", "up.bin", "..\\up.bin")]
    assert found == []


def test_credentials_never_go_over_plain_http(devserver, enrolled):
    data = payload(10_000)
    devserver.admin.host_file("secret.bin", data,
                              auth={"type": "basic", "username": "u", "password": "pw-7Hq2"})
    password = "pw-7Hq2"
    plain = f"{devserver.http_url}/files/secret.bin"
    entries = [
        {"filename_after_download": "plain.bin",
         "sources": [{"url": plain, "authentication": {"username": "u", "password": password}},
                     {"url": plain, "extend_headers": {"Authorization": "Bearer tok-9Zx"}}]},
        {"filename_after_download": "tls.bin",
         "sources": [{"url": url(devserver, "secret.bin"),
                      "authentication": {"username": "u", "password": password},
                      "proxies": {"http": "http://pu:proxy-pw-3Kd@127.0.0.1:9"}}]},
    ]

    job, agent = run(devserver, enrolled, [download2(*entries)])
    body = results(job)[0]

    over_http, over_tls = file_results(body)
    assert over_http["download_ok"] is False
    for source in over_http["sources"]:
        assert source["http_status_code"] == 400
        assert source["download_msg"].startswith("Credentials are never sent over plain http")
    assert over_tls["download_ok"] is True
    assert (work_dir(agent, job) / "tls.bin").read_bytes() == data
    log = [e for e in devserver.admin.file_log() if e["name"] == "secret.bin"]
    assert [e["authorization"] for e in log] == ["Basic"]  # only the https request
    logs = all_logs(agent.root)
    assert "new action" in logs
    for secret in (password, "tok-9Zx", "proxy-pw-3Kd"):
        assert secret not in logs


def peak_memory(pid):
    """VmHWM of a process in bytes, 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def test_an_answer_without_length_is_streamed_to_disk(devserver, enrolled):
    data = os.urandom(160 * MIB)
    devserver.admin.host_file("chunked.bin", data, chunked=True, throttle=40 * MIB)
    entry = {"filename_after_download": "chunked.bin", "checksum_algorithm": "sha256",
             "checksum": hashlib.sha256(data).hexdigest(),
             "sources": [{"url": url(devserver, "chunked.bin")}]}
    agent, uuid = enrolled
    job = devserver.admin.queue_job(uuid, [download2(entry)])
    agent.start()
    peak, deadline = 0, time.time() + 120
    while not devserver.admin.job(job["jobId"])["results"]:
        assert time.time() < deadline, "no result"
        for pid in action_children(agent.root):
            peak = max(peak, peak_memory(pid))
        time.sleep(0.05)

    done = devserver.admin.job(job["jobId"])
    assert results(done)[0]["ok"], results(done)[0]["msg"]
    assert (work_dir(agent, done) / "chunked.bin").read_bytes() == data
    # The body is far larger than the child ever grew: it went to disk piece by piece.
    assert 0 < peak < 64 * MIB


def test_the_older_download_writes_the_reported_name(devserver, enrolled):
    data = payload(40_000)
    devserver.admin.host_file("old.bin", data, disposition=True)
    devserver.admin.host_file("bare.bin", data)
    # Loopback by address: the host must have two dot-separated parts.
    base = f"https://127.0.0.1:{devserver.port}/files"
    actions = [{"command": "download", "arg1": f"{base}/old.bin",
                "arg2": hashlib.sha1(data).hexdigest().upper()},
               {"command": "download", "arg1": f"{base}/old.bin", "arg2": "00"},
               {"command": "download", "arg1": f"{base}/bare.bin"}]

    job, agent = run(devserver, enrolled, actions)
    good, mismatch, nameless = results(job)

    assert (good["ok"], good["returnCode"], good["msg"], good["filename"]) == (
        True, 0, "", "old.bin")
    assert (work_dir(agent, job) / "old.bin").read_bytes() == data
    assert (mismatch["ok"], mismatch["returnCode"]) == (False, 1)
    assert mismatch["msg"] == (f"hash missmatch. downloaded file: {hashlib.sha1(data).hexdigest()}"
                               f" != 00. file size: {len(data)}")
    assert (nameless["ok"], nameless["filename"]) == (False, "download.unknown")
