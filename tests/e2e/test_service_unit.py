"""The systemd unit against the ways the real agent ends.

systemd's restart rule (systemd.service(5), Restart=) is applied to the exit status the agent
really has in each case: the deliberate ends must not restart it, a crash must."""
import hashlib
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import REPO, run_agent, start_agent, write_connection_file, write_deployment
from devserver.pytest_fixture import devserver, devserver_factory, devserver_keys  # noqa: F401

UNIT = REPO / "packaging/tavo-agent.service"
CLEAN_SIGNALS = {signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGPIPE}


def service_section(path: Path):
    """The [Service] settings; a repeated key adds to a list, as systemd reads it."""
    settings, section = {}, None
    for raw in path.read_text().splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
        elif section == "Service":
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def statuses(settings, key):
    """Exit codes and signals named by a setting such as RestartPreventExitStatus."""
    out = set()
    for value in settings.get(key, []):
        for word in value.split():
            out.add(int(word) if word.isdigit() else signal.Signals[word])
    return out


def restarts(settings, code=None, sig=None):
    """Whether systemd restarts the service after its main process ended with exit `code` or
    was killed by signal `sig`."""
    ending = code if sig is None else sig
    if ending in statuses(settings, "RestartPreventExitStatus"):
        return False
    if ending in statuses(settings, "RestartForceExitStatus"):
        return True
    success = statuses(settings, "SuccessExitStatus")
    clean = ending == 0 or ending in success or (sig is not None and sig in CLEAN_SIGNALS)
    policy = settings.get("Restart", ["no"])[-1]
    return {
        "no": False,
        "always": True,
        "on-success": clean,
        "on-failure": not clean,
        "on-abnormal": sig is not None and not clean,
        "on-abort": sig is not None and not clean,
        "on-watchdog": False,
    }[policy]


def stopped_while_logging_in(root):
    write_deployment(root)
    write_connection_file(root)  # example.com: no server answers, the login loop waits
    proc = start_agent(root)
    log = root / "log/core_service-INFO.log"
    deadline = time.time() + 20
    while time.time() < deadline and not (log.exists() and "try to login" in log.read_text()):
        time.sleep(0.1)
    proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=15)


def tampered_connection_file(root):
    write_deployment(root)
    write_connection_file(root, checksum=hashlib.sha256(b"other").hexdigest())
    return run_agent(root).returncode


def test_deliberate_ends_of_the_agent_do_not_restart_it_and_a_crash_does(agent_root, tmp_path):
    unit = service_section(UNIT)
    ends = {
        "no connection file": run_agent(agent_root).returncode,
        "tampered connection file": tampered_connection_file(agent_root),
        "stopped by the service manager": stopped_while_logging_in(agent_root),
    }
    assert ends["tampered connection file"] == 99
    for what, code in ends.items():
        assert not restarts(unit, code=code), what
    for crash in (signal.SIGSEGV, signal.SIGABRT, signal.SIGKILL):
        assert restarts(unit, sig=crash), crash.name
    assert restarts(unit, code=1)


def test_a_stop_answered_by_the_server_does_not_restart_the_agent(agent_root, devserver):  # noqa: F811
    devserver.admin.init_agent(str(agent_root))
    devserver.admin.script("*", {"endpoint": "nonce", "next_step": "stop"})
    proc = start_agent(agent_root, cwd=agent_root)
    code = proc.wait(timeout=30)
    assert "Agent got stop" in (agent_root / "log/core_service-INFO.log").read_text()
    assert not restarts(service_section(UNIT), code=code)


def test_a_stop_ends_only_the_agent_first_and_leaves_detached_programs_alone():
    # "mixed": SIGTERM to the agent, SIGKILL to what is left of the unit once it has exited;
    # programs started asynchronously live in scopes of their own and are not in the unit.
    assert service_section(UNIT)["KillMode"] == ["mixed"]
