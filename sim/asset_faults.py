"""Fault rules of the simulated asset service: error answers, dropped and held requests, delays,
redirects, cut bodies, and connections dropped as soon as they are accepted.

A rule is a dict: "action", "route" (a route name or "*"), "method" (None: any), optional
"path" (a substring the request path must hold), "times" (-1: every time) and the action's own
parameters. `FaultRules.take` finds the first rule that matches a request and uses up one of its
times; `FaultRules.apply` then acts on the request.

Adding an action: write `async def my_action(faults, request, rule)` returning an answer (an
aiohttp response), None to let the request be handled normally, or raising to drop it, and
decorate it with `@action("name")`. An action that shapes the normal answer instead (like
"cut" for the file area) is registered with `@body_action("name")` as `fn(rule, size)` giving
how many bytes of the body to send before the connection is dropped; the handler gets the rule
as `fault=` and calls `body_fault(rule)` to find it.
See sim/README.md for the actions and their parameters.
"""

import asyncio
import threading

from aiohttp import web

HTML_ERROR = "<html><head><title>{0}</title></head><body><h1>{0}</h1></body></html>"

ACTIONS = {}  # action name -> async fn(faults, request, rule) -> answer or None
BODY_ACTIONS = {}  # action name -> shaper used by handlers that stream a body


def action(name):
    def register(fn):
        ACTIONS[name] = fn
        return fn

    return register


def body_action(name):
    def register(fn):
        BODY_ACTIONS[name] = fn
        return fn

    return register


def body_fault(rule):
    """The body shaper of a rule, or None when the rule does not shape bodies."""
    return BODY_ACTIONS.get(rule["action"]) if rule is not None else None


class Dropper:
    """Protocol of a connection that is closed as soon as it is accepted."""

    def connection_made(self, transport):
        transport.abort()

    def connection_lost(self, exc):
        pass

    def data_received(self, data):
        pass

    def eof_received(self):
        return False


def drop_connection(request):
    """Aborts the request's connection without an answer."""
    request.transport.abort()
    raise asyncio.CancelledError()


class FaultRules:
    """The rule list and the held requests. Public methods may be called from any thread; the
    waits run on the server's event loop."""

    def __init__(self, lock=None):
        self._lock = lock or threading.RLock()
        self.rules = []
        self.held_now = 0  # requests being held
        self._release = None  # asyncio.Event set to let held requests go
        self._stopping = None

    # ------------------------------------------------------------------ rules

    def add(self, action_name, route="*", method=None, times=1, **params):
        rule = dict(params, action=action_name, route=route, method=method,
                    times=-1 if times is None else int(times))
        with self._lock:
            self.rules.append(rule)
        return rule

    def clear(self):
        with self._lock:
            self.rules = []

    def left(self):
        with self._lock:
            return [dict(r) for r in self.rules if r["times"] != 0]

    def take(self, route, method, path, accept=False):
        """The first rule that matches (one of its times used up), or None."""
        with self._lock:
            for rule in self.rules:
                if rule["times"] == 0:
                    continue
                is_accept = rule["action"] == "drop" and rule.get("when") == "accept"
                if is_accept != accept:
                    continue
                if not accept:
                    if rule["route"] not in ("*", route):
                        continue
                    if rule.get("method") and rule["method"].upper() != method:
                        continue
                    if rule.get("path") and rule["path"] not in path:
                        continue
                if rule["times"] > 0:
                    rule["times"] -= 1
                return dict(rule)
        return None

    def take_at_accept(self):
        """A protocol that drops a just-accepted connection when a rule says so, else None."""
        return Dropper() if self.take("*", "*", "", accept=True) is not None else None

    # ------------------------------------------------------------------ waiting and holding

    def events(self):
        if self._release is None:
            self._release = asyncio.Event()
            self._stopping = asyncio.Event()

    def release(self):
        """Lets every held request go; call on the event loop."""
        self.events()
        self._release.set()
        self._release = asyncio.Event()

    def stop(self):
        """Ends every wait (the server stops); call on the event loop."""
        self.events()
        self._stopping.set()
        self._release.set()

    async def wait(self, seconds=None):
        """Sleeps (None: until released); ends early when the server stops. True if released."""
        self.events()
        waits = [asyncio.ensure_future(self._stopping.wait())]
        if seconds is None:
            waits.append(asyncio.ensure_future(self._release.wait()))
        try:
            done, _ = await asyncio.wait(waits, timeout=seconds,
                                         return_when=asyncio.FIRST_COMPLETED)
        finally:
            for w in waits:
                w.cancel()
        return bool(done)

    async def hold(self):
        """Holds the request, counted in "held", until released; then answers 503."""
        with self._lock:
            self.held_now += 1
        try:
            await self.wait(None)
        finally:
            with self._lock:
                self.held_now -= 1
        return web.Response(status=503, text="released")

    async def until_held(self, count, limit=30.0):
        """Waits until `count` requests are held, or `limit` seconds have passed."""
        self.events()
        loop = asyncio.get_running_loop()
        end = loop.time() + limit
        while loop.time() < end and not self._stopping.is_set():
            with self._lock:
                if self.held_now >= count:
                    return
            await asyncio.sleep(0.01)

    # ------------------------------------------------------------------ acting

    async def apply(self, request, rule):
        """Acts on the request: an answer, or None to handle it normally (maybe shaped)."""
        if rule.get("when") == "after_body":
            while await request.content.readany():
                pass
        if rule.get("after_held"):
            await self.until_held(int(rule["after_held"]))
        act = ACTIONS.get(rule["action"])
        return await act(self, request, rule) if act is not None else None


# ---------------------------------------------------------------------- actions


@action("delay")
async def _delay(faults, request, rule):
    await faults.wait(float(rule.get("seconds", 1.0)))
    return None


@action("status")
async def _status(faults, request, rule):
    status = int(rule.get("status", 500))
    body = rule.get("body", "problem")
    if body == "problem":
        problem = {"title": web.Response(status=status).reason,
                   "detail": rule.get("detail", "Simulated failure"), "status": status}
        if rule.get("type") is not None:
            problem["type"] = rule["type"]
        return web.json_response(problem, status=status, content_type="application/problem+json")
    if body == "html":
        reason = web.Response(status=status).reason
        return web.Response(status=status, content_type="text/html",
                            text=HTML_ERROR.format("%d %s" % (status, reason)))
    if body == "empty":
        return web.Response(status=status)
    return web.Response(status=status, text=body,
                        content_type=rule.get("content_type", "text/plain"))


@action("respond")
async def _respond(faults, request, rule):
    return web.Response(status=int(rule.get("status", 200)), text=rule.get("body", ""),
                        content_type=rule.get("content_type", "application/json"))


@action("redirect")
async def _redirect(faults, request, rule):
    raise web.HTTPFound(location=rule.get("location") or str(request.rel_url))


@action("drop")
async def _drop(faults, request, rule):
    drop_connection(request)


@action("hang")
async def _hang(faults, request, rule):
    return await faults.hold()


@body_action("cut")
def _cut(rule, size):
    """Half the body is sent, then the connection is dropped."""
    return size // 2
