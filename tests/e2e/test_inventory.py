"""Inventory end to end: the real agent inventories this machine and the stand-in server checks
the documents' shape."""
import shutil
import socket
import subprocess
import sys

import pytest

from conftest import REPO, results, run


def installed_packages():
    out = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${binary:Package}\n"],
                         capture_output=True, text=True, check=True).stdout
    return {line.split("\t")[1] for line in out.splitlines() if line.startswith("ii \t")}


def host_label():
    return socket.gethostname().split(".")[0]


def stored(devserver, uuid, kind):
    rec = devserver.admin.inventory(uuid, kind)
    return rec, rec["document"]


def test_registration_carries_the_real_inventory(devserver, enrolled):
    _, uuid = enrolled
    rec, doc = stored(devserver, uuid, "registration_inventory")
    assert rec["shape_problems"] == []
    assert doc["hardwareList"]["Win32_ComputerSystem"][0]["DNSHostName"] == host_label()
    assert doc["agent"]["os_system"] == "Linux"
    assert (enrolled[0].root / "certs/full_inventory_for_registratioin.json").exists()


@pytest.mark.skipif(not shutil.which("dpkg-query"), reason="needs a Debian-family system")
def test_full_and_fast_inventory_reach_the_server_in_shape(devserver, enrolled):
    job, _ = run(devserver, enrolled, [{"command": "fullInventory"},
                                       {"command": "fastInventory"}], timeout=120)
    full_result, fast_result = results(job)
    assert (full_result["ok"], full_result["returnCode"]) == (True, 0)
    assert full_result["msg"] == "inventory stored"
    assert (fast_result["ok"], fast_result["returnCode"]) == (True, 0)

    _, uuid = enrolled
    rec, full = stored(devserver, uuid, "fullInventory")
    assert rec["shape_problems"] == []
    assert rec["query"]["command"] == "fullInventory"
    assert full["hardwareList"]["Win32_ComputerSystem"][0]["DNSHostName"] == host_label()
    assert {s["key"] for s in full["softwareList"]} == installed_packages()

    rec, fast = stored(devserver, uuid, "fastInventory")
    assert rec["shape_problems"] == []
    assert "softwareList" not in fast
    assert fast["hardwareList"]["Win32_ComputerSystem"] == \
        full["hardwareList"]["Win32_ComputerSystem"]


def test_tavoctl_shows_the_newest_inventory_by_host_name(devserver, enrolled):
    out = subprocess.run([sys.executable, str(REPO / "devserver/tavoctl"), "inventory",
                          host_label(), "--state", devserver.state_dir],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    assert "registration_inventory" in out
    assert f"host: {host_label()}" in out
    assert "shape: ok" in out
