"""Shared helpers for the end-to-end tests: a fresh agent root with the real binary."""
import base64
import hashlib
import os
import shutil
import subprocess
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

REPO = Path(__file__).resolve().parents[2]
AES_KEY = os.urandom(16)


def agent_binary() -> Path:
    path = os.environ.get("TAVO_AGENT_BINARY") or REPO / "build/release/bin/tavo-agent"
    return Path(path)


@pytest.fixture
def agent_root(tmp_path):
    root = tmp_path / "agent"
    (root / "bin").mkdir(parents=True)
    shutil.copy2(agent_binary(), root / "bin/tavo-agent")
    return root


def write_deployment(root: Path, **options):
    options.setdefault("connection_file_aes_key", base64.b64encode(AES_KEY).decode())
    lines = ["[deployment]"] + [f"{k} = {v}" for k, v in options.items()]
    (root / "deployment.ini").write_text("\n".join(lines) + "\n")


def encrypt_credential(plain: str, key: bytes = AES_KEY) -> str:
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain.encode()) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return base64.b64encode(enc.update(data) + enc.finalize()).decode()


def write_connection_file(root: Path, domain="example.com", api="api.example.com",
                          ws="ws.example.com", user="org-uuid", password="org-password",
                          checksum=None, name="TAVO_Agent_Config.ini"):
    if checksum is None:
        checksum = hashlib.sha256((domain + user + password).encode()).hexdigest()
    text = (
        "[Server]\n"
        f"api_server = {api}\n"
        f"ws_server = {ws}\n"
        f"domain = {domain}\n"
        f"init1e = {encrypt_credential(user)}\n"
        f"init2e = {encrypt_credential(password)}\n"
        f"checksum = {checksum}\n"
    )
    (root / name).write_text(text)


def run_agent(root: Path, *args, timeout=30):
    return subprocess.run([str(root / "bin/tavo-agent"), *args], capture_output=True, text=True,
                          timeout=timeout)


# The stand-in server's fixtures (devserver, devserver_factory, ...).
from devserver.pytest_fixture import *  # noqa: E402,F401,F403
