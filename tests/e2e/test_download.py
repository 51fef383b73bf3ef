"""The download actions end to end: files fetched by the real agent from the stand-in server
with checksums, resumption after a cut connection, falling through to a further source, a
kill from the server, the name the source reports, credentials kept off plain http, the speed
limit, per-source proxies, certificate checks, `overwrite` and a refused resume range."""
import datetime
import hashlib
import ipaddress
import os
import select
import socket
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from conftest import action_children, agent_is_address_sanitized, results, run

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
    # The digests in the result describe the whole file, not the part of the last request.
    (source,) = file_results(body)[0]["sources"]
    assert source["sha256_on_disk"] == hashlib.sha256(data).hexdigest()
    assert source["md5_on_disk"] == hashlib.md5(data).hexdigest()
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
    if agent_is_address_sanitized():
        # AddressSanitizer's shadow memory and its quarantine of freed blocks (256 MiB by
        # default) lift the child above the body's own size whatever it holds (526 MiB seen), so
        # no bound tells streaming from buffering there; the release build keeps the bound.
        pytest.skip(f"memory bound not measurable under AddressSanitizer (peak {peak // MIB} MiB)")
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


# ------------------------------------------------------------------ loopback helpers

class _Recording(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.seen = []  # (method, target) of every request

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class _ForwardProxy(BaseHTTPRequestHandler):
    """A plain HTTP proxy: CONNECT tunnels for https, absolute-form GET for http."""

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        self.server.seen.append(("CONNECT", self.path))
        host, _, port = self.path.rpartition(":")
        upstream = socket.create_connection((host, int(port)), timeout=30)
        self.send_response(200, "Connection established")
        self.end_headers()
        ends = [self.connection, upstream]
        try:
            while True:
                readable, _, _ = select.select(ends, [], [], 30)
                if not readable:
                    return
                for end in readable:
                    data = end.recv(1 << 16)
                    if not data:
                        return
                    (upstream if end is self.connection else self.connection).sendall(data)
        finally:
            upstream.close()

    def do_GET(self):
        self.server.seen.append(("GET", self.path))
        target = urllib.parse.urlsplit(self.path)
        with socket.create_connection((target.hostname, target.port), timeout=30) as upstream:
            head = [f"GET {target.path or '/'}{'?' + target.query if target.query else ''} "
                    "HTTP/1.0"]
            head += [f"{k}: {v}" for k, v in self.headers.items()
                     if not k.lower().startswith("proxy-") and k.lower() != "connection"]
            upstream.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            while data := upstream.recv(1 << 16):
                self.wfile.write(data)
        self.close_connection = True


class _Payload(BaseHTTPRequestHandler):
    """Serves `server.payload` at every path."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.seen.append(("GET", self.path))
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.server.payload)))
        self.end_headers()
        self.wfile.write(self.server.payload)


@pytest.fixture
def loopback():
    """Starts recording servers on loopback: loopback(handler) -> server; all stopped after."""
    started = []

    def start(handler):
        server = _Recording(handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        started.append(server)
        return server
    yield start
    for server in started:
        server.shutdown()
        server.server_close()


def untrusted_tls(server, tmp_path):
    """Wraps `server` in TLS with a self-signed certificate for localhost that nobody trusts."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .sign(key, hashes.SHA256()))
    cert_file, key_file = tmp_path / "untrusted.pem", tmp_path / "untrusted.key"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return f"https://localhost:{server.server_address[1]}"


# ------------------------------------------------------------------ source options

def test_the_speed_limit_paces_the_transfer(devserver, enrolled):
    data = payload(6 * MIB)
    devserver.admin.host_file("paced.bin", data)
    limits = [16, 12.5]  # megabits (of 1024 * 1024 bits) per second
    entries = [{"filename_after_download": f"paced{i}.bin",
                "sources": [{"url": url(devserver, "paced.bin"), "maxDownloadSpeed_MBit": limit}]}
               for i, limit in enumerate(limits)]

    job, agent = run(devserver, enrolled, [download2(*entries)], timeout=120)
    body = results(job)[0]

    assert body["ok"], body["msg"]
    for i, (limit, result) in enumerate(zip(limits, file_results(body))):
        (source,) = result["sources"]
        assert (work_dir(agent, job) / f"paced{i}.bin").read_bytes() == data
        # Bytes over time as the agent measured them: an unpaced loopback transfer runs at
        # hundreds of megabits; a paced one may only overshoot by a first buffer's burst.
        assert 0 < source["download_speed_MBit"] <= limit * 1.5, (limit, source)


def test_each_source_uses_its_own_proxy(devserver, enrolled, loopback):
    agent, _ = enrolled
    # The agent's configured https proxy (which carries its calls to the server) gives way to
    # a source's own proxy for the same scheme.
    (agent.root / "https_config.ini").write_text(
        f"[DEFAULT]\nhttps_proxy = {devserver.proxy_url}\n")
    data = payload(300_000)
    for name in ("tunnel.bin", "plain.bin", "direct.bin"):
        devserver.admin.host_file(name, data)
    cases = [  # file, source URL, the scheme the proxy is given for, the proxy sees
        ("tunnel.bin", url(devserver, "tunnel.bin"), "https",
         [("CONNECT", f"localhost:{devserver.port}")]),
        ("plain.bin", f"{devserver.http_url}/files/plain.bin", "http",
         [("GET", f"{devserver.http_url}/files/plain.bin")]),
        # A proxy for the other scheme is not used.
        ("direct.bin", f"{devserver.http_url}/files/direct.bin", "https", []),
    ]
    proxies = [loopback(_ForwardProxy) for _ in cases]
    entries = [{"filename_after_download": name,
                "sources": [{"url": source_url, "proxies": {scheme: proxy.url}}]}
               for (name, source_url, scheme, _), proxy in zip(cases, proxies)]

    job, agent = run(devserver, enrolled, [download2(*entries)])
    body = results(job)[0]

    assert body["ok"], body["msg"]
    for (name, _, _, expected), proxy in zip(cases, proxies):
        assert (work_dir(agent, job) / name).read_bytes() == data
        assert proxy.seen == expected, name


def test_ignore_certificate_decides_about_an_untrusted_server(devserver, enrolled, loopback,
                                                             tmp_path):
    data = payload(50_000)
    server = loopback(_Payload)
    server.payload = data
    untrusted = untrusted_tls(server, tmp_path) + "/u.bin"
    devserver.admin.host_file("trusted.bin", data)
    cases = [  # source URL, ignoreCertificate (None: absent), downloaded
        (untrusted, None, False),
        (untrusted, False, False),
        (untrusted, True, True),
        (url(devserver, "trusted.bin"), False, True),
    ]
    entries = []
    for i, (source_url, ignore, _) in enumerate(cases):
        source = {"url": source_url, "timeout": 1}
        if ignore is not None:
            source["ignoreCertificate"] = ignore
        entries.append({"filename_after_download": f"c{i}.bin", "sources": [source]})

    job, agent = run(devserver, enrolled, [download2(*entries)])
    body = results(job)[0]

    for i, ((source_url, ignore, ok), result) in enumerate(zip(cases, file_results(body))):
        source = result["sources"][0]
        assert result["download_ok"] is ok, (ignore, source)
        assert (work_dir(agent, job) / f"c{i}.bin").exists() is ok
        if ok:
            assert (work_dir(agent, job) / f"c{i}.bin").read_bytes() == data
        else:
            assert source["http_status_code"] == 0
            assert source["download_msg"].startswith(f"Source: {source_url}.\nError: SSLError.")
    assert server.seen == [("GET", "/u.bin")]  # a request only where the certificate was ignored


def test_overwrite_keeps_or_replaces_an_existing_file(devserver, enrolled, tmp_path):
    old, new = payload(20_000, b"old"), payload(30_000, b"new")
    target = tmp_path / "target"
    target.mkdir()
    cases = [  # overwrite (None: absent), checksum (None: absent), kept, message of a kept file
        ("never", hashlib.sha1(new).hexdigest(), True,
         "already exists and overwrite is set to never"),
        ("ifchecksumdiffers", hashlib.sha1(old).hexdigest().upper(), True,
         "already exists and checksum is the same"),
        ("ifchecksumdiffers", hashlib.sha1(new).hexdigest(), False, None),
        ("ifchecksumdiffers", None, False, None),
        (None, None, False, None),
        ("always", hashlib.sha1(new).hexdigest(), False, None),
    ]
    entries = []
    for i, (overwrite, checksum, _, _) in enumerate(cases):
        (target / f"o{i}.bin").write_bytes(old)
        devserver.admin.host_file(f"o{i}.bin", new)
        entry = {"filename_after_download": f"o{i}.bin",
                 "sources": [{"url": url(devserver, f"o{i}.bin")}]}
        if overwrite is not None:
            entry["overwrite"] = overwrite
        if checksum is not None:
            entry["checksum"] = checksum
        entries.append(entry)

    job, _ = run(devserver, enrolled, [download2(*entries, destinationDirectory=str(target))])
    body = results(job)[0]

    assert body["ok"], body["msg"]
    requested = {e["name"] for e in devserver.admin.file_log()}
    for i, ((overwrite, _, kept, msg), result) in enumerate(zip(cases, file_results(body))):
        path = target / f"o{i}.bin"
        (source,) = result["sources"]
        assert result["download_ok"] is True
        assert path.read_bytes() == (old if kept else new), overwrite
        assert (f"o{i}.bin" in requested) is not kept, overwrite
        if kept:
            assert (source["http_status_code"], source["download_time_sec"]) == (0, 0)
            assert source["download_msg"] == f"File {path} {msg}"
            assert source["sha1_on_disk"] == hashlib.sha1(old).hexdigest()
        else:
            assert source["http_status_code"] == 200


def test_a_refused_resume_range_leaves_the_file_whole(devserver, enrolled):
    """The first answer brings every byte but breaks off before its end; the resume asks for
    the bytes after the end and gets 416. The source ends there (status 200, the message of the
    broken transfer), the file on disk stays as it arrived, and a further source starts over."""
    data = payload(1 * MIB + 5)
    for name in ("alone.bin", "twice.bin"):
        devserver.admin.host_file(name, data, chunked=True, cut_after=len(data), cut_times=1)
    entries = [{"filename_after_download": "alone.bin",
                "sources": [{"url": url(devserver, "alone.bin"), "timeout": 5}]},
               {"filename_after_download": "twice.bin",
                "sources": [{"url": url(devserver, "twice.bin"), "timeout": 5},
                            {"url": url(devserver, "twice.bin"), "timeout": 5}]}]

    job, agent = run(devserver, enrolled, [download2(*entries)])
    body = results(job)[0]

    alone, twice = file_results(body)
    work = work_dir(agent, job)
    log = devserver.admin.file_log()
    for name in ("alone.bin", "twice.bin"):
        cut, refused = [e for e in log if e["name"] == name][:2]
        assert (cut["range"], cut["cut_at"]) == (None, len(data))
        assert (refused["range"], refused["status"]) == (f"bytes={len(data)}-", 416)
        assert refused["if_range"] is not None

    (source,) = alone["sources"]
    assert (alone["download_ok"], source["download_ok"], source["http_status_code"]) == (
        False, False, 200)
    assert "Error: IncompleteRead." in source["download_msg"]
    assert (work / "alone.bin").read_bytes() == data
    assert body["ok"] is False
    assert body["msg"].startswith("download failed with http statuscode 200")

    first, second = twice["sources"]
    assert (first["download_ok"], second["download_ok"], twice["download_ok"]) == (
        False, True, True)
    again = [e for e in log if e["name"] == "twice.bin"][2:]
    assert [(e["range"], e["status"]) for e in again] == [(None, 200)]
    assert (work / "twice.bin").read_bytes() == data
