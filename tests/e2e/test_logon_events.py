"""The logon-event child reads a private login-records file and reports to saveLogonInfo."""
import json
import struct
import time

USER_PROCESS = 7
# struct utmpx of glibc: type, pid, line, id, user, host, exit status, session, time,
# address, reserved.
UTMPX = struct.Struct("<h2xi32s4s32s256shhiii4i20x")


def login_record(user, line, host, pid, when):
    return UTMPX.pack(USER_PROCESS, pid, line.encode(), line[-4:].encode(), user.encode(),
                      host.encode(), 0, 0, 0, int(when), 0, 0, 0, 0, 0)


def reports(admin, uuid):
    docs = sorted(admin.documents(uuid, kind="logonInfo"), key=lambda d: d["id"])
    return [(d, json.loads(admin.document_content(d["id"]))) for d in docs]


def wait_report(admin, uuid, accept, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for doc, report in reports(admin, uuid):
            if accept(report):
                return doc, report
        time.sleep(0.3)
    raise AssertionError(f"no such logon report; got {[r for _, r in reports(admin, uuid)]}")


def test_a_new_login_record_reaches_the_server_as_a_logon(devserver, enrolled, tmp_path):
    agent, uuid = enrolled
    admin = devserver.admin
    utmp = tmp_path / "utmp"
    started = time.time() - 600
    utmp.write_bytes(login_record("e2e_alice", "tty1", "", 4001, started))
    with open(agent.root / "deployment.ini", "a") as f:
        f.write(f"utmp_path = {utmp}\nlogon_poll_seconds = 1\n")
    agent.start()

    # The first poll is a heartbeat: the session list, no events.
    doc, first = wait_report(admin, uuid, lambda r: r["logonInfoItems"])
    assert doc.get("shape_problems") == [], doc.get("shape_problems")
    assert first["logonEvents"] == []
    [alice] = first["logonInfoItems"]
    assert alice["userName"] == "e2e_alice"
    assert alice["winStationName"] == "tty1"
    assert alice["protocolType"] == "Console"
    assert alice["isRemote"] is False

    with open(utmp, "ab") as f:
        f.write(login_record("e2e_bob", "pts/7", "198.51.100.23", 4002, time.time()))

    def has_bob_logon(report):
        return any(e["strEventType"] == "Logon" and e["username"] == "e2e_bob"
                   for e in report["logonEvents"])
    doc, report = wait_report(admin, uuid, has_bob_logon)
    assert doc.get("shape_problems") == [], doc.get("shape_problems")
    [event] = report["logonEvents"]
    assert event["event"] == "LinuxLogon"
    assert event["eventArgs"] == ["pts/7", "198.51.100.23"]
    sessions = {s["userName"]: s for s in report["logonInfoItems"]}
    assert set(sessions) == {"e2e_alice", "e2e_bob"}
    assert sessions["e2e_bob"]["protocolType"] == "Remote"
    assert sessions["e2e_bob"]["clientAddress"] == "198.51.100.23"
    # Unknown to the user database: the login's process id.
    assert sessions["e2e_bob"]["sessionId"] == 4002
    log = agent.log("subprocess_event_listener-INFO.log")
    assert "logon event Logon for e2e_bob on pts/7" in log
    assert "JWT remaining seconds: " in log
