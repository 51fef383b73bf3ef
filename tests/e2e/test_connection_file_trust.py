"""What the service trusts in its connection file and settings files, with the real binary.

A connection file whose only changed line is `api_server` must not send the login anywhere: a
value that merely ends with the domain's text but names another host ends the process with
status 99 before any connection. Files that other users may change are reported at start.
"""
import os
import socket
import subprocess
import threading

import pytest

from conftest import write_connection_file, write_deployment


class Listener:
    """A TCP listener on loopback that counts the connections it is offered."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            conn.close()

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


@pytest.fixture
def listener():
    server = Listener()
    yield server
    server.close()


@pytest.mark.parametrize("separator", ["/", "#", "?", "\\", "@"])
def test_api_server_that_only_ends_with_the_domain_ends_with_99_unsent(agent_root, listener,
                                                                        separator):
    write_deployment(agent_root)
    api = f"127.0.0.1:{listener.port}{separator}.example.com"
    write_connection_file(agent_root, api=api)
    proc = subprocess.run([str(agent_root / "bin/tavo-agent")], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 99
    log = (agent_root / "log/core_service-INFO.log").read_text()
    assert f"api server {api} and ws server ws.example.com must be on the right domain" in log
    assert "try to login" not in log
    assert listener.connections == 0


def test_files_others_may_change_are_reported_at_start(agent_root):
    write_deployment(agent_root)
    write_connection_file(agent_root, checksum="00" * 32)  # ends the run right after reading it
    for name in ("deployment.ini", "TAVO_Agent_Config.ini"):
        os.chmod(agent_root / name, 0o666)
    proc = subprocess.run([str(agent_root / "bin/tavo-agent")], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 99
    lines = (agent_root / "log/core_service-INFO.log").read_text().splitlines()
    for name in ("deployment.ini", "TAVO_Agent_Config.ini"):
        warned = [line for line in lines
                  if f" WARNING  {agent_root / name} can be changed by users other than" in line]
        assert len(warned) == 1, (name, lines)
