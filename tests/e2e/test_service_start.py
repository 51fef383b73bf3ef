"""The service binary at start: no connection file, a tampered one, a stop while logging in."""
import re
import signal
import subprocess
import time

from conftest import run_agent, start_agent, write_connection_file, write_deployment

FOUR_LINES = [
    "TAVO Agent started without a connection file.",
    "Without a connection file the TAVO Agent cannot connect to the TAVO Cloud Service.",
    "Please reinstall the TAVO Agent and provide a connection file.",
    "For additional information please check the documentation.",
]


def test_without_connection_file_it_explains_and_stops(agent_root):
    result = run_agent(agent_root)
    assert result.returncode == 0, result.stderr
    log = (agent_root / "log/core_service-INFO.log").read_text()
    assert "\n".join(FOUR_LINES) in log
    assert "unable to run, STOP here" in log
    # Started by hand, the reason is on the terminal too, and where the logs are.
    assert "\n".join(FOUR_LINES) in result.stderr
    assert f"agent root {agent_root}, log files in {agent_root / 'log'}" in result.stdout
    assert not (agent_root / "current_action_json.txt").exists()
    # The DEBUG file has the same lines with the thread name.
    debug = (agent_root / "log/core_service-DEBUG.log").read_text()
    assert "MainThread" in debug


def test_tampered_connection_file_ends_with_status_99(agent_root):
    write_deployment(agent_root)
    write_connection_file(agent_root, checksum="00" * 32)
    result = run_agent(agent_root)
    assert result.returncode == 99
    assert "checksum missmatch" in (agent_root / "log/core_service-INFO.log").read_text()
    assert "The connection file failed its checks" in result.stderr


def test_server_outside_the_domain_ends_with_status_99(agent_root):
    write_deployment(agent_root)
    write_connection_file(agent_root, api="api.evilexample.com")
    assert run_agent(agent_root).returncode == 99


def test_upper_case_checksum_is_accepted_and_sigterm_stops_the_login_loop_promptly(agent_root):
    import hashlib
    write_deployment(agent_root)
    checksum = hashlib.sha256(b"example.comorg-uuidorg-password").hexdigest().upper()
    write_connection_file(agent_root, checksum=checksum)
    proc = start_agent(agent_root)
    log = agent_root / "log/core_service-INFO.log"
    deadline = time.time() + 20
    while time.time() < deadline:
        # No server answers for example.com: the first step fails and the agent backs off.
        if log.exists() and "nonce: got http error" in log.read_text():
            break
        time.sleep(0.1)
    assert "nonce: got http error" in log.read_text()
    assert (agent_root / "current_action_json.txt").exists()
    begin = time.time()
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=15) == 0
    # A stop also ends the fixed pause before each sleep: well under that pause's five seconds.
    assert time.time() - begin < 4
    assert "got stop event in register loop" in log.read_text()
    assert not (agent_root / "current_action_json.txt").exists()


def test_tampered_connection_file_found_by_a_job_handler_ends_the_service_in_order(devserver,
                                                                                   enrolled):
    """A job handler reads the connection file for each action; finding it tampered there ends
    the agent with status 99 through the main thread's orderly stop, not from the handler."""
    agent, uuid = enrolled
    devserver.admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 3},
                                     {"command": "sleep", "sleepTime": 1}])
    agent.start()
    agent.wait_log("action_subprocess started")
    # Read again by the handler before the job's second action, while the main thread sleeps.
    connection_file = agent.root / "TAVO_Agent_Config.ini"
    connection_file.write_text(re.sub(r"(?m)^checksum = .*$", "checksum = " + "00" * 32,
                                      connection_file.read_text()))
    assert agent.proc.wait(timeout=60) == 99
    log = agent.log()
    assert "checksum missmatch" in log
    assert "end main loop => bye" in log
    assert not (agent.root / "current_action_json.txt").exists()


def test_help_version_and_unknown_arguments_answer_without_running_the_service(agent_root):
    for flag in ("--help", "-h"):
        shown = run_agent(agent_root, flag)
        assert shown.returncode == 0
        assert "Usage: " in shown.stdout and "--version" in shown.stdout
        assert str(agent_root) in shown.stdout, "the agent root it would use"
    assert run_agent(agent_root, "--version").stdout == "TAVO Agent 2.4.2.89 (package 2.4.2, code 89)\n"
    (agent_root / "package.ini").write_text("version = 2.5.1\n")
    assert run_agent(agent_root, "--version").stdout.startswith("TAVO Agent 2.5.1.89 ")
    wrong = run_agent(agent_root, "--no-such-flag")
    assert wrong.returncode == 2
    assert "unknown argument '--no-such-flag'" in wrong.stderr and "Usage: " in wrong.stderr
    # None of them started the service: nothing was logged.
    assert not (agent_root / "log").exists()
