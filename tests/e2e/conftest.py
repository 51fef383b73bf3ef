"""Shared helpers for the end-to-end tests: a fresh agent root with the real binary."""
import base64
import functools
import hashlib
import mmap
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

REPO = Path(__file__).resolve().parents[2]
AES_KEY = os.urandom(16)


def agent_binary() -> Path:
    path = os.environ.get("TAVO_AGENT_BINARY") or REPO / "build/release/bin/tavo-agent"
    return Path(path)


@functools.lru_cache(maxsize=None)
def agent_is_address_sanitized(binary: Path = None) -> bool:
    """Whether the agent was built with AddressSanitizer. Such a binary names the sanitizer's
    entry point whichever compiler built it (clang links the runtime in, g++ imports it from
    libasan), and whatever ASAN_OPTIONS the run has."""
    with open(binary or agent_binary(), "rb") as f:
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
            return image.find(b"__asan_init") >= 0


# What a sanitizer build of the agent writes when it finds a fault.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error: ", "ERROR: ThreadSanitizer")


def console_file(root: Path) -> Path:
    """Where the agent's standard output and error go: beside its root, never inside it."""
    return root.parent / f"{root.name}.console.log"


def start_agent(root: Path, **popen):
    """Starts the agent installed in `root` as a service would be, its console kept in
    console_file(root) for the report of a failed test and the sanitizer scan."""
    with open(console_file(root), "ab") as console:
        return subprocess.Popen([str(root / "bin/tavo-agent")], stdout=console,
                                stderr=subprocess.STDOUT, **popen)


@pytest.fixture(autouse=True)
def agent_consoles(request, tmp_path):
    """Fails a test whose agent reported a sanitizer fault on its console."""
    yield
    for console in sorted(tmp_path.rglob("*.console.log")):
        text = console.read_text(errors="replace")
        found = [mark for mark in SANITIZER_MARKS if mark in text]
        if found:
            pytest.fail(f"sanitizer report in {console}:\n{text[-20000:]}", pytrace=False)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    tmp_path = item.funcargs.get("tmp_path")
    if report.failed and tmp_path is not None:
        for console in sorted(Path(tmp_path).rglob("*.console.log")):
            report.sections.append((f"agent console {console.name}",
                                    console.read_text(errors="replace")[-20000:]))


def install_agent(root: Path) -> Path:
    """Puts the agent under test into a fresh agent root. A hard link, not a copy: a sanitized
    agent is hundreds of megabytes and a run makes over a hundred roots. Nothing writes the
    installed binary in place (updates rename a new one over it), so the build's copy is safe."""
    (root / "bin").mkdir(parents=True)
    try:
        os.link(agent_binary(), root / "bin/tavo-agent")
    except OSError:  # another file system
        shutil.copy2(agent_binary(), root / "bin/tavo-agent")
    return root


@pytest.fixture
def agent_root(tmp_path):
    return install_agent(tmp_path / "agent")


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
    result = subprocess.run([str(root / "bin/tavo-agent"), *args], capture_output=True,
                            text=True, timeout=timeout)
    with open(console_file(root), "a") as console:
        console.write(result.stdout + result.stderr)
    return result


class Agent:
    """The agent binary in its root, started and stopped like a service."""

    def __init__(self, root):
        self.root = root
        self.proc = None

    def start(self):
        self.proc = start_agent(self.root)

    def stop(self, timeout=15):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout)

    def log(self, name="core_service-INFO.log"):
        path = self.root / "log" / name
        return path.read_text(errors="replace") if path.exists() else ""

    def wait_log(self, text, timeout=30, name="core_service-INFO.log"):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log(name):
                return
            time.sleep(0.1)
        raise AssertionError(f"{text!r} not in {name}")


def enrol(admin, root, timeout=30):
    """Registers the agent installed in `root` with the server of `admin` and stops it, so
    the next start's first poll picks up whatever job was queued meanwhile."""
    admin.init_agent(root)
    agent = Agent(root)
    agent.start()
    agent.wait_log("begin whatsnext loop", timeout=timeout)
    agent.stop()
    return agent, admin.agents()[0]["uuid"]


@pytest.fixture
def enrolled(devserver, agent_root):
    """An agent that has registered once and is stopped (see enrol)."""
    agent, uuid = enrol(devserver.admin, agent_root)
    yield agent, uuid
    agent.stop()


def run(devserver, enrolled, actions, timeout=60, results=None, **options):
    """Queues a job, starts the agent and waits until the job finished (or has `results`
    results: after a refused or killed action the handler pauses before the next fetch)."""
    agent, uuid = enrolled
    job = devserver.admin.queue_job(uuid, actions, **options)
    agent.start()
    return devserver.admin.wait_job(job["jobId"], timeout=timeout, results=results), agent


def results(job):
    return [r["body"] for r in job["results"]]


def action_children(root=None):
    """Action children on this machine; with `root`, only those of the agent installed there
    (other agents may run on the same machine)."""
    binary = str(root / "bin/tavo-agent") + " " if root else ""
    out = subprocess.run(["pgrep", "-f", "--", binary + "--tavo-child actions"],
                         capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


# The stand-in server's fixtures (devserver, devserver_factory, ...).
from devserver.pytest_fixture import *  # noqa: E402,F401,F403
