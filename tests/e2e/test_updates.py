"""Operating-system updates end to end on a Debian-like machine: the real apt lists what a small
local repository (built here with dpkg-deb and dpkg-scanpackages) would upgrade, against a
package state of the test's own (APT_CONFIG, and a dpkg database of its own), so the machine's
sources and packages are never touched. The install goes to a stand-in apt-get that notes its
arguments, and, as root, once to the real apt-get and dpkg (the test packages hold no files)."""
import hashlib
import os
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest

from conftest import results, run

pytestmark = pytest.mark.skipif(
    not all(shutil.which(t) for t in ("apt", "apt-cache", "dpkg-deb", "dpkg-scanpackages")),
    reason="needs apt, dpkg-deb and dpkg-scanpackages (dpkg-dev)")

# name, installed version, version in the repository, priority, homepage
PACKAGES = [
    ("tavo-demo-a", "1.0", "2.0", "required", "https://example.invalid/a"),
    ("tavo-demo-b", "3.0", "3.1", "optional", None),
]

APT_GET = """#!/bin/sh
for a in "$@"; do printf '<%s>' "$a"; done >> "{calls}"
echo >> "{calls}"
echo "Reading package lists... Done"
exit 0
"""


def identity(package_version):
    return "id_" + hashlib.md5(package_version.encode()).hexdigest()


def build_repository(base):
    repo = base / "repo"
    repo.mkdir()
    status = []
    for name, installed, offered, priority, homepage in PACKAGES:
        pkg = base / f"build-{name}"
        (pkg / "DEBIAN").mkdir(parents=True)
        control = (f"Package: {name}\nVersion: {offered}\nArchitecture: all\n"
                   f"Maintainer: TAVO Tests <tests@example.invalid>\nPriority: {priority}\n"
                   f"Section: misc\nInstalled-Size: 12\n")
        if homepage:
            control += f"Homepage: {homepage}\n"
        (pkg / "DEBIAN/control").write_text(control + f"Description: {name} for the tests\n")
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(pkg),
                        str(repo / f"{name}_{offered}_all.deb")], check=True,
                       capture_output=True)
        status.append(f"Package: {name}\nStatus: install ok installed\nPriority: {priority}\n"
                      f"Section: misc\nMaintainer: TAVO Tests <tests@example.invalid>\n"
                      f"Architecture: all\nVersion: {installed}\nDescription: {name}\n")
    packages = subprocess.run(["dpkg-scanpackages", "--multiversion", ".", "/dev/null"],
                              cwd=repo, check=True, capture_output=True).stdout
    (repo / "Packages").write_bytes(packages)
    apt = base / "apt"
    for d in ("state/lists/partial", "cache/archives/partial", "parts", "sources.d",
              "preferences.d", "log"):
        (apt / d).mkdir(parents=True)
    # The dpkg database apt reads and dpkg writes: the layout dpkg keeps in its admin directory.
    dpkg = base / "dpkg"
    for d in ("info", "updates", "triggers"):
        (dpkg / d).mkdir(parents=True)
    (dpkg / "status").write_text("\n".join(status))
    (dpkg / "available").write_text("")
    for name, *_ in PACKAGES:
        (dpkg / f"info/{name}.list").write_text("")
    (apt / "sources.list").write_text(f"deb [trusted=yes] file:{repo} ./\n")
    config = apt / "apt.conf"
    config.write_text(
        f'Dir::State "{apt}/state";\nDir::State::status "{dpkg}/status";\n'
        f'Dir::Bin::dpkg "/usr/bin/dpkg";\n'
        f'DPkg::Options {{ "--admindir={dpkg}"; "--log={apt}/log/dpkg.log"; }};\n'
        f'Dir::Cache "{apt}/cache";\nDir::Etc::sourcelist "{apt}/sources.list";\n'
        f'Dir::Etc::sourceparts "{apt}/sources.d";\nDir::Etc::parts "{apt}/parts";\n'
        f'Dir::Etc::preferencesparts "{apt}/preferences.d";\nDir::Log "{apt}/log";\n'
        'APT::Sandbox::User "root";\n')
    return config, apt / "cache/pkgcache.bin"


def prepare_machine(agent, tmp_path, monkeypatch, apt_get):
    config, pkgcache = build_repository(tmp_path)
    monkeypatch.setenv("APT_CONFIG", str(config))
    with open(agent.root / "deployment.ini", "a") as ini:
        ini.write(f"apt_get_path = {apt_get}\napt_pkgcache_file = {pkgcache}\n")


@pytest.fixture
def updates_machine(enrolled, tmp_path, monkeypatch):
    calls = tmp_path / "apt-get-calls"
    tool = tmp_path / "apt-get"
    tool.write_text(APT_GET.format(calls=calls))
    tool.chmod(0o755)
    prepare_machine(enrolled[0], tmp_path, monkeypatch, tool)
    return calls


def enable_updates(agent):
    (agent.root / "tavo_agent_features.ini").write_text(
        "[features]\nenabled_features = install_updates\n")


def reports(devserver, job_id):
    docs = [d for d in devserver.admin.documents(None, "quorbitxml")
            if d["query"].get("jobId") == str(job_id)]
    return [(d, ET.fromstring(devserver.admin.document_content(d["id"]))) for d in docs]


def quorbit(command, **fields):
    return {"actor": "quorbit", "command": command, "maxRuntime": 600, **fields}


def test_a_search_reports_the_upgrades_of_the_local_repository(devserver, enrolled,
                                                                updates_machine):
    job, _ = run(devserver, enrolled, [quorbit("search")], timeout=180)
    body = results(job)[0]
    assert (body["ok"], body["returnCode"]) == (True, 0), body
    [(doc, xml)] = reports(devserver, job["jobId"])
    assert doc["shape_problems"] == []
    updates = xml.find("updates")
    assert updates.get("count") == "2"
    got = {u.findtext("title"): (u.findtext("identity"), u.findtext("msrc_severity"),
                                 u.findtext("support_url")) for u in updates}
    assert got == {
        "tavo-demo-a 2.0": (identity("tavo-demo-a=2.0"), "Important", "https://example.invalid/a"),
        "tavo-demo-b 3.1": (identity("tavo-demo-b=3.1"), "Moderate", ""),
    }
    assert xml.findtext("result/search_result") == "Succeeded"
    assert not updates_machine.exists()


def test_an_install_runs_the_servers_selection_and_reports_again(devserver, enrolled,
                                                                 updates_machine):
    agent, _ = enrolled
    enable_updates(agent)
    # The search first builds the package index the install selects from.
    job, _ = run(devserver, enrolled,
                 [quorbit("search"), quorbit("install", match=[identity("tavo-demo-b=3.1")])],
                 timeout=180)
    body = results(job)[1]
    assert (body["ok"], body["returnCode"]) == (True, 0), body
    assert updates_machine.read_text() == (
        "<--yes><-o><Dpkg::Options::=--force-confdef><-o><Dpkg::Options::=--force-confold>"
        "<install><tavo-demo-b=3.1>\n")
    [_, (doc, xml)] = reports(devserver, job["jobId"])
    # The stand-in installed nothing, so both upgrades are still missing.
    assert xml.find("updates").get("count") == "2"


@pytest.mark.skipif(os.geteuid() != 0,
                    reason="the real apt-get and dpkg install only as root; as another user the "
                           "install's argument list is checked through the stand-in apt-get")
def test_as_root_the_real_apt_get_installs_the_selection_into_the_tests_own_dpkg_database(
        devserver, enrolled, tmp_path, monkeypatch):
    agent, _ = enrolled
    prepare_machine(agent, tmp_path, monkeypatch, "/usr/bin/apt-get")
    enable_updates(agent)
    admindir = tmp_path / "dpkg"

    def state(name, admin=admindir):
        out = subprocess.run(["dpkg-query", f"--admindir={admin}", "-W",
                              "-f=${db:Status-Status} ${Version}", name],
                             capture_output=True, text=True)
        return out.stdout if out.returncode == 0 else None

    job, _ = run(devserver, enrolled,
                 [quorbit("search"), quorbit("install", match=[identity("tavo-demo-b=3.1")])],
                 timeout=300)
    body = results(job)[1]
    assert (body["ok"], body["returnCode"]) == (True, 0), body
    assert (state("tavo-demo-b"), state("tavo-demo-a")) == ("installed 3.1", "installed 1.0")
    assert state("tavo-demo-b", "/var/lib/dpkg") is None
    [(_, before), (_, after)] = reports(devserver, job["jobId"])
    assert before.find("updates").get("count") == "2"
    assert after.find("updates").get("count") == "1"
    assert [u.findtext("title") for u in after.find("updates")] == ["tavo-demo-a 2.0"]

    subprocess.run(["/usr/bin/apt-get", "--yes", "purge", "tavo-demo-b"], check=True,
                   capture_output=True)
    assert state("tavo-demo-b") is None


def test_a_closed_gate_installs_nothing_and_uploads_nothing(devserver, enrolled,
                                                            updates_machine):
    agent, _ = enrolled
    (agent.root / "tavo_agent_features.ini").write_text(
        "[features]\nenabled_features = execute_commands, reboot\n")
    job, _ = run(devserver, enrolled, [quorbit("install")], timeout=120)
    body = results(job)[0]
    assert (body["ok"], body["returnCode"], body["msg"], body["error_code"]) == (
        False, 996, "Feature not enabled", "FEATURE_NOT_ENABLED")
    assert not updates_machine.exists()
    assert reports(devserver, job["jobId"]) == []


def test_an_apt_that_fails_is_a_failed_search_not_an_empty_one(devserver, enrolled,
                                                                updates_machine, tmp_path):
    # A source line without its suite: apt itself refuses to read the sources and exits 100.
    (tmp_path / "apt/sources.list").write_text(f"deb [trusted=yes] file:{tmp_path / 'repo'}\n")
    job, _ = run(devserver, enrolled, [quorbit("search")], timeout=180)
    body = results(job)[0]
    assert (body["ok"], body["returnCode"]) == (False, 1), body
    assert body["msg"].startswith("apt list --upgradable failed with exit code 100"), body
    assert "Malformed entry" in body["msg"]
    [(doc, xml)] = reports(devserver, job["jobId"])
    assert doc["shape_problems"] == []
    assert xml.find("updates").get("count") == "0"
    assert (xml.findtext("result/search_result"), xml.findtext("result/return_code"),
            xml.findtext("result/return_text")) == ("Failed", "1", body["msg"])


def test_a_selection_of_nothing_offered_runs_nothing_and_no_selection_upgrades_all(
        devserver, enrolled, updates_machine):
    agent, _ = enrolled
    enable_updates(agent)
    job, _ = run(devserver, enrolled,
                 [quorbit("search"), quorbit("install", match=[identity("tavo-demo-a=9.9")]),
                  quorbit("install")],
                 timeout=180)
    nothing, everything = results(job)[1:]
    assert (nothing["ok"], nothing["returnCode"], nothing["msg"]) == (
        True, 0, "No matching updates available to install"), nothing
    assert (everything["ok"], everything["returnCode"]) == (True, 0), everything
    assert updates_machine.read_text() == (
        "<--yes><-o><Dpkg::Options::=--force-confdef><-o><Dpkg::Options::=--force-confold>"
        "<upgrade>\n")
    # The search's report and the upgrade's; the empty selection sent none.
    assert [d["query"].get("stackPosition") for d, _ in reports(devserver, job["jobId"])] == [
        "1", "3"]
