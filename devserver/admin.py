"""The admin REST API (plain HTTP on its own loopback port).

Every request needs the header "Authorization: Bearer <token>" with the
token from <state>/admin_token. Bodies and answers are JSON. The routes are
listed in setup() and in devserver/README.md.
"""
import json
import logging
import traceback

from aiohttp import web

from . import agentconfig, faults, files, ws
from .api import STATE_KEY

log = logging.getLogger("devserver.admin")


class AdminError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def reply(obj, status=200):
    return web.Response(body=json.dumps(obj, indent=1).encode(), status=status,
                        content_type="application/json")


@web.middleware
async def admin_middleware(request, handler):
    state = request.app[STATE_KEY]
    if request.headers.get("Authorization", "") != f"Bearer {state.admin_token}":
        return reply({"error": "admin token missing or wrong"}, 401)
    try:
        return await handler(request)
    except AdminError as ex:
        return reply({"error": str(ex)}, ex.status)
    except (KeyError, ValueError, TypeError) as ex:
        return reply({"error": f"{type(ex).__name__}: {ex}"}, 400)
    except web.HTTPException as ex:
        return reply({"error": ex.reason}, ex.status)
    except Exception as ex:  # noqa: BLE001
        log.error("admin error: %s\n%s", ex, traceback.format_exc())
        return reply({"error": str(ex)}, 500)


async def body_json(request, default=None):
    raw = await request.read()
    if not raw.strip():
        if default is not None:
            return default
        raise AdminError(400, "JSON body expected")
    try:
        return json.loads(raw)
    except ValueError as ex:
        raise AdminError(400, f"body is not JSON: {ex}") from None


def S(request):
    return request.app[STATE_KEY]


def _agent(request):
    a = S(request).agent(request.match_info["agent"])
    if a is None:
        raise AdminError(404, "unknown agent")
    return a


def _job(request):
    j = S(request).job(request.match_info["job"])
    if j is None:
        raise AdminError(404, "unknown job")
    return j


def agent_view(state, a, full=False):
    keys = ("uuid", "org", "host_name", "version", "approved", "registered", "hardware_id",
            "login_count", "last_login_ts", "last_poll", "machine_guid_hash",
            "sn_is_default_guid_hash")
    out = {k: a.get(k) for k in keys}
    out["features"] = state.agent_features(a)
    out["ws_connections"] = len(state.ws_conns.get(a["uuid"], []))
    if full:
        out.update({k: a.get(k) for k in ("legacy_token", "cert_b64", "public_key_b64",
                                          "last_login", "uptimeInMs", "orphan_updates",
                                          "orphan_results")})
        out["events"] = state.events(a["uuid"])
        out["jobs"] = [state.job_summary(j) for j in state.jobs_of(a["uuid"])]
    return out


# ------------------------------------------------------------------ server, settings, keys
async def info(request):
    state = S(request)
    return reply({"public_host": state.public_host, "ports": request.app["ports"],
                  "state_dir": state.dir, "ca_cert": state.ca_cert_path,
                  "active_key": state.data["active_key"],
                  "signing_keys": state.signing_key_b64s(),
                  "deployment": state.deployment})


async def get_settings(request):
    return reply(S(request).settings)


async def put_settings(request):
    state = S(request)
    body = await body_json(request)
    unknown = set(body) - set(state.settings)
    if unknown:
        raise AdminError(400, f"unknown settings {sorted(unknown)}")
    for k, v in body.items():
        if isinstance(state.settings[k], dict):
            state.settings[k].update(v)
        else:
            state.settings[k] = v
    state.dirty = True
    return reply(state.settings)


async def set_active_key(request):
    state = S(request)
    body = await body_json(request)
    idx = int(body["index"])
    if idx not in (0, 1, 2):
        raise AdminError(400, "index must be 0, 1 or 2")
    state.data["active_key"] = idx
    state.dirty = True
    return reply({"active_key": idx})


# ------------------------------------------------------------------ orgs and agent config
async def create_org(request):
    body = await body_json(request, {})
    org = S(request).create_org(body.get("name"), body.get("password"))
    return reply(org, 201)


async def list_orgs(request):
    return reply(list(S(request).data["orgs"].values()))


async def agent_config(request):
    state = S(request)
    org = state.data["orgs"].get(request.match_info["org"])
    if org is None:
        raise AdminError(404, "unknown org")
    body = await body_json(request, {})
    host = body.get("host") or state.public_host
    return reply({"org": org, "host": host,
                  "files": agentconfig.agent_files(state, org, host, bool(body.get("packed")),
                                                   body.get("extra"))})


# ------------------------------------------------------------------ agents
async def list_agents(request):
    state = S(request)
    out = [agent_view(state, a) for a in state.data["agents"].values()]
    seen = {e["agent"] for e in state.data["events"]} - set(state.data["agents"]) - {"-"}
    return reply({"agents": out, "unregistered_seen": sorted(seen)})


async def get_agent(request):
    return reply(agent_view(S(request), _agent(request), full=True))


async def delete_agent(request):
    state = S(request)
    a = _agent(request)
    del state.data["agents"][a["uuid"]]
    state.dirty = True
    return reply({"deleted": a["uuid"]})


async def events(request):
    state = S(request)
    q = request.rel_url.query
    agent = request.match_info.get("agent") or q.get("agent")
    kinds = q.get("kinds").split(",") if q.get("kinds") else None
    return reply(state.events(agent, int(q.get("since", 0)), kinds))


async def approve(request):
    state = S(request)
    a = _agent(request)
    body = await body_json(request, {"approved": True})
    a["approved"] = bool(body.get("approved", True))
    state.event(a["uuid"], "admin", ok=True, detail=f"approved={a['approved']}")
    state.dirty = True
    return reply(agent_view(state, a))


async def set_features(request):
    state = S(request)
    a = _agent(request)
    a.setdefault("features", {}).update(await body_json(request))
    state.dirty = True
    return reply(agent_view(state, a))


def _script_table(name):
    async def add(request):
        state = S(request)
        key = request.match_info["agent"]
        body = await body_json(request)
        entries = body if isinstance(body, list) else [body]
        for e in entries:
            if not isinstance(e, dict):
                raise AdminError(400, "script entries must be objects")
        state.data[name].setdefault(key, []).extend(entries)
        state.dirty = True
        return reply(state.data[name][key])

    async def clear(request):
        state = S(request)
        state.data[name].pop(request.match_info["agent"], None)
        state.dirty = True
        return reply({"cleared": True})

    async def get(request):
        return reply(S(request).data[name].get(request.match_info["agent"], []))
    return add, clear, get


async def set_latest_version(request):
    state = S(request)
    state.data["latest_version"][request.match_info["agent"]] = await body_json(request)
    state.dirty = True
    return reply(state.data["latest_version"])


# ------------------------------------------------------------------ jobs
async def queue_job(request):
    state = S(request)
    agent = _agent(request)
    body = await body_json(request)
    if isinstance(body, list):
        body = {"actions": body}
    actions = body.get("actions") or ([body["action"]] if body.get("action") else None)
    if not isinstance(actions, list):
        raise AdminError(400, "give 'actions' (a list of action records) or 'action'")
    job = state.add_job(agent["uuid"], actions, job_id=body.get("jobId"),
                        job_task_id=body.get("jobTaskId"),
                        job_task_hardware_id=body.get("jobTaskHardwareId"),
                        encrypt=bool(body.get("encrypt")), execute_at=body.get("executeAt"),
                        name=body.get("name"),
                        ignore_running_jobs=bool(body.get("ignore_running_jobs")))
    state.event(agent["uuid"], "admin", ok=True, jobId=job["jobId"], detail="job queued")
    woken = 0
    if body.get("wake", state.settings["wake_on_queue"]):
        woken = await ws.wake(state, agent["uuid"]) if state.ws_conns.get(agent["uuid"]) else 0
    out = state.job_summary(job, full=True)
    out["woken"] = woken
    return reply(out, 201)


async def list_jobs(request):
    state = S(request)
    agent = request.rel_url.query.get("agent")
    return reply([state.job_summary(j) for j in state.data["jobs"].values()
                  if agent in (None, j["agent"])])


async def get_job(request):
    return reply(S(request).job_summary(_job(request), full=True))


async def job_updates(request):
    job = _job(request)
    since = int(request.rel_url.query.get("since", 0))
    return reply({"state": job["state"], "updates": [u for u in job["updates"] if u["n"] > since],
                  "results": job["results"]})


async def kill_job(request):
    state = S(request)
    job = _job(request)
    body = await body_json(request, {})
    target = body.get("actionId", "*")
    if target in (None, "*"):   # the action that runs now
        current = state.next_action(job)
        if current is None:
            raise AdminError(409, "the job has no action left to kill")
        target = current["record"]["actionId"]
    if target not in job["kill"]:
        job["kill"].append(target)
    state.dirty = True
    return reply({"kill": job["kill"]})


async def stdin_job(request):
    state = S(request)
    job = _job(request)
    body = await body_json(request)
    if not isinstance(body.get("text"), str):
        raise AdminError(400, "give 'text'")
    job["stdin"].append(body["text"])
    state.dirty = True
    return reply({"stdin": job["stdin"]})


async def cancel_job(request):
    state = S(request)
    job = _job(request)
    job["state"] = "cancelled"
    state.dirty = True
    return reply(state.job_summary(job))


# ------------------------------------------------------------------ stored data
async def list_uploads(request):
    state = S(request)
    agent = request.match_info.get("agent")
    return reply([u for u in state.data["uploads"] if agent in (None, u["agent"])])


async def get_upload(request):
    uid = int(request.match_info["id"])
    for u in S(request).data["uploads"]:
        if u["id"] == uid:
            return web.FileResponse(u["path"])
    raise AdminError(404, "unknown upload")


async def list_documents(request):
    state = S(request)
    agent = request.match_info.get("agent")
    kind = request.rel_url.query.get("kind")
    return reply([d for d in state.data["documents"]
                  if agent in (None, d["agent"]) and kind in (None, d["kind"])])


async def get_document(request):
    did = int(request.match_info["id"])
    for d in S(request).data["documents"]:
        if d["id"] == did:
            with open(d["path"], "rb") as f:
                return web.Response(body=f.read(), content_type="application/octet-stream")
    raise AdminError(404, "unknown document")


async def latest_inventory(request):
    """The newest inventory of an agent (by UUID or host name) with its shape check."""
    state = S(request)
    name = request.match_info["agent"]
    agents = [a for a in state.data["agents"].values() if name in (a["uuid"], a.get("host_name"))]
    if not agents:
        raise AdminError(404, "unknown agent")
    uuids = {a["uuid"] for a in agents}
    kinds = [request.rel_url.query["kind"]] if "kind" in request.rel_url.query else \
        ["fullInventory", "fastInventory", "registration_inventory"]
    docs = [d for d in state.data["documents"] if d["agent"] in uuids and d["kind"] in kinds]
    if not docs:
        raise AdminError(404, "no inventory stored for this agent")
    d = docs[-1]
    with open(d["path"], "rb") as f:
        content = json.loads(f.read())
    return reply({**d, "document": content})


async def list_requests(request):
    state = S(request)
    q = request.rel_url.query
    since = int(q.get("since", 0))
    return reply([r for r in state.requests if r["seq"] > since
                  and q.get("agent") in (None, r["agent"])
                  and q.get("endpoint") in (None, r["endpoint"])])


# ------------------------------------------------------------------ faults
async def add_fault(request):
    body = await body_json(request)
    return reply(faults.make_fault(S(request), body), 201)


async def list_faults(request):
    return reply(S(request).faults)


async def delete_fault(request):
    state = S(request)
    fid = request.match_info.get("id")
    state.faults[:] = [f for f in state.faults if fid is not None and str(f["id"]) != fid]
    return reply(state.faults)


# ------------------------------------------------------------------ websocket
async def wake_agent(request):
    state = S(request)
    a = _agent(request)
    body = await body_json(request, {})
    n = await ws.wake(state, a["uuid"], body.get("message", "instantWakeup"),
                      bool(body.get("binary")))
    return reply({"sent": n})


async def close_ws(request):
    state = S(request)
    a = _agent(request)
    return reply({"closed": await ws.close_agent(state, a["uuid"])})


async def list_ws(request):
    state = S(request)
    return reply([c.info() for conns in state.ws_conns.values() for c in conns])


# ------------------------------------------------------------------ files and proxy
async def put_file(request):
    state = S(request)
    name = request.match_info["name"]
    data = await request.read()
    opts = json.loads(request.rel_url.query["options"]) if "options" in request.rel_url.query \
        else None
    meta = files.add_file(state, name, data, opts)
    return reply(meta, 201)


async def file_options(request):
    state = S(request)
    try:
        meta = files.set_options(state, request.match_info["name"], await body_json(request))
    except KeyError:
        raise AdminError(404, "unknown file") from None
    return reply(meta)


async def list_files(request):
    return reply(list(S(request).data["files"].values()))


async def file_log(request):
    return reply(S(request).file_log)


async def proxy_settings(request):
    state = S(request)
    if request.method == "PUT":
        body = await body_json(request)
        unknown = set(body) - set(state.proxy_settings)
        if unknown:
            raise AdminError(400, f"unknown proxy settings {sorted(unknown)}")
        state.proxy_settings.update(body)
    return reply(state.proxy_settings)


async def proxy_log(request):
    return reply(S(request).proxy_log)


def setup(app):
    r = app.router
    r.add_get("/admin/info", info)
    r.add_get("/admin/settings", get_settings)
    r.add_put("/admin/settings", put_settings)
    r.add_post("/admin/keys/active", set_active_key)
    r.add_post("/admin/orgs", create_org)
    r.add_get("/admin/orgs", list_orgs)
    r.add_post("/admin/orgs/{org}/agent-config", agent_config)
    r.add_get("/admin/agents", list_agents)
    r.add_get("/admin/agents/{agent}", get_agent)
    r.add_delete("/admin/agents/{agent}", delete_agent)
    r.add_get("/admin/agents/{agent}/events", events)
    r.add_get("/admin/events", events)
    r.add_post("/admin/agents/{agent}/approve", approve)
    r.add_put("/admin/agents/{agent}/features", set_features)
    for path, table in (("script", "scripts"), ("statusupdate-answers", "su_answers")):
        add, clear, get = _script_table(table)
        r.add_post(f"/admin/agents/{{agent}}/{path}", add)
        r.add_delete(f"/admin/agents/{{agent}}/{path}", clear)
        r.add_get(f"/admin/agents/{{agent}}/{path}", get)
    r.add_put("/admin/agents/{agent}/latest-version", set_latest_version)
    r.add_post("/admin/agents/{agent}/jobs", queue_job)
    r.add_get("/admin/jobs", list_jobs)
    r.add_get("/admin/jobs/{job}", get_job)
    r.add_get("/admin/jobs/{job}/updates", job_updates)
    r.add_post("/admin/jobs/{job}/kill", kill_job)
    r.add_post("/admin/jobs/{job}/stdin", stdin_job)
    r.add_post("/admin/jobs/{job}/cancel", cancel_job)
    r.add_get("/admin/uploads", list_uploads)
    r.add_get("/admin/agents/{agent}/uploads", list_uploads)
    r.add_get("/admin/uploads/{id}", get_upload)
    r.add_get("/admin/documents", list_documents)
    r.add_get("/admin/agents/{agent}/documents", list_documents)
    r.add_get("/admin/documents/{id}", get_document)
    r.add_get("/admin/agents/{agent}/inventory", latest_inventory)
    r.add_get("/admin/requests", list_requests)
    r.add_post("/admin/faults", add_fault)
    r.add_get("/admin/faults", list_faults)
    r.add_delete("/admin/faults", delete_fault)
    r.add_delete("/admin/faults/{id}", delete_fault)
    r.add_post("/admin/agents/{agent}/wake", wake_agent)
    r.add_get("/admin/ws", list_ws)
    r.add_post("/admin/agents/{agent}/ws/close", close_ws)
    r.add_put("/admin/files/{name}", put_file)
    r.add_post("/admin/files/{name}/options", file_options)
    r.add_get("/admin/files", list_files)
    r.add_get("/admin/files-log", file_log)
    r.add_get("/admin/proxy", proxy_settings)
    r.add_put("/admin/proxy", proxy_settings)
    r.add_get("/admin/proxy/log", proxy_log)
