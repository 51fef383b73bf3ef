"""The wake-up websocket at /tavo-agent-api/folvane/wakeupservice.

The agent's first text frame is its legacy hardware token; the server then
keeps the connection and sends, when told to, "instantWakeup", a
"jsonData:..." text or anything else. Pings from the agent are answered and
counted.
"""
import asyncio
import logging

from aiohttp import WSMsgType, web

from . import faults, timeutil
from .api import STATE_KEY

log = logging.getLogger("devserver.ws")

WS_PATH = "/tavo-agent-api/folvane/wakeupservice"
TOKEN_TIMEOUT = 30


class WsConn:
    def __init__(self, agent_uuid, ws, scheme):
        self.agent_uuid, self.ws, self.scheme = agent_uuid, ws, scheme
        self.connected = timeutil.iso(timeutil.now())
        self.pings = 0
        self.received = []
        self.sent = []

    def info(self):
        return {"agent": self.agent_uuid, "scheme": self.scheme, "connected": self.connected,
                "pings": self.pings, "received": self.received[-20:], "sent": self.sent[-20:]}


async def wakeup_handler(request):
    state = request.app[STATE_KEY]
    applied = {f["kind"]: f for f in faults.take(state, "wakeupservice", "*")}
    if "delay" in applied:
        await asyncio.sleep(applied["delay"]["seconds"])
    if "drop" in applied:
        request.transport.abort()
        raise asyncio.CancelledError()
    if "status" in applied:
        return web.Response(status=applied["status"]["status"], text="injected fault\n")
    scheme = "wss" if request.secure else "ws"
    ws = web.WebSocketResponse(autoping=False)
    await ws.prepare(request)
    try:
        first = await ws.receive(timeout=TOKEN_TIMEOUT)
    except asyncio.TimeoutError:
        state.event("-", "ws", ok=False, detail="no token frame within 30 s")
        await ws.close(code=1008, message=b"token expected")
        return ws
    if first.type not in (WSMsgType.TEXT, WSMsgType.BINARY):
        await ws.close(code=1008, message=b"token expected")
        return ws
    token = first.data if first.type == WSMsgType.TEXT else first.data.decode("utf-8", "replace")
    agent = state.agent_by_legacy_token(token)
    if agent is None:
        state.event("-", "ws", ok=False, detail="unknown token")
        await ws.close(code=1008, message=b"unknown token")
        return ws
    conn = WsConn(agent["uuid"], ws, scheme)
    state.ws_conns.setdefault(agent["uuid"], []).append(conn)
    state.event(agent["uuid"], "ws", ok=True, detail=f"connected over {scheme}")
    try:
        async for msg in ws:
            if msg.type == WSMsgType.PING:
                conn.pings += 1
                await ws.pong(msg.data)
            elif msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                text = msg.data if msg.type == WSMsgType.TEXT else msg.data.decode("utf-8",
                                                                                    "replace")
                conn.received.append(text[:1000])
            elif msg.type == WSMsgType.ERROR:
                break
    finally:
        state.ws_conns[agent["uuid"]].remove(conn)
        state.event(agent["uuid"], "ws", ok=True, detail=f"closed (pings {conn.pings})")
    return ws


async def wake(state, agent_uuid, message="instantWakeup", binary=False):
    """Send one frame to every open connection of the agent; returns how many got it."""
    sent = 0
    for conn in list(state.ws_conns.get(agent_uuid, [])):
        try:
            if binary:
                await conn.ws.send_bytes(message.encode("utf-8"))
            else:
                await conn.ws.send_str(message)
            conn.sent.append(message[:1000])
            sent += 1
        except (ConnectionError, RuntimeError) as ex:
            log.warning("wake %s failed: %s", agent_uuid, ex)
    state.event(agent_uuid, "wake", ok=sent > 0, detail=f"{message[:60]!r} to {sent} connection(s)")
    return sent


async def close_agent(state, agent_uuid):
    closed = 0
    for conn in list(state.ws_conns.get(agent_uuid, [])):
        try:
            await conn.ws.close(code=1001, message=b"server closes")
            closed += 1
        except Exception:  # noqa: BLE001
            pass
    state.event(agent_uuid, "ws", ok=True, detail=f"server closed {closed} connection(s)")
    return closed


async def close_all(state):
    for conns in list(state.ws_conns.values()):
        for c in list(conns):
            try:
                await c.ws.close(code=1001, message=b"server shutdown")
            except Exception:  # noqa: BLE001
                pass


def setup(app):
    app.router.add_get(WS_PATH, wakeup_handler, name="wakeupservice")
