"""Action records whose fields the agent cannot take as they are: numbers out of range are
answered with the reason, flags are read by one truth rule, and an encrypted payload cannot
switch its own protection off."""
import pytest

from conftest import results, run

RANGE = "is not a whole number from -2147483648 to 2147483647"


@pytest.mark.parametrize("fields, msg", [
    ({"maxRuntime": -2**63},
     f"Invalid action record: maxRuntime: -9223372036854775808 {RANGE}"),
    ({"maxRuntime": 9.3e9}, f"Invalid action record: maxRuntime: 9300000000.0 {RANGE}"),
    ({"sleepTime": 3e9}, f"Sleep refused: sleepTime: 3000000000.0 {RANGE}"),
])
def test_numbers_out_of_range_are_answered_with_the_reason(devserver, enrolled, fields, msg):
    job, agent = run(devserver, enrolled, [{"command": "sleep", "sleepTime": 1, **fields}],
                     results=1)
    (body,) = results(job)
    assert (body["ok"], body["msg"]) == (False, msg)
    assert "running for more than" not in agent.log()


def child_log(agent):
    return agent.log("subprocess_actions-INFO.log") + agent.log("subprocess_actions-DEBUG.log")


@pytest.mark.parametrize("flag", [1, "yes"])
def test_a_disable_logging_flag_that_is_not_a_boolean_is_obeyed(devserver, enrolled, flag):
    job, agent = run(devserver, enrolled, [{"command": "sleep", "sleepTime": 1,
                                            "disable_logging": flag,
                                            "secretNote": "do-not-log-me"}])
    (body,) = results(job)
    assert body["ok"] is True
    log = child_log(agent)
    assert "Disabling logging for security reasons" in log
    assert "do-not-log-me" not in log


@pytest.mark.parametrize("off", [False, {}])
def test_an_encrypted_payload_cannot_switch_its_protection_off(devserver, enrolled, off):
    job, agent = run(devserver, enrolled, [{"command": "sleep", "sleepTime": 1,
                                            "disable_logging": False, "encrypted_payload": off,
                                            "secretNote": "do-not-log-me"}], encrypt=True)
    (body,) = results(job)
    assert body["ok"] is True
    assert body["disable_logging"] is True and body["encrypted_payload"] == {}
    log = child_log(agent)
    assert "do-not-log-me" not in log
    assert "new action: {" not in log
