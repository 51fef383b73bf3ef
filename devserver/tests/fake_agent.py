"""A Python stand-in for the agent, written independently for the server's tests.

It reads the agent root that the admin tool wrote (connection file and
deployment.ini) on its own, creates an identity, signs messages,
talks HTTPS with the test CA, and verifies every signed reply as the agent
describes. It deliberately does not import the server's crypto module.
"""
import base64
import configparser
import datetime as dt
import hashlib
import http.client
import json
import os
import ssl
import urllib.parse
import uuid as uuidlib
import zlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric import padding as rsa_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID

PREFIX = "/tavo-agent-api-jwt/rest/{org}/{agent}"


def utc_now_iso(delta_seconds=0):
    t = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=delta_seconds)
    return t.isoformat(timespec="microseconds")


def signing_text(fields):
    out = []
    for k, v in fields:
        if v is None:
            v = "None"
        elif v is True:
            v = "True"
        elif v is False:
            v = "False"
        out.append(f"{k}:{v};")
    return "".join(out)


def read_agent_root(root):
    dep = configparser.ConfigParser(interpolation=None)
    dep.optionxform = str
    dep.read(os.path.join(root, "deployment.ini"))
    d = dict(dep["deployment"])
    with open(os.path.join(root, "TAVO_Agent_Config.ini")) as f:
        text = f.read()
    cp = configparser.ConfigParser(interpolation=None)
    cp.optionxform = str
    try:
        cp.read_string(text)
    except configparser.MissingSectionHeaderError:
        cleaned = "".join(c for c in text.upper() if c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=")
        cp.read_string(zlib.decompress(base64.b32decode(cleaned)).decode())
    s = dict(cp["Server"])
    key = base64.b64decode(d["connection_file_aes_key"])

    def dec(v):
        dcr = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
        raw = dcr.update(base64.b64decode(v)) + dcr.finalize()
        un = padding.PKCS7(128).unpadder()
        return (un.update(raw) + un.finalize()).decode()
    s["username"], s["password"] = dec(s["init1e"]), dec(s["init2e"])
    return s, d


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class FakeAgent:
    def __init__(self, agent_root, host_name="fake-host", agent_uuid=None):
        self.root = str(agent_root)
        self.server, self.deployment = read_agent_root(self.root)
        self.host = self.server["api_server"]
        self.org = self.server["username"]
        self.uuid = agent_uuid or str(uuidlib.uuid4())
        self.host_name = host_name
        self.server_keys = [base64.b64decode(k) for k in
                            self.deployment["server_signing_keys"].split(",")]
        self.ssl = ssl.create_default_context(
            cafile=os.path.join(self.root, self.deployment["ca_bundle"]))
        self.token = None
        self.nonce_answer = None
        self.make_identity()

    # ------------------------------------------------------------------ identity
    def make_identity(self, **overrides):
        self.key = ec.generate_private_key(ec.SECP256R1())
        sn = hashlib.sha1(("00000000-0000-0000-0000-000000000000_salt_" +
                           self.deployment["machine_guid_salt"]).encode()).hexdigest()
        attrs = [(NameOID.ORGANIZATION_NAME, overrides.get("O", self.org)),
                 (NameOID.ORGANIZATIONAL_UNIT_NAME, overrides.get("OU", self.host_name)),
                 (NameOID.COMMON_NAME, overrides.get("CN", self.uuid)),
                 (NameOID.SURNAME, overrides.get("SN", sn))]
        name = x509.Name([x509.NameAttribute(o, v) for o, v in attrs if v is not None])
        now = dt.datetime.now(dt.timezone.utc)
        start = overrides.get("not_before", now)
        self.cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                     .public_key(self.key.public_key())
                     .serial_number(x509.random_serial_number())
                     .not_valid_before(start)
                     .not_valid_after(overrides.get("not_after", now + dt.timedelta(days=7300)))
                     .sign(self.key, hashes.SHA256()))

    def sign(self, fields, key=None):
        sig = (key or self.key).sign(signing_text(fields).encode(), ec.ECDSA(hashes.SHA256()))
        return base64.b64encode(sig).decode()

    def join_key(self):
        return serialization.load_der_private_key(bytes.fromhex(self.server["key"]), None)

    # ------------------------------------------------------------------ transport
    def raw(self, method, path, body=None, headers=None, host=None):
        h, _, port = (host or self.host).rpartition(":")
        conn = http.client.HTTPSConnection(h, int(port), context=self.ssl, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return Reply(r.status, r.getheaders(), r.read())
        finally:
            conn.close()

    def url(self, tail, org=None):
        return PREFIX.format(org=org or self.org, agent=self.uuid) + tail

    def call(self, method, tail, obj=None, raw_body=None, auth=True, verify=True, query=None,
             headers=None):
        path = self.url(tail)
        if query:
            path += ("&" if "?" in path else "?") + urllib.parse.urlencode(query)
        hdrs = dict(headers or {})
        body = raw_body
        if obj is not None:
            body = json.dumps(obj).encode()
            hdrs["Content-Type"] = "application/json"
        if auth and self.token:
            hdrs["Authorization"] = f"Bearer {self.token}"
        reply = self.raw(method, path, body, hdrs)
        if verify:
            ok, why = self.verify_reply(reply)
            assert ok, f"reply refused: {why} ({reply.status} {reply.body[:200]!r})"
        return reply

    def verify_reply(self, reply):
        """Reply verification, as the agent does it."""
        h, s, p = (reply.header("X-MYHASH-B64"), reply.header("X-MYSIGN-B64"),
                   reply.header("X-MYPUB-B64"))
        if not (h and s and p):
            return False, "Missing Header"
        pub = base64.b64decode(p)
        if pub not in self.server_keys:
            return False, "Wrong Public Key"
        digest = hashlib.sha256(reply.body).hexdigest()
        if digest != base64.b64decode(h).hex():
            return False, "Hash Missmatch"
        try:
            serialization.load_der_public_key(pub).verify(
                base64.b64decode(s), reply.body, rsa_padding.PKCS1v15(), hashes.SHA256())
        except Exception:  # noqa: BLE001
            return False, "Hash not correctly signed"
        return True, None

    # ------------------------------------------------------------------ enrolment
    def registration(self, **overrides):
        inventory = json.dumps({"version": "v2", "hardwareList": {
            "Win32_ComputerSystem": [{"DNSHostName": self.host_name}]}, "softwareList": []})
        fields = [("username", overrides.get("username", self.server["username"])),
                  ("password", overrides.get("password", self.server["password"])),
                  ("agentUuid", self.uuid), ("hostName", self.host_name),
                  ("timestampUtcIsoString", overrides.get("timestamp", utc_now_iso())),
                  ("fullInventoryJson", inventory)]
        msg = dict(fields)
        cert_der = self.cert.public_bytes(serialization.Encoding.DER)
        msg["agentPublicKeyBase64"] = base64.b64encode(self.key.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)).decode()
        msg["agentSignatureBase64"] = self.sign(fields)
        msg["agentCertBase64"] = base64.b64encode(cert_der).decode()
        msg["serverSignatureBase64"] = self.sign(fields, self.join_key())
        return msg

    def register(self, msg=None):
        return self.call("POST", f"/auth/register?hostname={self.host_name}&version=2.4.2.89",
                         msg or self.registration())

    def nonce(self, timestamp=None):
        fields = [("agentUuid", self.uuid),
                  ("timestampUtcIsoString", timestamp or utc_now_iso())]
        msg = dict(fields)
        msg["agentSignatureBase64"] = self.sign(fields)
        msg["agentVersion"] = "2.4.2.89"
        r = self.call("POST", f"/auth/jwt_nonce?hostname={self.host_name}&version=2.4.2.89", msg)
        self.nonce_answer = r.json()
        return r

    def login(self, timestamp=None, nonce_answer=None):
        n = nonce_answer or self.nonce_answer or {}
        fields = [("agentUuid", self.uuid), ("jwtLoginCount", n.get("jwtLoginCount")),
                  ("jwtSalt", n.get("jwtSalt")),
                  ("timestampUtcIsoString", timestamp or utc_now_iso())]
        msg = dict(fields)
        msg.update({"agentSignatureBase64": self.sign(fields), "serviceStartup": True,
                    "computerStartupTimestamp": None, "agentStartupTimestamp": utc_now_iso(),
                    "agentVersion": "2.4.2.89"})
        r = self.call("POST", f"/auth/jwt_login?hostname={self.host_name}&version=2.4.2.89", msg)
        auth = r.header("Authorization")
        if auth:
            self.token = auth.split(" ")[1]
        return r

    def enrol(self):
        """nonce -> register -> nonce -> login; returns the login reply."""
        assert self.nonce().json()["next_step"] == "register"
        assert self.register().json()["next_step"] == "nonce"
        assert self.nonce().json()["next_step"] == "login"
        r = self.login()
        assert r.json()["next_step"] == "run", r.json()
        return r

    # ------------------------------------------------------------------ jobs
    def get_next_job(self, running=()):
        return self.call("POST", "/api/getNextJob?uptimeInMs=1234", list(running)).json()

    def get_next_action(self, rec):
        return self.call("POST", "/api/getNextActionForJob/{jobId}/{jobTaskId}/"
                                 "{jobTaskHardwareId}".format(**rec)).json()

    def status_update(self, rec, seq, **fields):
        body = {"sequenceNumber": seq, "current": None, "speed": None, "total": None,
                "part": None, "stage": None}
        body.update(fields)
        body.update({k: rec.get(k) for k in ("jobId", "jobTaskId", "jobTaskHardwareId",
                                             "actionId", "stackPosition", "command")})
        return self.call("POST", "/api/action_statusupdate", body).json()

    @staticmethod
    def job_query(rec):
        return "&".join(f"{k}={rec.get(k)}" for k in ("jobId", "jobTaskId", "jobTaskHardwareId",
                                                      "actionId", "stackPosition", "command"))

    def send_result(self, rec, ok=True, code=0, msg="done", data=None):
        body = dict(rec, ok=ok, returnCode=code, msg=msg, error_code=None, return_data=data,
                    windowsLastRebootInMS=0)
        return self.call("POST", "/api/sendLastActionResult?" + self.job_query(rec), body)

    def upload(self, rec, name, data, content_type="application/octet-stream"):
        q = self.job_query(rec) + "/" + urllib.parse.quote(name)
        q += "&" + urllib.parse.urlencode({
            "JobTaskHardwareId": rec["jobTaskHardwareId"],
            "fileHashSHA1B64": base64.b64encode(hashlib.sha1(data).digest()).decode(),
            "fileHashSHA1HEX": hashlib.sha1(data).hexdigest(), "fileSize": len(data),
            "fileName": name, "fileNameWithPath": "/tmp/" + name})
        return self.call("POST", "/api/upload?" + q, raw_body=data,
                         headers={"Content-Type": content_type}, verify=False)
