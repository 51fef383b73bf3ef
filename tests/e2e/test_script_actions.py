"""The script helpers and the webhook wait end to end: the real agent waits for files, processes
and calls made by the test, stops processes, describes a tree and is killed by the server.

Each test runs its cases as the actions of one job, so one agent serves them all."""
import hashlib
import http.client
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import REPO, results, run

# Process names of this run: short enough for the kernel's command name (15 bytes), distinct
# from those of another run on the same machine.
PREFIX = f"tv{os.getpid() % 100000}"
OBSERVE = 1.5  # longer than a poll interval: a wait that ignored its condition would have ended


def until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.1)


def running(pid):
    """Whether the process lives (a zombie has ended)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def pids_named(name):
    out = subprocess.run(["pgrep", "-x", name], capture_output=True, text=True).stdout
    return sorted(int(p) for p in out.split() if running(int(p)))


class Programs:
    """Processes started under names of their own (a link named so leads to the program: the
    system lists a process under the name it was started by)."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []

    def start(self, name, *args, program="/bin/sleep"):
        link = self.folder / name
        if not link.exists():
            link.symlink_to(program)
        proc = subprocess.Popen([str(link), *args])
        self.started.append(proc)
        return proc

    def end_all(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        for name in {p.args[0].rsplit("/", 1)[1] for p in self.started}:
            for pid in pids_named(name):
                os.kill(pid, signal.SIGKILL)


@pytest.fixture
def programs(tmp_path):
    folder = tmp_path / "programs"
    folder.mkdir()
    made = Programs(folder)
    yield made
    made.end_all()


def action_ids(job):
    return [a["actionId"] for a in job["actions"]]


def step_through(devserver, enrolled, cases, timeout=60):
    """Queues one job with the records of `cases` and, while each of them runs, performs its
    steps one after another. Before each step the action must still be waiting."""
    agent, uuid = enrolled
    job = devserver.admin.queue_job(uuid, [record for record, _ in cases])
    agent.start()
    admin = devserver.admin
    for index, ((record, steps), action) in enumerate(zip(cases, action_ids(job))):
        until(lambda: any(u["actionId"] == action
                          for u in admin.job_updates(job["jobId"])["updates"]),
              f"the status update of {record['command']}")
        for step in steps:
            time.sleep(OBSERVE)
            assert len(admin.job(job["jobId"])["results"]) == index, \
                f"{record} ended before {step.__name__}"
            step()
        until(lambda: len(admin.job(job["jobId"])["results"]) > index,
              f"the result of {record}", timeout)
    return admin.wait_job(job["jobId"], timeout=timeout), agent


def outcome(body):
    return body["ok"], body["returnCode"], body.get("msg"), body.get("error_code")


def test_each_wait_is_released_by_what_it_waits_for(devserver, enrolled, tmp_path, programs):
    appears, lock = tmp_path / "appears", tmp_path / "lock"
    lock.write_text("held")
    started, later = f"{PREFIX}s", f"{PREFIX}l"
    procs = {}

    def create_file():
        appears.write_text("ready")

    def delete_lock():
        lock.unlink()

    def start_process():
        procs[started] = programs.start(started, "600")

    def end_process():
        procs[started].kill()
        procs[started].wait()

    def start_later():
        procs[later] = programs.start(later, "600")

    def end_later():
        procs[later].kill()
        procs[later].wait()

    wait = {"timeout": 60}
    cases = [
        ({"command": "wait_for_file_to_exists", "files": [str(appears)], **wait}, [create_file]),
        ({"command": "wait_as_long_as_file_exists", "files": [str(lock)], **wait}, [delete_lock]),
        ({"command": "wait_for_process_to_start", "processName": started, **wait},
         [start_process]),
        ({"command": "wait_for_process_to_finish", "processName": started, **wait},
         [end_process]),
        # Not there yet: it waits for the start first, then for the end.
        ({"command": "wait_for_process_to_finish", "processName": later,
          "waitToStartFirst": True, "waitToStartFirstTimeout": 60, **wait},
         [start_later, end_later]),
    ]
    job, _ = step_through(devserver, enrolled, cases)
    bodies = results(job)
    assert [b["command"] for b in bodies] == [record["command"] for record, _ in cases]
    for body in bodies:
        assert outcome(body) == (True, 0, None, None), body


def test_each_wait_times_out(devserver, enrolled, tmp_path, programs):
    missing, kept = tmp_path / "missing", tmp_path / "kept"
    kept.write_text("stays")
    stays, never = f"{PREFIX}k", f"{PREFIX}n"
    programs.start(stays, "600")
    until(lambda: pids_named(stays), f"{stays} to run")
    short = {"timeout": 1, "interval": 1}

    def timed_out(msg):
        return False, 1, msg, "ACTION_EXECUTE_TIMEOUT"

    cases = [
        ({"command": "wait_for_file_to_exists", "files": [str(missing)], **short},
         timed_out(f"Timeout waiting for {missing} to exists, return False")),
        ({"command": "wait_as_long_as_file_exists", "files": [str(kept)], **short},
         timed_out(f"Timeout waiting for {kept} to be deleted, return False")),
        ({"command": "wait_for_process_to_start", "processName": never, **short},
         timed_out(f"Timeout waiting for {never} to start, return False")),
        ({"command": "wait_for_process_to_finish", "processName": stays, **short},
         timed_out(f"Timeout waiting for {stays} to finish, return False")),
        # The first wait running out is no failure: the action goes on without the process.
        ({"command": "wait_for_process_to_finish", "processName": never,
          "waitToStartFirst": True, "waitToStartFirstTimeout": 1, **short},
         (True, 0, None, None)),
        # Nobody calls: a time-out of its own code, without a message.
        ({"command": "wait_for_webhook_call", "port": free_port(), "bind": "127.0.0.1",
          "timeout": 1}, (False, 1, None, "ACTION_TIMEOUT")),
    ]
    job, agent = run(devserver, enrolled, [record for record, _ in cases])
    bodies = results(job)
    assert len(bodies) == len(cases)
    for body, (record, expected) in zip(bodies, cases):
        assert outcome(body) == expected, record
    assert f"{never} did not start within 1 seconds" in agent.log("subprocess_actions-INFO.log")


def test_a_kill_from_the_server_ends_a_wait_through_the_kill_timer(devserver, enrolled,
                                                                    tmp_path):
    agent, uuid = enrolled
    job = devserver.admin.queue_job(uuid, [{"command": "wait_for_file_to_exists",
                                            "files": [str(tmp_path / "never")],
                                            "timeout": 600, "maxRuntime": 900}])
    # Asked before the agent runs, so the first report is answered with the kill.
    devserver.admin.kill(job["jobId"])
    agent.start()
    job = devserver.admin.wait_job(job["jobId"], timeout=90, results=1)
    (body,) = results(job)
    assert (body["ok"], body["error_code"]) == (False, "ACTION_CRASHED")
    log = agent.log("subprocess_actions-INFO.log")
    assert "KILL Flag from Server" in log
    assert "Killme timer reached." in log


def test_stop_process_stops_a_process_and_the_children_it_forked(devserver, enrolled,
                                                                 programs):
    name = f"{PREFIX}t"
    forking = ("import os, time\n"
               "for _ in range(2):\n"
               "    if os.fork() == 0:\n"
               "        time.sleep(600)\n"
               "        os._exit(0)\n"
               "time.sleep(600)\n")
    parent = programs.start(name, "-c", forking, program=sys.executable)
    # A longer name that begins with this one is another program.
    bystander = programs.start(name + "x", "600")
    until(lambda: len(pids_named(name)) == 3, f"{name} and its two children")
    tree = pids_named(name)
    assert parent.pid in tree
    job, agent = run(devserver, enrolled, [
        {"command": "stop_process", "processName": name, "timeout": 30},
        {"command": "stop_process", "processName": f"{PREFIX}none", "timeout": 30},
    ])
    stopped, none_running = results(job)
    assert outcome(stopped) == (True, 0, None, None)
    assert outcome(none_running) == (True, 0, None, None)
    parent.wait(timeout=10)
    assert [pid for pid in tree if running(pid)] == []
    assert bystander.poll() is None
    log = agent.log("subprocess_actions-INFO.log")
    for pid in tree:
        assert f"(process {pid})" in log


def test_file_info_keeps_to_the_cap_and_to_the_base_in_a_tree_with_link_loops(
        devserver, enrolled, tmp_path):
    base, outside = tmp_path / "tree", tmp_path / "outside"
    (base / "sub/deep").mkdir(parents=True)
    outside.mkdir()
    for rel in ("a.txt", "b.txt", "sub/c.txt", "sub/deep/d.txt"):
        (base / rel).write_text(rel)
    (outside / "secret.txt").write_text("not to be seen")
    (base / "loop").symlink_to(base)
    (base / "sub/up").symlink_to(base)
    (base / "out").symlink_to(outside)
    (base / "e.txt").symlink_to(outside / "secret.txt")
    everything, second_level = str(base / "**/*"), str(base / "*/*")
    job, agent = run(devserver, enrolled, [
        {"command": "get_file_info", "files": [everything], "maxFilesPerPattern": 3,
         "checksums": ["sha256"]},
        {"command": "get_file_info", "files": [everything, second_level]},
    ])
    capped, whole = results(job)
    assert (capped["ok"], capped["returnCode"]) == (True, 0)
    infos = capped["return_data"]["file_info"]
    assert len(infos) == 3
    for info in infos:
        assert info["found"] is True and info["pattern"] == everything
        assert Path(info["fullPath"]).resolve().is_relative_to(base)
        if info["is_file"]:
            content = Path(info["fullPath"]).read_bytes()
            assert info["sha256"] == hashlib.sha256(content).hexdigest()
    assert f"{everything} matches more than 3 paths" in agent.log("subprocess_actions-INFO.log")

    reported = {}
    for info in whole["return_data"]["file_info"]:
        reported.setdefault(info["pattern"], []).append(
            str(Path(info["fullPath"]).relative_to(base)))
    # "**" enters no link; links are reported only where they lead inside the tree.
    assert sorted(reported[everything]) == sorted(
        ["a.txt", "b.txt", "sub", "sub/c.txt", "sub/deep", "sub/deep/d.txt", "sub/up", "loop"])
    # A wildcard goes through a link that stays inside the tree, never through one out of it.
    assert sorted(reported[second_level]) == sorted(
        ["sub/c.txt", "sub/deep", "sub/up",
         "loop/a.txt", "loop/b.txt", "loop/sub", "loop/loop"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path, body=b"" if method != "GET" else None)
        answer = connection.getresponse()
        return answer.status, answer.read().decode()
    finally:
        connection.close()


def test_webhook_released_past_an_idle_caller_other_methods_refused_port_in_use(
        devserver, enrolled):
    agent, uuid = enrolled
    port = free_port()
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    taken = holder.getsockname()[1]
    idle = socket.socket()
    try:
        job = devserver.admin.queue_job(uuid, [
            {"command": "wait_for_webhook_call", "url": "/release", "port": port,
             "bind": "127.0.0.1", "timeout": 60},
            {"command": "wait_for_webhook_call", "port": taken, "bind": "127.0.0.1",
             "timeout": 60},
        ])
        agent.start()
        admin = devserver.admin
        until(lambda: admin.job_updates(job["jobId"])["updates"], "the listener to open")
        # A caller that connects and sends half a request line, then nothing.
        idle.connect(("127.0.0.1", port))
        idle.sendall(b"GET /rel")
        for method in ("POST", "PUT", "DELETE"):
            assert call(port, method, "/release")[0] == 501, method
        assert call(port, "GET", "/other") == (404, "")
        assert admin.job(job["jobId"])["results"] == []
        called = subprocess.run([sys.executable, str(REPO / "devserver/tavoctl"), "call-webhook",
                                 f"http://127.0.0.1:{port}/release/now?x=1"],
                                capture_output=True, text=True, timeout=60)
        assert (called.returncode, called.stdout.strip()) == (0, "200 Webhook received")
        job = admin.wait_job(job["jobId"], timeout=90)
    finally:
        idle.close()
        holder.close()
    released, in_use = results(job)
    assert outcome(released) == (True, 0, None, None)
    assert (in_use["ok"], in_use["returnCode"], in_use["error_code"]) == (
        False, 1, "ACTION_WEBHOOK_PORT_IN_USAGE")
    assert in_use["msg"].startswith(f"Failed to create server on port {taken}: ")
    assert "webhook call from 127.0.0.1" in agent.log("subprocess_actions-INFO.log")


def test_webhook_cuts_off_idle_callers_after_its_read_timeout_and_serves_on(devserver,
                                                                             enrolled):
    agent, uuid = enrolled
    port = free_port()
    job = devserver.admin.queue_job(uuid, [
        {"command": "wait_for_webhook_call", "url": "/go", "port": port, "bind": "127.0.0.1",
         "timeout": 90}])
    agent.start()
    admin = devserver.admin
    until(lambda: admin.job_updates(job["jobId"])["updates"], "the listener to open")
    callers = []
    try:
        # One says nothing, one sends half a request line.
        for sent in (b"", b"GET /go"):
            caller = socket.create_connection(("127.0.0.1", port), timeout=30)
            caller.sendall(sent)
            callers.append((caller, time.monotonic()))
        for caller, connected in callers:
            try:
                answer = caller.recv(1024)
            except ConnectionResetError:
                answer = b""
            held = time.monotonic() - connected
            # Closed without an answer once the listener's 10 seconds had passed.
            assert answer == b"" and 9.5 <= held < 25, (answer, held)
    finally:
        for caller, _ in callers:
            caller.close()
    assert admin.job(job["jobId"])["results"] == []
    assert call(port, "GET", "/go") == (200, "Webhook received")
    (released,) = results(admin.wait_job(job["jobId"], timeout=60))
    assert outcome(released) == (True, 0, None, None)
