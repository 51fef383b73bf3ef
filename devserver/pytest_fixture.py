"""pytest fixtures for tests that need the stand-in server.

Use from any test tree (the repository root must be on sys.path, which
`python3 -m pytest` from the root gives):

    # conftest.py
    from devserver.pytest_fixture import *   # noqa: F401,F403

    def test_something(devserver, agent_root):      # agent_root: your own fixture
        devserver.admin.init_agent(agent_root)      # connection file, deployment.ini, CA
        ...

The fixture names all start with "devserver" so that they do not shadow a
test tree's own fixtures (such as an `agent_root` holding the binary).

Fixtures:
  devserver                    a fresh server on free loopback ports in a temporary
                               state directory, running in a background thread;
                               stopped afterwards
  devserver_factory            devserver_factory(**DevServer options) -> started server
  devserver_agent_root         a temporary agent root (empty bin/) with the plain
                               connection file, deployment.ini and CA written
  devserver_packed_agent_root  the same with the packed connection file
  devserver_keys               (session) RSA keys generated once and copied into each
                               fresh state directory: key generation dominates start-up

Everything the tests do with the server goes through `devserver.admin`
(an AdminClient: the same REST API that tavoctl uses); `devserver.port`,
`.public_host` ("localhost:<port>"), `.base_url`, `.http_url`, `.proxy_url`,
`.ca_cert`, `.state_dir` and `.ports` describe the running server.
"""
import os
import shutil

import pytest

from devserver.server import DevServer

__all__ = ["devserver", "devserver_keys", "devserver_factory", "devserver_agent_root",
           "devserver_packed_agent_root"]


@pytest.fixture(scope="session")
def devserver_keys(tmp_path_factory):
    """RSA keys generated once per session and copied into each fresh state
    directory (key generation is most of a server's start-up time)."""
    from devserver.store import State
    return State(str(tmp_path_factory.mktemp("devserver-keys"))).path("keys")


@pytest.fixture
def devserver_factory(tmp_path_factory, devserver_keys):
    started = []

    def make(**options):
        state = options.pop("state_dir", None)
        if state is None:
            state = tmp_path_factory.mktemp("devserver-state")
            shutil.copytree(devserver_keys, os.path.join(state, "keys"))
        srv = DevServer(str(state), **options).start()
        started.append(srv)
        return srv
    yield make
    for srv in started:
        srv.stop()


@pytest.fixture
def devserver(devserver_factory):
    return devserver_factory()


def _agent_root(tmp_path_factory, srv, packed):
    root = tmp_path_factory.mktemp("agent-root")
    srv.admin.init_agent(str(root), packed=packed)
    os.makedirs(root / "bin", exist_ok=True)
    return root


@pytest.fixture
def devserver_agent_root(tmp_path_factory, devserver):
    return _agent_root(tmp_path_factory, devserver, False)


@pytest.fixture
def devserver_packed_agent_root(tmp_path_factory, devserver):
    return _agent_root(tmp_path_factory, devserver, True)
