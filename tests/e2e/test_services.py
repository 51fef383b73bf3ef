"""Services and state end to end: the systemservice action through a stand-in systemctl that
notes its arguments, names a tool could misread refused before it runs, and a state snapshot
compared with the machine after the test opened a listening socket."""
import json
import random
import socket

import pytest

from conftest import results, run

# Notes each call's arguments in angle brackets, one call a line, and answers like systemctl.
SYSTEMCTL = """#!/bin/sh
for a in "$@"; do printf '<%s>' "$a"; done >> "{calls}"
echo >> "{calls}"
case "$1" in
  is-active) echo active ;;
  list-units) printf 'cron.service loaded active running Cron\\nssh.service loaded active running SSH\\n' ;;
esac
exit 0
"""


@pytest.fixture
def systemctl(enrolled, tmp_path):
    agent, _ = enrolled
    calls = tmp_path / "systemctl-calls"
    tool = tmp_path / "systemctl"
    tool.write_text(SYSTEMCTL.format(calls=calls))
    tool.chmod(0o755)
    with open(agent.root / "deployment.ini", "a") as ini:
        ini.write(f"systemctl_path = {tool}\n")
    (agent.root / "tavo_agent_features.ini").write_text(
        "[features]\nenabled_features = execute_commands\n")
    return calls


def service_action(command, name):
    return {"actor": "systemservice", "command": command, "service_name": name,
            "maxRuntime": 120}


def test_start_stop_and_restart_reach_systemctl_with_the_name_after_the_end_of_options(
        devserver, enrolled, systemctl):
    actions = [service_action("start", "cron"), service_action("Stop", "cron"),
               service_action("restart", "my unit")]
    job, _ = run(devserver, enrolled, actions)
    bodies = results(job)
    assert [(b["ok"], b["returnCode"], b["msg"]) for b in bodies] == [
        (True, 0, "Service 'cron' started successfully."),
        (True, 0, "Service 'cron' stopped successfully."),
        (True, 0, "Service 'my unit' restarted successfully."),
    ]
    assert bodies[1]["return_data"] == {"service_name": "cron", "operation": "stop",
                                        "success": True}
    assert systemctl.read_text() == "<start><--><cron>\n<stop><--><cron>\n<restart><--><my unit>\n"


@pytest.mark.parametrize("name,reason", [
    ("-H", 'must not start with "-"'),
    ("--root=/tmp", 'must not start with "-"'),
    ("../../etc/passwd", 'must not hold "/"'),
    ("cron\nevil", "must not hold a control character"),
    ("cron\u0000evil", "must not hold a NUL character"),
])
def test_a_name_a_tool_could_misread_is_refused_before_it_runs(devserver, enrolled, systemctl,
                                                                name, reason):
    job, _ = run(devserver, enrolled, [service_action("start", name)])
    body = results(job)[0]
    assert (body["ok"], body["returnCode"], body["error_code"]) == (
        False, 1, "SERVICE_OPERATION_FAILED")
    assert body["msg"].startswith("Error starting service '") and reason in body["msg"]
    assert not systemctl.exists()


def listening_socket():
    """A TCP socket listening on loopback, on a port below the dynamic range."""
    for _ in range(50):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", random.randint(20000, 40000)))
        except OSError:
            s.close()
            continue
        s.listen()
        return s
    raise AssertionError("no free port")


def test_check_state_reports_a_port_opened_since_the_snapshot(devserver, enrolled, systemctl):
    save = {"actor": "service", "command": "save_state", "stateName": "baseline",
            "maxRuntime": 120}
    job, agent = run(devserver, enrolled, [save])
    saved = results(job)[0]
    assert saved["ok"] and saved["return_data"]["state_name"] == "baseline", saved
    assert saved["return_data"]["services_count"] == 2
    agent.stop()

    with listening_socket() as sock:
        port = sock.getsockname()[1]
        # The port as text: the machine is shared, so only this port is compared.
        check = {"actor": "service", "command": "check_state", "stateName": "baseline",
                 "includeOnlyTcpPorts": [str(port)], "maxRuntime": 120}
        job, _ = run(devserver, enrolled, [check])
    body = results(job)[0]
    assert (body["ok"], body["returnCode"], body["return_data"]) == (
        True, 0, {"has_changes": True}), body

    docs = devserver.admin.documents(kind="check_state")
    assert len(docs) == 1
    report = json.loads(devserver.admin.document_content(docs[0]["id"]))
    assert report["state_name"] == "baseline"
    assert report["delta"]["tcp_ports"]["added"] == [
        {"port": port, "address": "127.0.0.1", "process_name": "python3"}]
    assert report["delta"]["tcp_ports"]["removed"] == []
    assert report["summary"]["tcp_ports_added"] == 1
    assert report["delta"]["services"]["added"] == []
    assert [s["name"] for s in report["delta"]["services"]["unchanged"]] == ["cron", "ssh"]


@pytest.mark.parametrize("name", ["../escape", "a/b", "..", "bad name"])
def test_a_state_name_outside_the_plain_characters_is_refused(devserver, enrolled, name):
    job, _ = run(devserver, enrolled, [{"actor": "service", "command": "save_state",
                                        "stateName": name, "maxRuntime": 60}])
    body = results(job)[0]
    assert (body["ok"], body["returnCode"], body["error_code"]) == (
        False, 1, "SAVE_STATE_FAILED")
    assert body["msg"].startswith(f"Error saving state '{name}': ")
    assert not (enrolled[0].root / "escape.json").exists()
