"""Enrolment and login of the real agent binary against the stand-in server.

Each test runs the service in a temporary agent root, watches its INFO log and the server's
enrolment events, and stops it with SIGTERM (or waits for it to stop itself). The answers that
make the agent sleep a minute ("wait", "retry", a failed step) are checked up to the start of the
sleep here; what follows the sleep is covered by the unit tests in virtual time.
"""
import configparser
import datetime
import json
import platform
import signal
import socket
import subprocess
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

from conftest import start_agent
from devserver.pytest_fixture import devserver, devserver_factory, devserver_keys  # noqa: F401

ENROLMENT = ("nonce", "register", "login", "latest_version")


class Agent:
    """One agent root and the service processes started in it, one at a time."""

    def __init__(self, root):
        self.root = root
        self.proc = None
        self.mark = 0

    @property
    def log_path(self):
        return self.root / "log/core_service-INFO.log"

    def log(self):
        """The INFO log written since the last start."""
        if not self.log_path.exists():
            return ""
        return self.log_path.read_text(errors="replace")[self.mark:]

    def start(self):
        assert self.proc is None or self.proc.poll() is not None
        self.mark = len(self.log_path.read_text(errors="replace")) if self.log_path.exists() else 0
        self.proc = start_agent(self.root, cwd=self.root)

    def wait_log(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        assert text in self.log(), f"{text!r} not logged; log:\n{self.log()[-3000:]}"

    def stop(self, within=8):
        """SIGTERM; the service must end with status 0 within `within` seconds."""
        begin = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(timeout=15) == 0
        assert time.monotonic() - begin < within

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def uuid(self):
        return (self.root / "certs/agent_uuid.txt").read_text().strip()

    def identity_files(self):
        return {name: (self.root / "certs" / name).exists()
                for name in ("agent_uuid.txt", "agent_private_key.pem", "agent_cert.pem")}

    def last_login(self):
        return json.loads((self.root / "certs/last_login_data.json").read_text())

    def certificate(self):
        return x509.load_pem_x509_certificate((self.root / "certs/agent_cert.pem").read_bytes())

    def deployment(self):
        ini = configparser.ConfigParser(interpolation=None)
        ini.optionxform = str
        ini.read(self.root / "deployment.ini")
        return ini

    def set_deployment(self, key, value):
        ini = self.deployment()
        ini["deployment"][key] = value
        with open(self.root / "deployment.ini", "w") as f:
            ini.write(f)


@pytest.fixture
def agent(agent_root, devserver):  # noqa: F811
    devserver.admin.init_agent(str(agent_root))
    a = Agent(agent_root)
    yield a
    if a.proc is not None and a.proc.poll() is None:
        a.proc.kill()
        a.proc.wait()


def steps(admin, since=0, agent=None):
    """(endpoint, answer) of the enrolment events after event number `since`."""
    events = admin.events(agent, since=since)
    return [(e["kind"], e.get("next_step")) for e in events if e["kind"] in ENROLMENT]


def last_seq(admin):
    events = admin.events()
    return events[-1]["seq"] if events else 0


def enrol(agent):
    """First start up to a login, then a stop; gives the agent's UUID."""
    agent.start()
    agent.wait_log("Login successful, got jwt token")
    agent.wait_log("begin whatsnext loop")
    agent.stop()
    return agent.uuid()


def test_first_start_enrols_in_four_steps_and_a_second_start_reuses_the_identity(agent, devserver):
    admin = devserver.admin
    uuid = enrol(agent)
    assert steps(admin) == [("nonce", "register"), ("register", "nonce"), ("nonce", "login"),
                            ("login", "run")]
    log = agent.log()
    assert "Step 4: login" in log and "Step 5" not in log
    assert "Login successful, got jwt token" in log

    server_view = admin.agent(uuid)
    stored = agent.last_login()
    assert stored["agentUuid"] == uuid
    assert stored["jwtLoginCount"] == server_view["login_count"] == 1
    assert stored["lastJwtLoginTimestamp"] == server_view["last_login_ts"]
    assert stored["orgUuid"] == server_view["org"]

    # One host name for the certificate's OU, hostName at registration and the URLs.
    host = socket.gethostname()
    ou = agent.certificate().subject.get_attributes_for_oid(NameOID.ORGANIZATIONAL_UNIT_NAME)
    assert ou[0].value == server_view["host_name"] == host
    paths = [r["path"] for r in admin.requests(agent=uuid)]
    assert paths and all(f"hostname={host}&" in p for p in paths if "/auth/" in p)

    # The second start logs in with the same identity and sends the last-login data: a count
    # changed on disk shows up in the server's comparison.
    stored["jwtLoginCount"] = 7
    (agent.root / "certs/last_login_data.json").write_text(json.dumps(stored, indent=4))
    since = last_seq(admin)
    agent.start()
    agent.wait_log("Login successful, got jwt token")
    agent.stop()
    assert agent.uuid() == uuid
    assert [a["uuid"] for a in admin.agents()] == [uuid]
    events = [e for e in admin.events(uuid, since=since) if e["kind"] in ENROLMENT]
    assert [(e["kind"], e["next_step"]) for e in events] == [("nonce", "login"), ("login", "run")]
    assert "last-login data differs: agent 7/" in (events[0].get("detail") or "")
    assert agent.last_login()["jwtLoginCount"] == 2


def test_wait_for_approval_then_a_restart_logs_in(agent, devserver):
    admin = devserver.admin
    admin.settings(require_approval=True)
    agent.start()
    agent.wait_log("Agent is waiting for approval")
    agent.wait_log("sleeping for 60 seconds")
    uuid = agent.uuid()
    assert steps(admin) == [("nonce", "register"), ("register", "nonce"), ("nonce", "wait")]
    agent.stop()
    assert "Login successful" not in agent.log()
    assert "got stop event in register loop" in agent.log()

    admin.approve(uuid)
    since = last_seq(admin)
    agent.start()
    agent.wait_log("Login successful, got jwt token")
    agent.stop()
    assert steps(admin, since) == [("nonce", "login"), ("login", "run")]


def test_retry_sleeps_before_asking_again(agent, devserver):
    admin = devserver.admin
    admin.script("*", {"endpoint": "nonce", "next_step": "retry"})
    agent.start()
    agent.wait_log("Agent is retrying")
    agent.wait_log("sleeping for 60 seconds")
    time.sleep(2)
    assert steps(admin) == [("nonce", "retry")]
    assert "Step 2" not in agent.log()
    agent.stop()


@pytest.mark.parametrize("answer, endpoint, line", [
    ("stop", "nonce", "Agent got stop"),
    ("recreate_certificate", "nonce", "Agent got recreate certificate"),
    ("update_agent", "nonce", "Agent update has not worked? Installer should have restarted the "
                              "agent with new version. STOP here"),
])
def test_stopping_answers_end_the_process(agent, devserver, answer, endpoint, line):
    admin = devserver.admin
    admin.script("*", {"endpoint": endpoint, "next_step": answer})
    agent.start()
    assert agent.wait_exit() == 0
    log = agent.log()
    assert line in log
    assert "got stop event in register loop" in log
    kept = answer != "recreate_certificate"
    assert agent.identity_files() == {name: kept for name in agent.identity_files()}
    if answer == "update_agent":
        # The update check names the machine type as `uname -m` prints it, and the certificate's
        # host name.
        assert "Agent is up to date" in log
        check = [e for e in admin.events() if e["kind"] == "latest_version"][0]["detail"]
        uname = platform.uname()
        assert check["arch"] == uname.machine
        assert check["os"] == uname.system
        assert check["osversion"] == uname.release
        ou = agent.certificate().subject.get_attributes_for_oid(
            NameOID.ORGANIZATIONAL_UNIT_NAME)[0].value
        assert check["hostname"] == ou == socket.gethostname()


def expire_certificate(agent):
    """The same key and subject, valid only in the past."""
    uuid = agent.uuid()
    prefix = agent.deployment()["deployment"]["private_key_password_prefix"]
    key = serialization.load_pem_private_key(
        (agent.root / "certs/agent_private_key.pem").read_bytes(),
        password=(prefix + uuid).encode())
    old = agent.certificate()
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(old.subject).issuer_name(old.issuer)
            .public_key(key.public_key()).serial_number(old.serial_number)
            .not_valid_before(now - datetime.timedelta(days=30))
            .not_valid_after(now - datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    (agent.root / "certs/agent_cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))


@pytest.mark.parametrize("tamper", [
    lambda a: a.set_deployment("machine_guid_salt", "OtherSalt12345"),
    lambda a: a.set_deployment("private_key_password_prefix", "WrongPrefixWrongPref"),
    expire_certificate,
], ids=["other-machine-guid-hash", "wrong-password", "expired-certificate"])
def test_tampered_identity_is_replaced_by_a_new_agent(agent, devserver, tamper):
    admin = devserver.admin
    first = enrol(agent)
    tamper(agent)
    since = last_seq(admin)
    agent.start()
    agent.wait_log("Login successful, got jwt token")
    agent.stop()
    second = agent.uuid()
    assert second != first
    log = agent.log()
    assert "load_agent_uuid: Unable to load uuid" in log
    assert "load_agent_uuid_and_cert: No agent uuid found, creating new one" in log
    assert steps(admin, since, second) == [("nonce", "register"), ("register", "nonce"),
                                           ("nonce", "login"), ("login", "run")]
    assert sorted(a["uuid"] for a in admin.agents()) == sorted([first, second])


def test_timestamp_error_makes_the_next_nonce_carry_the_server_time(agent, devserver):
    admin = devserver.admin
    uuid = enrol(agent)
    admin.settings(clock_offset=3600)
    since = last_seq(admin)
    agent.start()
    agent.wait_log("Login successful, got jwt token")
    agent.stop()
    events = [e for e in admin.events(uuid, since=since) if e["kind"] in ENROLMENT]
    assert [(e["kind"], e["error_code"], e["next_step"]) for e in events] == [
        ("nonce", "timestamp_error", "nonce"), ("nonce", None, "login"), ("login", None, "run")]
    log = agent.log()
    set_line = [line for line in log.splitlines() if "Set Server Time: " in line][0]
    server_time = set_line.split("Set Server Time: ")[1].strip()
    assert f"Using server time: {server_time}, time on agent:" in log
    skew = datetime.datetime.fromisoformat(server_time) - datetime.datetime.now(
        datetime.timezone.utc)
    assert abs(skew.total_seconds() - 3600) < 120


def remove_trust(agent, devserver):
    (agent.root / "devserver_ca.pem").unlink()


def stop_server(agent, devserver):
    devserver.stop()


@pytest.mark.parametrize("break_it", [stop_server, remove_trust], ids=["down", "untrusted"])
def test_unreachable_server_makes_the_login_back_off(agent, devserver, break_it):
    break_it(agent, devserver)
    agent.start()
    agent.wait_log("nonce: got http error: Request Exception")
    agent.wait_log("sleeping for 60 seconds")
    time.sleep(3)
    log = agent.log()
    assert log.count("Step 1: nonce") == 1 and "Step 2" not in log
    assert "Update Nonce: Request Exception" in log
    agent.stop()
