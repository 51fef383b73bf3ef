"""Python client of the admin REST API (stdlib only): used by tavoctl, the
pytest fixture and end-to-end tests.

    admin = AdminClient.from_state("/tmp/state")
    org = admin.create_org()
    admin.init_agent("/tmp/agent-root", org=org["uuid"], packed=True)
    job = admin.queue_job(agent_uuid, [{"command": "execute", "arg1": "echo hi"}])
    admin.wait_job(job["jobId"])
"""
import json
import os
import time
import urllib.error
import urllib.parse
import urllib.request

from . import agentconfig


class AdminApiError(Exception):
    """A refusal of the admin API (its HTTP status and message), or, with status 0, no
    answer at all."""

    def __init__(self, status, message):
        super().__init__(f"{status}: {message}" if status else message)
        self.status = status


def q(value):
    return urllib.parse.quote(str(value), safe="")


class AdminClient:
    def __init__(self, base_url, token, timeout=30):
        self.base_url, self.token, self.timeout = base_url.rstrip("/"), token, timeout

    @classmethod
    def from_state(cls, state_dir):
        start = f"start one with: tavoctl serve --state {state_dir}"
        try:
            with open(os.path.join(state_dir, "server.json")) as f:
                info = json.load(f)
        except FileNotFoundError:
            raise AdminApiError(0, f"no devserver state in {state_dir}; {start}") from None
        except (OSError, ValueError) as ex:
            raise AdminApiError(0, f"cannot read the devserver state in {state_dir}: {ex}") \
                from None
        if not info.get("running"):
            raise AdminApiError(0, f"no devserver is running for {state_dir}; {start}")
        with open(os.path.join(state_dir, "admin_token")) as f:
            return cls(info["admin_url"], f.read().strip())

    # ------------------------------------------------------------------ transport
    def request(self, method, path, body=None, raw=None, headers=None, want_bytes=False):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None
                                            else None)
        req = urllib.request.Request(self.base_url + path, data=data, method=method)
        req.add_header("Authorization", f"Bearer {self.token}")
        if body is not None:
            req.add_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=self.timeout) as resp:
                content = resp.read()
        except urllib.error.HTTPError as ex:
            text = ex.read().decode("utf-8", "replace")
            try:
                text = json.loads(text).get("error", text)
            except ValueError:
                pass
            raise AdminApiError(ex.code, text) from None
        except (urllib.error.URLError, OSError) as ex:
            reason = getattr(ex, "reason", ex)
            raise AdminApiError(0, f"the devserver at {self.base_url} does not answer ({reason}); "
                                   "is it still running?") from None
        if want_bytes:
            return content
        return json.loads(content) if content else None

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, body=None):
        return self.request("POST", path, body if body is not None else {})

    def put(self, path, body):
        return self.request("PUT", path, body)

    def delete(self, path):
        return self.request("DELETE", path)

    # ------------------------------------------------------------------ server
    def info(self):
        return self.get("/admin/info")

    def settings(self, **changes):
        return self.put("/admin/settings", changes) if changes else self.get("/admin/settings")

    def set_active_key(self, index):
        return self.post("/admin/keys/active", {"index": index})

    # ------------------------------------------------------------------ orgs, agent config
    def create_org(self, name=None, password=None):
        return self.post("/admin/orgs", {"name": name, "password": password})

    def orgs(self):
        return self.get("/admin/orgs")

    def agent_config(self, org_uuid, packed=False, extra=None, host=None):
        return self.post(f"/admin/orgs/{q(org_uuid)}/agent-config",
                         {"packed": packed, "extra": extra, "host": host})

    def init_agent(self, agent_root, org=None, packed=False, extra=None, host=None):
        """Write connection file, deployment.ini and CA into agent_root.

        Uses the given org, else the first existing one, else a new one.
        Returns {"org": ..., "paths": {...}, "files": {...}}.
        """
        if org is None:
            orgs = self.orgs()
            org = orgs[0]["uuid"] if orgs else self.create_org()["uuid"]
        cfg = self.agent_config(org, packed, extra, host)
        cfg["paths"] = agentconfig.write_files(agent_root, cfg["files"])
        return cfg

    # ------------------------------------------------------------------ agents
    def agents(self):
        return self.get("/admin/agents")["agents"]

    def agent(self, uuid):
        return self.get(f"/admin/agents/{q(uuid)}")

    def delete_agent(self, uuid):
        return self.delete(f"/admin/agents/{q(uuid)}")

    def events(self, agent=None, since=0, kinds=None):
        path = f"/admin/agents/{q(agent)}/events" if agent else "/admin/events"
        params = {"since": since}
        if kinds:
            params["kinds"] = ",".join(kinds)
        return self.get(path + "?" + urllib.parse.urlencode(params))

    def approve(self, uuid, approved=True):
        return self.post(f"/admin/agents/{q(uuid)}/approve", {"approved": approved})

    def set_features(self, uuid, **flags):
        return self.put(f"/admin/agents/{q(uuid)}/features", flags)

    def script(self, agent, *entries):
        """Queue enrolment answers; agent "*" = any agent. Entry fields: endpoint
        ("nonce"|"login"|"register"|"any"), next_step, error_code, server_time,
        ok, status, extra (merged into the answer), times."""
        return self.post(f"/admin/agents/{q(agent)}/script", list(entries))

    def clear_script(self, agent):
        return self.delete(f"/admin/agents/{q(agent)}/script")

    def statusupdate_answers(self, agent, *answers):
        """Queue raw status-update answers, e.g. {"kill": True} or {"stdin": "yes"}."""
        return self.post(f"/admin/agents/{q(agent)}/statusupdate-answers",
                         [{"answer": a} for a in answers])

    def set_latest_version(self, agent, **info):
        return self.put(f"/admin/agents/{q(agent)}/latest-version", info)

    def wait_agent(self, predicate=None, timeout=60, interval=0.2):
        """Wait for a registered agent (matching predicate); returns its view."""
        deadline = time.monotonic() + timeout
        while True:
            for a in self.agents():
                if predicate is None or predicate(a):
                    return a
            if time.monotonic() > deadline:
                raise TimeoutError("no matching agent")
            time.sleep(interval)

    # ------------------------------------------------------------------ jobs
    def queue_job(self, agent, actions, **options):
        """actions: a list of action records (command, actor, arg1..3, maxRuntime,
        executeAt or execute_in, encrypt, action-specific fields). Options: encrypt,
        executeAt, jobId, jobTaskId, jobTaskHardwareId, name, wake, ignore_running_jobs
        (hand the job out even while the agent reports its jobTaskHardwareId as running,
        as a server that double-books a job would)."""
        body = dict(options)
        body["actions"] = actions
        return self.post(f"/admin/agents/{q(agent)}/jobs", body)

    def jobs(self, agent=None):
        return self.get("/admin/jobs" + (f"?agent={q(agent)}" if agent else ""))

    def job(self, job_id):
        return self.get(f"/admin/jobs/{job_id}")

    def job_updates(self, job_id, since=0):
        return self.get(f"/admin/jobs/{job_id}/updates?since={since}")

    def kill(self, job_id, action_id="*"):
        return self.post(f"/admin/jobs/{job_id}/kill", {"actionId": action_id})

    def stdin(self, job_id, text):
        return self.post(f"/admin/jobs/{job_id}/stdin", {"text": text})

    def cancel(self, job_id):
        return self.post(f"/admin/jobs/{job_id}/cancel")

    def wait_job(self, job_id, timeout=120, interval=0.2, results=None):
        """Wait until the job is finished (or has `results` results); returns the job."""
        deadline = time.monotonic() + timeout
        while True:
            job = self.job(job_id)
            if job["state"] in ("finished", "cancelled") or (
                    results is not None and len(job["results"]) >= results):
                return job
            if time.monotonic() > deadline:
                raise TimeoutError(f"job {job_id} still {job['state']}")
            time.sleep(interval)

    def follow(self, job_id, timeout=None, interval=0.5):
        """Yield ("update", u) and ("result", r) as they arrive, until the job ends."""
        since, seen_results = 0, 0
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            data = self.job_updates(job_id, since)
            for u in data["updates"]:
                since = u["n"]
                yield "update", u
            for r in data["results"][seen_results:]:
                yield "result", r
            seen_results = len(data["results"])
            if data["state"] in ("finished", "cancelled"):
                return
            if deadline is not None and time.monotonic() > deadline:
                raise TimeoutError(f"job {job_id} not finished")
            time.sleep(interval)

    # ------------------------------------------------------------------ stored data
    def uploads(self, agent=None):
        return self.get(f"/admin/agents/{q(agent)}/uploads" if agent else "/admin/uploads")

    def upload_content(self, upload_id):
        return self.request("GET", f"/admin/uploads/{upload_id}", want_bytes=True)

    def documents(self, agent=None, kind=None):
        path = f"/admin/agents/{q(agent)}/documents" if agent else "/admin/documents"
        return self.get(path + (f"?kind={q(kind)}" if kind else ""))

    def inventory(self, agent, kind=None):
        """The newest inventory of an agent (UUID or host name), with `shape_problems`."""
        return self.get(f"/admin/agents/{q(agent)}/inventory" + (f"?kind={q(kind)}" if kind else ""))

    def document_content(self, doc_id):
        return self.request("GET", f"/admin/documents/{doc_id}", want_bytes=True)

    def requests(self, agent=None, endpoint=None, since=0):
        params = {"since": since}
        if agent:
            params["agent"] = agent
        if endpoint:
            params["endpoint"] = endpoint
        return self.get("/admin/requests?" + urllib.parse.urlencode(params))

    # ------------------------------------------------------------------ faults
    def add_fault(self, kind, endpoint="*", agent="*", **params):
        """kind: delay (seconds), drop, status (status), unsigned, unknown_key,
        tamper, tls_refuse, oversize (bytes); params: times, seconds, status,
        run_handler, body (the forged answer of unsigned/unknown_key/tamper without
        run_handler), bytes."""
        return self.post("/admin/faults", {"kind": kind, "endpoint": endpoint, "agent": agent,
                                           **params})

    def faults(self):
        return self.get("/admin/faults")

    def clear_faults(self, fault_id=None):
        return self.delete("/admin/faults" + (f"/{fault_id}" if fault_id else ""))

    # ------------------------------------------------------------------ websocket
    def wake(self, agent, message="instantWakeup", binary=False):
        return self.post(f"/admin/agents/{q(agent)}/wake", {"message": message,
                                                            "binary": binary})["sent"]

    def close_ws(self, agent):
        """The server closes every wake-up connection of the agent; returns how many."""
        return self.post(f"/admin/agents/{q(agent)}/ws/close")["closed"]

    def ws_connections(self):
        return self.get("/admin/ws")

    # ------------------------------------------------------------------ files, proxy
    def host_file(self, name, data: bytes, **options):
        path = f"/admin/files/{q(name)}"
        if options:
            path += "?options=" + q(json.dumps(options))
        return self.request("PUT", path, raw=data)

    def publish_update(self, package: bytes, name, version, agent="*", installer_params=None,
                       signature=None, checksum=None, order=True):
        """Hosts an agent installer under /files/NAME and answers the agent's latest-version
        question with it (updateRequired, downloadUrl, the SHA-1 checksum unless `checksum` is
        given, installerParams, pgpSignature). With `order`, the agent's next nonce answer is
        "update_agent", so its next login runs the update step."""
        meta = self.host_file(name, package)
        info = self.info()
        answer = {"latestVersion": version, "updateRequired": True,
                  "downloadUrl": f"https://{info['public_host']}/files/{q(name)}",
                  "checksum": meta["digests"]["sha1"] if checksum is None else checksum,
                  "installerParams": installer_params}
        if signature is not None:
            answer["pgpSignature"] = signature
        self.set_latest_version(agent, **answer)
        if order:
            self.script(agent, {"endpoint": "nonce", "next_step": "update_agent", "times": 1})
        return answer

    def file_options(self, name, **options):
        return self.post(f"/admin/files/{q(name)}/options", options)

    def files(self):
        return self.get("/admin/files")

    def file_log(self):
        return self.get("/admin/files-log")

    def proxy_settings(self, **changes):
        return self.put("/admin/proxy", changes) if changes else self.get("/admin/proxy")

    def proxy_log(self):
        return self.get("/admin/proxy/log")
