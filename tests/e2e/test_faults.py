"""The agent against a server, a machine and a clock that misbehave.

Whatever goes wrong, the agent keeps running, never acts on a reply that the server did not
sign, never takes a forged acknowledgement for a delivered result, never reports a failure as
a success, and once the fault is gone every result reaches the server exactly once and the
agent is back to polling."""
import datetime
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import action_children, results, start_agent

ACTIONS_LOG = "subprocess_actions-INFO.log"
MIB = 1024 * 1024
FAKETIME_LIB = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1")


def last_request_seq(admin):
    requests = admin.requests()
    return requests[-1]["seq"] if requests else 0


def requests_to(admin, uuid, endpoint, since):
    return [r for r in admin.requests(agent=uuid, endpoint=endpoint, since=since)]


def poll_fast(agent, uuid, admin, retry_wait=1):
    """Result attempts a second apart and a poll interval of one second, so that each case
    runs through its fault and its recovery within a minute."""
    with open(agent.root / "deployment.ini", "a") as f:
        f.write(f"result_retry_wait_seconds = {retry_wait}\n")
    return admin.queue_job(uuid, [{"command": "set_waiting_time", "maxRuntime": 1}])


def assert_back_to_polling(admin, uuid, agent, since, timeout=60):
    assert agent.proc.poll() is None, "the agent ended"
    deadline = time.time() + timeout
    while not requests_to(admin, uuid, "getNextJob", since):
        assert time.time() < deadline, "the agent polls no more"
        time.sleep(0.2)
    assert agent.proc.poll() is None, "the agent ended"


def assert_each_once(job, messages):
    bodies = results(job)
    assert [b["msg"] for b in bodies] == messages
    assert all(b["ok"] is True and b["returnCode"] == 0 and not b.get("error_code")
               for b in bodies), bodies


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


# ------------------------------------------------------------------ result delivery

TWO_SLEEPS = [{"command": "sleep", "sleepTime": 3}, {"command": "sleep", "sleepTime": 1}]
TWO_MESSAGES = ["Sleep for 3 seconds finished", "Sleep for 1 seconds finished"]

# The first two deliveries of the first result meet the fault. Forged answers (run_handler
# False) come from something that is not the server: the server never saw the result.
RESULT_FAULTS = [
    pytest.param({"kind": "drop"}, "Got no response", id="drop"),
    pytest.param({"kind": "status", "status": 500}, "Got 500", id="status-500"),
    pytest.param({"kind": "unsigned", "run_handler": False},
                 "Missing Header X-MYHASH-B64 or X-MYSIGN-B64 or X-MYPUB-B64", id="unsigned"),
    pytest.param({"kind": "unknown_key", "run_handler": False}, "Wrong Public Key",
                 id="unknown_key"),
    pytest.param({"kind": "tamper", "run_handler": False}, "Hash Missmatch", id="tamper"),
    pytest.param({"kind": "oversize", "run_handler": False}, "reply body larger than",
                 id="oversize"),
    pytest.param({"kind": "tls_refuse"}, "Got no response", id="tls_refuse"),
]


@pytest.mark.parametrize("fault,log_line", RESULT_FAULTS)
def test_a_result_delivery_fault_costs_no_result_and_sends_none_twice(devserver, enrolled,
                                                                      fault, log_line):
    agent, uuid = enrolled
    admin = devserver.admin
    poll_fast(agent, uuid, admin)
    job = admin.queue_job(uuid, TWO_SLEEPS)
    agent.start()
    agent.wait_log("new action: {", name=ACTIONS_LOG)
    since = last_request_seq(admin)
    endpoint = "*" if fault["kind"] == "tls_refuse" else "sendLastActionResult"
    admin.add_fault(endpoint=endpoint, times=2, **fault)
    done = admin.wait_job(job["jobId"], timeout=90)
    assert_each_once(done, TWO_MESSAGES)
    assert admin.faults() == []
    assert log_line in agent.log(ACTIONS_LOG)
    sent = requests_to(admin, uuid, "sendLastActionResult", since)
    if fault["kind"] == "tls_refuse":
        refused = [r for r in admin.requests(since=since) if r["status"] == "tls_refused"]
        assert len(refused) == 2
    else:
        # Each refused answer was followed by exactly one more attempt, the accepted one by none.
        assert [r["faults"] for r in sent] == [[fault["kind"]]] * 2 + [[], []]
    assert_back_to_polling(admin, uuid, agent, last_request_seq(admin))


# ------------------------------------------------------------------ forged job records

def forged_record():
    now = now_iso()
    return {"jobId": 4242, "jobTaskId": 4242, "jobTaskHardwareId": 424242, "actionId": 1,
            "stackPosition": 0, "actor": "service", "command": "execute",
            "arg1": "touch forged-marker", "guiAction": "forged", "executeAt": now,
            "serverTime": now, "maxRuntime": 600}


@pytest.mark.parametrize("kind,log_line", [
    ("unsigned", "Missing Header X-MYHASH-B64"),
    ("unknown_key", "Wrong Public Key"),
    ("tamper", "Hash Missmatch"),
    ("oversize", "reply body larger than"),
])
def test_a_job_record_the_server_did_not_sign_is_never_run(devserver, enrolled, kind, log_line):
    agent, uuid = enrolled
    admin = devserver.admin
    first = poll_fast(agent, uuid, admin)
    agent.start()
    admin.wait_job(first["jobId"], timeout=60)
    admin.add_fault(kind, endpoint="getNextJob", times=1, run_handler=False,
                    body=forged_record())
    job = admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 1}])
    done = admin.wait_job(job["jobId"], timeout=90)
    assert_each_once(done, ["Sleep for 1 seconds finished"])
    assert admin.faults() == []
    log = agent.log()
    assert log_line in log
    assert "getNextJob returned: 4242/" not in log
    assert not (agent.root / "work" / "424242").exists()
    assert not list(agent.root.rglob("forged-marker"))
    assert not admin.agent(uuid).get("orphan_results")
    assert_back_to_polling(admin, uuid, agent, last_request_seq(admin))


# ------------------------------------------------------------------ the action child killed

def test_a_killed_action_child_is_reported_as_a_failure_and_the_job_goes_on(devserver,
                                                                           enrolled):
    agent, uuid = enrolled
    admin = devserver.admin
    poll_fast(agent, uuid, admin)
    job = admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 60},
                                 {"command": "sleep", "sleepTime": 1}])
    agent.start()
    agent.wait_log("action_subprocess started")
    (child,) = action_children(agent.root)
    os.kill(child, signal.SIGKILL)
    done = admin.wait_job(job["jobId"], timeout=90)
    killed, second = results(done)
    assert (killed["ok"], killed["error_code"]) == (False, "ACTION_CRASHED")
    assert killed["returnCode"] != 0
    assert "exited with -9 without sending sendLastActionResult" in killed["msg"]
    assert (second["ok"], second["msg"]) == (True, "Sleep for 1 seconds finished")
    assert_back_to_polling(admin, uuid, agent, last_request_seq(admin))


# ------------------------------------------------------------------ disk full

@pytest.fixture
def full_disk():
    """Mounts a small file system at a path and fills it; unmounted afterwards."""
    if os.geteuid() != 0:
        pytest.skip("a small file system of the test's own needs root")
    mounted = []

    def make(path: Path, size="256k", fill=True):
        path.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs",
                        str(path)], check=True)
        mounted.append(path)
        if fill:
            subprocess.run(["dd", "if=/dev/zero", f"of={path}/filler", "bs=4k"],
                           capture_output=True)
    yield make
    for path in mounted:
        subprocess.run(["umount", "-l", str(path)], check=False)


def test_results_are_delivered_when_the_spool_disk_is_full(devserver, enrolled, full_disk):
    agent, uuid = enrolled
    admin = devserver.admin
    poll_fast(agent, uuid, admin)
    shutil.rmtree(agent.root / "spool", ignore_errors=True)
    full_disk(agent.root / "spool")
    job = admin.queue_job(uuid, TWO_SLEEPS)
    agent.start()
    done = admin.wait_job(job["jobId"], timeout=90)
    assert_each_once(done, TWO_MESSAGES)
    assert "unable to spool the action result" in agent.log(ACTIONS_LOG)
    assert_back_to_polling(admin, uuid, agent, last_request_seq(admin))
    agent.stop()


def test_a_download_into_a_full_disk_fails_as_a_failure(devserver, enrolled, full_disk):
    agent, uuid = enrolled
    admin = devserver.admin
    poll_fast(agent, uuid, admin)
    admin.host_file("big.bin", os.urandom(2 * MIB))
    job = admin.queue_job(uuid, [
        {"command": "download2", "maxRuntime": 600, "downloads": [
            {"filename_after_download": "big.bin",
             "sources": [{"url": f"{devserver.base_url}/files/big.bin"}]}]},
        {"command": "sleep", "sleepTime": 1}])
    # Room for the job's own small files, not for the download.
    full_disk(agent.root / "work", size="1m", fill=False)
    agent.start()
    done = admin.wait_job(job["jobId"], timeout=120)
    download, sleep = results(done)
    assert download["ok"] is False and download["returnCode"] != 0, download
    assert (sleep["ok"], sleep["msg"]) == (True, "Sleep for 1 seconds finished")
    assert "No space left on device" in agent.log(ACTIONS_LOG)
    assert_back_to_polling(admin, uuid, agent, last_request_seq(admin))
    agent.stop()


# ------------------------------------------------------------------ the wall clock jumps

@pytest.mark.parametrize("jump", ["+25m", "-25m"])
def test_a_wall_clock_jump_changes_no_wait(devserver, enrolled, tmp_path, jump):
    if not FAKETIME_LIB.exists():
        pytest.skip("moving the wall clock of one process needs libfaketime (package faketime)")
    agent, uuid = enrolled
    admin = devserver.admin
    clock = tmp_path / "faketime"
    clock.write_text("+0\n")
    env = dict(os.environ, LD_PRELOAD=str(FAKETIME_LIB), FAKETIME_TIMESTAMP_FILE=str(clock),
               FAKETIME_CACHE_DURATION="1", FAKETIME_DONT_FAKE_MONOTONIC="1")
    if "ASAN_OPTIONS" in env:  # the sanitizer runtime then no longer comes first
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    poll_fast(agent, uuid, admin)
    # A budget of 10 s: a wait measured on the wall clock would kill the child at a jump ahead.
    job = admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 4, "maxRuntime": 40},
                                 {"command": "sleep", "sleepTime": 1}])
    agent.proc = start_agent(agent.root, env=env)
    agent.wait_log("new action: {", name=ACTIONS_LOG)
    clock.write_text(jump + "\n")
    done = admin.wait_job(job["jobId"], timeout=90)
    assert_each_once(done, ["Sleep for 4 seconds finished", "Sleep for 1 seconds finished"])
    assert "running for more than" not in agent.log()
    # The main loop now waits with the clock moved: a wait on the wall clock would last
    # 25 minutes after a jump back.
    later = admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 1}])
    assert_each_once(admin.wait_job(later["jobId"], timeout=90),
                     ["Sleep for 1 seconds finished"])
    assert agent.proc.poll() is None
    # The agent's clock did move: its latest log line is stamped about 25 minutes off.
    stamp = agent.log().strip().splitlines()[-1][:19]
    offset = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S") - datetime.datetime.now()
    expected = 25 * 60 if jump.startswith("+") else -25 * 60
    assert abs(offset.total_seconds() - expected) < 120, offset
