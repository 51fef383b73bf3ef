"""Jobs end to end: the real agent polls the stand-in server, runs each action in an action
child and reports results, kills and crashes."""
import datetime
import os
import signal
import time

from conftest import action_children, results, run


def test_two_actions_run_in_order_and_finish_ends_the_job(devserver, enrolled):
    job, agent = run(devserver, enrolled, [{"command": "sleep", "sleepTime": 1},
                                          {"command": "sleep", "sleepTime": 2}])
    bodies = results(job)
    assert [b["msg"] for b in bodies] == ["Sleep for 1 seconds finished",
                                          "Sleep for 2 seconds finished"]
    assert all(b["ok"] is True and b["returnCode"] == 0 for b in bodies)
    assert job["state"] == "finished"
    assert "new action: {'actor': 'service', 'command': 'sleep'}" in agent.log()
    assert "new action: {" in agent.log("subprocess_actions-INFO.log")


def test_multiple_actions_with_a_failing_sub_action(devserver, enrolled):
    job, _ = run(devserver, enrolled, [{
        "actor": "multiple_actions", "command": "multiple_actions",
        "actions": [{"actor": "service", "command": "sleep", "sleepTime": 1},
                    {"actor": "nobody", "command": "nothing"}]}])
    (body,) = results(job)
    assert body["ok"] is False and body["returnCode"] == 1
    assert body["msg"] == "Multiple actions finished"
    first, second = body["actions"]
    assert first["ok"] is True
    assert second["returnCode"] == 991 and second["error_code"] == "ACTION_NOT_IMPLEMENTED"


def test_unknown_and_pending_commands_are_answered(devserver, enrolled):
    # The service's own "update" command is macOS's; Linux updates through the login flow.
    job, _ = run(devserver, enrolled, [{"command": "no_such_command"},
                                       {"command": "update"}])
    unknown, pending = results(job)
    assert (unknown["ok"], unknown["returnCode"], unknown["msg"]) == (False, 999, "no return code")
    assert pending["returnCode"] == 991 and pending["error_code"] == "ACTION_NOT_IMPLEMENTED"


def test_too_short_runtime_is_refused_without_a_child(devserver, enrolled):
    job, agent = run(devserver, enrolled, [{"command": "sleep", "sleepTime": 1,
                                            "maxRuntime": 29}], results=1)
    (body,) = results(job)
    assert body["error_code"] == "ACTION_TIMEOUT"
    assert body["msg"] == "Action got too less duration -1"
    assert "action_subprocess started" not in agent.log()


def test_overrunning_child_is_killed_and_reported(devserver, enrolled):
    job, agent = run(devserver, enrolled, [{"command": "sleep", "sleepTime": 60,
                                            "maxRuntime": 32}], results=1)
    (body,) = results(job)
    assert body["error_code"] == "ACTION_KILLED"
    assert "without sending sendLastActionResult" in body["msg"]
    assert "running for more than" in agent.log()
    assert not action_children(agent.root)


def test_encrypted_action_runs_and_logs_nothing_below_fatal(devserver, enrolled):
    job, agent = run(devserver, enrolled, [{"command": "sleep", "sleepTime": 1,
                                            "secretNote": "do-not-log-me"}], encrypt=True)
    (body,) = results(job)
    assert body["ok"] is True
    log = agent.log("subprocess_actions-INFO.log") + agent.log("subprocess_actions-DEBUG.log")
    assert "do-not-log-me" not in log
    assert "Disabling logging for security reasons" in log
    assert "new action: {" not in log
    assert "finished with result True" in log


def test_child_killed_from_outside_is_reported_as_crashed(devserver, enrolled):
    agent, uuid = enrolled
    job = devserver.admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 60}])
    agent.start()
    agent.wait_log("action_subprocess started")
    for pid in action_children(agent.root):
        os.kill(pid, signal.SIGKILL)
    job = devserver.admin.wait_job(job["jobId"], timeout=60, results=1)
    (body,) = results(job)
    assert body["error_code"] == "ACTION_CRASHED"
    assert "exited with -9" in body["msg"]


def test_stop_during_a_long_action_ends_promptly_and_kills_the_child(devserver, enrolled):
    agent, uuid = enrolled
    devserver.admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 3600,
                                      "maxRuntime": 7200}])
    agent.start()
    agent.wait_log("action_subprocess started")
    assert action_children(agent.root)
    begin = time.time()
    agent.stop(timeout=15)
    assert time.time() - begin < 7
    assert not action_children(agent.root)


def test_server_kill_ends_a_sleep_within_about_31_seconds(devserver, enrolled):
    agent, uuid = enrolled
    job = devserver.admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 600,
                                            "maxRuntime": 900}])
    agent.start()
    deadline = time.time() + 60
    while not devserver.admin.job_updates(job["jobId"])["updates"]:
        assert time.time() < deadline, "no status update"
        time.sleep(0.2)
    devserver.admin.kill(job["jobId"])
    asked = time.time()
    job = devserver.admin.wait_job(job["jobId"], timeout=90, results=1)
    # The next report (at most 10 s later) carries the kill; the child ends 30 s after that.
    assert time.time() - asked < 50
    (body,) = results(job)
    assert body["error_code"] == "ACTION_CRASHED"
    assert "KILL Flag from Server" in agent.log("subprocess_actions-INFO.log")
    updates = devserver.admin.job_updates(job["jobId"])["updates"]
    numbers = [u["body"]["sequenceNumber"] for u in updates]
    assert numbers == sorted(numbers) and len(set(numbers)) == len(numbers)


def test_a_job_another_handler_holds_is_not_started_twice(devserver, enrolled):
    agent, uuid = enrolled
    admin = devserver.admin
    # One job per poll: a short poll interval first, then the long job, then the same
    # jobTaskHardwareId again from a server that hands it out although the agent reports it.
    admin.queue_job(uuid, [{"command": "set_waiting_time", "maxRuntime": 1}])
    held = admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 90, "maxRuntime": 150}])
    again = admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 1}],
                            jobTaskHardwareId=held["jobTaskHardwareId"],
                            ignore_running_jobs=True)
    agent.start()
    agent.wait_log(f"JobHandler: job {again['jobId']} already processed", timeout=80)
    log = agent.log()
    assert f"getNextJob: jobId {again['jobId']} already in other jobs: True" in log
    assert log.count("action_subprocess started") == 1
    assert agent.log("subprocess_actions-INFO.log").count("new action_subprocess pid") == 1
    assert len(action_children(agent.root)) == 1
    assert admin.job(held["jobId"])["results"] == []  # still running
    assert admin.job(again["jobId"])["results"] == []


def test_undecryptable_payload_is_reported_without_a_child(devserver, enrolled):
    job, agent = run(devserver, enrolled, [{"command": "sleep", "sleepTime": 1,
                                            "encrypted_payload": {"ciphertext": "bm9wZQ==",
                                                                  "nonce": "AAAA"}}],
                     results=1)
    (body,) = results(job)
    assert (body["ok"], body["error_code"]) == (False, "ACTION_DECRYPTION_FAILED")
    assert body["msg"] == "Failed to decrypt action payload"
    assert "action_subprocess started" not in agent.log()


def test_a_later_action_removes_old_work_directories_but_not_kept_ones(devserver, enrolled):
    agent, uuid = enrolled
    work = agent.root / "work"
    # Two days old, so the pass removes them even on a machine up for less than an hour.
    old = time.time() - 2 * 86400
    finished, kept = work / "777001", work / "777002"
    for directory in (finished, kept):
        (directory / "sub").mkdir(parents=True)
        (directory / "sub" / "result.txt").write_text("done")
    future = datetime.datetime.now() + datetime.timedelta(hours=3)
    (kept / "ttl.txt").write_text(future.isoformat())
    for directory in (finished, kept):
        for path in [directory / "sub" / "result.txt", directory / "sub", directory / "ttl.txt",
                     directory]:
            if path.exists():
                os.utime(path, (old, old))
    job, _ = run(devserver, enrolled, [{"command": "sleep", "sleepTime": 1}])
    assert job["state"] == "finished"
    assert not finished.exists()
    assert (kept / "sub" / "result.txt").exists()
    assert (work / str(job["jobTaskHardwareId"])).is_dir()
