"""File hosting for downloads: Range / If-Range (RFC 9110), validators, auth, checksums."""
import email.utils
import hashlib
import http.client
import os
import ssl
import subprocess
import time
import urllib.request

import pytest

DATA = bytes(range(256)) * 40   # 10240 bytes


@pytest.fixture
def files(devserver):
    devserver.admin.host_file("data.bin", DATA)
    ctx = ssl.create_default_context(cafile=devserver.ca_cert)

    def get(name="data.bin", method="GET", **headers):
        conn = http.client.HTTPSConnection("localhost", devserver.port, context=ctx, timeout=10)
        conn.request(method, "/files/" + name, headers=headers)
        r = conn.getresponse()
        body = r.read()
        conn.close()
        return r, body
    return get


def test_full_get_headers(files):
    r, body = files()
    assert r.status == 200 and body == DATA
    assert r.getheader("Accept-Ranges") == "bytes"
    assert r.getheader("Content-Length") == str(len(DATA))
    assert r.getheader("ETag").startswith('"')
    email.utils.parsedate_to_datetime(r.getheader("Last-Modified"))


@pytest.mark.parametrize("rng,status,first,last", [
    ("bytes=10-19", 206, 10, 19),
    ("bytes=10240-", 416, None, None),
    ("bytes=10000-", 206, 10000, 10239),
    ("bytes=-100", 206, 10140, 10239),
    ("bytes=10200-99999", 206, 10200, 10239),
    ("bytes=0-0", 206, 0, 0),
    ("bytes=5-1", 200, 0, 10239),            # invalid: ignored
    ("bytes=0-1,5-6", 200, 0, 10239),        # several ranges: whole file
    ("items=0-5", 200, 0, 10239),            # other unit: ignored
])
def test_range(files, rng, status, first, last):
    r, body = files(Range=rng)
    assert r.status == status
    if status == 416:
        assert r.getheader("Content-Range") == f"bytes */{len(DATA)}"
        return
    assert body == DATA[first:last + 1]
    if status == 206:
        assert r.getheader("Content-Range") == f"bytes {first}-{last}/{len(DATA)}"


def test_if_range(files):
    r, _ = files()
    etag, lm = r.getheader("ETag"), r.getheader("Last-Modified")
    assert files(Range="bytes=100-", **{"If-Range": etag})[0].status == 206
    assert files(Range="bytes=100-", **{"If-Range": lm})[0].status == 206
    r2, body = files(Range="bytes=100-", **{"If-Range": '"other"'})
    assert r2.status == 200 and body == DATA
    assert files(Range="bytes=100-", **{"If-Range": "W/" + etag})[0].status == 200
    older = email.utils.formatdate(time.time() - 86400 * 365, usegmt=True)
    assert files(Range="bytes=100-", **{"If-Range": older})[0].status == 200


def test_if_none_match_and_head(files):
    r, _ = files()
    assert files(**{"If-None-Match": r.getheader("ETag")})[0].status == 304
    h, body = files(method="HEAD")
    assert h.status == 200 and body == b"" and h.getheader("Content-Length") == str(len(DATA))


def test_validators_can_be_switched_off(devserver, files):
    devserver.admin.file_options("data.bin", etag=False, last_modified=False, accept_ranges=False,
                                 disposition=True)
    r, body = files(Range="bytes=1-2")
    assert r.status == 200 and body == DATA
    assert r.getheader("ETag") is None and r.getheader("Last-Modified") is None
    assert r.getheader("Content-Disposition") == "attachment; filename=data.bin"


def test_checksum_files_and_404(devserver, files):
    for ext, algo in (("sha256", "sha256"), ("sha1", "sha1"), ("md5", "md5"),
                      ("sha512", "sha512")):
        r, body = files(f"data.bin.{ext}")
        assert body.decode() == f"{hashlib.new(algo, DATA).hexdigest()}  data.bin\n"
    devserver.admin.file_options("data.bin", checksums={"sha256": "deadbeef"})
    assert files("data.bin.sha256")[1].startswith(b"deadbeef  ")
    r, body = files("missing.bin")
    assert r.status == 404 and body == b"File not found"


def test_name_with_blank(devserver, files):
    devserver.admin.host_file("setup x.pkg", b"pkg")
    assert files("setup%20x.pkg")[1] == b"pkg"


def test_basic_auth(devserver, files):
    devserver.admin.file_options("data.bin", auth={"type": "basic", "username": "u",
                                                   "password": "p w"})
    r, _ = files()
    assert r.status == 401 and r.getheader("WWW-Authenticate").startswith("Basic")
    import base64
    good = "Basic " + base64.b64encode(b"u:p w").decode()
    assert files(Authorization=good)[1] == DATA
    assert files(Authorization="Basic " + base64.b64encode(b"u:x").decode())[0].status == 401


def test_digest_auth_with_independent_clients(devserver, files):
    devserver.admin.file_options("data.bin", auth={"type": "digest", "username": "dave",
                                                   "password": "secret"})
    url = f"https://localhost:{devserver.port}/files/data.bin"
    mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    mgr.add_password(None, url, "dave", "secret")
    opener = urllib.request.build_opener(
        urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=devserver.ca_cert)),
        urllib.request.HTTPDigestAuthHandler(mgr))
    assert opener.open(url, timeout=10).read() == DATA
    out = subprocess.run(["curl", "-sS", "--cacert", devserver.ca_cert, "--digest", "-u",
                          "dave:secret", "-r", "0-9", url], capture_output=True, check=True)
    assert out.stdout == DATA[:10]
    bad = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                          devserver.ca_cert, "--digest", "-u", "dave:wrong", url],
                         capture_output=True, text=True)
    assert bad.stdout == "401"


def test_cut_connection_and_resume_with_curl(devserver, tmp_path):
    big = os.urandom(300_000)
    devserver.admin.host_file("big.bin", big, cut_after=100_000)
    url = f"https://localhost:{devserver.port}/files/big.bin"
    out = tmp_path / "big.bin"
    first = subprocess.run(["curl", "-sS", "--cacert", devserver.ca_cert, "-o", out, url],
                           capture_output=True)
    assert first.returncode != 0 and out.stat().st_size == 100_000
    second = subprocess.run(["curl", "-sS", "--cacert", devserver.ca_cert, "-C", "-", "-o", out,
                             url], capture_output=True)
    assert second.returncode == 0 and out.read_bytes() == big
    log = devserver.admin.file_log()
    assert log[-1]["range"] == "bytes=100000-" and log[-1]["status"] == 206


def test_a_cut_at_the_end_leaves_a_chunked_answer_unfinished(devserver, tmp_path):
    data = os.urandom(200_000)
    devserver.admin.host_file("end.bin", data, chunked=True, cut_after=len(data))
    out = tmp_path / "end.bin"
    got = subprocess.run(["curl", "-sS", "--cacert", devserver.ca_cert, "-o", out,
                          f"https://localhost:{devserver.port}/files/end.bin"],
                         capture_output=True)
    # Every byte arrived, the closing chunk did not: curl's "partial file".
    assert got.returncode == 18 and out.read_bytes() == data
    entry = devserver.admin.file_log()[-1]
    assert entry["cut_at"] == len(data) and entry.get("bytes") is None


def test_throttle(devserver, files):
    devserver.admin.host_file("slow.bin", b"x" * 60_000, throttle=100_000)
    t = time.monotonic()
    r, body = files("slow.bin")
    assert len(body) == 60_000
    assert time.monotonic() - t >= 0.5


def test_forced_status(devserver, files):
    devserver.admin.file_options("data.bin", status=403, status_times=1)
    assert files()[0].status == 403
    assert files()[0].status == 200


def test_ipv6_loopback_serves_the_same_port(devserver, files):
    import socket
    try:
        socket.create_connection(("::1", devserver.port), timeout=2).close()
    except OSError:
        pytest.skip("no IPv6 loopback here")
    out = subprocess.run(["curl", "-sS", "-6", "--cacert", devserver.ca_cert,
                          f"https://localhost:{devserver.port}/files/data.bin.md5"],
                         capture_output=True, text=True)
    assert out.stdout.endswith("  data.bin\n")
