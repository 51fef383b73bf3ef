"""Registration, nonce and login from the server's side."""
import base64
import datetime as dt
import json

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from devserver.tests.fake_agent import FakeAgent, utc_now_iso


def test_first_start_sequence_and_token_claims(devserver, new_agent):
    a = new_agent
    first = a.nonce().json()
    assert (first["next_step"], first["error_code"]) == ("register", "agent_not_registered")
    reg = a.register().json()
    assert reg["ok"] is True and reg["next_step"] == "nonce"
    n = a.nonce().json()
    assert n["next_step"] == "login" and isinstance(n["jwtLoginCount"], int) and n["jwtSalt"]
    r = a.login()
    body = r.json()
    assert body["next_step"] == "run" and body["jwtLoginCount"] == n["jwtLoginCount"]
    assert body["hasWebsocket"] is True and body["hasMonitoring"] is False
    assert body["hasLogonEvent"] is True
    dt.datetime.fromisoformat(body["lastJwtLoginTimestamp"])
    assert r.header("Authorization").startswith("Bearer ")
    claims = jwt.decode(a.token, options={"verify_signature": False})
    assert claims["aud"][0] == devserver.public_host == f"localhost:{devserver.port}"
    assert claims["exp"] > claims["iat"]
    assert claims["orgUUID"] == a.org
    assert isinstance(claims["hardwareId"], int)
    assert claims["legacyHardwareToken"]
    steps = [(e["kind"], e["next_step"]) for e in devserver.admin.events(a.uuid)]
    assert steps == [("nonce", "register"), ("register", "nonce"), ("nonce", "login"),
                     ("login", "run")]
    view = devserver.admin.agent(a.uuid)
    assert view["host_name"] == "fake-host" and view["sn_is_default_guid_hash"] is True


def _with(a, **over):
    """A valid registration with some added fields replaced (not signed again)."""
    msg = a.registration()
    msg.update(over)
    return msg


def _other_public_key_b64():
    key = ec.generate_private_key(ec.SECP256R1()).public_key()
    return base64.b64encode(key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)).decode()


# each changed signed field is signed again by both keys, so only the named check fails
REFUSALS = [
    ("wrong org", lambda a: a.registration(username="11111111-2222-3333-4444-555555555555"),
     "wrong_organisation"),
    ("wrong password", lambda a: a.registration(password="not-the-password"), "wrong_password"),
    ("old timestamp", lambda a: a.registration(timestamp=utc_now_iso(-3600)), "timestamp_error"),
    ("agent signature", lambda a: _with(a, agentSignatureBase64=a.registration()[
        "serverSignatureBase64"]), "signature_verification_failed"),
    ("join signature", lambda a: _with(a, serverSignatureBase64=a.registration()[
        "agentSignatureBase64"]), "signature_verification_failed"),
    ("public key not the cert's", lambda a: _with(a, agentPublicKeyBase64=_other_public_key_b64()),
     "certificate_verification_failed"),
]

CERT_REFUSALS = [
    ("CN other agent", {"CN": "someone-else"}),
    ("O other org", {"O": "other-org"}),
    ("OU other host", {"OU": "other-host"}),
    ("no SN", {"SN": None}),
    ("expired", {"not_before": dt.datetime(2000, 1, 1, tzinfo=dt.timezone.utc),
                 "not_after": dt.datetime(2001, 1, 1, tzinfo=dt.timezone.utc)}),
]


@pytest.mark.parametrize("name,make,code", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_registration_refusals(devserver, new_agent, name, make, code):
    body = new_agent.register(make(new_agent)).json()
    assert body["ok"] is False and body["error_code"] == code, body
    assert devserver.admin.agents() == []
    if code == "timestamp_error":
        assert body["serverTimeUtcIsoString"]


@pytest.mark.parametrize("name,over", CERT_REFUSALS, ids=[c[0] for c in CERT_REFUSALS])
def test_registration_refuses_bad_certificates(devserver, new_agent, name, over):
    new_agent.make_identity(**over)
    body = new_agent.register().json()
    assert body["error_code"] == "certificate_verification_failed", body
    assert devserver.admin.agents() == []


def test_registration_of_known_uuid_with_other_key(devserver, agent):
    agent.make_identity()
    assert agent.register().json()["error_code"] == "agent_already_registered"


@pytest.mark.parametrize("body,status", [
    (b"not json", 400), (b"[1, 2]", 400), (b"{}", 400),
    (json.dumps({"agentUuid": 5, "timestampUtcIsoString": "x",
                 "agentSignatureBase64": "x"}).encode(), 400),
    (b"x" * (33 * 1024 * 1024), 413),
], ids=["not-json", "list", "empty-object", "wrong-types", "oversized"])
def test_malformed_messages_get_4xx_and_server_survives(devserver, new_agent, body, status):
    r = new_agent.raw("POST", new_agent.url("/auth/jwt_nonce"), body,
                      {"Content-Type": "application/json"})
    assert r.status == status
    assert new_agent.verify_reply(r)[0]
    assert "error_code" in r.json()
    assert new_agent.nonce().json()["next_step"] == "register"   # still serving


def test_message_for_other_agent_in_url_is_refused(devserver, new_agent):
    other = FakeAgent(new_agent.root)
    msg = new_agent.registration()
    r = new_agent.raw("POST", other.url("/auth/register"), json.dumps(msg).encode())
    assert r.status == 400


def test_nonce_refusals(devserver, agent):
    bad = {"agentUuid": agent.uuid, "timestampUtcIsoString": utc_now_iso(),
           "agentSignatureBase64": agent.sign([("agentUuid", agent.uuid),
                                               ("timestampUtcIsoString", "other")])}
    body = agent.call("POST", "/auth/jwt_nonce", bad).json()
    assert (body["error_code"], body["next_step"]) == ("signature_verification_failed", "retry")
    body = agent.nonce(timestamp=utc_now_iso(-1000)).json()
    assert (body["error_code"], body["next_step"]) == ("timestamp_error", "nonce")
    server_time = body["serverTimeUtcIsoString"]
    assert agent.nonce(timestamp=server_time).json()["next_step"] == "login"


def test_agent_adopting_a_skewed_server_clock(devserver, agent):
    devserver.admin.settings(clock_offset=-7200)
    body = agent.nonce().json()
    assert body["error_code"] == "timestamp_error"
    st = body["serverTimeUtcIsoString"]
    assert agent.nonce(timestamp=st).json()["next_step"] == "login"
    assert agent.login(timestamp=st).json()["next_step"] == "run"


def test_login_refusals(devserver, agent):
    agent.nonce()
    n = dict(agent.nonce_answer)
    assert agent.login(nonce_answer=dict(n, jwtSalt="wrong")).json()["error_code"] == \
        "nonce_verification_failed"
    agent.nonce()
    body = agent.login(nonce_answer=dict(agent.nonce_answer, jwtLoginCount=None)).json()
    assert body["error_code"] == "nonce_verification_failed"     # signed as "None", no match
    agent.nonce()
    body = agent.login(timestamp=utc_now_iso(-3600)).json()
    assert body["error_code"] == "timestamp_error"
    agent.nonce()
    assert agent.login().json()["next_step"] == "run"
    # a nonce is good for one login only
    assert agent.login().json()["error_code"] == "nonce_verification_failed"


def test_approval(devserver, new_agent):
    admin = devserver.admin
    admin.settings(require_approval=True)
    a = new_agent
    a.nonce(), a.register()
    body = a.nonce().json()
    assert (body["next_step"], body["error_code"]) == ("wait", "agent_not_approved")
    admin.approve(a.uuid)
    assert a.nonce().json()["next_step"] == "login"
    admin.approve(a.uuid, False)
    assert a.login().json()["next_step"] == "wait"
    admin.approve(a.uuid)
    a.nonce()
    assert a.login().json()["next_step"] == "run"


def test_scripted_next_steps(devserver, agent):
    admin = devserver.admin
    admin.script(agent.uuid, {"endpoint": "nonce", "next_step": "retry"},
                 {"endpoint": "login", "next_step": "update_agent"})
    admin.script("*", {"endpoint": "nonce", "error_code": "timestamp_error",
                       "next_step": "nonce", "server_time": "2030-01-01T00:00:00.000000+00:00"})
    assert agent.nonce().json()["next_step"] == "retry"
    body = agent.nonce().json()
    assert body["serverTimeUtcIsoString"] == "2030-01-01T00:00:00.000000+00:00"
    assert agent.nonce().json()["next_step"] == "login"
    r = agent.login()
    assert r.json()["next_step"] == "update_agent" and r.header("Authorization") is None


def test_feature_flags_per_agent(devserver, agent):
    devserver.admin.set_features(agent.uuid, hasMonitoring=True, hasWebsocket=False)
    agent.nonce()
    body = agent.login().json()
    assert body["hasMonitoring"] is True and body["hasWebsocket"] is False


def test_api_needs_the_agents_token(devserver, agent):
    r = agent.call("POST", "/api/getNextJob", [], auth=False)
    assert r.status == 401 and r.json()["error_code"] == "unauthorized"
    other = FakeAgent(agent.root)
    other.enrol()
    other.token = agent.token
    assert other.call("POST", "/api/getNextJob", []).status == 403
    agent.token = agent.token[:-3] + "abc"
    assert agent.call("POST", "/api/getNextJob", []).status == 401


def test_latest_version_answer(devserver, agent):
    devserver.admin.set_latest_version(agent.uuid, latestVersion="2.5.0.1", updateRequired=True,
                                       downloadUrl="https://x/y.deb", checksum="ab")
    body = agent.call("GET", "/auth/latest_version?hostname=h&version=2.4.2.89&os=Linux"
                             "&osversion=6&arch=x86_64").json()
    assert body["updateRequired"] is True and body["downloadUrl"] == "https://x/y.deb"
