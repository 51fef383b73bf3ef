"""State of the stand-in server: secrets and keys on disk, data in memory.

Everything lives in one state directory:

  ca/ca_cert.pem, ca/ca_key.pem          test CA (generated at first start)
  ca/server_cert.pem, ca/server_key.pem  TLS certificate (SAN localhost, 127.0.0.1, ::1)
  keys/signing_{0,1,2}.pem               the three RSA-2048 reply-signing keys
  keys/unknown.pem                       a fourth key that agents do not know (faults)
  secrets.json                           JWT secret, deployment values (0600)
  admin_token                            token of the admin REST API (0600)
  state.json                             orgs, agents, jobs, results, events (flushed)
  server.json                            ports and pid of the running server
  uploads/, data/, files/                uploaded files, stored documents, hosted files

All mutation happens on the server's event loop (admin and agent requests
share it), so no locks are needed.
"""
import itertools
import json
import logging
import os
import secrets
import string
import tempfile
import uuid as _uuid

from . import crypto, timeutil

log = logging.getLogger("devserver.store")

DEFAULT_SETTINGS = {
    "require_approval": False,      # new agents wait ("wait") until approved
    "timestamp_tolerance": 300,     # seconds between agent and server clock
    "clock_offset": 0,              # seconds added to the server's clock
    "token_lifetime": 3600,         # JWT lifetime in seconds
    "nonce_lifetime": 300,          # a nonce answer is usable that long
    "wake_on_queue": True,          # queueing a job sends "instantWakeup"
    "rehand_unlisted_jobs": False,  # getNextJob also hands out a running job the agent no
                                    # longer lists (lost with a restart or an ended handler)
    "features": {"hasMonitoring": False, "hasWebsocket": True, "hasLogonEvent": True},
}

IDENT_FIELDS = ("jobId", "jobTaskId", "jobTaskHardwareId", "actionId", "stackPosition", "command")
# commands that never send a result; they count as done when handed out (the agent reports no result for them)
NO_RESULT_COMMANDS = {("service", "restart"), ("service", "reauth"), ("service", "disable"),
                      ("service", "uninstall"), ("service", "set_waiting_time"),
                      ("service", "nothing todo"), ("finish", "finish")}


def _atomic_write(path, data: bytes, mode=0o644):
    d = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=d, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _random_text(n, alphabet=string.ascii_letters + string.digits):
    return "".join(secrets.choice(alphabet) for _ in range(n))


class State:
    def __init__(self, state_dir):
        self.dir = os.path.abspath(state_dir)
        for sub in ("ca", "keys", "uploads", "data", "files"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        os.chmod(self.dir, 0o700)
        self._load_secrets()
        self._load_keys()
        self._load_ca()
        self._load_data()
        # runtime only
        self.nonces = {}          # agent_uuid -> {"salt", "count", "expires"}
        self.faults = []          # see faults.py
        self.fault_ids = itertools.count(1)
        self.ws_conns = {}        # agent_uuid -> [WsConn]
        self.requests = []        # recent agent API requests
        self.request_seq = itertools.count(1)
        self.file_log = []        # download requests
        self.proxy_log = []       # CONNECT requests
        self.proxy_settings = {"auth": None, "allow_remote": False, "deny": False}
        self.dirty = False
        self.public_host = None   # "localhost:<port>", set by the server

    # ------------------------------------------------------------------ secrets and keys
    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _load_secrets(self):
        p = self.path("secrets.json")
        if os.path.exists(p):
            with open(p) as f:
                self.secrets = json.load(f)
        else:
            self.secrets = {
                "jwt_secret": secrets.token_hex(32),
                "deployment": {
                    "connection_file_aes_key": crypto.b64(os.urandom(16)),
                    "private_key_password_prefix": _random_text(20),
                    "machine_guid_salt": _random_text(14),
                },
            }
            _atomic_write(p, json.dumps(self.secrets, indent=2).encode(), 0o600)
        tp = self.path("admin_token")
        if not os.path.exists(tp):
            _atomic_write(tp, secrets.token_hex(24).encode(), 0o600)
        with open(tp) as f:
            self.admin_token = f.read().strip()

    def _load_keys(self):
        self.signing_keys = []
        for i in range(3):
            p = self.path("keys", f"signing_{i}.pem")
            if not os.path.exists(p):
                crypto.write_private_pem(p, crypto.new_rsa_key())
            self.signing_keys.append(crypto.load_private_pem(p))
        p = self.path("keys", "unknown.pem")
        if not os.path.exists(p):
            crypto.write_private_pem(p, crypto.new_rsa_key())
        self.unknown_key = crypto.load_private_pem(p)

    def _load_ca(self):
        ca_cert_p, ca_key_p = self.path("ca", "ca_cert.pem"), self.path("ca", "ca_key.pem")
        srv_cert_p = self.path("ca", "server_cert.pem")
        srv_key_p = self.path("ca", "server_key.pem")
        if not os.path.exists(ca_cert_p):
            key, cert = crypto.make_ca()
            crypto.write_private_pem(ca_key_p, key)
            _atomic_write(ca_cert_p, crypto.cert_pem(cert))
            for p in (srv_cert_p, srv_key_p):
                if os.path.exists(p):
                    os.unlink(p)
        if not os.path.exists(srv_cert_p):
            from cryptography import x509
            with open(ca_cert_p, "rb") as f:
                ca_cert = x509.load_pem_x509_certificate(f.read())
            key, cert = crypto.make_server_cert(crypto.load_private_pem(ca_key_p), ca_cert)
            crypto.write_private_pem(srv_key_p, key)
            _atomic_write(srv_cert_p, crypto.cert_pem(cert))
        self.ca_cert_path, self.server_cert_path, self.server_key_path = (
            ca_cert_p, srv_cert_p, srv_key_p)
        with open(ca_cert_p) as f:
            self.ca_pem = f.read()

    @property
    def deployment(self):
        return self.secrets["deployment"]

    def signing_key_b64s(self):
        return [crypto.b64(crypto.spki_der(k.public_key())) for k in self.signing_keys]

    @property
    def active_key(self):
        return self.signing_keys[self.data["active_key"]]

    # ------------------------------------------------------------------ persisted data
    def _load_data(self):
        p = self.path("state.json")
        data = {}
        if os.path.exists(p):
            try:
                with open(p) as f:
                    data = json.load(f)
            except (OSError, ValueError) as ex:
                log.error("state.json unreadable (%s); starting with empty data", ex)
        settings = json.loads(json.dumps(DEFAULT_SETTINGS))
        settings.update(data.get("settings", {}))
        self.data = {
            "settings": settings,
            "active_key": data.get("active_key", 0),
            "orgs": data.get("orgs", {}),
            "agents": data.get("agents", {}),
            "jobs": data.get("jobs", {}),
            "events": data.get("events", []),
            "scripts": data.get("scripts", {}),
            "su_answers": data.get("su_answers", {}),
            "latest_version": data.get("latest_version", {}),
            "documents": data.get("documents", []),
            "uploads": data.get("uploads", []),
            "files": data.get("files", {}),
            "counters": data.get("counters", {}),
        }
        c = self.data["counters"]
        for name, start in (("job", 1000), ("task", 5000), ("thw", 9000), ("action", 1),
                            ("hardware", 1001), ("event", 1), ("upload", 1), ("document", 1)):
            c.setdefault(name, start)

    def next_id(self, name):
        c = self.data["counters"]
        v = c[name]
        c[name] = v + 1
        self.dirty = True
        return v

    def flush(self):
        if not self.dirty:
            return
        self.dirty = False
        _atomic_write(self.path("state.json"), json.dumps(self.data, indent=1).encode(), 0o600)

    @property
    def settings(self):
        return self.data["settings"]

    def server_now(self):
        import datetime as _dt
        return timeutil.now() + _dt.timedelta(seconds=float(self.settings["clock_offset"]))

    # ------------------------------------------------------------------ events
    def event(self, agent_uuid, kind, **fields):
        ev = {"seq": self.next_id("event"), "time": timeutil.iso(timeutil.now()),
              "agent": agent_uuid, "kind": kind}
        ev.update(fields)
        self.data["events"].append(ev)
        if len(self.data["events"]) > 20000:
            del self.data["events"][:5000]
        self.dirty = True
        log.info("event %s %s %s", agent_uuid, kind,
                 {k: v for k, v in fields.items() if k != "detail"})
        return ev

    def events(self, agent_uuid=None, since=0, kinds=None):
        return [e for e in self.data["events"]
                if e["seq"] > since and (agent_uuid in (None, e["agent"]))
                and (not kinds or e["kind"] in kinds)]

    def log_request(self, entry):
        entry["seq"] = next(self.request_seq)
        self.requests.append(entry)
        if len(self.requests) > 5000:
            del self.requests[:1000]

    # ------------------------------------------------------------------ orgs
    def create_org(self, name=None, password=None):
        org_uuid = str(_uuid.uuid4())
        join_key = crypto.new_ec_key()
        from cryptography.hazmat.primitives import serialization
        org = {
            "uuid": org_uuid,
            "name": name or f"org-{org_uuid[:8]}",
            "password": password or _random_text(24),
            "join_key_pem": join_key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption()).decode(),
            "created": timeutil.iso(timeutil.now()),
        }
        self.data["orgs"][org_uuid] = org
        self.dirty = True
        return org

    def org_join_key(self, org):
        from cryptography.hazmat.primitives import serialization
        return serialization.load_pem_private_key(org["join_key_pem"].encode(), password=None)

    # ------------------------------------------------------------------ agents
    def agent(self, agent_uuid):
        return self.data["agents"].get(agent_uuid)

    def agent_by_legacy_token(self, token):
        for a in self.data["agents"].values():
            if a.get("legacy_token") == token:
                return a
        return None

    def agent_public_key(self, agent):
        from cryptography import x509
        cert = x509.load_der_x509_certificate(crypto.unb64(agent["cert_b64"]))
        return cert.public_key()

    def agent_features(self, agent):
        f = dict(self.settings["features"])
        f.update(agent.get("features") or {})
        return f

    # ------------------------------------------------------------------ scripted answers
    def _pop_scripted(self, table, agent_uuid, match):
        for key in (agent_uuid, "*"):
            queue = self.data[table].get(key) or []
            for i, entry in enumerate(queue):
                if match(entry):
                    times = entry.get("times", 1)
                    if times is not None and times <= 1:
                        queue.pop(i)
                    elif times is not None:
                        entry["times"] = times - 1
                    self.dirty = True
                    return entry
        return None

    def pop_enrolment_script(self, agent_uuid, endpoint):
        return self._pop_scripted("scripts", agent_uuid,
                                  lambda e: e.get("endpoint", "any") in ("any", endpoint))

    def pop_su_answer(self, agent_uuid):
        return self._pop_scripted("su_answers", agent_uuid, lambda e: True)

    # ------------------------------------------------------------------ jobs
    def jobs_of(self, agent_uuid):
        return [j for j in self.data["jobs"].values() if j["agent"] == agent_uuid]

    def job(self, job_id):
        return self.data["jobs"].get(str(job_id))

    def find_job(self, agent_uuid, job_id, task_id=None, thw_id=None):
        for j in self.jobs_of(agent_uuid):
            if j["jobId"] == job_id and (task_id is None or j["jobTaskId"] == task_id) and (
                    thw_id is None or j["jobTaskHardwareId"] == thw_id):
                return j
        return None

    def add_job(self, agent_uuid, actions, *, job_id=None, job_task_id=None,
                job_task_hardware_id=None, encrypt=False, execute_at=None, name=None,
                ignore_running_jobs=False):
        agent = self.agent(agent_uuid)
        if agent is None:
            raise KeyError(f"unknown agent {agent_uuid}")
        if not actions:
            raise ValueError("a job needs at least one action")
        jid = job_id if job_id is not None else self.next_id("job")
        if self.job(jid) is not None:
            raise ValueError(f"job {jid} exists")
        job = {
            "jobId": jid,
            "jobTaskId": job_task_id if job_task_id is not None else self.next_id("task"),
            "jobTaskHardwareId": (job_task_hardware_id if job_task_hardware_id is not None
                                  else self.next_id("thw")),
            "agent": agent_uuid,
            "name": name,
            "state": "queued",
            "created": timeutil.iso(timeutil.now()),
            "actions": [],
            "results": [],
            "updates": [],
            "kill": [],        # actionIds whose status updates are answered with kill
            "stdin": [],       # queued stdin texts
            # handed out even while the agent reports its jobTaskHardwareId as running
            "ignore_running_jobs": bool(ignore_running_jobs),
        }
        for pos, spec in enumerate(actions, start=1):
            job["actions"].append(self._make_action(job, agent, spec, pos, encrypt, execute_at))
        self.data["jobs"][str(jid)] = job
        self.dirty = True
        return job

    def _make_action(self, job, agent, spec, pos, encrypt_job, execute_at):
        if not isinstance(spec, dict) or not isinstance(spec.get("command"), str):
            raise ValueError("every action needs a text 'command'")
        spec = dict(spec)
        encrypt = spec.pop("encrypt", encrypt_job)
        exec_at = spec.pop("executeAt", None) or execute_at
        exec_in = spec.pop("execute_in", None)
        record = {
            "jobId": job["jobId"], "jobTaskId": job["jobTaskId"],
            "jobTaskHardwareId": job["jobTaskHardwareId"],
            "actionId": spec.pop("actionId", None) or self.next_id("action"),
            "stackPosition": spec.pop("stackPosition", pos),
            "actor": spec.pop("actor", "service"),
            "command": spec.pop("command"),
            "guiAction": spec.pop("guiAction", None),
            "arg1": spec.pop("arg1", None), "arg2": spec.pop("arg2", None),
            "arg3": spec.pop("arg3", None),
            "maxRuntime": spec.pop("maxRuntime", 3600),
        }
        if record["guiAction"] is None:
            record["guiAction"] = record["command"]
        record.update(spec)  # action-specific fields, "actions" of multiple_actions ...
        action = {"record": record, "executeAt": exec_at, "execute_in": exec_in,
                  "done": False, "handed_out": 0, "encrypted": bool(encrypt)}
        if encrypt:
            keep = {"jobId", "jobTaskId", "jobTaskHardwareId", "actionId", "stackPosition",
                    "actor", "command", "guiAction", "maxRuntime"}
            plain = {k: v for k, v in record.items()
                     if k not in keep or k in IDENT_FIELDS[:5]}
            envelope = crypto.encrypt_payload(json.dumps(plain), self.agent_public_key(agent))
            outer = {k: v for k, v in record.items() if k in keep}
            outer.update({"arg1": None, "arg2": None, "arg3": None,
                          "encrypted_payload": envelope})
            action["plaintext"] = plain
            action["record"] = outer
        return action

    def next_action(self, job):
        for a in job["actions"]:
            if not a["done"]:
                return a
        return None

    def dispatch_record(self, job, action):
        """The record as handed to the agent, with executeAt/serverTime filled in."""
        import datetime as _dt
        now = self.server_now()
        rec = dict(action["record"])
        if action.get("executeAt"):
            rec["executeAt"] = action["executeAt"]
        elif action.get("execute_in") is not None:
            if "execute_at_fixed" not in action:
                action["execute_at_fixed"] = timeutil.iso(
                    now + _dt.timedelta(seconds=float(action["execute_in"])))
            rec["executeAt"] = action["execute_at_fixed"]
        else:
            rec["executeAt"] = timeutil.iso(now)
        rec["serverTime"] = timeutil.iso(now)
        action["handed_out"] += 1
        if (rec.get("actor"), rec.get("command")) in NO_RESULT_COMMANDS:
            action["done"] = True
        self.dirty = True
        return rec

    def finish_record(self, job):
        now = timeutil.iso(self.server_now())
        job["state"] = "finished"
        job["finished"] = timeutil.iso(timeutil.now())
        self.dirty = True
        return {"jobId": job["jobId"], "jobTaskId": job["jobTaskId"],
                "jobTaskHardwareId": job["jobTaskHardwareId"], "actionId": None,
                "stackPosition": None, "actor": "finish", "command": "finish",
                "guiAction": "finish", "arg1": None, "arg2": None, "arg3": None,
                "maxRuntime": 60, "executeAt": now, "serverTime": now}

    def nothing_todo_record(self):
        now = timeutil.iso(self.server_now())
        return {"jobId": 0, "jobTaskId": 0, "jobTaskHardwareId": 0, "actionId": 0,
                "stackPosition": 0, "actor": "service", "command": "nothing todo",
                "guiAction": "nothing todo", "arg1": None, "arg2": None, "arg3": None,
                "maxRuntime": 60, "executeAt": now, "serverTime": now}

    def job_summary(self, job, full=False):
        out = {k: job[k] for k in ("jobId", "jobTaskId", "jobTaskHardwareId", "agent", "name",
                                   "state", "created")}
        out["finished"] = job.get("finished")
        out["actions"] = [{"actionId": a["record"].get("actionId"),
                           "actor": a["record"].get("actor"),
                           "command": a["record"].get("command"),
                           "done": a["done"], "handed_out": a["handed_out"],
                           "encrypted": a["encrypted"]} for a in job["actions"]]
        out["result_count"] = len(job["results"])
        out["update_count"] = len(job["updates"])
        if full:
            out["action_records"] = [a["record"] for a in job["actions"]]
            out["plaintexts"] = [a.get("plaintext") for a in job["actions"]]
            out["results"] = job["results"]
            out["updates"] = job["updates"]
            out["kill"] = job["kill"]
            out["stdin"] = job["stdin"]
        return out
