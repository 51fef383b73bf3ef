"""Upload, the agent-log upload and the archive actions end to end: the real agent against the
stand-in server, which refuses an upload whose query does not describe the body it received."""
import base64
import binascii
import gzip
import hashlib
import io
import os
import struct
import zipfile

from conftest import results, run

WORK_ID = 5150


def work_dir(enrolled):
    agent, _ = enrolled
    path = agent.root / "work" / str(WORK_ID)
    path.mkdir(parents=True, exist_ok=True)
    return path


def job(devserver, enrolled, actions, **kw):
    return run(devserver, enrolled, actions, jobTaskHardwareId=WORK_ID, **kw)


def uploads(devserver):
    """Uploads with their content, in arrival order."""
    out = []
    for u in devserver.admin.uploads():
        out.append(dict(u, content=devserver.admin.upload_content(u["id"])))
    return out


def outcome(body):
    return body["ok"], body["returnCode"], body.get("msg")


def test_upload_of_a_file_and_of_a_pattern_is_checked_by_the_server(devserver, enrolled):
    work = work_dir(enrolled)
    blob = os.urandom(300_000)
    (work / "blob.bin").write_bytes(blob)
    (work / "a.log").write_text("first log\n" * 50)
    (work / "b.log").write_text("second log\n" * 50)
    (work / "b.log.1").write_text("rotated, not sent\n")
    (work / "c.txt").write_text("not matched\n")
    (work / "x1.dat").write_bytes(b"tiny")
    (work / "x2.dat").write_bytes(b"small")
    done, _ = job(devserver, enrolled, [
        {"command": "upload", "arg2": "blob.bin"},
        {"command": "upload", "arg1": "", "arg2": "*.log", "arg3": "system"},
        {"command": "upload", "arg1": str(work), "arg2": "x*.dat"},
    ], results=3)
    real = os.path.realpath(work)
    first, pattern, failing = results(done)
    assert outcome(first) == (True, 0, "") and first["filename"] == f"{real}/blob.bin"
    assert outcome(pattern) == (True, 0, "") and pattern["filename"] == "multiple"
    assert outcome(failing) == (False, 1, "file too smallfile too small")
    assert failing["filename"] == "multiple"

    got = {u["fileName"]: u for u in uploads(devserver)}
    assert set(got) == {"blob.bin", "a.log", "b.log"}
    assert all(u["accepted"] for u in got.values())
    assert got["blob.bin"]["content"] == blob
    assert got["blob.bin"]["content_type"] == "application/octet-stream"
    assert got["a.log"]["content"] == (work / "a.log").read_bytes()
    assert got["a.log"]["content_type"].startswith("text/plain; charset=")
    q = got["blob.bin"]["query"]
    assert q["fileNameWithPath"] == f"{real}/blob.bin"
    assert q["JobTaskHardwareId"] == str(WORK_ID)
    assert q["fileHashSHA1B64"] == base64.b64encode(hashlib.sha1(blob).digest()).decode()
    assert got["blob.bin"]["keys"]["command"] == "upload"


def test_log_upload_sends_the_current_logs_as_they_were(devserver, enrolled):
    agent, _ = enrolled
    (agent.root / "log" / "core_service-INFO.log.1").write_text("an old generation\n" * 10)
    done, _ = job(devserver, enrolled, [{"command": "uploadFolvaneServiceLog"}])
    [body] = results(done)
    assert outcome(body) == (True, 0, None)
    got = {u["fileName"]: u for u in uploads(devserver)}
    assert {"core_service-INFO.log", "subprocess_actions-INFO.log",
            "subprocess_actions-DEBUG.log"} <= set(got)
    assert not [n for n in got if not n.endswith(".log")]
    for name, u in got.items():
        # The server checked size and SHA-1 against the body; the file has grown since, so
        # what was sent is the beginning of what is there now.
        assert u["accepted"], name
        assert (agent.root / "log" / name).read_bytes().startswith(u["content"]), name
        assert u["content_type"].startswith("text/plain"), name
        assert u["keys"]["command"] == "uploadFolvaneServiceLog"


def test_zip_then_upload_never_packs_the_archive_into_itself(devserver, enrolled):
    work = work_dir(enrolled)
    (work / "data/sub").mkdir(parents=True)
    (work / "data/a.txt").write_text("alpha\n")
    (work / "data/sub/b.bin").write_bytes(os.urandom(5000))
    (work / "notes").mkdir()
    (work / "notes/n1.txt").write_text("note one\n")
    (work / "notes/n2.md").write_text("not matched\n")
    # An archive of an earlier run lies in the directory being packed.
    with zipfile.ZipFile(work / "data/bundle.zip", "w") as old:
        old.writestr("stale.txt", "from before")
    done, _ = job(devserver, enrolled, [
        {"command": "zip", "zipFile": "data/bundle.zip", "sources": ["data", "notes/*.txt"]},
        {"command": "upload", "arg2": "data/bundle.zip"},
    ])
    zipped, uploaded = results(done)
    assert outcome(zipped) == (True, 0, None)
    assert outcome(uploaded) == (True, 0, "")
    [u] = uploads(devserver)
    assert u["accepted"] and u["fileName"] == "data/bundle.zip"
    archive = zipfile.ZipFile(io.BytesIO(u["content"]))
    assert sorted(archive.namelist()) == ["data/a.txt", "data/sub/b.bin", "n1.txt"]
    assert archive.read("data/sub/b.bin") == (work / "data/sub/b.bin").read_bytes()
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in archive.infolist())


def test_unzip_refuses_a_climbing_entry_and_a_link(devserver, enrolled):
    work = work_dir(enrolled)
    outside = work.parent / "outside-target"
    with zipfile.ZipFile(work / "evil.zip", "w") as z:
        z.writestr("fine.txt", "fine")
        z.writestr("../outside-target/escaped.txt", "escaped")
        link = zipfile.ZipInfo("link")
        link.create_system = 3
        link.external_attr = 0o120777 << 16
        z.writestr(link, str(outside))
    done, _ = job(devserver, enrolled, [
        {"command": "unzip", "sourceFile": "evil.zip", "destinationDirectory": "out"}],
        results=1)
    [body] = results(done)
    assert body["ok"] is False and body["returnCode"] == 1
    assert "'../outside-target/escaped.txt' (climbs out of the target directory)" in body["msg"]
    assert "'link' (symbolic link)" in body["msg"]
    assert not outside.exists()
    assert not os.path.lexists(work / "out" / "link")
    assert not (work / "out" / "fine.txt").exists()


# Traditional ("ZipCrypto") encryption, written from the published ZIP format description, so
# the agent's decryption is checked against an encrypter that is not libzip.
def _crc_byte(crc, b):
    return binascii.crc32(bytes([b]), crc ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


def zipcrypto_archive(name, content, password):
    keys = [0x12345678, 0x23456789, 0x34567890]

    def update(c):
        keys[0] = _crc_byte(keys[0], c)
        keys[1] = (keys[1] + (keys[0] & 0xFF)) & 0xFFFFFFFF
        keys[1] = (keys[1] * 134775813 + 1) & 0xFFFFFFFF
        keys[2] = _crc_byte(keys[2], keys[1] >> 24)

    def encrypt(data):
        out = bytearray()
        for c in data:
            t = (keys[2] | 2) & 0xFFFF
            out.append(c ^ (((t * (t ^ 1)) >> 8) & 0xFF))
            update(c)
        return bytes(out)

    for c in password:
        update(c)
    crc = binascii.crc32(content)
    body = encrypt(os.urandom(11) + bytes([crc >> 24])) + encrypt(content)
    n = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 1, 0, 0, 0x21, crc, len(body),
                        len(content), len(n), 0) + n + body
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 1, 0, 0, 0x21, crc,
                          len(body), len(content), len(n), 0, 0, 0, 0, 0, 0) + n
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
    return local + central + end


def test_unzip_with_password_keeps_the_password_out_of_logs_and_reports(devserver, enrolled):
    agent, _ = enrolled
    work = work_dir(enrolled)
    secret = "Pa55-unzip-7Qk"
    data = zipcrypto_archive("doc/report.txt", b"the protected report\n", secret.encode())
    assert zipfile.ZipFile(io.BytesIO(data)).read("doc/report.txt", pwd=secret.encode())
    (work / "locked.zip").write_bytes(data)
    done, _ = job(devserver, enrolled, [
        {"command": "unzip", "sourceFile": "locked.zip", "destinationDirectory": "wrong",
         "password": "not-the-password"},
        {"command": "unzip", "sourceFile": "locked.zip", "destinationDirectory": "right",
         "password": secret},
    ], results=2)
    wrong, right = results(done)
    assert wrong["ok"] is False and wrong["msg"]
    assert outcome(right) == (True, 0, None)
    assert (work / "right/doc/report.txt").read_bytes() == b"the protected report\n"
    for path in (agent.root / "log").iterdir():
        assert secret.encode() not in path.read_bytes(), path.name
        assert b"not-the-password" not in path.read_bytes(), path.name
    # An unzip this small may end before its first periodic report, so there may be none.
    updates = devserver.admin.job_updates(done["jobId"])["updates"]
    assert not [u for u in updates if secret in str(u["body"])]


def test_archive_actions_without_the_feature(devserver, enrolled):
    agent, _ = enrolled
    work = work_dir(enrolled)
    (agent.root / "tavo_agent_features.ini").write_text("[features]\nenabled_features = reboot\n")
    (work / "x.log").write_text("restricted log\n" * 100)
    (work / "two.gz").write_bytes(gzip.compress(b"one\n") + gzip.compress(b"two\n"))
    (work / "a.zip").write_bytes(b"PK\x05\x06" + bytes(18))
    done, _ = job(devserver, enrolled, [
        {"command": "gzip", "sourceFile": "/tmp/x.log"},
        {"command": "gunzip", "sourceFile": "/var/two.gz", "destinationFile": "/etc/joined"},
        {"command": "zip", "zipFile": "/tmp/packed.zip", "sources": ["/etc/hosts", "x.log"]},
        {"command": "unzip", "sourceFile": "a.zip"},
    ], results=4)
    gz, gunz, zp, unz = results(done)
    assert outcome(gz) == (True, 0, None)
    assert gzip.decompress((work / "x.log.gz").read_bytes()) == (work / "x.log").read_bytes()
    assert outcome(gunz) == (True, 0, None)
    assert (work / "joined").read_bytes() == b"one\ntwo\n"
    assert outcome(zp) == (True, 0, None)
    assert zipfile.ZipFile(work / "packed.zip").namelist() == ["x.log"]
    assert outcome(unz) == (False, 999, "no return code")


def test_script_uploads_its_result_file(devserver, enrolled):
    work = work_dir(enrolled)
    script = "printf 'line %s\\n' $(seq 1 40) > result.txt\n"
    done, _ = job(devserver, enrolled, [
        {"command": "execute_script", "script_type": "bash", "script_content": script,
         "upload_file": "/elsewhere/result.txt", "upload_content_type": "system"},
        {"command": "execute_script", "script_type": "bash", "script_content": "true\n",
         "upload_file": "missing.txt"},
    ], results=2)
    sent, missing = results(done)
    assert (sent["ok"], sent["returnCode"]) == (True, 0)
    [u] = uploads(devserver)
    assert u["accepted"] and u["fileName"] == "result.txt"
    assert u["content"] == (work / "result.txt").read_bytes()
    assert u["content_type"].startswith("text/plain; charset=")
    assert (missing["ok"], missing["returnCode"], missing["error_code"]) == (
        False, 998, "ACTION_EXECUTE_UPLOAD_FAILED")
    assert missing["msg"] == f"File {os.path.realpath(work)}/missing.txt does not exist"
