"""Final results survive a server outage and a killed service: each is spooled before it is
sent and reaches the server exactly once, in order, once the server answers again."""
import stat
import time

from conftest import results, run


def spooled(root):
    d = root / "spool" / "results"
    return sorted(p for p in d.glob("*.json")) if d.exists() else []


def start_with_an_outage(devserver, enrolled):
    """Starts a two-action job, then the server refuses everything while the first action's
    result is being delivered, until every attempt has failed and the result lies spooled."""
    agent, uuid = enrolled
    admin = devserver.admin
    # Attempts without the production pause, so the outage outlasts all of them quickly.
    with open(agent.root / "deployment.ini", "a") as f:
        f.write("result_retry_wait_seconds = 0\n")
    admin.queue_job(uuid, [{"command": "set_waiting_time", "maxRuntime": 1}])
    job = admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 3},
                                 {"command": "sleep", "sleepTime": 1}])
    agent.start()
    agent.wait_log("new action: {", name="subprocess_actions-INFO.log")
    admin.add_fault("status", endpoint="*", status=503)
    agent.wait_log("10 retries => now i give up", name="subprocess_actions-INFO.log")
    agent.wait_log("left its result in the spool")
    (file,) = spooled(agent.root)
    assert stat.S_IMODE(file.stat().st_mode) == 0o600
    assert stat.S_IMODE(file.parent.stat().st_mode) == 0o700
    assert admin.job(job["jobId"])["results"] == []
    return agent, job


def assert_each_result_once_in_order(job):
    bodies = results(job)
    assert [b["msg"] for b in bodies] == ["Sleep for 3 seconds finished",
                                          "Sleep for 1 seconds finished"]
    assert not any(b.get("error_code") for b in bodies)


def test_results_refused_past_every_retry_arrive_once_after_the_outage(devserver, enrolled):
    agent, job = start_with_an_outage(devserver, enrolled)
    devserver.admin.clear_faults()
    done = devserver.admin.wait_job(job["jobId"], timeout=120)
    assert_each_result_once_in_order(done)
    assert spooled(agent.root) == []
    assert "sending the spooled result" in agent.log()


def test_a_killed_service_delivers_its_spooled_results_after_the_restart(devserver, enrolled):
    agent, job = start_with_an_outage(devserver, enrolled)
    agent.proc.kill()
    agent.proc.wait(10)
    devserver.admin.clear_faults()
    time.sleep(1)
    assert devserver.admin.job(job["jobId"])["results"] == []
    agent.start()
    agent.wait_log("sending the spooled result", timeout=60)
    # The job's handler died with the service, so the job goes no further than that result.
    devserver.admin.wait_job(job["jobId"], timeout=60, results=1)
    time.sleep(2)
    (body,) = results(devserver.admin.job(job["jobId"]))
    assert body["msg"] == "Sleep for 3 seconds finished" and not body.get("error_code")
    assert spooled(agent.root) == []


def test_a_child_delivering_its_result_at_the_deadline_is_not_killed(devserver, enrolled):
    agent, uuid = enrolled
    # The action ends well within its four seconds (a budget with room for a slow child start,
    # as under a sanitizer on a busy machine); its result takes longer to arrive.
    devserver.admin.add_fault("delay", endpoint="sendLastActionResult", seconds=8, times=1)
    job, agent = run(devserver, enrolled, [{"command": "sleep", "sleepTime": 1,
                                            "maxRuntime": 34}], results=1)
    time.sleep(2)
    (body,) = results(devserver.admin.job(job["jobId"]))
    assert body["msg"] == "Sleep for 1 seconds finished" and body["ok"] is True
    assert "running for more than" not in agent.log()
    assert "is delivering its result past its budget" in agent.log()
