"""The agent's API client against the stand-in server over real HTTPS on loopback.

The stand-in server signs its replies with its own (Python) implementation; the agent side is
the C++ TavoApiService, driven through tests/tools/tavo_api_probe. An enrolled Python stand-in
agent supplies the session token, so these tests need nothing from the agent's login code.
"""
import base64
import json
import os
import shutil
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from devserver.pytest_fixture import devserver, devserver_factory, devserver_keys  # noqa: F401
from devserver.tests.fake_agent import FakeAgent

REPO = Path(__file__).resolve().parents[2]
GET_NEXT_JOB = "/tavo-agent-api-jwt/rest/{org_uuid}/{agent_uuid}/api/getNextJob?uptimeInMs=5"
LATEST = ("/tavo-agent-api-jwt/rest/{org_uuid}/{agent_uuid}/auth/latest_version"
          "?hostname={host_name}&version={version}&os=linux&osversion=12&arch=x86_64")


def probe_binary() -> Path:
    if os.environ.get("TAVO_API_PROBE"):
        return Path(os.environ["TAVO_API_PROBE"])
    agent = os.environ.get("TAVO_AGENT_BINARY")
    build = Path(agent).parents[1] if agent else REPO / "build/release"
    return build / "tests/tools/tavo_api_probe"


@pytest.fixture(scope="module")
def probe():
    path = probe_binary()
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return path


@pytest.fixture
def root(tmp_path, devserver):  # noqa: F811
    r = tmp_path / "agent"
    devserver.admin.init_agent(str(r))
    return r


@pytest.fixture
def enrolled(root):
    agent = FakeAgent(root)
    agent.enrol()
    return agent


def run_probe(probe, root, agent, requests=(), token=True, send_result=None):
    doc = {"agent_root": str(root), "agent_uuid": agent.uuid, "requests": list(requests)}
    if token:
        doc["token"] = agent.token
    if send_result is not None:
        doc["send_result"] = send_result
    p = subprocess.run([str(probe)], input=json.dumps(doc), capture_output=True, text=True,
                       timeout=120, cwd=root)
    assert p.returncode == 0, p.stderr
    if agent.token:
        assert agent.token not in p.stderr, "the token reached a log line"
    return [json.loads(line) for line in p.stdout.splitlines()], p.stderr


def test_signed_replies_are_accepted(probe, root, enrolled, devserver):  # noqa: F811
    job = devserver.admin.queue_job(enrolled.uuid, [{"command": "noop", "actor": "agent"}])
    (poll, latest), log = run_probe(probe, root, enrolled, [
        {"method": "POST", "url": GET_NEXT_JOB, "json": []},
        {"method": "GET", "url": LATEST},
    ])
    assert poll["ok"], poll
    assert json.loads(poll["body"])["jobId"] == job["jobId"]
    assert latest["ok"], latest
    assert "Message signature ok" in log


@pytest.mark.parametrize("fault,text", [
    ({"kind": "unknown_key"}, "Wrong Public Key"),
    ({"kind": "tamper"}, "Hash Missmatch"),
    ({"kind": "unsigned"}, "Missing Header X-MYHASH-B64 or X-MYSIGN-B64 or X-MYPUB-B64"),
])
def test_tampered_replies_are_refused(probe, root, enrolled, devserver, fault, text):  # noqa: F811
    devserver.admin.add_fault(endpoint="getNextJob", **fault)
    (r,), log = run_probe(probe, root, enrolled, [
        {"method": "POST", "url": GET_NEXT_JOB, "json": []}])
    assert not r["ok"]
    assert r["error"] == "Certificate missmatch"
    assert f"critical {text}" in log


def test_status_201_is_a_failure(probe, root, enrolled, devserver):  # noqa: F811
    devserver.admin.add_fault("status", endpoint="getNextJob", status=201)
    (r,), log = run_probe(probe, root, enrolled, [
        {"method": "POST", "url": GET_NEXT_JOB, "json": []}])
    assert not r["ok"] and r["status"] == 201
    assert r["error"] == "Wrong Status Code 201"
    assert "got http 201" in log


class _Replay(BaseHTTPRequestHandler):
    """Answers every request with one stored reply (status, headers, body)."""
    reply = None

    def do_GET(self):
        status, headers, body = self.reply
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_GET

    def log_message(self, *args):
        pass


@pytest.fixture
def replay_server(devserver):  # noqa: F811
    """An HTTPS server with the stand-in's certificate that replays a chosen reply."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(devserver.state.server_cert_path, devserver.state.server_key_path)
    handler = type("Replay", (_Replay,), {})
    srv = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield handler, f"localhost:{srv.server_address[1]}"
    srv.shutdown()
    srv.server_close()


@pytest.mark.parametrize("header,text", [
    ("X-MYSIGN-B64", "Hash not correctly signed by TAVO"),
    ("X-MYHASH-B64", "Hash Missmatch"),
    ("X-MYPUB-B64", "Wrong Public Key"),
])
def test_bad_base64_headers_are_refused(probe, root, enrolled, replay_server, header, text):
    # A genuine signed reply of the stand-in server, replayed with one header broken.
    genuine = enrolled.call("POST", "/api/getNextJob?uptimeInMs=1", [])
    headers = [(k, "!!no*base64" if k.lower() == header.lower() else v)
               for k, v in genuine.headers if k.lower().startswith("x-my")]
    handler, host = replay_server
    handler.reply = (200, headers, genuine.body)
    (r,), log = run_probe(probe, root, enrolled, [
        {"method": "POST", "url": GET_NEXT_JOB, "json": [], "host": host}])
    assert r["error"] == "Certificate missmatch", r
    assert f"critical {text}" in log

    handler.reply = (200, [(k, v) for k, v in genuine.headers if k.lower().startswith("x-my")],
                     genuine.body)
    (r,), _ = run_probe(probe, root, enrolled, [
        {"method": "POST", "url": GET_NEXT_JOB, "json": [], "host": host}])
    assert r["ok"], r


def test_token_goes_only_to_its_audience(probe, root, enrolled, devserver):  # noqa: F811
    # Same server, but named differently from the token's audience: no token, so 401.
    foreign = f"127.0.0.1:{devserver.port}"
    (own, other), log = run_probe(probe, root, enrolled, [
        {"method": "POST", "url": GET_NEXT_JOB, "json": []},
        {"method": "POST", "url": GET_NEXT_JOB, "json": [], "host": foreign},
    ])
    assert own["ok"], own
    assert other["error"] == "Wrong Status Code 401", other
    assert "bearer token missing" in other["body"]
    assert f"JWT token not valid for https://{foreign}/" in log


def test_requests_go_through_the_https_proxy(probe, root, enrolled, devserver):  # noqa: F811
    (root / "https_config.ini").write_text(f"[DEFAULT]\nhttps_proxy = {devserver.proxy_url}\n")
    (r,), log = run_probe(probe, root, enrolled, [
        {"method": "POST", "url": GET_NEXT_JOB, "json": []}])
    assert r["ok"], r
    tunnels = [e for e in devserver.admin.proxy_log()
               if str(devserver.port) in json.dumps(e)]
    assert tunnels, devserver.admin.proxy_log()


def test_untrusted_server_sets_ssl_error_and_keeps_its_certificate(probe, root, enrolled):
    # The stand-in's test CA is not in the system store.
    (root / "https_config.ini").write_text("[DEFAULT]\ncert_store = system\n")
    (r,), log = run_probe(probe, root, enrolled, [
        {"method": "POST", "url": GET_NEXT_JOB, "json": []}])
    assert not r["ok"] and r["ssl_error"]
    assert r["error"].startswith("Request Exception "), r
    crt = root / "log" / "extracted_localhost.crt"
    pem = root / "log" / "extracted_localhost.pem"
    assert crt.exists() and pem.read_text().startswith("-----BEGIN CERTIFICATE-----")

    # Verification off in the settings: the same server is reached.
    (root / "https_config.ini").write_text("[DEFAULT]\ncert_store = system\nverify = False\n")
    (r,), _ = run_probe(probe, root, enrolled, [
        {"method": "POST", "url": GET_NEXT_JOB, "json": []}])
    assert r["ok"], r


def test_final_result_is_delivered(probe, root, enrolled, devserver):  # noqa: F811
    job = devserver.admin.queue_job(enrolled.uuid, [{"command": "noop", "actor": "agent"}])
    (poll,), _ = run_probe(probe, root, enrolled, [
        {"method": "POST", "url": GET_NEXT_JOB, "json": []}])
    record = json.loads(poll["body"])
    assert record["jobId"] == job["jobId"]
    record.pop("ok", None)
    results, log = run_probe(probe, root, enrolled, send_result=record)
    assert results == [{"delivered": True}], log
    detail = devserver.admin.job(job["jobId"])
    assert "no return code" in json.dumps(detail), detail
