"""Agent configuration files for an agent root directory (connection file, deployment settings).

- "TAVO_Agent_Config.ini": the connection file, plain or packed (zlib, then Base32)
- "deployment.ini": section [deployment] with the server's deployment values
- "devserver_ca.pem": the test CA certificate (named by `ca_bundle`)
- "package.ini": the package version, as the installed package would have it
"""
import base64
import configparser
import hashlib
import io
import os
import zlib

from . import crypto

CONNECTION_FILE = "TAVO_Agent_Config.ini"
DEPLOYMENT_FILE = "deployment.ini"
CA_FILE = "devserver_ca.pem"
# Written by the agent's package beside the program; the agent reads its version from it.
PACKAGE_FILE = "package.ini"
PACKAGE_VERSION = "2.4.2"


def connection_ini(state, org, host) -> str:
    key = crypto.unb64(state.deployment["connection_file_aes_key"])
    checksum = hashlib.sha256((host + org["uuid"] + org["password"]).encode("utf-8")).hexdigest()
    lines = ["[Server]",
             f"api_server = {host}",
             f"ws_server = {host}",
             f"domain = {host}",
             f"init1e = {crypto.aes128_ecb_encrypt(key, org['uuid'])}",
             f"init2e = {crypto.aes128_ecb_encrypt(key, org['password'])}",
             f"checksum = {checksum}",
             f"key = {crypto.join_key_hex(state.org_join_key(org))}",
             ""]
    return "\n".join(lines)


def pack(ini_text: str) -> str:
    return base64.b32encode(zlib.compress(ini_text.encode("utf-8"))).decode("ascii")


def unpack(text: str) -> str:
    cleaned = "".join(c for c in text.upper() if c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=")
    return zlib.decompress(base64.b32decode(cleaned)).decode("utf-8")


def deployment_ini(state, host, extra=None) -> str:
    cp = configparser.ConfigParser(interpolation=None)
    cp.optionxform = str
    d = state.deployment
    values = {
        "connection_file_aes_key": d["connection_file_aes_key"],
        "private_key_password_prefix": d["private_key_password_prefix"],
        "machine_guid_salt": d["machine_guid_salt"],
        "server_signing_keys": ",".join(state.signing_key_b64s()),
        "ca_bundle": CA_FILE,
        "default_api_host": host,
        "default_ws_host": host,
        # Agents set up by the stand-in server are not installed services: they must never
        # ask the machine's service manager to restart or remove anything.
        "service_manager_commands": "off",
    }
    values.update(extra or {})
    cp["deployment"] = values
    out = io.StringIO()
    cp.write(out)
    return out.getvalue()


def agent_files(state, org, host, packed=False, extra=None):
    ini = connection_ini(state, org, host)
    return {CONNECTION_FILE: pack(ini) + "\n" if packed else ini,
            DEPLOYMENT_FILE: deployment_ini(state, host, extra),
            CA_FILE: state.ca_pem,
            PACKAGE_FILE: f"version = {PACKAGE_VERSION}\n"}


_DESCRIPTIONS = {
    CONNECTION_FILE: "connection file: server, organisation, join key",
    DEPLOYMENT_FILE: "deployment settings: secrets, signing keys, CA",
    CA_FILE: "the stand-in server's test CA",
    PACKAGE_FILE: "the package version",
}


def describe(name):
    return _DESCRIPTIONS.get(name, "agent file")


# Files that hold nothing secret and that other users may read.
PUBLIC_FILES = (CA_FILE, PACKAGE_FILE)


def write_files(agent_root, files):
    os.makedirs(agent_root, exist_ok=True)
    paths = {}
    for name, text in files.items():
        p = os.path.join(agent_root, name)
        # The connection file and the deployment settings hold secrets: owner-only.
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(p, 0o644 if name in PUBLIC_FILES else 0o600)
        paths[name] = p
    return paths


def read_connection_file(path, aes_key_b64):
    """Read back a connection file the way the agent does (used by the tests)."""
    with open(path) as f:
        text = f.read()
    cp = configparser.ConfigParser(interpolation=None)
    cp.optionxform = str
    try:
        cp.read_string(text)
    except configparser.MissingSectionHeaderError:
        cp.read_string(unpack(text))
    s = cp["Server"]
    key = crypto.unb64(aes_key_b64)
    user = crypto.aes128_ecb_decrypt(key, s["init1e"])
    password = crypto.aes128_ecb_decrypt(key, s["init2e"])
    return {"api_server": s["api_server"], "ws_server": s["ws_server"], "domain": s["domain"],
            "username": user, "password": password, "checksum": s["checksum"], "key": s["key"]}
