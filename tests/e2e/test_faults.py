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
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import (SANITIZER_MARKS, action_children, console_file, enrol,
                      install_agent, results, start_agent)
from devserver.server import DevServer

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


ARCHIVE_WORK_ID = 5150
# Each writes about as much as it reads, and the source fills more than half the disk.
# action, the file it writes (in the job's work directory)
ARCHIVE_WRITES = [
    pytest.param({"command": "gzip", "sourceFile": "big.bin"}, "big.bin.gz", id="gzip"),
    pytest.param({"command": "zip", "zipFile": "big.zip", "sources": ["big.bin"]}, "big.zip",
                 id="zip"),
    pytest.param({"command": "unzip", "sourceFile": "big.zip", "destinationDirectory": "out"},
                 "out/big.bin", id="unzip"),
]


@pytest.mark.parametrize("action,written", ARCHIVE_WRITES)
def test_an_archive_action_writing_into_a_full_disk_fails_as_a_failure(devserver, enrolled,
                                                                       full_disk, action,
                                                                       written):
    agent, uuid = enrolled
    admin = devserver.admin
    poll_fast(agent, uuid, admin)
    full_disk(agent.root / "work", size="1m", fill=False)
    work = agent.root / "work" / str(ARCHIVE_WORK_ID)
    work.mkdir()
    if action["command"] == "unzip":
        with zipfile.ZipFile(work / "big.zip", "w") as archive:
            archive.writestr("big.bin", os.urandom(600 * 1024))
    else:
        (work / "big.bin").write_bytes(os.urandom(600 * 1024))
    before = sorted(p.name for p in work.iterdir())
    job = admin.queue_job(uuid, [action, {"command": "sleep", "sleepTime": 1}],
                          jobTaskHardwareId=ARCHIVE_WORK_ID)
    agent.start()
    done = admin.wait_job(job["jobId"], timeout=120)
    archived, sleep = results(done)
    assert archived["ok"] is False and archived["returnCode"] != 0, archived
    assert "No space left on device" in archived["msg"], archived
    assert (sleep["ok"], sleep["msg"]) == (True, "Sleep for 1 seconds finished")
    # Nothing half written is left behind as if it were the output.
    assert not (work / written).exists()
    assert sorted(p.name for p in work.iterdir() if p.name != "out") == before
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


# ------------------------------------------------------------------ cases side by side

# A request of the agent gives up after 60 seconds and a failed login step waits 60 seconds
# before the next, so some of the cases below take two minutes of real time. All of them run
# side by side, each with a server and an agent of its own; each test reads its case's outcome.

CASES = {}


def case(name):
    def register(scenario):
        CASES[name] = scenario
        return scenario
    return register


class Lab:
    """One case's own stand-in servers and agent."""

    def __init__(self, base: Path, keys: Path):
        self.base, self.keys = base, keys
        self.servers, self.agents = [], []

    def server(self, state=None, port=None):
        if state is None:
            state = self.base / f"state-{len(self.servers)}"
            shutil.copytree(self.keys, state / "keys")
        srv = DevServer(str(state), port=port).start()
        self.servers.append(srv)
        return srv

    def restart(self, srv):
        """The same server again: same port, same state, a new admin port."""
        return self.server(Path(srv.state_dir), srv.port)

    def enrolled(self, srv, rehand=False):
        agent, uuid = enrol(srv.admin, install_agent(self.base / "agent"), timeout=90)
        self.agents.append(agent)
        srv.admin.settings(rehand_unlisted_jobs=rehand)
        first = poll_fast(agent, uuid, srv.admin)
        return agent, uuid, first

    def close(self):
        for agent in self.agents:
            try:
                agent.stop()
            except subprocess.TimeoutExpired:
                agent.proc.kill()
                raise AssertionError("the agent did not end on SIGTERM") from None
        for srv in self.servers:
            srv.stop()
        for agent in self.agents:
            text = console_file(agent.root).read_text(errors="replace")
            found = [mark for mark in SANITIZER_MARKS if mark in text]
            assert not found, f"sanitizer report:\n{text[-20000:]}"


@pytest.fixture(scope="module")
def side_by_side(request, tmp_path_factory, devserver_keys):
    wanted = sorted({item.callspec.params["name"] for item in request.session.items
                     if "side_by_side" in item.fixturenames})

    def run(name):
        lab = Lab(tmp_path_factory.mktemp(name), Path(devserver_keys))
        try:
            CASES[name](lab)
        except BaseException as ex:
            ex.add_note(f"agent and server files: {lab.base}")
            raise
        finally:
            lab.close()

    # The longest cases first; at most twelve agents at a time on a small machine.
    wanted.sort(key=lambda name: not name.startswith(("login", "slow")))
    with ThreadPoolExecutor(max_workers=12) as pool:
        futures = {name: pool.submit(run, name) for name in wanted}
    return {name: future.exception() for name, future in futures.items()}


def outcome_of(side_by_side, name):
    error = side_by_side[name]
    if error is not None:
        raise error


# ------------------------------------------------------------------ failed and slow requests

ECHO = {"command": "execute", "arg1": '/bin/sh -c "echo begin; sleep 2; echo end"'}
SLOW_REPLY = 65  # seconds: past the agent's request time-out of 60 seconds
SLOW_UPDATE = 15  # past the status update's time-out of 10 seconds

# endpoint, fault, agent log, what the log says
REQUEST_FAULTS = {
    "login-500": ("login", {"kind": "status", "status": 500}, None,
                  "login: got http error: Error Login: Wrong Status Code 500, sleep now"),
    "slow-login": ("login", {"kind": "delay", "seconds": SLOW_REPLY}, None,
                   "login: got http error: Error Login: Timeout Timeout was reached"),
    "poll-500": ("getNextJob", {"kind": "status", "status": 500}, None,
                 "Wrong Status Code 500"),
    "slow-poll": ("getNextJob", {"kind": "delay", "seconds": SLOW_REPLY}, None,
                  "Timeout Timeout was reached: Operation timed out after 60"),
    "statusupdate-500": ("action_statusupdate", {"kind": "status", "status": 500}, ACTIONS_LOG,
                         "got False from server, Wrong Status Code 500"),
    "slow-statusupdate": ("action_statusupdate", {"kind": "delay", "seconds": SLOW_UPDATE},
                          ACTIONS_LOG, "got False from server, Timeout Timeout was reached"),
    "slow-result": ("sendLastActionResult", {"kind": "delay", "seconds": SLOW_REPLY},
                    ACTIONS_LOG, "Unable to send Action Result to server. Got no response. "
                                 "Retry 1/10"),
}


def request_fault(lab, endpoint, fault, log_name, log_line):
    srv = lab.server()
    admin = srv.admin
    agent, uuid, first = lab.enrolled(srv)
    if endpoint == "getNextJob":
        agent.start()
        admin.wait_job(first["jobId"], timeout=60)
    admin.add_fault(endpoint=endpoint, times=1, **fault)
    job = admin.queue_job(uuid, [ECHO])
    if endpoint != "getNextJob":
        agent.start()
    done = admin.wait_job(job["jobId"], timeout=240)
    assert admin.faults() == [], "the fault was never met"
    (body,) = results(done)
    assert (body["ok"], body["returnCode"], body.get("error_code")) == (True, 0, None), body
    assert "end" in "".join(u["body"].get("stdout") or "" for u in done["updates"])
    log = agent.log(log_name) if log_name else agent.log()
    assert log_line in log
    if endpoint == "getNextJob":
        assert "Error in call_get_next_job" in log
    assert_back_to_polling(admin, uuid, agent, last_request_seq(admin))


for _name, _args in REQUEST_FAULTS.items():
    case(_name)(lambda lab, _args=_args: request_fault(lab, *_args))


@pytest.mark.parametrize("name", list(REQUEST_FAULTS))
def test_a_failed_or_slow_request_costs_no_result_and_sends_none_twice(side_by_side, name):
    outcome_of(side_by_side, name)


# ------------------------------------------------------------------ the server down

@case("login-server-down")
def server_down_during_login(lab):
    srv = lab.server()
    agent, uuid, _ = lab.enrolled(srv)
    job = srv.admin.queue_job(uuid, [ECHO])
    srv.stop()
    agent.start()
    agent.wait_log("nonce: got http error: Request Exception", timeout=60)
    srv = lab.restart(srv)
    done = srv.admin.wait_job(job["jobId"], timeout=180)
    (body,) = results(done)
    assert (body["ok"], body["returnCode"]) == (True, 0), body
    assert_back_to_polling(srv.admin, uuid, agent, last_request_seq(srv.admin))


@case("job-server-down")
def server_down_during_a_job(lab):
    srv = lab.server()
    agent, uuid, _ = lab.enrolled(srv)
    job = srv.admin.queue_job(uuid, TWO_SLEEPS)
    agent.start()
    agent.wait_log("new action: {", name=ACTIONS_LOG)
    srv.stop()
    # Back once the first result has met the closed port.
    agent.wait_log("Unable to send Action Result to server. Got no response", name=ACTIONS_LOG)
    srv = lab.restart(srv)
    done = srv.admin.wait_job(job["jobId"], timeout=120)
    assert_each_once(done, TWO_MESSAGES)
    assert_back_to_polling(srv.admin, uuid, agent, last_request_seq(srv.admin))


@pytest.mark.parametrize("name", ["login-server-down", "job-server-down"])
def test_a_server_outage_costs_no_result_and_sends_none_twice(side_by_side, name):
    outcome_of(side_by_side, name)


# ------------------------------------------------------------------ the service killed

@case("service-killed")
def service_killed_mid_action(lab):
    srv = lab.server()
    admin = srv.admin
    # The server hands a job that the agent no longer lists out again, from its first action
    # without a result: the agent keeps no list of its jobs across a restart.
    agent, uuid, _ = lab.enrolled(srv, rehand=True)
    job = admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 5},
                                 {"command": "sleep", "sleepTime": 1}])
    agent.start()
    agent.wait_log("action_subprocess started")
    agent.proc.kill()
    agent.proc.wait(10)
    deadline = time.time() + 15
    while action_children(agent.root):
        assert time.time() < deadline, "the action child outlived the service"
        time.sleep(0.1)
    time.sleep(1)
    assert admin.job(job["jobId"])["results"] == []
    before = len(agent.log())
    agent.start()
    done = admin.wait_job(job["jobId"], timeout=120)
    assert_each_once(done, ["Sleep for 5 seconds finished", "Sleep for 1 seconds finished"])
    assert [a["handed_out"] for a in done["actions"]] == [2, 1]
    assert "call getNextJob: other jobs: []" in agent.log()[before:]
    assert not admin.agent(uuid).get("orphan_results")
    # The new process polls at its default pace: every 60 seconds and the 15 of a pass.
    assert_back_to_polling(admin, uuid, agent, last_request_seq(admin), timeout=90)


@pytest.mark.parametrize("name", ["service-killed"])
def test_a_service_killed_mid_action_and_started_again_runs_the_action_once(side_by_side,
                                                                              name):
    outcome_of(side_by_side, name)


# ------------------------------------------------------------------ forged replies

FORGED = {"unsigned": "Missing Header X-MYHASH-B64", "unknown_key": "Wrong Public Key",
          "tamper": "Hash Missmatch",
          # Signed as sent, but larger than the agent reads: refused before it is read.
          "oversize": "reply body larger than"}


def forged_kill_order(lab, kind):
    """A status-update answer the server did not sign (or too large to read), ordering the
    command killed."""
    srv = lab.server()
    admin = srv.admin
    agent, uuid, _ = lab.enrolled(srv)
    admin.add_fault(kind, endpoint="action_statusupdate", times=1, run_handler=False,
                    body={"ok": True, "kill": True, "stdin": None})
    job = admin.queue_job(uuid, [ECHO])
    agent.start()
    done = admin.wait_job(job["jobId"], timeout=90)
    assert admin.faults() == []
    (body,) = results(done)
    assert (body["ok"], body["returnCode"], body.get("error_code")) == (True, 0, None), body
    assert "end" in "".join(u["body"].get("stdout") or "" for u in done["updates"])
    log = agent.log(ACTIONS_LOG)
    refused = "Exception reply body larger than" if kind == "oversize" else "Certificate missmatch"
    assert FORGED[kind] in log and f"got False from server, {refused}" in log
    assert "KILL Flag from Server" not in log
    assert_back_to_polling(admin, uuid, agent, last_request_seq(admin))


def forged_next_action(lab, kind):
    """A next action the server did not sign (or too large to read), for the job that runs:
    it is not run, the handler gives the job up and the server hands its next action out
    again."""
    srv = lab.server()
    admin = srv.admin
    agent, uuid, first = lab.enrolled(srv, rehand=True)
    agent.start()
    admin.wait_job(first["jobId"], timeout=60)
    job = admin.queue_job(uuid, [{"command": "sleep", "sleepTime": 1},
                                 {"command": "sleep", "sleepTime": 2}])
    forged = dict(forged_record(), **{k: job[k] for k in ("jobId", "jobTaskId",
                                                          "jobTaskHardwareId")})
    admin.add_fault(kind, endpoint="getNextActionForJob", times=1, run_handler=False,
                    body=forged)
    done = admin.wait_job(job["jobId"], timeout=90)
    assert admin.faults() == []
    assert_each_once(done, ["Sleep for 1 seconds finished", "Sleep for 2 seconds finished"])
    log = agent.log()
    assert FORGED[kind] in log and "Error in call_get_next_action_for_job" in log
    assert "touch forged-marker" not in log
    assert not list(agent.root.rglob("forged-marker"))
    assert not admin.agent(uuid).get("orphan_results")
    assert_back_to_polling(admin, uuid, agent, last_request_seq(admin))


for _kind in FORGED:
    case(f"forged-statusupdate-{_kind}")(lambda lab, _kind=_kind: forged_kill_order(lab, _kind))
    case(f"forged-next-action-{_kind}")(lambda lab, _kind=_kind: forged_next_action(lab, _kind))


@pytest.mark.parametrize("name", [f"forged-{where}-{kind}" for where in
                                  ("statusupdate", "next-action") for kind in FORGED])
def test_a_forged_reply_to_a_running_job_is_not_acted_on(side_by_side, name):
    outcome_of(side_by_side, name)
