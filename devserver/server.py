"""Assembly of the stand-in server, all on 127.0.0.1 (and [::1] where possible):
the main port (agent API, websocket, downloads; TLS or plain HTTP, chosen by
the first byte of each connection), the same app over plain HTTP only on a
second port, the admin REST API on a third and the CONNECT proxy on a fourth.

    srv = DevServer("/tmp/state").start()      # background thread
    srv.admin                                  # AdminClient
    srv.stop()

or, in the foreground, DevServer(...).serve_forever() (``tavoctl serve``).
"""
import asyncio
import json
import logging
import os
import signal
import socket
import ssl
import threading

from aiohttp import web

from . import admin, api, faults, files, ws
from .client import AdminClient
from .proxy import Proxy
from .store import State

log = logging.getLogger("devserver")


def _listen(bind, port):
    family = socket.AF_INET6 if ":" in bind else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        s.bind((bind, port))
    except OSError as ex:
        s.close()
        raise OSError(f"cannot listen on {bind}:{port}: {ex}") from None
    s.listen(128)
    s.setblocking(False)
    return s


async def _index(request):
    return web.Response(text="TAVO devserver: stand-in agent API server\n")


class DevServer:
    def __init__(self, state_dir, port=None, host="localhost", http_port=0, admin_port=0,
                 proxy_port=0, bind="127.0.0.1", log_file=True):
        self.state_dir = os.path.abspath(state_dir)
        self.requested = {"port": port, "http_port": http_port, "admin_port": admin_port,
                          "proxy_port": proxy_port}
        self.host_name, self.bind, self.log_file = host, bind, log_file
        self.state = None
        self.ports = {}
        self._runners, self._proxy, self._flusher = [], None, None
        self._accept_tasks = []
        self._thread = self._loop = None
        self._log_handler = None

    # ------------------------------------------------------------------ properties
    @property
    def port(self):
        return self.ports["port"]

    @property
    def public_host(self):
        return f"{self.host_name}:{self.port}"

    @property
    def base_url(self):
        return f"https://{self.public_host}"

    @property
    def http_url(self):
        return f"http://{self.host_name}:{self.ports['http_port']}"

    @property
    def admin_url(self):
        return f"http://127.0.0.1:{self.ports['admin_port']}"

    @property
    def proxy_url(self):
        return f"http://127.0.0.1:{self.ports['proxy_port']}"

    @property
    def ca_cert(self):
        return self.state.ca_cert_path

    @property
    def admin(self):
        return AdminClient(self.admin_url, self.state.admin_token)

    # ------------------------------------------------------------------ life
    def _ssl_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.state.server_cert_path, self.state.server_key_path)
        state = self.state

        def sni(ssl_obj, server_name, context):
            f = faults.take_tls_refuse(state)
            if f is not None:
                state.log_request({"endpoint": "tls", "agent": "*", "status": "tls_refused",
                                   "faults": ["tls_refuse"], "sni": server_name})
                return ssl.ALERT_DESCRIPTION_HANDSHAKE_FAILURE
            return None
        ctx.sni_callback = sni
        return ctx

    async def start_async(self):
        os.makedirs(self.state_dir, exist_ok=True)
        self.state = state = State(self.state_dir)
        if self.log_file:
            self._log_handler = logging.FileHandler(state.path("server.log"))
            self._log_handler.setFormatter(logging.Formatter(
                "%(asctime)s %(levelname)-8s %(name)s %(message)s"))
            for name in ("devserver", "aiohttp"):
                lg = logging.getLogger(name)
                lg.addHandler(self._log_handler)
                lg.setLevel(logging.INFO)
        port = self.requested["port"]
        if port is None:
            port = self._saved_port()
        socks = {"port": _listen(self.bind, port)}
        for k in ("http_port", "admin_port", "proxy_port"):
            socks[k] = _listen(self.bind, self.requested[k] or 0)
        self.ports = {k: s.getsockname()[1] for k, s in socks.items()}
        state.public_host = self.public_host
        # "localhost" may resolve to ::1 first: serve the same ports there when possible
        extra = {}
        if self.bind == "127.0.0.1":
            for k in ("port", "http_port"):
                try:
                    extra[k] = _listen("::1", self.ports[k])
                except OSError as ex:
                    log.info("not listening on [::1]:%s: %s", self.ports[k], ex)

        app = web.Application(client_max_size=api.MAX_JSON_BODY,
                              middlewares=[api.agent_api_middleware])
        app[api.STATE_KEY] = state
        app.router.add_get("/", _index)
        api.setup(app)
        ws.setup(app)
        files.setup(app)
        runner = web.AppRunner(app, handle_signals=False)
        await runner.setup()
        ssl_ctx = self._ssl_context()
        # the main port takes TLS and plain HTTP alike (see _sniff), so the agent's
        # ws:// fallback to the same host and port finds the websocket too
        for sock in [socks["port"]] + ([extra["port"]] if "port" in extra else []):
            self._accept_tasks.append(asyncio.ensure_future(
                self._accept_loop(sock, runner.server, ssl_ctx)))
        for sock in [socks["http_port"]] + ([extra["http_port"]] if "http_port" in extra
                                            else []):
            await web.SockSite(runner, sock).start()

        admin_app = web.Application(client_max_size=api.MAX_UPLOAD_BODY,
                                    middlewares=[admin.admin_middleware])
        admin_app[api.STATE_KEY] = state
        admin_app["ports"] = self.ports
        admin.setup(admin_app)
        admin_runner = web.AppRunner(admin_app, handle_signals=False)
        await admin_runner.setup()
        await web.SockSite(admin_runner, socks["admin_port"]).start()
        self._runners = [runner, admin_runner]

        self._proxy = Proxy(state)
        await self._proxy.start(socks["proxy_port"])
        self._flusher = asyncio.ensure_future(self._flush_loop())
        self._write_server_json(running=True)
        log.info("devserver up: %s (admin %s, plain %s, proxy %s), state %s", self.base_url,
                 self.admin_url, self.http_url, self.proxy_url, self.state_dir)
        return self

    async def _accept_loop(self, sock, factory, ssl_ctx):
        loop = asyncio.get_running_loop()
        try:
            while True:
                conn, _ = await loop.sock_accept(sock)
                asyncio.ensure_future(self._sniff(conn, factory, ssl_ctx))
        finally:
            sock.close()

    async def _sniff(self, conn, factory, ssl_ctx):
        """Peek at the first byte: 0x16 starts a TLS handshake, anything else is HTTP."""
        loop = asyncio.get_running_loop()
        conn.setblocking(False)
        readable = loop.create_future()
        loop.add_reader(conn.fileno(), lambda: readable.done() or readable.set_result(None))
        try:
            await asyncio.wait_for(readable, 30)
            first = conn.recv(1, socket.MSG_PEEK)
        except (asyncio.TimeoutError, OSError):
            first = b""
        finally:
            loop.remove_reader(conn.fileno())
        if not first:
            conn.close()
            return
        try:
            await loop.connect_accepted_socket(factory, conn,
                                               ssl=ssl_ctx if first[0] == 0x16 else None)
        except (OSError, ssl.SSLError) as ex:    # refused or broken handshakes
            log.info("connection ended during the TLS handshake: %s", ex)
            conn.close()

    def _saved_port(self):
        try:
            with open(os.path.join(self.state_dir, "server.json")) as f:
                return int(json.load(f).get("port") or 0)
        except (OSError, ValueError):
            return 0

    def _write_server_json(self, running):
        info = {"running": running, "pid": os.getpid() if running else None,
                "public_host": self.public_host, "base_url": self.base_url,
                "admin_url": self.admin_url, "http_url": self.http_url,
                "proxy_url": self.proxy_url, "ca_cert": self.state.ca_cert_path, **self.ports}
        with open(self.state.path("server.json"), "w") as f:
            json.dump(info, f, indent=1)

    async def _flush_loop(self):
        while True:
            await asyncio.sleep(0.5)
            try:
                self.state.flush()
            except Exception as ex:  # noqa: BLE001
                log.error("flush failed: %s", ex)

    async def stop_async(self):
        if self._flusher:
            self._flusher.cancel()
        for t in self._accept_tasks:
            t.cancel()
        await ws.close_all(self.state)
        if self._proxy:
            await self._proxy.stop()
        for r in self._runners:
            await r.cleanup()
        self.state.dirty = True
        self.state.flush()
        self._write_server_json(running=False)
        if self._log_handler:
            for name in ("devserver", "aiohttp"):
                logging.getLogger(name).removeHandler(self._log_handler)
            self._log_handler.close()

    # ------------------------------------------------------------------ thread mode
    def start(self, timeout=60):
        ready = threading.Event()
        error = []

        def run():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            try:
                self._loop.run_until_complete(self.start_async())
            except BaseException as ex:  # noqa: BLE001
                error.append(ex)
                ready.set()
                return
            ready.set()
            self._loop.run_forever()
            self._loop.run_until_complete(self.stop_async())
            pending = [t for t in asyncio.all_tasks(self._loop) if not t.done()]
            for t in pending:
                t.cancel()
            self._loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            self._loop.close()

        self._thread = threading.Thread(target=run, name="devserver", daemon=True)
        self._thread.start()
        if not ready.wait(timeout):
            raise RuntimeError("devserver did not start in time")
        if error:
            raise error[0]
        return self

    def stop(self):
        if self._loop and self._thread and self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(30)

    # ------------------------------------------------------------------ foreground mode
    def serve_forever(self, on_ready=None):
        async def main():
            await self.start_async()
            if on_ready:
                on_ready(self)
            stop = asyncio.Event()
            loop = asyncio.get_running_loop()
            for sig in (signal.SIGINT, signal.SIGTERM):
                loop.add_signal_handler(sig, stop.set)
            await stop.wait()
            await self.stop_async()
        asyncio.run(main())
