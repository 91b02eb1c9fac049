#!/usr/bin/python3
"""Simulated Velmora QRA server: the agent's WebSocket at "/qvws".

`SimServer` runs an aiohttp server on its own asyncio loop in a background thread, so that a
test can drive it with plain blocking calls. It answers every "register" with
{"registered": true, "flags": registered_flags}, records every message of the agent, and can
refuse connections, drop the current connection or leave pings unanswered.

Run as a program it serves until Ctrl-C or SIGTERM and prints what it sees:
    sim/server.py [--host 127.0.0.1] [--port 8080] [--ssl]
With --assets it also serves the simulated asset service (sim/asset_service.py) and prints
"SIM_ASSETS_URL <base URL>" as its first line (see sim/README.md).
"""

import argparse
import asyncio
import itertools
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from aiohttp import WSMsgType, web

DEFAULT_FLAGS = {"ENABLE_QRA_CLOUD_SUT": False}


def make_self_signed_cert(folder, common_name="127.0.0.1"):
    """A throw-away certificate and key, made by the openssl command; returns (cert, key)."""
    cert = os.path.join(folder, "server.crt")
    key = os.path.join(folder, "server.key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "2", "-subj", "/CN=" + common_name,
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


class SimServer:
    """The simulated server. All public methods are safe to call from any thread."""

    def __init__(self, host="127.0.0.1", port=0, ssl_enabled=False, registered_flags=None,
                 on_event=None, asset_service=None, certificate=None):
        self.host = host
        self.port = port
        self.ssl_enabled = ssl_enabled
        # (certificate chain file, key file) to serve wss with; a throw-away self-signed one
        # when None.
        self.certificate = certificate
        self.registered_flags = dict(DEFAULT_FLAGS if registered_flags is None else registered_flags)
        self.on_event = on_event  # callable(kind, data) for the demo's console output
        self.asset_service = asset_service  # sim/asset_service.py, served beside "/qvws"

        # Behaviour switches; read at the moment they matter, so a test may flip them any time.
        self.refuse_connections = False
        self.refuse_next = 0  # refuse that many more upgrade attempts, then accept again
        self.ignore_pings = False
        self.auto_register = True  # answer "register" with "registered"

        # Records.
        self.registrations = []  # every register message
        self.received = []  # every parsed message from the agent, in order
        self.received_texts = []  # the raw texts, in order
        self.connection_times = []  # time.monotonic() of every TCP connection attempt
        self.open_times = []  # time.monotonic() of every accepted WebSocket
        self.close_times = []  # time.monotonic() of every WebSocket that ended
        self.pings = 0  # pings seen from the agent
        self.refused = 0  # upgrade attempts refused

        self._cond = threading.Condition()
        self._idents = itertools.count(1001)
        self._loop = None
        self._thread = None
        self._runner = None
        self._tcp_server = None
        self._ws = None  # the current agent connection
        self._tmp = None

    # ------------------------------------------------------------------ lifecycle

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    @property
    def url(self):
        return "%s://%s/qvws" % ("wss" if self.ssl_enabled else "ws", self.address)

    def start(self):
        started = threading.Event()
        failure = []

        def run():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            try:
                self._loop.run_until_complete(self._start())
            except BaseException as e:  # reported to the starting thread
                failure.append(e)
                started.set()
                return
            started.set()
            self._loop.run_forever()
            self._loop.run_until_complete(self._shutdown())
            # Let the connection tasks that the shutdown cancelled finish before closing.
            leftover = [t for t in asyncio.all_tasks(self._loop) if not t.done()]
            for task in leftover:
                task.cancel()
            self._loop.run_until_complete(asyncio.gather(*leftover, return_exceptions=True))
            self._loop.close()

        self._thread = threading.Thread(target=run, name="sim-server", daemon=True)
        self._thread.start()
        if not started.wait(60):
            raise RuntimeError("simulated server did not start")
        if failure:
            raise failure[0]
        return self

    def stop(self):
        if self._loop and self._thread and self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(30)
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None
        if self.asset_service is not None:
            self.asset_service.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    async def _start(self):
        app = web.Application()
        app.router.add_get("/qvws", self._handle_ws)
        if self.asset_service is not None:
            self.asset_service.mount(app, self)
        self._runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await self._runner.setup()
        ssl_context = None
        if self.ssl_enabled:
            if self.certificate:
                cert, key = self.certificate
            else:
                self._tmp = tempfile.mkdtemp(prefix="simserver-")
                cert, key = make_self_signed_cert(self._tmp)
            ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ssl_context.load_cert_chain(cert, key)
        protocol_factory = self._runner.server

        def counting_factory():
            # Called for every accepted TCP connection, before any TLS or HTTP, so refused
            # upgrades and failed TLS handshakes count as attempts too.
            self._note("connection_times", time.monotonic())
            self._event("connect", None)
            if self.asset_service is not None:
                dropper = self.asset_service.on_accept()
                if dropper is not None:
                    return dropper
            return protocol_factory()

        self._tcp_server = await asyncio.get_running_loop().create_server(
            counting_factory, self.host, self.port, ssl=ssl_context, reuse_address=True)
        self.port = self._tcp_server.sockets[0].getsockname()[1]

    async def _shutdown(self):
        if self._ws is not None and not self._ws.closed:
            try:
                await asyncio.wait_for(self._ws.close(), 5)
            except Exception:
                pass
        if self._tcp_server:
            self._tcp_server.close()
        if self._runner:
            await self._runner.cleanup()

    # ------------------------------------------------------------------ connection handling

    def _note(self, attr, value):
        with self._cond:
            getattr(self, attr).append(value)
            self._cond.notify_all()

    def _event(self, kind, data):
        if self.on_event:
            try:
                self.on_event(kind, data)
            except Exception:
                pass

    async def _handle_ws(self, request):
        with self._cond:
            refuse = self.refuse_connections or self.refuse_next > 0
            if refuse:
                self.refuse_next = max(0, self.refuse_next - 1)
                self.refused += 1
                self._cond.notify_all()
        if refuse:
            self._event("refused", None)
            return web.Response(status=503, text="refused by the simulated server")
        # Pings are answered by hand so that ignore_pings can be switched at any time.
        ws = web.WebSocketResponse(autoping=False, heartbeat=None, max_msg_size=0)
        await ws.prepare(request)
        with self._cond:
            self._ws = ws
            self.open_times.append(time.monotonic())
            self._cond.notify_all()
        self._event("open", None)
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    await self._on_text(ws, msg.data)
                elif msg.type == WSMsgType.PING:
                    with self._cond:
                        self.pings += 1
                    if not self.ignore_pings:
                        await ws.pong(msg.data)
                elif msg.type in (WSMsgType.CLOSE, WSMsgType.ERROR):
                    break
        finally:
            with self._cond:
                if self._ws is ws:
                    self._ws = None
                self.close_times.append(time.monotonic())
                self._cond.notify_all()
            self._event("closed", None)
        return ws

    async def _on_text(self, ws, text):
        try:
            message = json.loads(text)
        except ValueError:
            message = {"__unparsed__": text}
        with self._cond:
            self.received_texts.append(text)
            self.received.append(message)
            is_register = isinstance(message, dict) and message.get("register") is True
            if is_register:
                self.registrations.append(message)
            self._cond.notify_all()
        self._event("received", message)
        if is_register and self.auto_register:
            await ws.send_str(json.dumps({"registered": True, "flags": self.registered_flags}))

    # ------------------------------------------------------------------ calls from other threads

    def _call(self, coro_factory, timeout=30):
        future = asyncio.run_coroutine_threadsafe(coro_factory(), self._loop)
        return future.result(timeout)

    def wait_until(self, predicate, timeout=30, what="condition"):
        """Waits until predicate() (called under the server's lock) is true; returns its value."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out after %ss waiting for %s" % (timeout, what))
                self._cond.wait(min(left, 0.5))

    @property
    def connected(self):
        with self._cond:
            return self._ws is not None and not self._ws.closed

    def wait_for_connection(self, timeout=20):
        self.wait_until(lambda: self._ws is not None and not self._ws.closed, timeout,
                        "an agent connection")

    def wait_for_registration(self, timeout=20, count=1):
        """Waits until `count` register messages have arrived; returns the count-th one."""
        return self.wait_until(
            lambda: len(self.registrations) >= count and self.registrations[count - 1], timeout,
            "registration #%d" % count)

    def wait_for_message(self, predicate, timeout=30, start=0):
        """The first received message from index `start` on for which predicate(msg) holds."""

        def find():
            for message in self.received[start:]:
                if predicate(message):
                    return message
            return None

        return self.wait_until(find, timeout, "a matching message from the agent")

    def wait_for_close(self, count=1, timeout=60):
        """Waits until `count` WebSocket connections have ended."""
        self.wait_until(lambda: len(self.close_times) >= count, timeout,
                        "%d closed connection(s)" % count)

    def send_raw(self, text, timeout=20):
        self.wait_for_connection(timeout)

        async def do():
            ws = self._ws
            if ws is None or ws.closed:
                raise AssertionError("no agent connected")
            await ws.send_str(text)

        self._call(do)

    def send(self, obj, timeout=20):
        self.send_raw(json.dumps(obj), timeout)

    def next_ident(self):
        return next(self._idents)

    def request(self, obj, timeout=60):
        """Sends obj (with a fresh "velDriveMsgIdent" unless it has one) and returns the reply."""
        obj = dict(obj)
        if "velDriveMsgIdent" not in obj:
            obj["velDriveMsgIdent"] = self.next_ident()
        ident = obj["velDriveMsgIdent"]
        with self._cond:
            start = len(self.received)
        self.send(obj)
        return self.wait_for_message(
            lambda m: isinstance(m, dict) and "register" not in m and m.get("velDriveMsgIdent") == ident,
            timeout, start)

    def expect_no_reply(self, ident, wait=2.0, sync=True):
        """Asserts that no reply carries `ident`.

        The agent handles messages one at a time, in order. With sync on, a request for an action
        that the agent does not know is sent after the wait; once its (empty) reply is back, every
        earlier message has been handled, so a missing reply is really missing.
        """
        time.sleep(wait)
        if sync:
            self.request({"action": "simServerSync", "deferred": "sync"}, timeout=60)
        with self._cond:
            replies = [m for m in self.received
                       if isinstance(m, dict) and "register" not in m and m.get("velDriveMsgIdent") == ident]
        assert not replies, "unexpected reply for %r: %r" % (ident, replies)

    def drop_connection(self, clean=False):
        """Ends the current connection: a TCP abort by default, a close frame with clean=True."""

        async def do():
            ws = self._ws
            if ws is None:
                raise AssertionError("no agent connected")
            if clean:
                await ws.close(code=1001, message=b"going away")
            else:
                transport = ws._req.transport if ws._req is not None else None
                if transport is not None:
                    transport.abort()

        self._call(do)


def main():
    parser = argparse.ArgumentParser(description="Simulated Velmora QRA server (WebSocket /qvws)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ssl", action="store_true", help="serve wss with a self-signed certificate")
    parser.add_argument("--cloud-sut", action="store_true", help="send ENABLE_QRA_CLOUD_SUT true")
    parser.add_argument("--assets", action="store_true",
                        help="also serve the asset service, /ai/auth and /__sim/ (see README)")
    parser.add_argument("--token", help="the accepted bearer token (default: a random one)")
    parser.add_argument("--seed", action="append", default=[], metavar="FOLDER",
                        help="with --assets: publish FOLDER as version-1 of an asset of its name")
    parser.add_argument("--verbose", action="store_true", help="with --assets: print every event")
    args = parser.parse_args()

    def show(kind, data):
        text = json.dumps(data) if data is not None else ""
        if len(text) > 300:
            text = text[:300] + "..."
        print("[server] %s %s" % (kind, text), flush=True)

    service = None
    if args.assets:
        from asset_service import AssetService
        service = AssetService(token=args.token)
        for folder in args.seed:
            service.seed(folder)
    quiet = args.assets and not args.verbose
    server = SimServer(args.host, args.port, args.ssl, {"ENABLE_QRA_CLOUD_SUT": args.cloud_sut},
                       None if quiet else show, asset_service=service)
    server.start()

    def on_term(signum, frame):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, on_term)  # stop cleanly, removing the temporary folders
    if service is not None:
        # First line, parsed by tests that launch this program: "SIM_ASSETS_URL <base URL>".
        print("SIM_ASSETS_URL %s://%s" % ("https" if args.ssl else "http", server.address),
              flush=True)
        if args.token is None:
            print("SIM_ASSETS_TOKEN %s" % service.token, flush=True)
    print("[server] listening on %s" % server.url, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
