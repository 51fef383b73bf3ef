"""Signed replies checked with the openssl command line (an independent verifier)."""
import base64
import hashlib
import subprocess

import pytest


def _openssl_verify(tmp_path, reply, body=None):
    der = base64.b64decode(reply.header("X-MYPUB-B64"))
    (tmp_path / "pub.der").write_bytes(der)
    subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-in", tmp_path / "pub.der",
                    "-out", tmp_path / "pub.pem"], check=True, capture_output=True)
    (tmp_path / "sig.bin").write_bytes(base64.b64decode(reply.header("X-MYSIGN-B64")))
    (tmp_path / "body.bin").write_bytes(reply.body if body is None else body)
    r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", tmp_path / "pub.pem",
                        "-signature", tmp_path / "sig.bin", tmp_path / "body.bin"],
                       capture_output=True, text=True)
    return r.returncode == 0 and "Verified OK" in r.stdout


def _openssl_sha256(path):
    out = subprocess.run(["openssl", "dgst", "-sha256", "-binary", path], check=True,
                         capture_output=True).stdout
    return base64.b64encode(out).decode()


def test_reply_verifies_with_openssl(devserver, agent, tmp_path):
    reply = agent.call("POST", "/api/getNextJob?uptimeInMs=1", [])
    assert _openssl_verify(tmp_path, reply)
    assert reply.header("X-MYHASH-B64") == _openssl_sha256(tmp_path / "body.bin")
    # the key is one of the three of deployment.ini, the first one by default
    assert base64.b64decode(reply.header("X-MYPUB-B64")) == agent.server_keys[0]
    # standard Base64, padded, no line breaks
    for h in ("X-MYHASH-B64", "X-MYSIGN-B64", "X-MYPUB-B64"):
        v = reply.header(h)
        assert "\n" not in v and base64.b64encode(base64.b64decode(v)).decode() == v
    # the same signature over a changed body fails
    assert not _openssl_verify(tmp_path, reply, reply.body + b" ")


def test_deployment_keys_are_rsa_2048_spki(agent):
    assert len(agent.server_keys) == 3
    for der in agent.server_keys:
        assert len(base64.b64encode(der)) == 392


@pytest.mark.parametrize("index", [1, 2])
def test_active_key_can_be_switched(devserver, agent, tmp_path, index):
    devserver.admin.set_active_key(index)
    reply = agent.call("POST", "/api/getNextJob", [])
    assert base64.b64decode(reply.header("X-MYPUB-B64")) == agent.server_keys[index]
    assert _openssl_verify(tmp_path, reply)


def test_error_replies_are_signed_too(devserver, new_agent, tmp_path):
    reply = new_agent.raw("POST", new_agent.url("/auth/jwt_nonce"), b"garbage")
    assert reply.status == 400
    assert _openssl_verify(tmp_path, reply)


def test_tampered_reply_fails_openssl_and_hash(devserver, agent, tmp_path):
    devserver.admin.add_fault("tamper", endpoint="getNextJob", times=1)
    reply = agent.call("POST", "/api/getNextJob", [], verify=False)
    assert agent.verify_reply(reply) == (False, "Hash Missmatch")
    assert not _openssl_verify(tmp_path, reply)
    assert hashlib.sha256(reply.body).digest() != base64.b64decode(reply.header("X-MYHASH-B64"))
