"""Jobs, status updates, results, uploads and stored documents."""
import base64
import datetime as dt
import hashlib
import json
import urllib.parse

import pytest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def reference_decrypt(payload, private_key):
    """Decrypting an action payload, step by step, as the agent does."""
    f = {k: base64.b64decode(payload[k]) for k in
         ("encrypted_b64", "iv_b64", "tag_b64", "ephemeral_pub_b64", "salt_b64", "info_b64")}
    eph = serialization.load_der_public_key(f["ephemeral_pub_b64"])
    assert isinstance(eph, ec.EllipticCurvePublicKey)
    shared = private_key.exchange(ec.ECDH(), eph)
    assert len(shared) == 32
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=f["salt_b64"],
               info=f["info_b64"]).derive(shared)
    plain = AESGCM(key).decrypt(f["iv_b64"], f["encrypted_b64"] + f["tag_b64"], None)
    return plain.decode("utf-8")


def test_nothing_todo(agent):
    rec = agent.get_next_job()
    assert rec["command"] == "nothing todo" and rec["jobId"] == 0
    dt.datetime.fromisoformat(rec["executeAt"]), dt.datetime.fromisoformat(rec["serverTime"])


def test_job_with_two_actions_end_to_end(devserver, agent):
    admin = devserver.admin
    job = admin.queue_job(agent.uuid, [
        {"command": "execute", "arg1": "echo hi", "maxRuntime": 120},
        {"command": "upload", "arg1": "", "arg2": "out.txt", "files": ["a", "b"]}])
    first = agent.get_next_job()
    assert first["jobId"] == job["jobId"] and first["command"] == "execute"
    assert first["arg1"] == "echo hi" and first["maxRuntime"] == 120
    assert first["arg2"] is None and first["actor"] == "service"
    for k in ("jobTaskId", "jobTaskHardwareId", "actionId", "stackPosition"):
        assert isinstance(first[k], int)
    # status updates, in order, answered with stdin and then kill
    admin.stdin(job["jobId"], "yes")
    assert agent.status_update(first, 0, stdout="line 1\n") == {"ok": True, "kill": False,
                                                                "stdin": "yes"}
    assert agent.status_update(first, 1, stdout="line 2\n")["stdin"] is None
    admin.kill(job["jobId"])
    assert agent.status_update(first, 2)["kill"] is True
    assert agent.send_result(first, ok=False, code=1, msg="killed").status == 200
    updates = admin.job_updates(job["jobId"])["updates"]
    assert [u["sequenceNumber"] for u in updates] == [0, 1, 2]
    assert updates[0]["body"]["stdout"] == "line 1\n"
    # the same job is not handed out twice, the next action comes by getNextActionForJob
    assert agent.get_next_job()["command"] == "nothing todo"
    second = agent.get_next_action(first)
    assert second["command"] == "upload" and second["files"] == ["a", "b"]
    assert second["stackPosition"] == 2
    assert agent.status_update(second, 0)["kill"] is False     # kill was for the first action
    up = agent.upload(second, "out.txt", b"uploaded content\n")
    assert up.status == 200
    agent.send_result(second, data={"x": 1})
    fin = agent.get_next_action(second)
    assert (fin["actor"], fin["command"]) == ("finish", "finish")
    done = admin.job(job["jobId"])
    assert done["state"] == "finished"
    assert [r["body"]["ok"] for r in done["results"]] == [False, True]
    assert done["results"][1]["body"]["return_data"] == {"x": 1}
    uploads = admin.uploads(agent.uuid)
    assert uploads[0]["fileName"] == "out.txt" and uploads[0]["sha1_matches"]
    assert uploads[0]["keys"]["command"] == "upload"
    assert admin.upload_content(uploads[0]["id"]) == b"uploaded content\n"


@pytest.mark.parametrize("field, value", [
    ("fileSize", "99"),
    ("fileHashSHA1HEX", hashlib.sha1(b"other bytes").hexdigest()),
    ("fileHashSHA1B64", base64.b64encode(hashlib.sha1(b"other bytes").digest()).decode()),
    ("fileSize", None),
])
def test_upload_whose_query_does_not_describe_the_body_is_refused(devserver, agent, field,
                                                                   value):
    admin = devserver.admin
    admin.queue_job(agent.uuid, [{"command": "upload", "arg2": "out.txt"}])
    rec = agent.get_next_job()
    data = b"the bytes that were sent\n"
    query = {"JobTaskHardwareId": rec["jobTaskHardwareId"],
             "fileHashSHA1B64": base64.b64encode(hashlib.sha1(data).digest()).decode(),
             "fileHashSHA1HEX": hashlib.sha1(data).hexdigest(), "fileSize": str(len(data)),
             "fileName": "out.txt", "fileNameWithPath": "/tmp/out.txt"}
    if value is None:
        del query[field]
    else:
        query[field] = value
    q = agent.job_query(rec) + "/out.txt&" + urllib.parse.urlencode(query)
    r = agent.call("POST", "/api/upload?" + q, raw_body=data, verify=False)
    assert r.status == 400
    [stored] = admin.uploads(agent.uuid)
    assert stored["accepted"] is False and stored["size"] == len(data)


def test_running_jobs_list_is_honoured(devserver, agent):
    job = devserver.admin.queue_job(agent.uuid, [{"command": "sleep"}])
    j = devserver.admin.job(job["jobId"])
    busy = [{"jobId": 1, "jobTaskId": 2, "jobTaskHardwareId": j["jobTaskHardwareId"]}]
    assert agent.get_next_job(busy)["command"] == "nothing todo"
    assert agent.get_next_job([])["jobId"] == job["jobId"]


def test_a_double_booked_job_is_handed_out_while_running(devserver, agent):
    first = devserver.admin.queue_job(agent.uuid, [{"command": "sleep"}], jobTaskHardwareId=77)
    again = devserver.admin.queue_job(agent.uuid, [{"command": "sleep"}], jobTaskHardwareId=77,
                                      ignore_running_jobs=True)
    assert agent.get_next_job()["jobId"] == first["jobId"]
    busy = [{"jobId": first["jobId"], "jobTaskId": first["jobTaskId"], "jobTaskHardwareId": 77}]
    rec = agent.get_next_job(busy)
    assert (rec["jobId"], rec["jobTaskHardwareId"]) == (again["jobId"], 77)


@pytest.mark.parametrize("rehand", [False, True])
def test_a_running_job_the_agent_no_longer_lists_goes_out_again_only_when_asked(
        devserver, agent, rehand):
    devserver.admin.settings(rehand_unlisted_jobs=rehand)
    job = devserver.admin.queue_job(agent.uuid, [{"command": "sleep"}, {"command": "sleep"}])
    first = agent.get_next_job()
    assert agent.send_result(first).status == 200
    busy = [{k: first[k] for k in ("jobId", "jobTaskId", "jobTaskHardwareId")}]
    assert agent.get_next_job(busy)["command"] == "nothing todo"
    again = agent.get_next_job()
    if not rehand:
        assert again["command"] == "nothing todo"
        return
    assert (again["jobId"], again["stackPosition"]) == (job["jobId"], 2)
    assert agent.send_result(again).status == 200
    assert agent.get_next_action(again)["command"] == "finish"
    assert agent.get_next_job()["command"] == "nothing todo"


def test_execute_at_in_the_future_is_kept_on_refetch(devserver, agent):
    devserver.admin.queue_job(agent.uuid, [{"command": "execute", "execute_in": 30}])
    rec = agent.get_next_job()
    delay = (dt.datetime.fromisoformat(rec["executeAt"]) -
             dt.datetime.fromisoformat(rec["serverTime"])).total_seconds()
    assert 29 <= delay <= 30
    again = agent.get_next_action(rec)
    assert again["actionId"] == rec["actionId"] and again["executeAt"] == rec["executeAt"]


def test_special_ids_and_multiple_actions_pass_through(devserver, agent):
    subs = [{"actor": "service", "command": "sleep", "arg1": "1"},
            {"actor": "service", "command": "execute", "arg1": "true"}]
    devserver.admin.queue_job(agent.uuid, [{"actor": "multiple_actions", "command": "multi",
                                            "actions": subs}],
                              jobId=-5, jobTaskHardwareId=0)
    rec = agent.get_next_job()
    assert rec["jobId"] == -5 and rec["jobTaskHardwareId"] == 0
    assert rec["actor"] == "multiple_actions" and rec["actions"] == subs


def test_service_commands_without_result_are_not_repeated(devserver, agent):
    devserver.admin.queue_job(agent.uuid, [{"command": "set_waiting_time", "maxRuntime": 300}])
    rec = agent.get_next_job()
    assert rec["command"] == "set_waiting_time"
    assert agent.get_next_action(rec)["command"] == "finish"


def test_encrypted_payload_decrypts_with_reference(devserver, agent):
    job = devserver.admin.queue_job(agent.uuid, [
        {"command": "execute", "arg1": "secret command", "arg2": "x", "password": "pw"}],
        encrypt=True)
    rec = agent.get_next_job()
    assert rec["arg1"] is None and rec["command"] == "execute"
    env = rec["encrypted_payload"]
    assert len(base64.b64decode(env["iv_b64"])) == 12
    assert len(base64.b64decode(env["tag_b64"])) == 16
    assert len(base64.b64decode(env["salt_b64"])) == 16
    assert base64.b64decode(env["info_b64"]) == b"action data"
    eph = serialization.load_der_public_key(base64.b64decode(env["ephemeral_pub_b64"]))
    assert eph.public_bytes(serialization.Encoding.X962,
                            serialization.PublicFormat.UncompressedPoint)[0] == 4
    plain = json.loads(reference_decrypt(env, agent.key))
    assert plain["arg1"] == "secret command" and plain["password"] == "pw"
    assert plain["jobId"] == job["jobId"]
    # another agent's key cannot read it
    other = ec.generate_private_key(ec.SECP256R1())
    try:
        reference_decrypt(env, other)
        assert False, "decrypted with the wrong key"
    except Exception as ex:  # noqa: BLE001
        assert type(ex).__name__ == "InvalidTag"


def test_documents_are_stored_and_bad_ones_refused(devserver, agent):
    inv = {"version": "v2", "softwareList": [], "hardwareList": {}}
    r = agent.call("PUT", "/api/fullInventory?jobId=1&jobTaskId=2&jobTaskHardwareId=3"
                          "&actionId=4&stackPosition=1&command=fullInventory", inv)
    assert r.json() == {"ok": True, "returnCode": 0, "msg": "inventory stored"}
    xml = b"<?xml version='1.0'?><updates/>"
    assert agent.call("POST", "/api/quorbitxml?jobId=1", raw_body=xml,
                      headers={"Content-Type": "text/xml;charset=utf-8"}).status == 200
    for ep in ("saveLogonInfo", "saveMonitoringData", "check_state", "shutdown?src=stop"):
        assert agent.call("POST", "/api/" + ep, {"a": 1}).status == 200
    assert agent.call("PUT", "/api/bitlockerInventory", {"drives_checked": True,
                                                          "drives": []}).status == 200
    assert agent.call("PUT", "/api/fastInventory", raw_body=b"{broken").status == 400
    docs = devserver.admin.documents(agent.uuid)
    kinds = [d["kind"] for d in docs]
    assert kinds[0] == "registration_inventory"
    assert set(kinds[1:]) == {"fullInventory", "quorbitxml", "logonInfo", "monitoring",
                              "check_state", "shutdown", "bitlockerInventory"}
    full = [d for d in docs if d["kind"] == "fullInventory"][0]
    assert json.loads(devserver.admin.document_content(full["id"])) == inv


def test_scripted_status_update_answers(devserver, agent):
    job = devserver.admin.queue_job(agent.uuid, [{"command": "execute"}])
    rec = agent.get_next_job()
    devserver.admin.statusupdate_answers(agent.uuid, {"stdin": "   "}, {"kill": True})
    assert agent.status_update(rec, 0)["stdin"] == "   "
    assert agent.status_update(rec, 1)["kill"] is True
    assert agent.status_update(rec, 2)["kill"] is False
    assert len(devserver.admin.job(job["jobId"])["updates"]) == 3


def test_bad_job_requests_get_4xx(devserver, agent):
    assert agent.call("POST", "/api/getNextJob", raw_body=b"{}").status == 400
    assert agent.call("POST", "/api/getNextActionForJob/x/1/2").status == 400
    assert agent.call("POST", "/api/action_statusupdate", {"sequenceNumber": "7"}).status == 400
    assert agent.call("POST", "/api/sendLastActionResult?jobId=1", raw_body=b"nope").status == 400
    r = agent.call("POST", "/api/upload?jobId=1&command=upload/big", raw_body=b"",
                   headers={"Content-Length": str(300 * 1024 * 1024)}, verify=False)
    assert r.status == 413
