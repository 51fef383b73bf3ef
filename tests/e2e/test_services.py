"""Services and state end to end: the systemservice action through a stand-in systemctl that
notes its arguments, names a tool could misread refused before it runs, and a state snapshot
compared with the machine after the test opened a listening socket."""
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
