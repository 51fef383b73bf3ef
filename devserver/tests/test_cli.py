"""tavoctl: one-command start, agent configuration files, jobs from the command line."""
import base64
import configparser
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
import zlib

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from devserver.tests.fake_agent import FakeAgent, read_agent_root

TAVOCTL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tavoctl")


def tavoctl(*args, check=True):
    r = subprocess.run([sys.executable, TAVOCTL, *map(str, args)], capture_output=True,
                       text=True, timeout=60)
    if check and r.returncode != 0:
        raise AssertionError(f"tavoctl {args} failed: {r.stdout}{r.stderr}")
    return r.stdout


@pytest.fixture
def served(tmp_path, devserver_keys):
    state = tmp_path / "state"
    state.mkdir()
    import shutil
    shutil.copytree(devserver_keys, state / "keys")
    procs = []

    def start():
        p = subprocess.Popen([sys.executable, TAVOCTL, "serve", "--state", state],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        procs.append(p)
        for _ in range(200):
            try:
                if json.loads((state / "server.json").read_text())["pid"] == p.pid:
                    return p
            except (OSError, ValueError, KeyError):
                pass
            assert p.poll() is None, p.stdout.read()
            time.sleep(0.05)
        raise TimeoutError("server did not start")

    def stop(p):
        p.send_signal(signal.SIGTERM)
        p.wait(20)
    yield state, start, stop
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()


def _check_connection_file(root, packed):
    text = (root / "TAVO_Agent_Config.ini").read_text()
    assert text.lstrip().startswith("[Server]") != packed
    if packed:
        # As the agent reads it: upper-case, drop everything outside the Base32 alphabet, decode, inflate
        lowered = "\n".join(text[i:i + 64].lower() for i in range(0, len(text), 64))
        cleaned = "".join(c for c in lowered.upper() if c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=")
        text = zlib.decompress(base64.b32decode(cleaned)).decode()
    cp = configparser.ConfigParser(interpolation=None)
    cp.optionxform = str
    cp.read_string(text)
    s = cp["Server"]
    server, dep = read_agent_root(str(root))
    want = hashlib.sha256((s["domain"] + server["username"] + server["password"])
                          .encode()).hexdigest()
    assert s["checksum"] == want
    assert s["api_server"].endswith(s["domain"]) and s["ws_server"].endswith(s["domain"])
    key = serialization.load_der_private_key(bytes.fromhex(s["key"]), None)
    assert isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.name == "secp256r1"
    assert len(base64.b64decode(dep["connection_file_aes_key"])) == 16
    assert len(dep["private_key_password_prefix"]) == 20
    assert len(dep["machine_guid_salt"]) == 14 and dep["machine_guid_salt"].isalnum()
    assert len(dep["server_signing_keys"].split(",")) == 3
    assert dep["ca_bundle"] == "devserver_ca.pem" and (root / "devserver_ca.pem").exists()
    assert dep["default_api_host"] == dep["default_ws_host"] == s["api_server"]
    return s


def test_serve_init_agent_queue_and_follow(served, tmp_path):
    state, start, stop = served
    proc = start()
    info = json.loads((state / "server.json").read_text())
    root = tmp_path / "agent"
    out = tavoctl("init-agent", "--state", state, "--agent-root", root)
    assert "wrote" in out
    s = _check_connection_file(root, packed=False)
    assert s["api_server"] == f"localhost:{info['port']}"
    packed_root = tmp_path / "agent-packed"
    tavoctl("init-agent", "--state", state, "--agent-root", packed_root, "--packed")
    assert _check_connection_file(packed_root, packed=True)["init1e"] == s["init1e"]

    agent = FakeAgent(root)
    agent.enrol()
    assert agent.uuid in tavoctl("agents", "--state", state)
    assert "login" in tavoctl("events", "--state", state, "--agent", agent.uuid)

    def play_agent():
        for _ in range(100):
            rec = agent.get_next_job()
            if rec["command"] != "nothing todo":
                break
            time.sleep(0.1)
        agent.status_update(rec, 0, stdout="hello from the job\n")
        agent.send_result(rec, msg="all fine")
        agent.get_next_action(rec)
    t = threading.Thread(target=play_agent)
    t.start()
    out = tavoctl("queue", "--state", state, "--command", "execute", "--arg1", "echo hi",
                  "--follow", "--timeout", "30")
    t.join()
    assert "hello from the job" in out and "ok=True" in out and "'all fine'" in out
    assert "finished" in tavoctl("jobs", "--state", state)

    # restart on the same state: same port, the agent is still known
    stop(proc)
    start()
    assert json.loads((state / "server.json").read_text())["port"] == info["port"]
    agent.nonce()
    assert agent.login().json()["next_step"] == "run"


def test_init_agent_offline_needs_a_port(tmp_path):
    state = tmp_path / "state"
    r = subprocess.run([sys.executable, TAVOCTL, "init-agent", "--state", state,
                        "--agent-root", tmp_path / "a"], capture_output=True, text=True)
    assert r.returncode != 0 and "port" in r.stderr
    tavoctl("init-agent", "--state", state, "--agent-root", tmp_path / "a", "--port", 4443,
            "--set", "portal_host=localhost:4443")
    s = _check_connection_file(tmp_path / "a", packed=False)
    assert s["domain"] == "localhost:4443"
    _, dep = read_agent_root(str(tmp_path / "a"))
    assert dep["portal_host"] == "localhost:4443"


def test_every_command_has_an_example_and_every_option_a_help_text():
    import argparse
    from devserver.cli import build_parser
    sub = next(a for a in build_parser()._actions if isinstance(a, argparse._SubParsersAction))
    missing = []
    for name, parser in sub.choices.items():
        if "example:\n  tavoctl " + name not in (parser.epilog or ""):
            missing.append(f"{name}: no example")
        for action in parser._actions:
            if not isinstance(action, argparse._HelpAction) and not action.help:
                missing.append(f"{name} {'/'.join(action.option_strings) or action.dest}")
    assert not missing, missing


def test_errors_are_one_line_without_a_trace(served, tmp_path):
    def fails(*args):
        r = subprocess.run([sys.executable, TAVOCTL, *map(str, args)], capture_output=True,
                           text=True, timeout=60)
        assert r.returncode != 0
        assert "Traceback" not in r.stderr, r.stderr
        return r.stderr.strip()

    missing = tmp_path / "nowhere"
    assert fails("agents", "--state", missing) == (
        f"tavoctl: no devserver state in {missing}; start one with: tavoctl serve --state {missing}")
    state, start, stop = served
    stop(start())
    assert fails("agents", "--state", state).startswith(
        f"tavoctl: no devserver is running for {state}; start one")
    # A server that went away without a word.
    info = json.loads((state / "server.json").read_text())
    info["running"] = True
    (state / "server.json").write_text(json.dumps(info))
    assert "does not answer" in fails("agents", "--state", state)
    server = start()
    assert fails("queue", "--state", state, "--agent", "a", "--json",
                 tmp_path / "no-such.json").startswith(
        "tavoctl: No such file or directory: ")
    stop(server)


FAKE_AGENT_BIN = '''#!{python}
import os, subprocess, sys, time
sys.path.insert(0, {repo!r})
from devserver.tests.fake_agent import FakeAgent
a = FakeAgent(os.getcwd())     # the agent root is the working directory
a.enrol()
while True:
    rec = a.get_next_job()
    if rec["command"] == "nothing todo":
        time.sleep(0.2)
        continue
    while rec["actor"] != "finish":
        out = subprocess.run(rec["arg1"], shell=True, capture_output=True, text=True)
        a.status_update(rec, 0, stdout=out.stdout)
        a.send_result(rec, ok=out.returncode == 0, code=out.returncode, msg="")
        rec = a.get_next_action(rec)
'''


def test_demo_runs_an_agent_binary_and_a_job(tmp_path):
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    binary = tmp_path / "fake-agent"
    binary.write_text(FAKE_AGENT_BIN.format(python=sys.executable, repo=repo))
    binary.chmod(0o755)
    out = tavoctl("demo", "--agent-binary", binary, "--agent-root", tmp_path / "root",
                  "--state", tmp_path / "state", "--command", "echo demo-output", "--timeout", 30)
    assert "login ok=True next_step=run" in out
    assert "demo-output" in out and "ok=True returnCode=0" in out
    assert (tmp_path / "root" / "bin" / "tavo-agent").exists()


def enrolled_fake_agent(served, tmp_path):
    state, start, _ = served
    start()
    root = tmp_path / "agent"
    tavoctl("init-agent", "--state", state, "--agent-root", root)
    agent = FakeAgent(root)
    agent.enrol()
    return state, agent


def queue_each(state, agent, cases, hidden=None):
    """Queues each (tavoctl arguments, expected record fields) case and checks the record the
    agent gets; `hidden` must not appear in tavoctl's output."""
    for argv, want in cases:
        out = tavoctl(argv[0], "--state", state, *argv[1:])
        assert "queued job" in out and (hidden is None or hidden not in out)
        rec = agent.get_next_job()
        assert rec["actor"] == "service"
        assert {k: rec.get(k) for k in want} == want, argv
        agent.send_result(rec)
        agent.get_next_action(rec)


def test_file_action_commands_queue_their_records(served, tmp_path):
    state, agent = enrolled_fake_agent(served, tmp_path)
    secret = tmp_path / "pw.txt"
    secret.write_text("s3cret pass\n")
    credentials = tmp_path / "credentials.txt"
    credentials.write_text("me:s3cret pass\n")
    cases = [
        (["download", "https://localhost/a.bin", "--auth-file", credentials],
         {"command": "download2",
          "downloads": [{"sources": [{"url": "https://localhost/a.bin", "authentication":
                                      {"username": "me", "password": "s3cret pass"}}]}]}),
        (["upload", "--dir", "/var/log", "--file", "*.log", "--type", "system"],
         {"command": "upload", "arg1": "/var/log", "arg2": "*.log", "arg3": "system"}),
        (["upload-logs"], {"command": "uploadFolvaneServiceLog"}),
        (["zip", "--zip-file", "o.zip", "--source", "/a", "--source", "b/*.txt",
          "--no-overwrite"],
         {"command": "zip", "zipFile": "o.zip", "sources": ["/a", "b/*.txt"],
          "overwrite": False}),
        (["unzip", "--source-file", "i.zip", "--destination", "/tmp/x", "--password-file",
          secret],
         {"command": "unzip", "sourceFile": "i.zip", "destinationDirectory": "/tmp/x",
          "password": "s3cret pass"}),
        (["gzip", "--source-file", "x.log"], {"command": "gzip", "sourceFile": "x.log"}),
        (["gunzip", "--source-file", "x.gz", "--destination-file", "x"],
         {"command": "gunzip", "sourceFile": "x.gz", "destinationFile": "x"}),
    ]
    queue_each(state, agent, cases, hidden="s3cret")


def test_script_action_commands_queue_their_records(served, tmp_path):
    state, agent = enrolled_fake_agent(served, tmp_path)
    script = tmp_path / "run.sh"
    script.write_text("#!/bin/sh\necho 'ünïcode'\n", encoding="utf-8")
    # A value of None: the key is left out, so the agent applies its default.
    cases = [
        (["wait-file", "--file", "/tmp/a", "--file", "/tmp/b", "--min-size", "100",
          "--wait-timeout", "120", "--interval", "2", "--timeout", "5"],
         {"command": "wait_for_file_to_exists", "files": ["/tmp/a", "/tmp/b"], "minSize": 100,
          "timeout": 120, "interval": 2, "maxFileAgeSec": None}),
        (["wait-file-gone", "--file", "/var/lock/x.lock", "--max-age", "300"],
         {"command": "wait_as_long_as_file_exists", "files": ["/var/lock/x.lock"],
          "maxFileAgeSec": 300, "minSize": None, "timeout": None, "interval": None}),
        (["wait-process-start", "backup-tool", "--wait-timeout", "60"],
         {"command": "wait_for_process_to_start", "processName": "backup-tool", "timeout": 60,
          "waitToStartFirst": None}),
        (["wait-process-finish", "backup-tool", "--wait-to-start-first", "--first-timeout", "30",
          "--interval", "3"],
         {"command": "wait_for_process_to_finish", "processName": "backup-tool",
          "waitToStartFirst": True, "waitToStartFirstTimeout": 30, "interval": 3}),
        (["stop-process", "backup-tool", "--wait-timeout", "5", "--max-runtime", "90"],
         {"command": "stop_process", "processName": "backup-tool", "timeout": 5,
          "maxRuntime": 90, "interval": None}),
        (["file-info", "/var/log/**/*.log", "/etc/hosts", "--checksum", "sha512", "--checksum",
          "md5", "--max-files", "10"],
         {"command": "get_file_info", "files": ["/var/log/**/*.log", "/etc/hosts"],
          "checksums": ["sha512", "md5"], "maxFilesPerPattern": 10}),
        (["file-info", "/etc/hosts"],
         {"command": "get_file_info", "files": ["/etc/hosts"], "checksums": None,
          "maxFilesPerPattern": None}),
        (["text-file", "--filename", "sub/run.sh", "--content-file", script],
         {"command": "download_textfile_from_tavo", "filename": "sub/run.sh",
          "script_content": "#!/bin/sh\necho 'ünïcode'\n"}),
        (["sleep", "30"], {"command": "sleep", "sleepTime": 30}),
        (["webhook", "--url", "/release/[a-z]+", "--port", "9090", "--bind", "127.0.0.1",
          "--wait-timeout", "300"],
         {"command": "wait_for_webhook_call", "url": "/release/[a-z]+", "port": 9090,
          "bind": "127.0.0.1", "timeout": 300}),
        (["webhook"], {"command": "wait_for_webhook_call", "url": None, "port": None,
                       "bind": None, "timeout": None}),
    ]
    queue_each(state, agent, cases)
