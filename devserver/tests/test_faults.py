"""Fault injection per endpoint and agent."""
import base64
import http.client
import ssl
import time

import pytest

from devserver.tests.fake_agent import FakeAgent


def test_delay(devserver, agent):
    devserver.admin.add_fault("delay", endpoint="getNextJob", seconds=0.5, times=1)
    t = time.monotonic()
    agent.get_next_job()
    assert time.monotonic() - t >= 0.5
    t = time.monotonic()
    agent.get_next_job()
    assert time.monotonic() - t < 0.5
    assert devserver.admin.faults() == []


def test_dropped_connection_then_normal(devserver, agent):
    devserver.admin.add_fault("drop", endpoint="getNextJob", agent=agent.uuid, times=1)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        agent.get_next_job()
    assert agent.get_next_job()["command"] == "nothing todo"


def test_drop_after_handling_keeps_the_effect(devserver, agent):
    job = devserver.admin.queue_job(agent.uuid, [{"command": "execute"}])
    rec = agent.get_next_job()
    devserver.admin.add_fault("drop", endpoint="sendLastActionResult", times=1, run_handler=True)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        agent.send_result(rec)
    assert len(devserver.admin.job(job["jobId"])["results"]) == 1


@pytest.mark.parametrize("status", [500, 201])
def test_status_codes_are_signed(devserver, agent, status):
    devserver.admin.add_fault("status", endpoint="nonce", status=status, times=1)
    r = agent.call("POST", "/auth/jwt_nonce", {"x": 1})
    assert r.status == status and r.json()["error_code"] == "injected_fault"


def test_unsigned_reply(devserver, agent):
    devserver.admin.add_fault("unsigned", endpoint="getNextJob", times=1)
    r = agent.call("POST", "/api/getNextJob", [], verify=False)
    assert r.status == 200 and agent.verify_reply(r) == (False, "Missing Header")


def test_reply_signed_by_unknown_key(devserver, agent):
    devserver.admin.add_fault("unknown_key", endpoint="getNextJob", times=1)
    r = agent.call("POST", "/api/getNextJob", [], verify=False)
    assert agent.verify_reply(r) == (False, "Wrong Public Key")
    # the signature itself is a correct one, by a key the agent does not know
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    pub = serialization.load_der_public_key(base64.b64decode(r.header("X-MYPUB-B64")))
    pub.verify(base64.b64decode(r.header("X-MYSIGN-B64")), r.body, padding.PKCS1v15(),
               hashes.SHA256())


@pytest.mark.parametrize("kind,refusal", [("unsigned", "Missing Header"),
                                           ("unknown_key", "Wrong Public Key"),
                                           ("tamper", "Hash Missmatch")])
def test_forged_acknowledgement_has_no_effect(devserver, agent, kind, refusal):
    job = devserver.admin.queue_job(agent.uuid, [{"command": "execute"}])
    rec = agent.get_next_job()
    devserver.admin.add_fault(kind, endpoint="sendLastActionResult", times=1, run_handler=False)
    body = dict(rec, ok=True, returnCode=0, msg="done")
    r = agent.call("POST", "/api/sendLastActionResult?" + agent.job_query(rec), body,
                   verify=False)
    assert r.status == 200 and agent.verify_reply(r) == (False, refusal)
    assert devserver.admin.job(job["jobId"])["results"] == []
    assert agent.send_result(rec).status == 200
    assert len(devserver.admin.job(job["jobId"])["results"]) == 1


def test_oversize_reply_is_signed_as_padded(devserver, agent):
    devserver.admin.add_fault("oversize", endpoint="getNextJob", times=1, bytes=100000)
    r = agent.call("POST", "/api/getNextJob", [], verify=False)
    assert len(r.body) == 100000 and agent.verify_reply(r)[0] is True
    assert r.json()["command"] == "nothing todo"


def test_fault_for_one_agent_leaves_others_alone(devserver, agent):
    other = FakeAgent(agent.root)
    other.enrol()
    devserver.admin.add_fault("status", endpoint="*", agent=other.uuid, status=500)
    assert agent.call("POST", "/api/getNextJob", []).status == 200
    assert other.call("POST", "/api/getNextJob", []).status == 500
    devserver.admin.clear_faults()
    assert other.call("POST", "/api/getNextJob", []).status == 200


def test_refused_tls_handshake(devserver, agent):
    devserver.admin.add_fault("tls_refuse", times=1)
    with pytest.raises(ssl.SSLError):
        agent.get_next_job()
    assert agent.get_next_job()["command"] == "nothing todo"
    assert any(r["status"] == "tls_refused" for r in devserver.admin.requests())


def test_bad_fault_specs_are_refused(devserver):
    from devserver.client import AdminApiError
    with pytest.raises(AdminApiError) as ex:
        devserver.admin.add_fault("explode")
    assert ex.value.status == 400
