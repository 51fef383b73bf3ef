"""Maintenance end to end: the self-update ordered at login installs a package the stand-in
server serves (through a stand-in dpkg that unpacks it into a disposable root), refuses what
cannot be checked, reboot through a stand-in shutdown, the trust-store change, and the Debian
package of the agent with its maintainer scripts and unit."""
import atexit
import datetime
import functools
import gzip
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import REPO, agent_binary, results, run

FIXTURES = REPO / "tests/fixtures/pgp"
BUILD_DEB = REPO / "scripts/build-deb.sh"

# Notes its arguments and the time it started, then unpacks the package into the directory of
# "--instdir=DIR" as dpkg would install it there.
DPKG = """#!/bin/sh
date -u +%Y-%m-%dT%H:%M:%S.%6N+00:00 > "{calls}.time"
for a in "$@"; do printf '<%s>' "$a"; done >> "{calls}"
echo >> "{calls}"
instdir=
for a in "$@"; do
  case "$a" in --instdir=*) instdir=${{a#--instdir=}} ;; esac
done
for last in "$@"; do :; done
exec dpkg-deb -x "$last" "$instdir"
"""

SHUTDOWN = """#!/bin/sh
for a in "$@"; do printf '<%s>' "$a"; done >> "{calls}"
echo >> "{calls}"
"""


def stand_in(path: Path, text: str) -> Path:
    path.write_text(text)
    path.chmod(0o755)
    return path


@functools.lru_cache(maxsize=None)
def _built_package(version) -> Path:
    # Packing a sanitized agent takes minutes, so each version is built once per run.
    out = Path(tempfile.mkdtemp(prefix="tavo-deb-"))
    atexit.register(shutil.rmtree, out, True)
    done = subprocess.run([str(BUILD_DEB), "--binary", str(agent_binary()), "--version", version,
                           "--out", str(out)], capture_output=True, text=True, check=True)
    return Path(done.stdout.strip())


def build_package(version, out: Path) -> Path:
    """The agent's package of `version`, copied into `out`."""
    if not shutil.which("dpkg-deb"):
        pytest.skip("dpkg-deb is not installed")
    built = _built_package(version)
    out.mkdir(parents=True, exist_ok=True)
    return Path(shutil.copy2(built, out / built.name))


def add_deployment(root: Path, **options):
    with open(root / "deployment.ini", "a") as ini:
        for key, value in options.items():
            ini.write(f"{key} = {value}\n")


def gpg_signature(request_cleanup, data: Path):
    """A new signing key and the detached signature of `data`, made with gpg."""
    if not shutil.which("gpg"):
        pytest.skip("gpg is not installed")
    # A short home: gpg's agent socket lives there and socket paths are short.
    home = Path(tempfile.mkdtemp(prefix="gpg", dir="/tmp"))
    request_cleanup.append(home)
    gpg = ["gpg", "--homedir", str(home), "--batch", "--pinentry-mode", "loopback",
           "--passphrase", ""]
    subprocess.run(gpg + ["--quick-gen-key", "Installer <installer@example.invalid>", "ed25519",
                          "sign", "never"], check=True, capture_output=True)
    key = subprocess.run(gpg + ["--armor", "--export", "installer@example.invalid"],
                         check=True, capture_output=True, text=True).stdout
    signature = subprocess.run(gpg + ["--armor", "--detach-sign", "-o", "-", str(data)],
                               check=True, capture_output=True, text=True).stdout
    return key, signature


@pytest.fixture
def gpg_homes():
    homes = []
    yield homes
    for home in homes:
        subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "gpg-agent"],
                       capture_output=True)
        shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def updater(enrolled, tmp_path):
    agent, uuid = enrolled
    calls = tmp_path / "dpkg-calls"
    add_deployment(agent.root, dpkg_path=stand_in(tmp_path / "dpkg", DPKG.format(calls=calls)))
    return agent, uuid, calls


def ended(agent, timeout=90):
    return agent.proc.wait(timeout)


@pytest.mark.parametrize("signed", [False, True], ids=["checksum", "checksum-and-signature"])
def test_login_ordered_update_installs_the_served_package_after_announcing_it(
        devserver, updater, tmp_path, gpg_homes, signed):
    agent, uuid, calls = updater
    package = build_package("9.9.9", tmp_path / "dist")
    instdir = tmp_path / "installed"
    instdir.mkdir()
    signature = None
    if signed:
        key, signature = gpg_signature(gpg_homes, package)
        (agent.root / "installer_key.asc").write_text(key)
        add_deployment(agent.root, installer_pgp_key="installer_key.asc")
    devserver.admin.publish_update(package.read_bytes(), package.name, "9.9.9", agent=uuid,
                                   installer_params=f"--instdir={instdir}", signature=signature)
    agent.start()
    ended(agent)

    installer = agent.root / "work/1/tavo-agent-update.deb"
    assert calls.read_text() == f"<--instdir={instdir}><-i><{installer}>\n"
    installed = instdir / "opt/tavo-agent"
    assert (installed / "bin/tavo-agent").stat().st_mode & 0o111
    assert (installed / "package.ini").read_text() == "version=9.9.9\n"

    reports = devserver.admin.events(agent=uuid, kinds=["update_report"])
    assert [(r["ok"], r["detail"]) for r in reports] == [
        (True, {"returnCode": 0, "msg": "Agent downloaded, ready to install"})]
    announced = datetime.datetime.fromisoformat(reports[0]["time"])
    started = datetime.datetime.fromisoformat(Path(f"{calls}.time").read_text().strip())
    assert announced <= started
    assert "Agent update has not worked?" in agent.log("core_service-CRITICAL.log") + agent.log()


@pytest.mark.parametrize("case", ["empty-checksum", "wrong-signature", "missing-signature"])
def test_an_update_that_cannot_be_checked_runs_nothing(devserver, updater, tmp_path, case):
    agent, uuid, calls = updater
    package = build_package("9.9.9", tmp_path / "dist")
    options = {}
    if case == "empty-checksum":
        options["checksum"] = ""
    else:
        add_deployment(agent.root, installer_pgp_key=FIXTURES / "installer_key.asc")
        if case == "wrong-signature":
            options["signature"] = (FIXTURES / "installer.bin.asc").read_text()
    devserver.admin.publish_update(package.read_bytes(), package.name, "9.9.9", agent=uuid,
                                   installer_params=f"--instdir={tmp_path}", **options)
    agent.start()
    ended(agent)

    assert not calls.exists()
    assert devserver.admin.events(agent=uuid, kinds=["update_report"]) == []
    assert not (agent.root / "work/1/tavo-agent-update.deb").exists()
    log = agent.log("core_service-WARNING.log") + agent.log()
    expected = {
        "empty-checksum": "Update available but missing download_url or checksum in response",
        "wrong-signature": "Agent update refused: the PGP signature of the installer is not valid",
        "missing-signature": "Agent update refused: the installer has no PGP signature",
    }[case]
    assert expected in log


def test_reboot_runs_shutdown_by_its_path_with_exact_arguments(devserver, enrolled, tmp_path):
    agent, _ = enrolled
    calls = tmp_path / "shutdown-calls"
    add_deployment(agent.root,
                   shutdown_path=stand_in(tmp_path / "shutdown", SHUTDOWN.format(calls=calls)))
    (agent.root / "tavo_agent_features.ini").write_text(
        "[features]\nenabled_features = reboot\n")
    job = devserver.admin.queue_job(enrolled[1], [{"command": "reboot", "arg1": "1",
                                                   "maxRuntime": 900}])
    agent.start()
    deadline = 60
    while deadline > 0 and not calls.exists():
        subprocess.run(["sleep", "0.2"])
        deadline -= 0.2
    # The computer stays up: the action waits for the next attempt, which the stop ends.
    agent.stop()
    assert calls.read_text() == "<-r><now>\n"
    output = "".join(u["body"].get("stdout") or ""
                     for u in devserver.admin.job_updates(job["jobId"])["updates"])
    assert "Rebooting system in 1 seconds...\n" in output
    assert "will now reboot.\n" in output


@pytest.mark.parametrize("store,accepted", [("bogus", False), ("/tmp/ca.pem", False),
                                            ("certifi", True)])
def test_change_cert_store_accepts_only_known_stores(devserver, enrolled, store, accepted):
    agent, _ = enrolled
    before = (agent.root / "https_config.ini").read_text() \
        if (agent.root / "https_config.ini").exists() else None
    job, _ = run(devserver, enrolled, [{"command": "change_cert_store", "cert_store": store,
                                        "maxRuntime": 60}])
    body = results(job)[0]
    settings = agent.root / "https_config.ini"
    if accepted:
        assert (body["ok"], body["returnCode"]) == (True, 0)
        assert body["return_data"]["new_cert_store"] == store
        assert f"cert_store = {store}" in settings.read_text()
    else:
        assert (body["ok"], body["returnCode"], body["error_code"]) == (False, 1, "EXCEPTION")
        assert body["msg"].startswith("Error changing certificate store: ")
        assert (settings.read_text() if settings.exists() else None) == before


def control_fields(deb: Path):
    text = subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True, text=True,
                          check=True).stdout
    return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)


def test_the_package_holds_the_agent_root_the_unit_and_the_scripts(tmp_path):
    deb = build_package("2.4.7", tmp_path)
    fields = control_fields(deb)
    assert (fields["Package"], fields["Version"]) == ("tavo-agent", "2.4.7")
    assert "libc6" in fields["Depends"]
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True,
                             check=True).stdout
    modes = {line.split()[-1]: line.split()[0] for line in listing.splitlines()}
    assert modes["./opt/tavo-agent/bin/tavo-agent"] == "-rwxr-xr-x"
    assert "./lib/systemd/system/tavo-agent.service" in modes
    assert "./usr/share/doc/tavo-agent/copyright" in modes
    # Nothing the agent makes at run time is in the package, so an upgrade never touches it.
    assert not any(p.startswith(("./opt/tavo-agent/certs", "./opt/tavo-agent/log",
                                 "./opt/tavo-agent/work")) for p in modes)

    unpacked = tmp_path / "unpacked"
    subprocess.run(["dpkg-deb", "-R", str(deb), str(unpacked)], check=True)
    unit = (unpacked / "lib/systemd/system/tavo-agent.service").read_text()
    assert "ExecStart=/opt/tavo-agent/bin/tavo-agent\n" in unit
    assert "Restart=on-failure\n" in unit
    assert (unpacked / "opt/tavo-agent/package.ini").read_text() == "version=2.4.7\n"
    for script in ("postinst", "prerm", "postrm"):
        assert os.access(unpacked / "DEBIAN" / script, os.X_OK)


def maintainer_script(tmp_path: Path, name: str, root: Path) -> Path:
    """The package's script with its agent root moved to `root` and no systemd to talk to."""
    text = (REPO / "packaging/debian" / name).read_text()
    assert "ROOT=/opt/tavo-agent\n" in text
    text = text.replace("ROOT=/opt/tavo-agent\n", f"ROOT={root}\n")
    text = text.replace("/run/systemd/system", str(tmp_path / "no-systemd"))
    return stand_in(tmp_path / name, text)


def test_maintainer_scripts_keep_the_agents_data_until_purge(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("maintainer scripts run as root (they give the directories to root)")
    root = tmp_path / "opt/tavo-agent"
    postinst = maintainer_script(tmp_path, "postinst", root)
    postrm = maintainer_script(tmp_path, "postrm", root)
    (root / "log").mkdir(parents=True, mode=0o755)
    subprocess.run([str(postinst), "configure", ""], check=True)
    for sub in ("", "certs", "log", "work"):
        assert (root / sub).stat().st_mode & 0o777 == 0o700, sub
    kept = [root / "certs/agent_uuid.txt", root / "log/core_service-INFO.log",
            root / "https_config.ini", root / "TAVO_Agent_Config.ini"]
    for path in kept:
        path.write_text("x")
    subprocess.run([str(postinst), "configure", "2.4.2"], check=True)  # an upgrade
    subprocess.run([str(postrm), "upgrade", "2.4.7"], check=True)
    subprocess.run([str(postrm), "remove"], check=True)
    assert all(path.read_text() == "x" for path in kept)
    subprocess.run([str(postrm), "purge"], check=True)
    assert not root.exists()


def test_lintian_finds_no_error_in_the_package(tmp_path):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    deb = build_package("2.4.7", tmp_path)
    done = subprocess.run(["lintian", "--fail-on", "error", str(deb)], capture_output=True,
                          text=True)
    errors = [line for line in done.stdout.splitlines() if line.startswith("E:")]
    assert errors == [] and done.returncode == 0, done.stdout + done.stderr
