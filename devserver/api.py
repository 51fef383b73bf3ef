"""The agent API under /tavo-agent-api-jwt/rest/{org_uuid}/{agent_uuid}.

Every reply of these routes is signed (X-MYHASH-B64, X-MYSIGN-B64, X-MYPUB-B64)
by the middleware, which also applies injected faults and turns bad input into
a clear 4xx JSON answer. Enrolment refusals (wrong password, bad signature,
...) are answered with status 200, `ok` false, the agreed `error_code` and a
`next_step`, because the agent reads `next_step` only from a signed 200 reply.
"""
import asyncio
import base64
import hashlib
import json
import logging
import os
import re
import secrets
import time
import traceback
import urllib.parse

import jwt
from aiohttp import web

from . import crypto, faults, inventory, logons, timeutil, update_report

log = logging.getLogger("devserver.api")

PREFIX = "/tavo-agent-api-jwt/rest/{org_uuid}/{agent_uuid}"
STATE_KEY = "devserver_state"
MAX_JSON_BODY = 32 * 1024 * 1024          # app-wide cap (inventories are the largest)
MAX_UPLOAD_BODY = 209715200 + 1024 * 1024  # the agent's upload limit plus slack
ENROL_STEPS = ("register", "nonce", "login")


class ApiError(Exception):
    def __init__(self, status, message, error_code="malformed_request", **extra):
        super().__init__(message)
        self.status, self.payload = status, {"ok": False, "error_code": error_code,
                                             "msg": message, **extra}


def json_reply(obj, status=200, headers=None):
    return web.Response(body=json.dumps(obj).encode("utf-8"), status=status,
                        content_type="application/json", headers=headers)


def _state(request):
    return request.app[STATE_KEY]


# ============================================================================ middleware

@web.middleware
async def agent_api_middleware(request, handler):
    route = request.match_info.route
    name = getattr(route, "name", None) or ""
    if not name.startswith("api:"):
        return await handler(request)
    state = _state(request)
    endpoint = name[4:]
    agent = request.match_info.get("agent_uuid", "-")
    started = time.monotonic()
    applied = faults.take(state, endpoint, agent)
    kinds = {f["kind"]: f for f in applied}
    entry = {"time": timeutil.iso(timeutil.now()), "method": request.method,
             "path": request.path_qs, "endpoint": endpoint, "agent": agent,
             "faults": sorted(kinds)}
    try:
        if "delay" in kinds:
            await asyncio.sleep(kinds["delay"]["seconds"])
        pre = [k for k in ("drop", "status", *faults.FORGEABLE)
               if k in kinds and not kinds[k]["run_handler"]]
        forged = [k for k in faults.FORGEABLE if k in pre]
        if "drop" in pre:
            entry["status"] = "dropped"
            return _drop(request)
        if "status" in pre:
            resp = json_reply({"ok": False, "error_code": "injected_fault",
                               "msg": f"injected status {kinds['status']['status']}"},
                              status=kinds["status"]["status"])
        elif forged:
            resp = json_reply(kinds[forged[0]]["body"])
        else:
            resp = await _run(handler, request)
            if "drop" in kinds:
                entry["status"] = "dropped"
                return _drop(request)
            if "status" in kinds:
                resp.set_status(kinds["status"]["status"])
        body = resp.body or b""
        if "oversize" in kinds and len(body) < kinds["oversize"]["bytes"]:
            body = body + b" " * (kinds["oversize"]["bytes"] - len(body))
            resp.body = body
        if "unsigned" not in kinds:
            key = state.unknown_key if "unknown_key" in kinds else state.active_key
            resp.headers.update(crypto.sign_reply(body, key))
        if "tamper" in kinds:
            resp.body = _tamper(body)
        entry["status"] = resp.status
        return resp
    finally:
        entry["ms"] = round((time.monotonic() - started) * 1000, 1)
        state.log_request(entry)


async def _run(handler, request):
    try:
        resp = await handler(request)
        if not isinstance(resp, web.Response):
            raise RuntimeError("agent API handlers must return a web.Response")
        return resp
    except ApiError as ex:
        return json_reply(ex.payload, status=ex.status)
    except web.HTTPException as ex:  # e.g. 413 from request.read(), 405
        return json_reply({"ok": False, "error_code": "http_error", "msg": ex.reason},
                          status=ex.status)
    except Exception as ex:  # noqa: BLE001 - a bug must not take the server down
        log.error("error in %s: %s\n%s", request.path, ex, traceback.format_exc())
        return json_reply({"ok": False, "error_code": "server_error", "msg": str(ex)}, status=500)


def _drop(request):
    if request.transport is not None:
        request.transport.abort()
    raise asyncio.CancelledError()


def _tamper(body: bytes) -> bytes:
    try:
        obj = json.loads(body)
        if isinstance(obj, dict):
            obj["tampered"] = True
            return json.dumps(obj).encode()
    except ValueError:
        pass
    return body + b" "


# ============================================================================ helpers

async def read_json(request, kind=dict, allow_empty=False):
    raw = await request.read()
    if not raw.strip():
        if allow_empty:
            return kind()
        raise ApiError(400, "empty body, JSON expected")
    try:
        obj = json.loads(raw)
    except (ValueError, UnicodeDecodeError) as ex:
        raise ApiError(400, f"body is not JSON: {ex}") from None
    if not isinstance(obj, kind):
        raise ApiError(400, f"JSON body must be a {'object' if kind is dict else 'list'}")
    return obj


def need(body, name, types=str, optional=False):
    if name not in body or body[name] is None:
        if optional:
            return None
        raise ApiError(400, f"field {name} missing")
    v = body[name]
    if types is int and isinstance(v, bool) or not isinstance(v, types):
        raise ApiError(400, f"field {name} has the wrong type")
    return v


def _int(text, name):
    try:
        return int(text)
    except (TypeError, ValueError):
        raise ApiError(400, f"{name} must be a whole number") from None


def _check_time(state, ts):
    """(ok, message) for a client time stamp against the server clock."""
    try:
        t = timeutil.parse_iso(ts)
    except ValueError as ex:
        return False, str(ex)
    diff = abs((t - state.server_now()).total_seconds())
    if diff > float(state.settings["timestamp_tolerance"]):
        return False, f"time stamp differs from server time by {diff:.0f} s"
    return True, None


def _answer(state, agent_uuid, step, answer, detail=None, status=200, headers=None):
    answer.setdefault("error_code", None)
    state.event(agent_uuid, step, ok=answer.get("ok"), error_code=answer.get("error_code"),
                next_step=answer.get("next_step"), detail=detail)
    return json_reply(answer, status=status, headers=headers)


def _scripted(state, agent_uuid, step):
    s = state.pop_enrolment_script(agent_uuid, step)
    if s is None:
        return None
    answer = {"ok": s.get("ok", False), "next_step": s.get("next_step"),
              "error_code": s.get("error_code"), "next": s.get("next", "scripted answer")}
    if s.get("error_code") == "timestamp_error" or s.get("server_time"):
        answer["serverTimeUtcIsoString"] = s.get("server_time") or timeutil.iso(state.server_now())
    answer.update(s.get("extra") or {})
    return _answer(state, agent_uuid, step, answer, detail="scripted", status=s.get("status", 200))


def _check_path_agent(request, body):
    if body.get("agentUuid") != request.match_info["agent_uuid"]:
        raise ApiError(400, "agentUuid of the message differs from the URL")


# ============================================================================ enrolment

REGISTER_SIGNED = ("username", "password", "agentUuid", "hostName", "timestampUtcIsoString",
                   "fullInventoryJson")


async def register(request):
    state = _state(request)
    body = await read_json(request)
    for f in REGISTER_SIGNED + ("agentPublicKeyBase64", "agentSignatureBase64",
                                "agentCertBase64", "serverSignatureBase64"):
        need(body, f)
    _check_path_agent(request, body)
    agent_uuid = body["agentUuid"]
    query = request.rel_url.query
    scripted = _scripted(state, agent_uuid, "register")
    if scripted is not None:
        return scripted

    def refuse(code, msg, next_step="retry", **extra):
        return _answer(state, agent_uuid, "register",
                       {"ok": False, "error_code": code, "next": msg, "next_step": next_step,
                        **extra}, detail=msg)

    org = state.data["orgs"].get(body["username"])
    if org is None or request.match_info["org_uuid"] != body["username"]:
        return refuse("wrong_organisation", "unknown organisation or URL names another one")
    if not secrets.compare_digest(org["password"].encode(), body["password"].encode()):
        return refuse("wrong_password", "wrong organisation password")
    ok, msg = _check_time(state, body["timestampUtcIsoString"])
    if not ok:
        return refuse("timestamp_error", msg, next_step="nonce",
                      serverTimeUtcIsoString=timeutil.iso(state.server_now()))
    try:
        cert_der = crypto.unb64(body["agentCertBase64"])
        pub_der = crypto.unb64(body["agentPublicKeyBase64"])
    except ValueError:
        raise ApiError(400, "agentCertBase64 or agentPublicKeyBase64 is not Base64") from None
    try:
        cert = crypto.check_agent_certificate(cert_der, org_uuid=org["uuid"],
                                              agent_uuid=agent_uuid, host_name=body["hostName"])
    except crypto.CertificateError as ex:
        return refuse("certificate_verification_failed", str(ex))
    if crypto.spki_der(cert.public_key()) != pub_der:
        return refuse("certificate_verification_failed",
                      "agentPublicKeyBase64 is not the certificate's key")
    text = crypto.signing_text([(f, body[f]) for f in REGISTER_SIGNED])
    if not crypto.verify_ecdsa(cert.public_key(), body["agentSignatureBase64"], text):
        return refuse("signature_verification_failed", "agent signature does not verify")
    join_pub = state.org_join_key(org).public_key()
    if not crypto.verify_ecdsa(join_pub, body["serverSignatureBase64"], text):
        return refuse("signature_verification_failed",
                      "join-key countersignature does not verify")
    existing = state.agent(agent_uuid)
    if existing is not None and existing["public_key_b64"] != crypto.b64(pub_der):
        return refuse("agent_already_registered", "agent UUID registered with another key")

    from cryptography.x509.oid import NameOID
    sn = cert.subject.get_attributes_for_oid(NameOID.SURNAME)[0].value
    now = timeutil.iso(timeutil.now())
    agent = existing or {
        "uuid": agent_uuid, "org": org["uuid"], "hardware_id": state.next_id("hardware"),
        "legacy_token": secrets.token_hex(20),
        "approved": not state.settings["require_approval"], "registered": now,
        "login_count": 0, "last_login_ts": None, "features": {},
        "orphan_updates": [], "orphan_results": [],
    }
    agent.update({
        "host_name": body["hostName"], "version": query.get("version"),
        "cert_b64": crypto.b64(cert_der), "public_key_b64": crypto.b64(pub_der),
        "machine_guid_hash": sn,
        "sn_is_default_guid_hash": sn == crypto.machine_guid_hash(
            state.deployment["machine_guid_salt"]),
        "last_registration": now,
    })
    state.data["agents"][agent_uuid] = agent
    store_document(state, agent_uuid, "registration_inventory",
                   body["fullInventoryJson"].encode("utf-8"), dict(query), "json")
    state.dirty = True
    return _answer(state, agent_uuid, "register",
                   {"ok": True, "next": "registered", "next_step": "nonce"},
                   detail="re-registered" if existing else "registered")


async def nonce(request):
    state = _state(request)
    body = await read_json(request)
    need(body, "agentUuid"), need(body, "timestampUtcIsoString")
    need(body, "agentSignatureBase64")
    need(body, "agentVersion", optional=True)
    need(body, "lastJwtLoginTimestamp", optional=True)
    need(body, "jwtLoginCount", int, optional=True)
    _check_path_agent(request, body)
    agent_uuid = body["agentUuid"]
    scripted = _scripted(state, agent_uuid, "nonce")
    if scripted is not None:
        return scripted
    agent = state.agent(agent_uuid)

    def refuse(code, msg, next_step, **extra):
        return _answer(state, agent_uuid, "nonce", {"ok": False, "error_code": code, "next": msg,
                                                    "next_step": next_step, **extra}, detail=msg)

    if agent is None:
        return refuse("agent_not_registered", "unknown agent", "register")
    if agent["org"] != request.match_info["org_uuid"]:
        return refuse("wrong_organisation", "agent belongs to another organisation", "retry")
    text = crypto.signing_text([("agentUuid", agent_uuid),
                                ("timestampUtcIsoString", body["timestampUtcIsoString"])])
    if not crypto.verify_ecdsa(state.agent_public_key(agent), body["agentSignatureBase64"], text):
        return refuse("signature_verification_failed", "nonce signature does not verify", "retry")
    ok, msg = _check_time(state, body["timestampUtcIsoString"])
    if not ok:
        return refuse("timestamp_error", msg, "nonce",
                      serverTimeUtcIsoString=timeutil.iso(state.server_now()))
    if not agent["approved"]:
        return refuse("agent_not_approved", "agent waits for approval", "wait")
    detail = None
    if (body.get("jwtLoginCount") is not None and
            (body.get("jwtLoginCount") != agent["login_count"]
             or body.get("lastJwtLoginTimestamp") != agent["last_login_ts"])):
        detail = (f"last-login data differs: agent {body.get('jwtLoginCount')}/"
                  f"{body.get('lastJwtLoginTimestamp')}, server {agent['login_count']}/"
                  f"{agent['last_login_ts']}")
    salt, count = secrets.token_hex(16), agent["login_count"] + 1
    state.nonces[agent_uuid] = {"salt": salt, "count": count,
                                "expires": time.time() + float(state.settings["nonce_lifetime"])}
    agent["version"] = body.get("agentVersion") or agent.get("version")
    return _answer(state, agent_uuid, "nonce",
                   {"ok": True, "next_step": "login", "jwtSalt": salt, "jwtLoginCount": count,
                    "serverTimeUtcIsoString": timeutil.iso(state.server_now())}, detail=detail)


async def login(request):
    state = _state(request)
    body = await read_json(request)
    need(body, "agentUuid"), need(body, "timestampUtcIsoString")
    need(body, "agentSignatureBase64")
    need(body, "jwtLoginCount", int, optional=True), need(body, "jwtSalt", optional=True)
    need(body, "serviceStartup", bool, optional=True)
    need(body, "computerStartupTimestamp", optional=True)
    need(body, "agentStartupTimestamp", optional=True), need(body, "agentVersion", optional=True)
    _check_path_agent(request, body)
    agent_uuid = body["agentUuid"]
    scripted = _scripted(state, agent_uuid, "login")
    if scripted is not None:
        return scripted
    agent = state.agent(agent_uuid)

    def refuse(code, msg, next_step):
        return _answer(state, agent_uuid, "login", {"ok": False, "error_code": code, "next": msg,
                                                    "next_step": next_step}, detail=msg)

    if agent is None:
        return refuse("agent_not_registered", "unknown agent", "register")
    if agent["org"] != request.match_info["org_uuid"]:
        return refuse("wrong_organisation", "agent belongs to another organisation", "retry")
    text = crypto.signing_text([(f, body.get(f)) for f in
                                ("agentUuid", "jwtLoginCount", "jwtSalt",
                                 "timestampUtcIsoString")])
    if not crypto.verify_ecdsa(state.agent_public_key(agent), body["agentSignatureBase64"], text):
        return refuse("signature_verification_failed", "login signature does not verify", "nonce")
    pending = state.nonces.pop(agent_uuid, None)
    if (pending is None or pending["expires"] < time.time() or body.get("jwtSalt") !=
            pending["salt"] or body.get("jwtLoginCount") != pending["count"]):
        return refuse("nonce_verification_failed", "no matching nonce (salt/count/expiry)",
                      "nonce")
    ok, msg = _check_time(state, body["timestampUtcIsoString"])
    if not ok:
        return refuse("timestamp_error", msg, "nonce")
    if not agent["approved"]:
        return refuse("agent_not_approved", "agent waits for approval", "wait")
    now = state.server_now()
    claims = {
        "aud": [state.public_host, "tavo-agent-api"],
        "iat": int(now.timestamp()),
        "exp": int(now.timestamp()) + int(state.settings["token_lifetime"]),
        "sub": agent_uuid, "agentUuid": agent_uuid, "orgUUID": agent["org"],
        "hardwareId": agent["hardware_id"], "legacyHardwareToken": agent["legacy_token"],
    }
    token = jwt.encode(claims, state.secrets["jwt_secret"], algorithm="HS256")
    agent["login_count"] = pending["count"]
    agent["last_login_ts"] = timeutil.iso(now)
    agent["last_login"] = {k: body.get(k) for k in ("serviceStartup", "computerStartupTimestamp",
                                                    "agentStartupTimestamp", "agentVersion")}
    agent["version"] = body.get("agentVersion") or agent.get("version")
    answer = {"ok": True, "next_step": "run", "lastJwtLoginTimestamp": agent["last_login_ts"],
              "jwtLoginCount": agent["login_count"]}
    answer.update(state.agent_features(agent))
    state.dirty = True
    return _answer(state, agent_uuid, "login", answer, detail="token issued",
                   headers={"Authorization": f"Bearer {token}"})


async def latest_version(request):
    state = _state(request)
    agent = authed_agent(request, allow_unauthenticated=True)
    uuid_ = agent["uuid"] if agent else request.match_info["agent_uuid"]
    info = state.data["latest_version"].get(uuid_) or state.data["latest_version"].get("*") or {}
    answer = {"latestVersion": request.rel_url.query.get("version"), "updateRequired": False,
              "downloadUrl": None, "checksum": None, "installerParams": None}
    answer.update(info)
    state.event(uuid_, "latest_version", ok=True, detail=dict(request.rel_url.query))
    return json_reply(answer)


# ============================================================================ authenticated API

def authed_agent(request, allow_unauthenticated=False):
    state = _state(request)
    header = request.headers.get("Authorization", "")
    scheme, _, token = header.partition(" ")
    if scheme != "Bearer" or not token.strip():
        if allow_unauthenticated:
            return None
        raise ApiError(401, "bearer token missing", "unauthorized")
    leeway = abs(float(state.settings["clock_offset"])) + 60
    try:
        claims = jwt.decode(token.strip(), state.secrets["jwt_secret"], algorithms=["HS256"],
                            audience=state.public_host, leeway=leeway)
    except jwt.PyJWTError as ex:
        raise ApiError(401, f"bearer token refused: {ex}", "unauthorized") from None
    if claims.get("sub") != request.match_info["agent_uuid"]:
        raise ApiError(403, "token is for another agent", "forbidden")
    if claims.get("orgUUID") != request.match_info["org_uuid"]:
        raise ApiError(403, "token is for another organisation", "forbidden")
    agent = state.agent(claims["sub"])
    if agent is None:
        raise ApiError(401, "agent no longer known", "agent_not_in_db")
    return agent


async def get_next_job(request):
    state = _state(request)
    agent = authed_agent(request)
    running = await read_json(request, list, allow_empty=True)
    busy = set()
    for r in running:
        if not isinstance(r, dict):
            raise ApiError(400, "running-jobs list entries must be objects")
        busy.add(r.get("jobTaskHardwareId"))
    agent["uptimeInMs"] = request.rel_url.query.get("uptimeInMs")
    agent["last_poll"] = timeutil.iso(timeutil.now())
    rehand = state.settings["rehand_unlisted_jobs"]
    for job in sorted(state.jobs_of(agent["uuid"]), key=lambda j: j["created"]):
        if job["jobTaskHardwareId"] in busy and not job.get("ignore_running_jobs"):
            continue
        lost = (rehand and job["state"] == "running" and not _ends_after_one_record(job)
                and state.next_action(job) is not None)
        if job["state"] != "queued" and not lost:
            continue
        if job["state"] == "queued":
            job["state"] = "running"
            job["started"] = timeutil.iso(timeutil.now())
        action = state.next_action(job)
        rec = state.dispatch_record(job, action) if action else state.finish_record(job)
        state.event(agent["uuid"], "getNextJob", ok=True, jobId=job["jobId"],
                    detail=f"{rec['actor']}/{rec['command']}")
        return json_reply(rec)
    state.dirty = True
    return json_reply(state.nothing_todo_record())


async def get_next_action(request):
    state = _state(request)
    agent = authed_agent(request)
    mi = request.match_info
    ids = [_int(mi[k], k) for k in ("jobId", "jobTaskId", "jobTaskHardwareId")]
    job = state.find_job(agent["uuid"], *ids)
    if job is None:
        rec = {"jobId": ids[0], "jobTaskId": ids[1], "jobTaskHardwareId": ids[2],
               "actor": "finish", "command": "finish"}
        state.event(agent["uuid"], "getNextActionForJob", ok=False, jobId=ids[0],
                    detail="unknown job: finish")
        now = timeutil.iso(state.server_now())
        rec.update({"executeAt": now, "serverTime": now})
        return json_reply(rec)
    action = state.next_action(job) if job["state"] != "cancelled" else None
    rec = state.dispatch_record(job, action) if action else state.finish_record(job)
    state.event(agent["uuid"], "getNextActionForJob", ok=True, jobId=job["jobId"],
                detail=f"{rec['actor']}/{rec['command']}")
    return json_reply(rec)


def _kill_applies(job, action_id):
    return "*" in job["kill"] or action_id in job["kill"]


async def action_statusupdate(request):
    state = _state(request)
    agent = authed_agent(request)
    body = await read_json(request)
    seq = body.get("sequenceNumber")
    if seq is not None and (isinstance(seq, bool) or not isinstance(seq, int)):
        raise ApiError(400, "sequenceNumber must be a whole number")
    job_id, action_id = body.get("jobId"), body.get("actionId")
    job = state.find_job(agent["uuid"], job_id) if isinstance(job_id, int) else None
    target = job["updates"] if job else agent.setdefault("orphan_updates", [])
    target.append({"n": len(target) + 1, "time": timeutil.iso(timeutil.now()),
                   "sequenceNumber": seq, "actionId": action_id, "body": body})
    if not job and len(target) > 1000:
        del target[:100]
    answer = {"ok": True, "kill": False, "stdin": None}
    scripted = state.pop_su_answer(agent["uuid"])
    if scripted is not None:
        answer.update(scripted.get("answer", {}))
    elif job is not None:
        if _kill_applies(job, action_id):
            answer["kill"] = True
        elif job["stdin"]:
            answer["stdin"] = job["stdin"].pop(0)
    state.dirty = True
    return json_reply(answer)


def _job_keys(request):
    q = request.rel_url.query
    out = {}
    for k in ("jobId", "jobTaskId", "jobTaskHardwareId", "actionId", "stackPosition"):
        v = q.get(k)
        try:
            out[k] = int(v) if v is not None else None
        except ValueError:
            out[k] = v
    out["command"] = q.get("command")
    return out


def _ends_after_one_record(job):
    """The agent ends a job after a record with a non-positive identifier (an internal job)
    and never fetches its next action, so that record's result is the job's end."""
    ids = [job.get(k) for k in ("jobId", "jobTaskId", "jobTaskHardwareId")]
    return any(isinstance(i, int) and not isinstance(i, bool) and i <= 0 for i in ids)


async def send_last_action_result(request):
    state = _state(request)
    keys = _job_keys(request)
    # The update step of a login runs before the agent holds a token, and announces the install
    # ("ready to install") with a record of no job. Only such a record is taken without one.
    agent = authed_agent(request, allow_unauthenticated=keys["jobId"] in (None, 0, "None"))
    body = await read_json(request)
    if agent is None:
        agent = state.data["agents"].get(request.match_info["agent_uuid"])
        if agent is None:
            raise ApiError(401, "bearer token missing", "unauthorized")
        agent.setdefault("update_reports", []).append(
            {"time": timeutil.iso(timeutil.now()), "body": body})
        state.event(agent["uuid"], "update_report", ok=body.get("ok"),
                    detail={k: body.get(k) for k in ("returnCode", "msg")})
        state.dirty = True
        return json_reply({"ok": True})
    job = None
    if isinstance(keys["jobId"], int):
        job = state.find_job(agent["uuid"], keys["jobId"], keys["jobTaskId"],
                             keys["jobTaskHardwareId"])
    entry = {"time": timeutil.iso(timeutil.now()), "query": keys, "body": body}
    if job is None:
        agent.setdefault("orphan_results", []).append(entry)
    else:
        entry["n"] = len(job["results"]) + 1
        job["results"].append(entry)
        action_id = keys["actionId"] if keys["actionId"] is not None else body.get("actionId")
        for a in job["actions"]:
            if a["record"].get("actionId") == action_id:
                a["done"] = True
        if action_id in job["kill"]:
            job["kill"].remove(action_id)
        if _ends_after_one_record(job):
            job["state"] = "finished"
            job["finished"] = timeutil.iso(timeutil.now())
    state.event(agent["uuid"], "result", ok=body.get("ok"), jobId=keys["jobId"],
                actionId=keys["actionId"], detail={k: body.get(k) for k in
                                                   ("returnCode", "msg", "error_code")})
    state.dirty = True
    return json_reply({"ok": True})


def _safe_name(name):
    name = os.path.basename(name.replace("\\", "/")) or "unnamed"
    return re.sub(r"[^A-Za-z0-9._ -]", "_", name)[:120]


async def upload(request):
    started = time.monotonic()
    state = _state(request)
    agent = authed_agent(request)
    q = request.rel_url.query
    keys = _job_keys(request)
    command, _, tail = (keys["command"] or "").partition("/")
    keys["command"] = command
    file_name = q.get("fileName") or urllib.parse.unquote(tail) or "unnamed"
    if request.content_length is not None and request.content_length > MAX_UPLOAD_BODY:
        raise ApiError(413, "upload too large", "too_large")
    uid = state.next_id("upload")
    d = state.path("uploads", agent["uuid"])
    os.makedirs(d, exist_ok=True)
    path = os.path.join(d, f"{uid}_{_safe_name(file_name)}")
    sha1, size = hashlib.sha1(), 0
    try:
        with open(path, "wb") as f:
            async for chunk in request.content.iter_chunked(1 << 20):
                size += len(chunk)
                if size > MAX_UPLOAD_BODY:
                    raise ApiError(413, "upload too large", "too_large")
                sha1.update(chunk)
                f.write(chunk)
    except ApiError:
        os.unlink(path)
        raise
    rec = {"id": uid, "agent": agent["uuid"], "time": timeutil.iso(timeutil.now()),
           "fileName": file_name, "path": path, "size": size, "sha1": sha1.hexdigest(),
           "content_type": request.headers.get("Content-Type"), "query": dict(q), "keys": keys,
           "sha1_matches": (q.get("fileHashSHA1HEX") or "").lower() == sha1.hexdigest(),
           "sha1_b64_matches": q.get("fileHashSHA1B64") == base64.b64encode(
               sha1.digest()).decode(),
           "size_matches": q.get("fileSize") == str(size),
           "receive_ms": round((time.monotonic() - started) * 1000, 1)}
    # The query must describe exactly the body that arrived; an upload that does not is refused
    # (and kept for inspection), as the real server would not trust it.
    mismatch = [k for k in ("size_matches", "sha1_matches", "sha1_b64_matches") if not rec[k]]
    rec["accepted"] = not mismatch
    state.data["uploads"].append(rec)
    state.event(agent["uuid"], "upload", ok=not mismatch, jobId=keys["jobId"],
                detail=file_name if not mismatch else f"{file_name}: {', '.join(mismatch)} false")
    state.dirty = True
    if mismatch:
        raise ApiError(400, f"upload does not match its query: {', '.join(mismatch)} false",
                       "upload_mismatch")
    return json_reply({"ok": True, "uploadId": uid})


def store_document(state, agent_uuid, kind, raw, query, ext):
    did = state.next_id("document")
    d = state.path("data", agent_uuid)
    os.makedirs(d, exist_ok=True)
    path = os.path.join(d, f"{did}_{kind}.{ext}")
    with open(path, "wb") as f:
        f.write(raw)
    rec = {"id": did, "agent": agent_uuid, "kind": kind, "time": timeutil.iso(timeutil.now()),
           "path": path, "size": len(raw), "query": query}
    checks = dict(inventory.CHECKS, logonInfo=logons.check)
    if kind == "quorbitxml":
        rec["shape_problems"], rec["report"] = update_report.check(raw)
    elif kind in checks:
        try:
            rec["shape_problems"] = checks[kind](json.loads(raw))
        except (ValueError, UnicodeDecodeError) as ex:
            rec["shape_problems"] = [f"not JSON: {ex}"]
    state.data["documents"].append(rec)
    state.dirty = True
    return rec


def document_handler(kind, answer, is_json=True):
    async def handler(request):
        state = _state(request)
        agent = authed_agent(request)
        raw = await request.read()
        if is_json:
            try:
                json.loads(raw)
            except (ValueError, UnicodeDecodeError) as ex:
                raise ApiError(400, f"body is not JSON: {ex}") from None
        elif not raw:
            raise ApiError(400, "empty body")
        rec = store_document(state, agent["uuid"], kind, raw, dict(request.rel_url.query),
                             "json" if is_json else "xml")
        detail = f"document {rec['id']}, {len(raw)} bytes"
        if rec.get("shape_problems"):
            detail += f", shape problems: {'; '.join(rec['shape_problems'])}"
        state.event(agent["uuid"], kind, ok=True, detail=detail)
        return json_reply(answer)
    return handler


INVENTORY_ANSWER = {"ok": True, "returnCode": 0, "msg": "inventory stored"}


def setup(app):
    r = app.router
    p = PREFIX
    r.add_post(p + "/auth/register", register, name="api:register")
    r.add_post(p + "/auth/jwt_nonce", nonce, name="api:nonce")
    r.add_post(p + "/auth/jwt_login", login, name="api:login")
    r.add_get(p + "/auth/latest_version", latest_version, name="api:latest_version")
    r.add_post(p + "/api/getNextJob", get_next_job, name="api:getNextJob")
    r.add_post(p + "/api/getNextActionForJob/{jobId}/{jobTaskId}/{jobTaskHardwareId}",
               get_next_action, name="api:getNextActionForJob")
    r.add_post(p + "/api/action_statusupdate", action_statusupdate,
               name="api:action_statusupdate")
    r.add_post(p + "/api/sendLastActionResult", send_last_action_result,
               name="api:sendLastActionResult")
    r.add_post(p + "/api/upload", upload, name="api:upload")
    r.add_post(p + "/api/quorbitxml", document_handler("quorbitxml", {"ok": True}, False),
               name="api:quorbitxml")
    r.add_put(p + "/api/fullInventory", document_handler("fullInventory", INVENTORY_ANSWER),
              name="api:fullInventory")
    r.add_put(p + "/api/fastInventory", document_handler("fastInventory", INVENTORY_ANSWER),
              name="api:fastInventory")
    r.add_put(p + "/api/bitlockerInventory", document_handler("bitlockerInventory",
                                                              {"ok": True}),
              name="api:bitlockerInventory")
    for ep, kind in (("saveLogonInfo", "logonInfo"), ("saveMonitoringData", "monitoring"),
                     ("shutdown", "shutdown"), ("check_state", "check_state")):
        r.add_post(p + "/api/" + ep, document_handler(kind, {"ok": True}), name="api:" + ep)
