"""The shape check of inventory documents, and how stored inventories are shown."""
import copy

import pytest

from devserver import inventory

SOFTWARE = {k: None for k in inventory.SOFTWARE_KEYS}


def linux_full():
    hw = {c: [] for c in inventory.POSIX_CLASSES + inventory.LINUX_ONLY_CLASSES}
    hw["Win32_ComputerSystem"] = [{"DNSHostName": "host1", "Domain": "", "Manufacturer": "N/A",
                                   "Model": "N/A"}]
    return {
        "version": "v2", "softwareList": [dict(SOFTWARE, key="bash")], "hardwareList": hw,
        "agent_self_test": None, "scheduled_tasks_list": None,
        "reboot_required": {k: False for k in inventory.REBOOT_KEYS},
        "restricted_features": {"features": [], "secure_execute_directories": []},
        "agent": dict({k: "x" for k in inventory.AGENT_KEYS}, os_system="Linux"),
        "hyper_v_guest_parameters": {}, "wsus_parameters": {},
        "timezone": {k: None for k in inventory.TIMEZONE_KEYS}, "local_users": None,
        "https_config": {"cert_store": None, "http_proxy": None, "verify_ssl": True},
    }


def test_a_linux_full_document_passes():
    assert inventory.check_full(linux_full()) == []


def _drop_class(d):
    del d["hardwareList"]["Win32_Printer"]


def _reorder(d):
    d["softwareList"] = d.pop("softwareList")


def _empty_host(d):
    d["hardwareList"]["Win32_ComputerSystem"][0]["DNSHostName"] = ""


def _users_on_linux(d):
    d["local_users"] = []


def _bad_software(d):
    del d["softwareList"][0]["swClass"]


@pytest.mark.parametrize("spoil,problem", [
    (_drop_class, "hardwareList lacks ['Win32_Printer']"),
    (_reorder, "document keys"),
    (_empty_host, "DNSHostName is missing or empty"),
    (_users_on_linux, "local_users must be null on Linux"),
    (_bad_software, "softwareList[0] lacks keys"),
])
def test_spoiled_full_documents_are_named(spoil, problem):
    doc = copy.deepcopy(linux_full())
    spoil(doc)
    assert any(problem in p for p in inventory.check_full(doc)), inventory.check_full(doc)


def test_fast_document_keys():
    full = linux_full()
    fast = {"version": "v2", "hardwareList": full["hardwareList"],
            "reboot_required": full["reboot_required"], "local_users": None,
            "cert_store": None, "http_proxy": None, "https_proxy": None}
    assert inventory.check_fast(fast) == []
    del fast["https_proxy"]
    assert inventory.check_fast(fast)


def test_stored_inventory_carries_its_shape_and_is_found_by_host_name(devserver, agent):
    doc = linux_full()
    r = agent.call("PUT", "/api/fullInventory?jobId=1&jobTaskId=2&jobTaskHardwareId=3"
                          "&actionId=4&stackPosition=1&command=fullInventory", doc)
    assert r.json()["ok"] is True
    host = devserver.admin.agent(agent.uuid)["host_name"]
    rec = devserver.admin.inventory(host, "fullInventory")
    assert rec["shape_problems"] == []
    assert rec["document"] == doc
    agent.call("PUT", "/api/fastInventory?jobId=1", {"version": "v1"})
    fast = devserver.admin.inventory(agent.uuid)
    assert fast["kind"] == "fastInventory"
    assert "version is not v2" in fast["shape_problems"]
