"""The wake-up websocket."""
import asyncio
import json
import ssl

import aiohttp
import jwt
import pytest

PATH = "/tavo-agent-api/folvane/wakeupservice"


def legacy_token(agent):
    return jwt.decode(agent.token, options={"verify_signature": False})["legacyHardwareToken"]


async def _wait_for(pred, timeout=5):
    for _ in range(int(timeout / 0.05)):
        if await asyncio.to_thread(pred):
            return
        await asyncio.sleep(0.05)
    raise TimeoutError


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def test_wakeups_over_wss(devserver, agent):
    admin = devserver.admin
    ctx = ssl.create_default_context(cafile=devserver.ca_cert)

    async def scenario():
        async with aiohttp.ClientSession() as s:
            async with s.ws_connect(f"wss://localhost:{devserver.port}{PATH}", ssl=ctx,
                                    autoping=False) as ws:
                await ws.send_str(legacy_token(agent))
                await _wait_for(lambda: admin.agent(agent.uuid)["ws_connections"] == 1)
                await ws.ping(b"")
                assert (await ws.receive(timeout=5)).type == aiohttp.WSMsgType.PONG
                got = []
                for _ in range(3):
                    assert await asyncio.to_thread(admin.wake, agent.uuid) == 1
                    got.append((await ws.receive(timeout=5)).data)
                assert got == ["instantWakeup"] * 3
                # queueing a job wakes the agent
                await asyncio.to_thread(admin.queue_job, agent.uuid, [{"command": "sleep"}])
                assert (await ws.receive(timeout=5)).data == "instantWakeup"
                await asyncio.to_thread(admin.wake, agent.uuid, "InstantWakeup")
                assert (await ws.receive(timeout=5)).data == "InstantWakeup"
                await asyncio.to_thread(admin.wake, agent.uuid, 'jsonData:{"a": 1}')
                msg = (await ws.receive(timeout=5)).data
                assert json.loads(msg[len("jsonData:"):]) == {"a": 1}
        conns = await asyncio.to_thread(admin.ws_connections)
        return conns
    run(scenario())
    assert devserver.admin.agent(agent.uuid)["ws_connections"] == 0
    kinds = [e["detail"] for e in devserver.admin.events(agent.uuid, kinds=["ws"])]
    assert kinds[0] == "connected over wss" and kinds[-1].startswith("closed (pings 1)")


def test_plain_ws_fallback_and_unknown_token(devserver, agent):
    async def scenario():
        async with aiohttp.ClientSession() as s:
            async with s.ws_connect(f"ws://localhost:{devserver.ports['http_port']}{PATH}") as ws:
                await ws.send_str("not-a-token")
                msg = await ws.receive(timeout=5)
                assert msg.type == aiohttp.WSMsgType.CLOSE and msg.data == 1008
            async with s.ws_connect(f"ws://localhost:{devserver.ports['http_port']}{PATH}") as ws:
                await ws.send_bytes(legacy_token(agent).encode())
                await _wait_for(lambda: devserver.admin.agent(agent.uuid)["ws_connections"] == 1)
                await asyncio.to_thread(devserver.admin.wake, agent.uuid)
                assert (await ws.receive(timeout=5)).data == "instantWakeup"
    run(scenario())
    assert devserver.admin.events(agent.uuid, kinds=["ws"])[0]["detail"] == "connected over ws"


def test_wss_handshake_fault(devserver, agent):
    devserver.admin.add_fault("status", endpoint="wakeupservice", status=503, times=1)
    ctx = ssl.create_default_context(cafile=devserver.ca_cert)

    async def scenario():
        async with aiohttp.ClientSession() as s:
            with pytest.raises(aiohttp.WSServerHandshakeError):
                await s.ws_connect(f"wss://localhost:{devserver.port}{PATH}", ssl=ctx)
            async with s.ws_connect(f"wss://localhost:{devserver.port}{PATH}", ssl=ctx) as ws:
                await ws.send_str(legacy_token(agent))
    run(scenario())


def test_refused_wss_then_ws_on_the_same_host_and_port(devserver, agent):
    """The agent tries wss first, then the ws:// form of the same URL."""
    devserver.admin.add_fault("tls_refuse", times=1)
    ctx = ssl.create_default_context(cafile=devserver.ca_cert)

    async def scenario():
        async with aiohttp.ClientSession() as s:
            with pytest.raises(aiohttp.ClientError):
                await s.ws_connect(f"wss://localhost:{devserver.port}{PATH}", ssl=ctx)
            async with s.ws_connect(f"ws://localhost:{devserver.port}{PATH}") as ws:
                await ws.send_str(legacy_token(agent))
                await _wait_for(lambda: devserver.admin.agent(agent.uuid)["ws_connections"] == 1)
                await asyncio.to_thread(devserver.admin.wake, agent.uuid)
                assert (await ws.receive(timeout=5)).data == "instantWakeup"
    run(scenario())
    details = [e["detail"] for e in devserver.admin.events(agent.uuid, kinds=["ws"])]
    assert details[0] == "connected over ws"
