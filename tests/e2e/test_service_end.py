"""A service that ends without a chance to clean up (a crash, kill -9, a service manager that
stops only the main process) leaves no action child and no command of one behind."""
import contextlib
import os
import random
import signal
import subprocess
import time

import pytest

from conftest import action_children


def sleeping(tag):
    out = subprocess.run(["pgrep", "-f", rf"^\S*sleep {tag}$"], capture_output=True,
                         text=True).stdout
    return [int(p) for p in out.split()]


@pytest.fixture
def tag():
    value = random.randint(1_000_000, 9_999_999)
    yield value
    for pid in sleeping(value):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def wait_until(condition, timeout, what):
    deadline = time.time() + timeout
    while not condition():
        assert time.time() < deadline, what
        time.sleep(0.1)


def test_a_killed_service_takes_its_action_children_and_their_commands_along(
        devserver, enrolled, tag):
    agent, uuid = enrolled
    devserver.admin.queue_job(uuid, [{"command": "execute", "maxRuntime": 7200,
                                      "arg1": f'sh -c "sleep {tag} & sleep {tag} & wait"'}])
    agent.start()
    wait_until(lambda: len(sleeping(tag)) == 2, 60, "the command did not start")
    assert action_children(agent.root)
    agent.proc.send_signal(signal.SIGKILL)
    agent.proc.wait(timeout=15)
    wait_until(lambda: not action_children(agent.root), 15, "the action child outlived the service")
    wait_until(lambda: not sleeping(tag), 15, "the command outlived the service")
