"""A small HTTPS (CONNECT) proxy on loopback, for the agent's proxy tests.

Only CONNECT is supported; other methods get 405. Settings (admin API):
  auth          null | {"username", "password"} -> Proxy-Authorization Basic required (407)
  allow_remote  false: only loopback targets (localhost, 127.0.0.1, ::1), else 403
  deny          true: refuse every CONNECT with 403
Every request is logged (target, status, bytes each way).
"""
import asyncio
import base64
import logging
import secrets

from . import timeutil

log = logging.getLogger("devserver.proxy")

LOOPBACK = {"localhost", "127.0.0.1", "::1", "[::1]"}
MAX_HEAD = 16384


async def _pipe(reader, writer, counter, key):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            counter[key] += len(data)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:  # noqa: BLE001
            pass


class Proxy:
    def __init__(self, state):
        self.state = state
        self.server = None
        self.tasks = set()

    async def start(self, sock):
        self.server = await asyncio.start_server(self._handle, sock=sock)

    async def stop(self):
        if self.server:
            self.server.close()
            await self.server.wait_closed()
        for t in list(self.tasks):
            t.cancel()

    async def _reply(self, writer, status, reason, extra=""):
        writer.write(f"HTTP/1.1 {status} {reason}\r\n{extra}Content-Length: 0\r\n"
                     f"Connection: close\r\n\r\n".encode())
        try:
            await writer.drain()
        finally:
            writer.close()

    async def _handle(self, reader, writer):
        task = asyncio.current_task()
        self.tasks.add(task)
        entry = {"time": timeutil.iso(timeutil.now()), "target": None, "status": None,
                 "up": 0, "down": 0}
        self.state.proxy_log.append(entry)
        try:
            try:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
            except (asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                    asyncio.TimeoutError, ConnectionError):
                entry["status"] = "bad request"
                writer.close()
                return
            if len(head) > MAX_HEAD:
                entry["status"] = 431
                return await self._reply(writer, 431, "Request Header Fields Too Large")
            lines = head.decode("latin-1").split("\r\n")
            parts = lines[0].split()
            if len(parts) != 3:
                entry["status"] = 400
                return await self._reply(writer, 400, "Bad Request")
            method, target = parts[0], parts[1]
            entry["target"], entry["method"] = target, method
            headers = {}
            for line in lines[1:]:
                k, sep, v = line.partition(":")
                if sep:
                    headers[k.strip().lower()] = v.strip()
            settings = self.state.proxy_settings
            if method != "CONNECT":
                entry["status"] = 405
                return await self._reply(writer, 405, "Method Not Allowed")
            if settings.get("auth"):
                a = settings["auth"]
                want = base64.b64encode(f"{a['username']}:{a['password']}".encode()).decode()
                got = headers.get("proxy-authorization", "")
                if not (got.startswith("Basic ") and secrets.compare_digest(got[6:].strip(),
                                                                            want)):
                    entry["status"] = 407
                    return await self._reply(
                        writer, 407, "Proxy Authentication Required",
                        'Proxy-Authenticate: Basic realm="devserver-proxy"\r\n')
            host, _, port = target.rpartition(":")
            if not host or not port.isdigit():
                entry["status"] = 400
                return await self._reply(writer, 400, "Bad Request")
            if settings.get("deny") or (not settings.get("allow_remote") and host not in LOOPBACK):
                entry["status"] = 403
                return await self._reply(writer, 403, "Forbidden")
            try:
                up_reader, up_writer = await asyncio.wait_for(
                    asyncio.open_connection(host.strip("[]"), int(port)), 10)
            except (OSError, asyncio.TimeoutError) as ex:
                entry["status"] = 502
                entry["error"] = str(ex)
                return await self._reply(writer, 502, "Bad Gateway")
            entry["status"] = 200
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()
            await asyncio.gather(_pipe(reader, up_writer, entry, "up"),
                                 _pipe(up_reader, writer, entry, "down"))
        except Exception as ex:  # noqa: BLE001 - never take the server down
            log.warning("proxy connection failed: %s", ex)
        finally:
            self.tasks.discard(task)
            try:
                writer.close()
            except Exception:  # noqa: BLE001
                pass
