import pytest

try:
    import aiohttp  # noqa: F401
except ImportError:  # pragma: no cover - wrong interpreter
    raise pytest.UsageError(
        "the devserver needs Debian's python3-aiohttp: run /usr/bin/python3 -m pytest "
        "(not a pyenv/venv python)") from None

from devserver.pytest_fixture import *  # noqa: F401,F403
from devserver.tests.fake_agent import FakeAgent


@pytest.fixture
def new_agent(devserver_agent_root):
    """A FakeAgent for the agent root, not yet enrolled."""
    return FakeAgent(devserver_agent_root)


@pytest.fixture
def agent(new_agent):
    """An enrolled FakeAgent holding a token."""
    new_agent.enrol()
    return new_agent
