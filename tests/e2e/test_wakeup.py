"""The wake-up websocket child against the stand-in server's wss endpoint."""
import time


WS_LOG = "subprocess_ws-INFO.log"


def trust_shipped_ca(root):
    # The wake-up connection uses the system store unless told otherwise; the stand-in server's
    # certificate comes from the test CA that is shipped into the agent root.
    (root / "https_config.ini").write_text("[DEFAULT]\ncert_store = certifi\nverify = True\n")


def ws_events(admin, uuid, since=0):
    return [e for e in admin.events(uuid, since=since, kinds=["ws"])]


def wait_connected(admin, uuid, since=0, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for e in ws_events(admin, uuid, since):
            if e["detail"].startswith("connected over"):
                return e
        time.sleep(0.2)
    raise AssertionError(f"no wake-up connection; ws events: {ws_events(admin, uuid, since)}")


def last_seq(admin, uuid):
    events = admin.events(uuid)
    return events[-1]["seq"] if events else 0


def test_a_wake_up_ends_a_long_poll_wait(devserver, enrolled):
    agent, uuid = enrolled
    admin = devserver.admin
    trust_shipped_ca(agent.root)
    admin.queue_job(uuid, [{"command": "set_waiting_time", "maxRuntime": 3600}])
    agent.start()
    assert wait_connected(admin, uuid)["detail"] == "connected over wss"
    agent.wait_log("sleeping for 3600 seconds", timeout=90)
    job = admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 1}])  # sends instantWakeup
    admin.wait_job(job["jobId"], timeout=60, results=1)
    log = agent.log()
    waiting = log.index("sleeping for 3600 seconds")
    assert waiting < log.index("Sleep has been interrupted by event while waiting", waiting)
    ws_log = agent.log(WS_LOG)
    assert "wakupe event" in ws_log
    token = admin.agent(uuid)["legacy_token"]
    assert token
    for name in (agent.root / "log").iterdir():
        assert token not in name.read_text(errors="replace"), name


def test_a_refused_wss_handshake_is_not_retried_over_plain_ws(devserver, enrolled):
    agent, uuid = enrolled
    admin = devserver.admin
    trust_shipped_ca(agent.root)
    admin.add_fault("status", endpoint="wakeupservice", status=503, times=1)
    agent.start()
    assert wait_connected(admin, uuid)["detail"] == "connected over wss"
    ws_log = agent.log(WS_LOG)
    assert "Unable to connect to websocket server wss://" in ws_log
    assert "try with fallback url" not in ws_log
    assert "Sleep for 10 seconds for next try" in ws_log


def test_an_untrusted_server_certificate_fails_the_handshake(devserver, enrolled):
    agent, uuid = enrolled
    admin = devserver.admin
    # The system store does not know the test CA, and verify=False only skips the host name.
    (agent.root / "https_config.ini").write_text("[DEFAULT]\ncert_store = system\nverify = False\n")
    agent.start()
    agent.wait_log("Sleep for 10 seconds for next try", name=WS_LOG)
    assert "certificate verify failed" in agent.log(WS_LOG)
    assert not [e for e in ws_events(admin, uuid) if e["detail"].startswith("connected over")]


def test_the_agent_reconnects_after_the_server_closed_the_socket(devserver, enrolled):
    agent, uuid = enrolled
    admin = devserver.admin
    trust_shipped_ca(agent.root)
    agent.start()
    wait_connected(admin, uuid)
    since = last_seq(admin, uuid)
    assert admin.close_ws(uuid) == 1
    assert wait_connected(admin, uuid, since=since)["detail"] == "connected over wss"
    ws_log = agent.log(WS_LOG)
    assert "the websocket server closed the connection" in ws_log
    assert "Sleep for 10 seconds for next try" in ws_log
