"""The execute action end to end: command lines, scripts and the limited execute run by the
real agent, their output streamed in status updates, stdin and kills from the stand-in
server, time-outs, background starts and internal jobs."""
import contextlib
import datetime
import os
import random
import signal
import stat
import subprocess
import time

import pytest

from conftest import results, run

UPDATE_KEYS = {"sequenceNumber", "stdout", "stderr", "executeInfo", "jobId", "jobTaskId",
               "jobTaskHardwareId", "actionId", "stackPosition", "command"}
LIMIT_LINE = "Limit of 10000 lines reached. Stop collecting more lines"
# Prints each argument on a line of its own, in angle brackets, so empty ones show.
SHOWARGS = "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"


def updates(devserver, job_id, action_id=None):
    """The status-update bodies of a job (or of one of its actions) by sequence number."""
    bodies = [u["body"] for u in devserver.admin.job_updates(job_id)["updates"]]
    if action_id is not None:
        bodies = [b for b in bodies if b.get("actionId") == action_id]
    return sorted(bodies, key=lambda b: b["sequenceNumber"])


def output(bodies, stream="stdout"):
    return "".join(b[stream] or "" for b in bodies)


def action_ids(job):
    return [a["actionId"] for a in job["actions"]]


def outcome(body):
    return body["ok"], body["returnCode"], body.get("msg"), body.get("error_code")


def sleeping(tag):
    """Pids of the `sleep <tag>` processes (a started program shows its resolved path)."""
    out = subprocess.run(["pgrep", "-f", rf"^\S*sleep {tag}$"], capture_output=True,
                         text=True).stdout
    return [int(p) for p in out.split()]


@pytest.fixture
def tag():
    """A sleep duration nothing else on the machine uses, to find a test's own sleeps; any
    left behind are killed afterwards."""
    value = random.randint(1_000_000, 9_999_999)
    yield value
    for pid in sleeping(value):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def write_features(root, *secure_dirs):
    """A feature file without "execute_commands", so "execute" runs as the limited execute."""
    lines = ["[features]", "enabled_features = reboot"]
    if secure_dirs:
        lines.append("[restricted_execute]")
        lines += [f"dir{i} = {d}" for i, d in enumerate(secure_dirs)]
    (root / "tavo_agent_features.ini").write_text("\n".join(lines) + "\n")


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)
    return path


def wait_first_update(devserver, job_id, timeout=60):
    deadline = time.time() + timeout
    while not devserver.admin.job_updates(job_id)["updates"]:
        assert time.time() < deadline, "no status update"
        time.sleep(0.2)


def start_with_two_children(devserver, enrolled, tag, command, **fields):
    """Queues an execute of `command` and starts the agent; returns once the two `sleep <tag>`
    children it forks are running."""
    agent, uuid = enrolled
    job = devserver.admin.queue_job(uuid, [{"command": "execute", "arg1": command, **fields}])
    agent.start()
    wait_first_update(devserver, job["jobId"])
    deadline = time.time() + 10
    while len(sleeping(tag)) < 2:
        assert time.time() < deadline, "the command's children did not start"
        time.sleep(0.1)
    return agent, job


def test_command_line_is_split_unquoted_and_expanded(devserver, enrolled, monkeypatch):
    agent, _ = enrolled
    monkeypatch.setenv("TAVO_E2E_WORD", "two words")
    monkeypatch.delenv("TAVO_E2E_UNSET", raising=False)
    work = agent.root / "work" / "4242"
    script = executable(work / "showargs", SHOWARGS)
    (work / "sub").mkdir()
    # Entries beside the action's own work directory are not its files.
    (agent.root / "work" / "4241").mkdir()
    (agent.root / "work" / "4241" / "other_job.txt").write_text("x")
    (agent.root / "work" / "stray.txt").write_text("x")
    os.utime(script, ns=(1_700_000_000_123_456_000,) * 2)
    os.utime(work / "sub", ns=(1_700_000_100_000_000_000,) * 2)
    real_work = os.path.realpath(work)
    line = ("%folvane_work%\\showargs \"/tmp/dir with blanks/f\" --opt=\"a b\" 'a b' \"\" "
            "$TAVO_E2E_WORD ${TAVO_E2E_WORD}/x $TAVO_E2E_UNSET x\ty $folvane_work "
            "C:\\Windows\\sysnative\\x %folvane_work%\\data it's")
    expected = ["/tmp/dir with blanks/f", '--opt="a b"', "'a b'", "", "two words",
                "two words/x", "$TAVO_E2E_UNSET", "x\ty", real_work, "C:\\Windows\\system32\\x",
                "./data", "it", "'", "s"]

    job, _ = run(devserver, enrolled, [{"command": "execute", "arg1": line}],
                 jobTaskHardwareId=4242)
    (body,) = results(job)
    assert outcome(body) == (True, 0, None, None)
    bodies = updates(devserver, job["jobId"])
    assert output(bodies) == "".join(f"<{a}>\n" for a in expected)
    assert output(bodies, "stderr") == ""
    info = bodies[0]["executeInfo"]
    assert os.path.realpath(info["cwd"]) == real_work
    assert os.path.normpath(info["args_splitted"][0]) == os.path.join(real_work, "showargs")
    assert info["args_splitted"][1:] == expected
    assert info["messages"] == ["found executable in current working directory " + info["cwd"]]
    assert "execute_absolut_path" not in info
    assert info["files_in_cwd"] == [
        {"name": "showargs", "is_dir": False, "size": len(SHOWARGS),
         "mtime_iso": datetime.datetime.fromtimestamp(1_700_000_000).replace(
             microsecond=123456).isoformat()},
        {"name": "sub", "is_dir": True, "size": os.stat(work / "sub").st_size,
         "mtime_iso": datetime.datetime.fromtimestamp(1_700_000_100).isoformat()}]


def test_exit_status_signal_and_missing_program_are_the_return_code(devserver, enrolled):
    path = os.environ["PATH"]
    missing = "/nonexistent/tavo-e2e/prog"
    not_on_path = [f"not found on path {path}", "try to execute via shell (/bin/sh)"]
    # command line, return code, stdout, a piece of stderr, messages of the search
    cases = [
        ('sh -c "echo out; echo err >&2; exit 3"', 3, "out\n", "err", None),
        ('sh -c "kill -TERM $$"', -15, "", "", None),
        ("tavo-e2e-no-such-program --flag", 127, "", "not found", not_on_path),
        (missing, 127, "", "not found",
         [missing, "executable found on absolute path", "File does not exists " + missing,
          missing + ".exe", "executable found on absolute path",
          "File does not exists " + missing + ".exe"] + not_on_path),
        ('sh -c "seq 20000; echo done >&2; exit 7"', 7,
         "".join(f"{i}\n" for i in range(1, 10000)) + LIMIT_LINE, "done", None),
    ]
    job, _ = run(devserver, enrolled, [{"command": "execute", "arg1": c[0]} for c in cases])
    bodies = results(job)
    assert len(bodies) == len(cases)
    for (line, code, stdout, stderr, messages), body, action_id in zip(cases, bodies,
                                                                        action_ids(job)):
        assert outcome(body) == (True, code, None, None), line
        ups = updates(devserver, job["jobId"], action_id)
        assert output(ups) == stdout, line
        assert stderr in output(ups, "stderr"), line
        if messages is not None:
            assert ups[0]["executeInfo"]["messages"] == messages, line
    absolute = updates(devserver, job["jobId"], action_ids(job)[3])[0]["executeInfo"]
    assert absolute["execute_absolut_path"] is True
    assert absolute["args_splitted"] == [missing]


def test_scripts_are_written_to_the_work_directory_and_run(devserver, enrolled):
    agent, _ = enrolled
    work = agent.root / "work" / "4245"
    bash_script = ('echo "bash=${BASH_VERSION:+yes} work=$folvane_work root=$folvane"\n'
                   "echo warn >&2\nexit 5\n")
    generic = 'echo generic "$@"\n'
    job, _ = run(devserver, enrolled, [
        {"command": "execute_script", "script_type": "bash", "script_content": bash_script},
        # "script" is started directly, and a text without "#!" is no program.
        {"command": "execute_script", "script_type": "sh", "script_content": generic},
        {"command": "execute_script", "script_type": "sh", "script_content": generic,
         "execute_cmdline": "/bin/sh script one"},
        # With "#!" it runs directly: the file is written executable for its owner.
        {"command": "execute_script", "script_type": "sh",
         "script_content": "#!/bin/sh\n" + generic},
    ], jobTaskHardwareId=4245)
    bash_run, direct, with_cmdline, shebang = results(job)
    first, second, third, fourth = action_ids(job)
    real_work, real_root = os.path.realpath(work), os.path.realpath(agent.root)

    assert outcome(bash_run) == (True, 5, None, None)
    ups = updates(devserver, job["jobId"], first)
    assert output(ups) == f"bash=yes work={real_work} root={real_root}\n"
    assert output(ups, "stderr") == "warn\n"
    assert ups[0]["executeInfo"]["args_splitted"] == ["/bin/bash", "script.sh"]
    assert {"username", "options"} <= set(ups[0])
    assert (work / "script.sh").read_text() == bash_script
    # A script may carry credentials.
    assert stat.S_IMODE((work / "script.sh").stat().st_mode) & 0o077 == 0

    assert direct["ok"] is False and direct["returnCode"] == -2
    assert direct["error_code"] == "ACTION_EXECUTE_ERROR"
    assert direct["msg"].startswith("Exception in popen: ")
    assert updates(devserver, job["jobId"], second) == []

    assert outcome(with_cmdline) == (True, 0, None, None)
    assert output(updates(devserver, job["jobId"], third)) == "generic one\n"

    assert outcome(shebang) == (True, 0, None, None)
    assert output(updates(devserver, job["jobId"], fourth)) == "generic\n"
    assert (work / "script").read_text() == "#!/bin/sh\n" + generic


def test_output_streams_live_in_numbered_updates(devserver, enrolled, monkeypatch):
    agent, _ = enrolled
    monkeypatch.delenv("n", raising=False)
    loop = "for n in 1 2 3 4 5 6 7 8 9 10 11 12; do echo out$n; echo err$n >&2; sleep 1; done"
    job, _ = run(devserver, enrolled, [{"command": "execute", "arg1": f'/bin/sh -c "{loop}"'}],
                 jobTaskHardwareId=4243)
    (body,) = results(job)
    assert outcome(body) == (True, 0, None, None)
    bodies = updates(devserver, job["jobId"])
    assert [b["sequenceNumber"] for b in bodies] == list(range(len(bodies)))
    record = job["action_records"][0]
    for b in bodies:
        assert set(b) == UPDATE_KEYS
        assert all(b[k] == record[k] for k in UPDATE_KEYS - {"sequenceNumber", "stdout",
                                                              "stderr", "executeInfo"})
        assert all(b[s] is None or b[s].strip() for s in ("stdout", "stderr"))

    first, later = bodies[0], bodies[1:]
    assert first["stdout"] is None and first["stderr"] is None
    info = first["executeInfo"]
    assert os.path.realpath(info["cwd"]) == os.path.realpath(agent.root / "work" / "4243")
    assert info["args_splitted"] == ["/bin/sh", "-c", loop]
    assert info["messages"] == ["/bin/sh", "executable found on absolute path",
                                "File exists /bin/sh"]
    assert info["execute_absolut_path"] is True and info["files_in_cwd"] == []
    assert all(b["executeInfo"] is None for b in later)

    assert output(bodies) == "".join(f"out{n}\n" for n in range(1, 13))
    assert output(bodies, "stderr") == "".join(f"err{n}\n" for n in range(1, 13))
    with_output = [b for b in later if b["stdout"]]
    assert len(with_output) >= 2, "output did not arrive while the command ran"
    assert "out12" not in with_output[0]["stdout"]


def test_server_text_reaches_stdin_as_sent(devserver, enrolled):
    agent, uuid = enrolled
    job = devserver.admin.queue_job(uuid, [{"command": "execute", "arg1": "head -n1",
                                            "options": "ENABLE_STDIN"}])
    # One text per status update: blanks only are ignored, nothing is appended.
    for text in ("   ", "hel", "lo\n"):
        devserver.admin.stdin(job["jobId"], text)
    agent.start()
    job = devserver.admin.wait_job(job["jobId"], timeout=60)
    (body,) = results(job)
    assert outcome(body) == (True, 0, None, None)
    assert output(updates(devserver, job["jobId"])) == "hello\n"


def test_input_the_command_does_not_read_holds_up_neither_updates_nor_the_kill(devserver,
                                                                               enrolled, tag):
    agent, uuid = enrolled
    job = devserver.admin.queue_job(uuid, [{"command": "execute", "arg1": f"sleep {tag}",
                                            "options": "ENABLE_STDIN"}])
    # The answer to the very first update carries more than a pipe holds.
    devserver.admin.stdin(job["jobId"], "x" * (256 * 1024))
    agent.start()
    wait_first_update(devserver, job["jobId"])
    devserver.admin.kill(job["jobId"])
    job = devserver.admin.wait_job(job["jobId"], timeout=60)
    (body,) = results(job)
    assert outcome(body) == (True, -signal.SIGKILL, None, None)
    assert sleeping(tag) == []


def test_server_kill_ends_the_command_with_its_children(devserver, enrolled, tag):
    agent, job = start_with_two_children(devserver, enrolled, tag,
                                         f'sh -c "sleep {tag} & sleep {tag} & wait"')
    devserver.admin.kill(job["jobId"])
    job = devserver.admin.wait_job(job["jobId"], timeout=60)
    # The action ends well within the 10 s of the kill timer, so its own result arrives.
    (body,) = results(job)
    assert outcome(body) == (True, -signal.SIGKILL, None, None)
    assert sleeping(tag) == []
    log = agent.log("subprocess_actions-INFO.log")
    assert "KILL Flag from Server; try to kill subprocess" in log
    assert "Killme timer reached." not in log


def test_service_stop_kills_a_running_command_with_its_children(devserver, enrolled, tag):
    # The command and a child that left for a session of its own are outside the action
    # child's process group; the stop must reach them all the same.
    agent, _ = start_with_two_children(devserver, enrolled, tag,
                                       f'sh -c "sleep {tag} & setsid sleep {tag} & wait"',
                                       maxRuntime=7200)
    agent.stop()
    deadline = time.time() + 5
    while sleeping(tag) and time.time() < deadline:
        time.sleep(0.1)
    assert sleeping(tag) == []


def test_internal_job_captures_nothing_and_ignores_kill(devserver, enrolled):
    agent, uuid = enrolled
    command = 'sh -c "echo visible; echo visible >&2; sleep 7; exit 4"'
    devserver.admin.queue_job(uuid, [{"command": "execute", "arg1": command}], jobId=-7)
    agent.start()
    wait_first_update(devserver, -7)
    devserver.admin.kill(-7)
    asked = len(devserver.admin.job_updates(-7)["updates"])
    job = devserver.admin.wait_job(-7, timeout=60)
    (body,) = results(job)
    assert outcome(body) == (True, 4, None, None)
    bodies = updates(devserver, -7)
    assert len(bodies) > asked, "no update was answered with the kill"
    assert all(b["stdout"] is None and b["stderr"] is None for b in bodies)
    assert bodies[0]["jobId"] == -7 and bodies[0]["executeInfo"] is not None


def test_start_async_returns_at_once_and_leaves_the_program_running(devserver, enrolled, tag):
    agent, _ = enrolled
    job, _ = run(devserver, enrolled, [{"command": "execute", "arg1": f"sleep {tag}",
                                        "options": "START_ASYNC ENABLE_STDIN"}],
                 jobTaskHardwareId=4244)
    (body,) = results(job)
    assert outcome(body) == (True, 0, "started async", None)
    (pid,) = sleeping(tag)
    assert os.getsid(pid) == pid
    ttl = (agent.root / "work" / "4244" / "ttl.txt").read_text().strip()
    ahead = datetime.datetime.fromisoformat(ttl) - datetime.datetime.now()
    assert datetime.timedelta(hours=3, minutes=55) < ahead <= datetime.timedelta(hours=4)
    (first,) = updates(devserver, job["jobId"])
    assert first["executeInfo"] is not None and first["stdout"] is None


@pytest.mark.parametrize("end", ["budget", "stop"])
def test_start_async_program_outlives_its_action_child(devserver, enrolled, tag, end):
    agent, uuid = enrolled
    # The action child goes on with a long sleep after the start, and then it is killed: by the
    # job handler when the budget (maxRuntime less 30 s) has run out, or by the service's stop.
    job = devserver.admin.queue_job(uuid, [{
        "actor": "multiple_actions", "command": "multiple_actions",
        "maxRuntime": 40 if end == "budget" else 7200,
        "actions": [{"actor": "service", "command": "execute", "arg1": f"sleep {tag}",
                     "options": "START_ASYNC"},
                    {"actor": "service", "command": "sleep", "sleepTime": 600}]}])
    agent.start()
    deadline = time.time() + 30
    while not sleeping(tag):
        assert time.time() < deadline, "the program did not start"
        time.sleep(0.1)
    (pid,) = sleeping(tag)
    if end == "budget":
        job = devserver.admin.wait_job(job["jobId"], timeout=60, results=1)
        (body,) = results(job)
        assert body["error_code"] == "ACTION_KILLED"
    else:
        agent.wait_log("action_subprocess started")
        agent.stop()
    assert sleeping(tag) == [pid]  # the tag fixture ends it


def test_limited_execute_without_secure_directories_is_refused(devserver, enrolled):
    agent, _ = enrolled
    write_features(agent.root)
    job, _ = run(devserver, enrolled, [{"command": "execute", "executeable": "hello.sh",
                                        "arg1": "/bin/true"}])
    (body,) = results(job)
    assert outcome(body) == (False, 996, "No Secure Execute Directories found",
                             "ACTION_EXECUTE_NO_SECURE_DIRECTORY_CONFIGURED")


def test_limited_execute_runs_only_programs_of_secure_directories(devserver, enrolled, tmp_path):
    agent, _ = enrolled
    first, second = tmp_path / "secure1", tmp_path / "secure2"
    first.mkdir()
    hello = executable(second / "hello.sh",
                       '#!/bin/sh\necho "secure ${folvane_work:-unset} $#"\nexit 5\n')
    # What "../outside/hello.sh" would reach from the first directory.
    executable(tmp_path / "outside" / "hello.sh", "#!/bin/sh\necho escaped\n")
    write_features(agent.root, first, second)
    job, _ = run(devserver, enrolled, [
        {"command": "execute", "executeable": "missing.sh"},
        {"command": "execute", "executeable": "../outside/hello.sh", "arg1": "ignored",
         "options": "NO_STDOUT NO_STDERR ENABLE_STDIN"},
    ])
    missing, found = results(job)
    assert (missing["ok"], missing["returnCode"], missing["error_code"]) == (
        False, 997, "ACTION_EXECUTE_NOT_FOUND_IN_SECURE_DIRECTORY")
    assert missing["msg"].startswith(
        "Executable missing.sh not found in Secure Execute Directories ")
    assert str(first) in missing["msg"] and str(second) in missing["msg"]

    assert outcome(found) == (True, 5, None, None)
    ups = updates(devserver, job["jobId"], action_ids(job)[1])
    assert output(ups) == "secure unset 0\n"
    assert ups[0]["executeInfo"]["args_splitted"] == [str(hello)]
    # The whole action record travels with the updates of the limited execute.
    assert ups[0]["executeable"] == "../outside/hello.sh" and ups[0]["actor"] == "service"


@pytest.mark.parametrize("limited", [True, False], ids=["limited", "full"])
def test_max_runtime_bounds_only_the_limited_execute(devserver, enrolled, tmp_path, tag,
                                                     limited):
    agent, _ = enrolled
    # As a sub-action the record keeps its own maxRuntime; the job handler's budget for the
    # whole child (the outer record's, less 30 s) stays far away. The sub-record carries the
    # job id so that its status updates belong to the job.
    if limited:
        secure = tmp_path / "secure"
        executable(secure / "sleeper.sh", f"#!/bin/sh\nexec sleep {tag}\n")
        write_features(agent.root, secure)
        sub = {"jobId": 4711, "actor": "service", "command": "execute",
               "executeable": "sleeper.sh", "maxRuntime": 3}
        expected = (False, 1, "Timeout reached, killed the subprocess", "ACTION_EXECUTE_TIMEOUT")
    else:
        sub = {"jobId": 4711, "actor": "service", "command": "execute",
               "arg1": '/bin/sh -c "sleep 5; echo woke"', "maxRuntime": 3}
        expected = (True, 0, None, None)
    job, _ = run(devserver, enrolled, [{"actor": "multiple_actions",
                                        "command": "multiple_actions", "actions": [sub]}],
                 jobId=4711)
    (outer,) = results(job)
    assert outer["ok"] is expected[0] and outer["msg"] == "Multiple actions finished"
    (inner,) = outer["actions"]
    assert outcome(inner) == expected
    assert sleeping(tag) == []
    if not limited:
        assert output(updates(devserver, job["jobId"])) == "woke\n"


def test_work_directory_script_and_ttl_are_owner_only_whatever_the_umask(devserver, enrolled,
                                                                         tag):
    agent, _ = enrolled
    previous = os.umask(0)  # the agent inherits it: only explicit modes keep others out
    try:
        job, _ = run(devserver, enrolled, [
            {"command": "execute_script", "script_type": "bash", "script_content": "exit 0\n"},
            {"command": "execute", "arg1": f"sleep {tag}", "options": "START_ASYNC"},
        ], jobTaskHardwareId=4246)
    finally:
        os.umask(previous)
    assert [b["ok"] for b in results(job)] == [True, True]
    work = agent.root / "work"

    def mode(path):
        return stat.S_IMODE(path.stat().st_mode)

    assert mode(work) == 0o700
    assert mode(work / "4246") == 0o700
    assert mode(work / "4246" / "script.sh") == 0o700
    assert mode(work / "4246" / "ttl.txt") == 0o600


def test_limited_execute_reports_its_own_time_out_within_the_budget(devserver, enrolled,
                                                                    tmp_path, tag):
    agent, _ = enrolled
    secure = tmp_path / "secure"
    executable(secure / "sleeper.sh", f"#!/bin/sh\nexec sleep {tag}\n")
    write_features(agent.root, secure)
    # The job handler gives the action child maxRuntime less 30 s and writes that budget into
    # the record, where the limited execute takes its time-out from.
    job, _ = run(devserver, enrolled, [{"command": "execute", "executeable": "sleeper.sh",
                                        "maxRuntime": 36}], results=1)
    (body,) = results(job)
    assert outcome(body) == (False, 1, "Timeout reached, killed the subprocess",
                             "ACTION_EXECUTE_TIMEOUT")
    assert sleeping(tag) == []
