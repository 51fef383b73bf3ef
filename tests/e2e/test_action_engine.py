"""The action child's dispatch end to end: what a "multiple_actions" list may hold."""
from conftest import results, run


def test_an_entry_that_is_no_record_fails_alone_and_the_others_run(devserver, enrolled):
    job, _ = run(devserver, enrolled, [{
        "actor": "multiple_actions", "command": "multiple_actions",
        "actions": [{"actor": "service", "command": "sleep", "sleepTime": 1},
                    "not a record",
                    7,
                    {"actor": "service", "command": "sleep", "sleepTime": 2}]}])
    (body,) = results(job)
    assert (body["ok"], body["returnCode"], body["msg"]) == (False, 1, "Multiple actions finished")
    first, text, number, last = body["actions"]
    assert (first["ok"], first["msg"]) == (True, "Sleep for 1 seconds finished")
    assert (last["ok"], last["msg"]) == (True, "Sleep for 2 seconds finished")
    for entry in (text, number):
        assert entry == {"ok": False, "returnCode": 1,
                         "msg": "Invalid action record: the action record is not a map"}
