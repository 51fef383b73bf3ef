"""Jobs with a non-positive identifier: the agent runs their record and then ends the job
without asking for the next action."""


def test_negative_job_id_takes_kill_and_stdin_and_ends_with_its_result(devserver, agent):
    admin = devserver.admin
    admin.queue_job(agent.uuid, [{"command": "execute", "arg1": "true"},
                                 {"command": "sleep"}], jobId=-7)
    rec = agent.get_next_job()
    assert rec["jobId"] == -7 and rec["command"] == "execute"
    admin.stdin(-7, "yes")
    assert agent.status_update(rec, 0)["stdin"] == "yes"
    admin.kill(-7)
    assert agent.status_update(rec, 1)["kill"] is True
    assert [u["sequenceNumber"] for u in admin.job_updates(-7)["updates"]] == [0, 1]
    assert agent.send_result(rec, ok=True, code=4).status == 200
    done = admin.wait_job(-7, timeout=5)
    assert done["state"] == "finished"
    assert [r["body"]["returnCode"] for r in done["results"]] == [4]
    assert agent.get_next_job()["command"] == "nothing todo"


def test_positive_job_keeps_running_after_a_result(devserver, agent):
    job = devserver.admin.queue_job(agent.uuid, [{"command": "sleep"}, {"command": "sleep"}])
    rec = agent.get_next_job()
    agent.send_result(rec)
    assert devserver.admin.job(job["jobId"])["state"] == "running"
    assert agent.get_next_action(rec)["stackPosition"] == 2
