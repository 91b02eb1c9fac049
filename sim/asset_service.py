"""Simulated VAM asset service and token check, mounted beside "/qvws" on the simulated server.

`AssetService` keeps assets, versions, locks and dependencies in memory and the file contents
in a temporary folder. It serves the REST calls under "/asset_manager/api/v1", the plain file
area under "/assets", the token check "/ai/auth" and a JSON control API under "/__sim/" for
tests that cannot call Python (the C++ tests). See sim/README.md for the control API, the fault
rules and the program mode.

Route names (used in counters, delays and fault rules) are the client operations of the REST
table: get_asset, list_assets, create_asset, update_asset, delete_asset, lock_asset,
unlock_asset, get_asset_lock_details, get_asset_version, get_latest_asset_version,
get_asset_version_by_id, get_index, list_asset_versions, publish_version, save_asset,
save_and_publish_new_asset_version, create_dependency, delete_dependency, list_dependants,
list_dependencies, ping; plus "file" (the file area), "auth" ("/ai/auth") and "unknown".
"""

import asyncio
import base64
import datetime
import gzip
import hashlib
import json
import os
import secrets
import shutil
import tarfile
import tempfile
import threading
import urllib.parse
import uuid
import weakref

from aiohttp import web

API = "/asset_manager/api/v1"
UNPUBLISHED = "__UNPUBLISHED__"
ASSET_TYPES = ("Generic", "XQT Suite")
SUITE_RULES = "*.suite/Results/\n.DS_Store\n.timestamp\n.vam/\nResults/"

ERROR_AUTHORIZATION = "error/authorization"
ERROR_VERSION_NOT_LATEST = "error/version/not_latest"
ERROR_VERSION_NOT_FOUND = "error/version/not_found"
ERROR_LOCK_NOT_FOUND = "error/lock/not_found"
ERROR_ASSET_NOT_FOUND = "error/asset/not_found"
ERROR_ASSET_DEPENDENCY_NOT_FOUND = "error/asset_dependency/not_found"
ERROR_VERSION_DEPENDENCY_NOT_FOUND = "error/version_dependency/not_found"
ERROR_ASSET_ALREADY_EXISTS = "error/asset/already_exists"
ERROR_VERSION_ALREADY_EXISTS = "error/version/already_exists"
ERROR_ASSET_LOCK_REQUIRED = "error/asset/lock_required"
ERROR_ASSET_LOCKED = "error/asset/locked"
ERROR_ILLEGAL_TAR = "error/illegal_tar"
ERROR_ILLEGAL_DEPENDENCY = "error/illegal_dependency"
ERROR_ADMIN_REQUIRED = "error/admin_required"
ERROR_ASSET_ARCHIVED = "error/asset/archived"
ERROR_ASSET_TYPE_NOT_FOUND = "error/asset_type/not_found"
ERROR_INVALID_UUID = "error/invalid_uuid"
ERROR_ASSET_HAS_DEPENDANTS = "error/asset/has_dependants"

# Status code sent with each error type; the client must not depend on it.
ERROR_STATUS = {
    ERROR_AUTHORIZATION: 401, ERROR_VERSION_NOT_LATEST: 409, ERROR_VERSION_NOT_FOUND: 404,
    ERROR_LOCK_NOT_FOUND: 404, ERROR_ASSET_NOT_FOUND: 404, ERROR_ASSET_DEPENDENCY_NOT_FOUND: 404,
    ERROR_VERSION_DEPENDENCY_NOT_FOUND: 404, ERROR_ASSET_ALREADY_EXISTS: 409,
    ERROR_VERSION_ALREADY_EXISTS: 409, ERROR_ASSET_LOCK_REQUIRED: 409, ERROR_ASSET_LOCKED: 423,
    ERROR_ILLEGAL_TAR: 400, ERROR_ILLEGAL_DEPENDENCY: 400, ERROR_ADMIN_REQUIRED: 403,
    ERROR_ASSET_ARCHIVED: 409, ERROR_ASSET_TYPE_NOT_FOUND: 404, ERROR_INVALID_UUID: 400,
    ERROR_ASSET_HAS_DEPENDANTS: 409,
}
ERROR_TYPES = tuple(ERROR_STATUS)

HTML_ERROR = "<html><head><title>{0}</title></head><body><h1>{0}</h1></body></html>"
REQUEST_LOG_LIMIT = 20000
CHUNK = 64 * 1024


class ServiceError(Exception):
    """A refusal of the service: answered with a Problem body."""

    def __init__(self, type_, detail, status=None):
        super().__init__(detail)
        self.type_ = type_
        self.detail = detail
        self.status = status or ERROR_STATUS.get(type_, 400)


def bad_request(detail):
    return ServiceError("", detail, 400)


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def iso(moment):
    return moment.astimezone(datetime.timezone.utc).isoformat()


def sha1_file(path):
    digest = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            digest.update(block)
    return digest.hexdigest()


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def make_token(username="simuser", role="Admin", keycloak=False, expires_in=3600, extra=None):
    """An unsigned JSON Web Token with the claims of the basic or the Keycloak form."""
    now = int(utc_now().timestamp())
    claims = {"exp": now + expires_in, "iat": now, "iss": "velmora-sim", "sub": username}
    if keycloak:
        roles = {"Admin": ["role:realm:qra:admin", "role:realm:qra:user"],
                 "User": ["role:realm:qra:user"]}.get(role, [role] if role else [])
        claims.update({"aud": "velmora", "preferred_username": username,
                       "realm_access": {"roles": roles}, "groups": []})
    else:
        claims["user"] = {"username": username, "role": role, "is_service": False}
    if extra:
        claims.update(extra)
    header = {"alg": "HS256", "typ": "JWT"}
    return ".".join([_b64url(json.dumps(header).encode()), _b64url(json.dumps(claims).encode()),
                     _b64url(secrets.token_bytes(32))])


def token_identity(token):
    """(user, admin) read from a JWT's claims, or None when the token is not a readable JWT."""
    parts = token.split(".")
    if len(parts) != 3:
        return None
    try:
        claims = json.loads(base64.urlsafe_b64decode(parts[1] + "=" * (-len(parts[1]) % 4)))
    except (ValueError, TypeError):
        return None
    if not isinstance(claims, dict):
        return None
    user = claims.get("user")
    if isinstance(user, dict) and isinstance(user.get("username"), str):
        return user["username"], user.get("role") == "Admin"
    realm = claims.get("realm_access")
    if isinstance(claims.get("preferred_username"), str) and isinstance(realm, dict):
        return claims["preferred_username"], "role:realm:qra:admin" in (realm.get("roles") or [])
    return None


class _Version:
    def __init__(self, asset, name, user, created):
        self.id = str(uuid.uuid4())
        self.asset = asset
        self.name = name
        self.user = user
        self.created = created
        self.url = "/versions/" + self.id
        self.entries = []  # index entries (dicts), in index order
        self.dependencies = []  # _Version objects depended on, in order


class _Asset:
    def __init__(self, name, asset_type):
        self.id = str(uuid.uuid4())
        self.name = name
        self.asset_type = asset_type
        self.is_archived = False
        self.versions = []  # published, oldest first
        self.unpublished = None
        self.lock = None  # dict with user, created, last_accessed, expires


class _Dropper:
    """Protocol of a connection that is closed as soon as it is accepted."""

    def connection_made(self, transport):
        transport.abort()

    def connection_lost(self, exc):
        pass

    def data_received(self, data):
        pass

    def eof_received(self):
        return False


class AssetService:
    """The simulated service. Public methods may be called from any thread."""

    def __init__(self, root=None, token=None, user="simuser", admin=True):
        self._own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="simassets-")
        os.makedirs(os.path.join(self.root, "blobs"), exist_ok=True)
        self.server = None  # the SimServer that serves us
        self._lock = threading.RLock()
        self._blob_counter = 0

        self.tokens = {}  # token -> {"user": name, "admin": bool}
        self.token = token or "sim-" + secrets.token_hex(16)
        self.add_token(self.token, user, admin)

        self._assets = {}  # name -> _Asset
        self._versions = {}  # id -> _Version
        self._files = {}  # remote path -> blob path
        self._last_created = None

        # Switches, read when they matter; tests may change them at any time.
        self.delays = {}  # route name (or "*") -> seconds before answering
        self.faults = []  # fault rules, see add_fault
        self.keep_alive = True
        self.auth_mode = "check"  # check, ok, 401, 404, 500, hang
        self.lock_duration = 3600.0

        self._reset_records()
        self._loop = None
        self._release = None  # asyncio.Event set to let held requests go
        self._stopping = None

    # ------------------------------------------------------------------ set-up and records

    def _reset_records(self):
        with self._lock:
            self.counts = {}  # "METHOD route" -> requests seen
            self.connections_opened = 0  # connections that carried a non-control request
            self.dropped_at_accept = 0
            self.accepted = 0  # every TCP connection, before TLS and HTTP
            # Gauges keep counting requests under way; the peak starts again from the current.
            self.files_in_flight = getattr(self, "files_in_flight", 0)
            self.files_in_flight_peak = self.files_in_flight
            self.held_now = getattr(self, "held_now", 0)
            self.requests = []  # {"method", "path", "query", "route", "headers", "json"}
            self.uploads = []  # one record per upload, see _record_upload
            self._seen_transports = weakref.WeakSet()

    def reset_counters(self):
        """Clears counts, connection counts, the peak, the request log and upload records."""
        self._reset_records()

    def add_token(self, token, user=None, admin=None):
        """Accepts `token`; a JWT without explicit user/admin takes them from its claims."""
        identity = token_identity(token) if user is None or admin is None else None
        with self._lock:
            self.tokens[token] = {
                "user": user if user is not None else (identity[0] if identity else "simuser"),
                "admin": bool(admin if admin is not None else (identity[1] if identity else False)),
            }

    @property
    def base_url(self):
        return "%s://%s" % ("https" if self.server.ssl_enabled else "http", self.server.address)

    @property
    def address(self):
        return self.server.address

    def mount(self, app, server):
        self.server = server
        self._loop = None
        add = app.router.add_route
        routes = [
            ("GET", "/ping", "ping", self._ping),
            ("GET", "/assets", "list_assets", self._list_assets),
            ("POST", "/assets", "create_asset", self._create_asset),
            ("GET", "/assets/{asset}", "get_asset", self._get_asset),
            ("PUT", "/assets/{asset}", "update_asset", self._update_asset),
            ("DELETE", "/assets/{asset}", "delete_asset", self._delete_asset),
            ("POST", "/assets/{asset}/lock", "lock_asset", self._lock_asset),
            ("DELETE", "/assets/{asset}/lock", "unlock_asset", self._unlock_asset),
            ("GET", "/assets/{asset}/lock", "get_asset_lock_details", self._get_lock),
            ("GET", "/assets/{asset}/latest_version", "get_latest_asset_version", self._latest),
            ("GET", "/assets/{asset}/versions", "list_asset_versions", self._list_versions),
            ("POST", "/assets/{asset}/versions", "save_asset", self._save_asset),
            ("POST", "/assets/{asset}/new_version", "save_and_publish_new_asset_version",
             self._new_version),
            ("GET", "/assets/{asset}/versions/{version}", "get_asset_version", self._get_version),
            ("PUT", "/assets/{asset}/versions/{version}", "publish_version", self._publish),
            ("GET", "/assets/{asset}/versions/{version}/index", "get_index", self._get_index),
            ("GET", "/assets/{asset}/versions/{version}/dependencies", "list_dependencies",
             self._list_dependencies),
            ("POST", "/assets/{asset}/versions/{version}/dependencies", "create_dependency",
             self._create_dependency),
            ("DELETE", "/assets/{asset}/versions/{version}/dependencies/{dasset}/{dversion}",
             "delete_dependency", self._delete_dependency),
            ("GET", "/assets/{asset}/versions/{version}/dependants", "list_dependants",
             self._list_dependants),
            ("GET", "/versions/{id}", "get_asset_version_by_id", self._version_by_id),
        ]
        for method, path, route, handler in routes:
            add(method, API + path, self._wrap(route, handler))
        add("*", API + "/{tail:.*}", self._wrap("unknown", self._unknown))
        add("GET", "/assets/{tail:.*}", self._wrap("file", self._file, auth=False))
        add("GET", "/ai/auth", self._wrap("auth", self._auth, auth=False))
        for method in ("GET", "POST", "DELETE"):
            add(method, "/__sim/{what}", self._control)
        app.on_response_prepare.append(self._on_prepare)
        app.on_shutdown.append(self._on_shutdown)

    def on_accept(self):
        """Called for every accepted TCP connection; a protocol that drops it, or None."""
        with self._lock:
            self.accepted += 1
        if self._take_fault("*", "*", "", accept=True) is not None:
            with self._lock:
                self.dropped_at_accept += 1
            return _Dropper()
        return None

    def cleanup(self):
        if self._own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    async def _on_shutdown(self, app):
        self._events()
        self._stopping.set()
        self._release.set()

    async def _on_prepare(self, request, response):
        if not self.keep_alive and not request.path.startswith(("/qvws", "/__sim/")):
            response.force_close()

    def _events(self):
        if self._release is None:
            self._release = asyncio.Event()
            self._stopping = asyncio.Event()

    def release_held(self):
        """Lets every held request go (they then answer 503)."""
        def go():
            self._events()
            self._release.set()
            self._release = asyncio.Event()

        self._on_loop(go)

    def _on_loop(self, fn):
        loop = self.server._loop if self.server else None
        if loop is None or not loop.is_running():
            return
        done = threading.Event()

        def run():
            try:
                fn()
            finally:
                done.set()

        loop.call_soon_threadsafe(run)
        done.wait(10)

    # ------------------------------------------------------------------ fault rules

    def add_fault(self, action, route="*", method=None, times=1, **params):
        """Adds a fault rule; the first rule that matches a request applies and uses up one time.

        action: "status" (error answer: status, body "problem"|"html"|"empty"|raw text, type,
                detail, content_type), "respond" (any answer: status, body, content_type), "drop"
                (close the connection), "hang" (never answer until released or stopped), "delay"
                (seconds, then answer normally), "redirect" (location; default the request's own
                URL, a loop), "cut" (file area: half the body, then a drop), "drip" (a 200 answer
                whose body, "bytes" long, comes one byte every "seconds").
        when: "after_body" reads the whole request body before acting; "accept" (drop only)
                closes connections as soon as they are accepted.
        after_held: waits (at most 30 s) until that many other requests are held before acting,
                so that a test can order a failure after the requests it must overlap.
        route: a route name or "*"; method: "GET"... or None for any; path: substring that the
        request path must hold; times: how many requests it applies to, -1 or None for all.
        """
        rule = dict(params, action=action, route=route, method=method,
                    times=-1 if times is None else int(times))
        with self._lock:
            self.faults.append(rule)
        return rule

    def clear_faults(self):
        with self._lock:
            self.faults = []

    def _take_fault(self, route, method, path, accept=False):
        with self._lock:
            for rule in self.faults:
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

    async def _wait(self, seconds=None):
        """Sleeps (None: until released); ends early when the server stops. True if released."""
        self._events()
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

    async def _hold(self):
        """Holds the request, counted in "held", until released; then answers 503."""
        with self._lock:
            self.held_now += 1
        try:
            await self._wait(None)
        finally:
            with self._lock:
                self.held_now -= 1
        return web.Response(status=503, text="released")

    @staticmethod
    async def _drain_body(request):
        while await request.content.readany():
            pass

    async def _until_held(self, count, limit=30.0):
        """Waits until `count` requests are held, or `limit` seconds have passed."""
        loop = asyncio.get_running_loop()
        end = loop.time() + limit
        while loop.time() < end and not self._stopping.is_set():
            with self._lock:
                if self.held_now >= count:
                    return
            await asyncio.sleep(0.01)

    async def _apply_fault(self, request, route, rule):
        action = rule["action"]
        if rule.get("when") == "after_body":
            await self._drain_body(request)
        if rule.get("after_held"):
            await self._until_held(int(rule["after_held"]))
        if action == "delay":
            await self._wait(float(rule.get("seconds", 1.0)))
            return None
        if action == "status":
            status = int(rule.get("status", 500))
            body = rule.get("body", "problem")
            if body == "problem":
                problem = {"title": web.Response(status=status).reason,
                           "detail": rule.get("detail", "Simulated failure"), "status": status}
                if rule.get("type") is not None:
                    problem["type"] = rule["type"]
                return web.json_response(problem, status=status,
                                         content_type="application/problem+json")
            if body == "html":
                reason = web.Response(status=status).reason
                return web.Response(status=status, content_type="text/html",
                                    text=HTML_ERROR.format("%d %s" % (status, reason)))
            if body == "empty":
                return web.Response(status=status)
            return web.Response(status=status, text=body,
                                content_type=rule.get("content_type", "text/plain"))
        if action == "respond":
            return web.Response(status=int(rule.get("status", 200)), text=rule.get("body", ""),
                                content_type=rule.get("content_type", "application/json"))
        if action == "redirect":
            raise web.HTTPFound(location=rule.get("location") or str(request.rel_url))
        if action == "drop":
            request.transport.abort()
            raise asyncio.CancelledError()
        if action == "hang":
            return await self._hold()
        if action == "drip":
            size = int(rule.get("bytes", 100))
            response = web.StreamResponse(status=200, headers={"Content-Length": str(size)})
            await response.prepare(request)
            try:
                for _ in range(size):
                    if await self._wait(float(rule.get("seconds", 1.0))):
                        break
                    await response.write(b"x")
            except ConnectionResetError:
                pass  # the client gave up
            return response
        return None

    # ------------------------------------------------------------------ request wrapper

    def _wrap(self, route, handler, auth=True):
        async def wrapped(request):
            method = request.method
            key = "%s %s" % (method, route)
            transport = request.transport
            with self._lock:
                self.counts[key] = self.counts.get(key, 0) + 1
                if transport is not None and transport not in self._seen_transports:
                    self._seen_transports.add(transport)
                    self.connections_opened += 1
                if len(self.requests) < REQUEST_LOG_LIMIT:
                    self.requests.append({
                        "method": method, "path": request.path, "raw_path": request.raw_path,
                        "query": list(request.query.items()), "route": route,
                        "headers": dict(request.headers)})
                if route == "file":
                    self.files_in_flight += 1
                    self.files_in_flight_peak = max(self.files_in_flight_peak,
                                                    self.files_in_flight)
            try:
                delay = self.delays.get(route, self.delays.get("*"))
                if delay:
                    await self._wait(float(delay))
                rule = self._take_fault(route, method, request.path)
                if rule is not None:
                    answer = await self._apply_fault(request, route, rule)
                    if answer is not None:
                        return answer
                if auth:
                    self._user(request)
                if rule is not None and rule["action"] == "cut":
                    return await handler(request, cut=True)
                return await handler(request)
            except ServiceError as e:
                return self._problem(e)
            finally:
                if route == "file":
                    with self._lock:
                        self.files_in_flight -= 1

        return wrapped

    @staticmethod
    def _problem(error):
        body = {"type": error.type_, "title": web.Response(status=error.status).reason,
                "detail": error.detail, "status": error.status}
        return web.json_response(body, status=error.status, content_type="application/problem+json")

    def _user(self, request):
        """(user, admin) of the bearer token; refuses a missing or unknown token."""
        header = request.headers.get("Authorization", "")
        if header.startswith("Bearer "):
            with self._lock:
                who = self.tokens.get(header[len("Bearer "):])
            if who is not None:
                return who["user"], who["admin"]
        raise ServiceError(ERROR_AUTHORIZATION, "Missing or invalid bearer token", 401)

    @staticmethod
    async def _json_body(request):
        if request.content_type != "application/json":
            raise bad_request("Expected an application/json body, got %r" % request.content_type)
        try:
            body = await request.json()
        except ValueError:
            raise bad_request("The body is not JSON")
        if not isinstance(body, dict):
            raise bad_request("The body is not a JSON object")
        return body

    # ------------------------------------------------------------------ records

    @staticmethod
    def _version_json(v):
        a = v.asset
        return {"name": v.name, "url": v.url, "created": iso(v.created), "user": v.user,
                "asset": {"name": a.name, "id": a.id, "is_archived": a.is_archived,
                          "asset_type": a.asset_type}}

    def _asset_json(self, a, user):
        latest = self._latest_for(a, user)
        return {"name": a.name, "id": a.id, "is_archived": a.is_archived,
                "asset_type": a.asset_type,
                "latest_version": {"name": latest.name, "url": latest.url,
                                   "created": iso(latest.created), "user": latest.user}}

    def _lock_json(self, a):
        lock = a.lock
        return {"asset_name": a.name, "user": lock["user"], "created": iso(lock["created"]),
                "last_accessed": iso(lock["last_accessed"]), "expires": iso(lock["expires"])}

    # ------------------------------------------------------------------ model helpers (under lock)

    def _next_created(self, created=None):
        moment = created or utc_now()
        if created is None and self._last_created is not None and moment <= self._last_created:
            moment = self._last_created + datetime.timedelta(microseconds=1)
        if created is None:
            self._last_created = moment
        return moment

    def _asset(self, name):
        a = self._assets.get(name)
        if a is None:
            raise ServiceError(ERROR_ASSET_NOT_FOUND, "Asset %s does not exist" % name)
        return a

    @staticmethod
    def _holds_lock(a, user):
        return a.lock is not None and a.lock["user"] == user

    @staticmethod
    def _lock_expired(a):
        return a.lock is not None and utc_now() > a.lock["expires"]

    def _touch_lock(self, a):
        now = utc_now()
        a.lock["last_accessed"] = now
        a.lock["expires"] = now + datetime.timedelta(seconds=self.lock_duration)

    def _latest_for(self, a, user):
        if a.unpublished is not None and self._holds_lock(a, user):
            return a.unpublished
        return a.versions[-1]

    def _visible(self, a, user):
        out = list(a.versions)
        if a.unpublished is not None and self._holds_lock(a, user):
            out.append(a.unpublished)
        return out

    def _version(self, a, name, user):
        for v in self._visible(a, user):
            if v.name == name:
                return v
        raise ServiceError(ERROR_VERSION_NOT_FOUND,
                           "Version %s of asset %s does not exist" % (name, a.name))

    def _release_lock(self, a):
        a.lock = None
        a.unpublished = None

    def _require_lock(self, a, user):
        if not self._holds_lock(a, user):
            raise ServiceError(ERROR_ASSET_LOCK_REQUIRED,
                               "Asset %s must be locked by %s for this operation" % (a.name, user))
        self._touch_lock(a)

    @staticmethod
    def _not_archived(a):
        if a.is_archived:
            raise ServiceError(ERROR_ASSET_ARCHIVED, "Asset %s is archived" % a.name)

    def _new_blob(self):
        with self._lock:
            self._blob_counter += 1
            n = self._blob_counter
        return os.path.join(self.root, "blobs", "%08d" % n)

    def _entry(self, version, local_path, blob):
        remote = "%s/files/%s" % (version.url, local_path)
        self._files[remote] = blob
        return {"local_path": local_path, "remote_path": remote, "size": os.path.getsize(blob),
                "checksum": sha1_file(blob)}

    def _dependency_targets(self, names, asset_name):
        targets = []
        for name in names:
            if name == asset_name:
                raise ServiceError(ERROR_ILLEGAL_DEPENDENCY,
                                   "Asset %s cannot depend on itself" % name)
            dep = self._assets.get(name)
            if dep is None:
                raise ServiceError(ERROR_ASSET_DEPENDENCY_NOT_FOUND,
                                   "Dependency asset %s does not exist" % name)
            if dep.versions[-1] not in targets:
                targets.append(dep.versions[-1])
        return targets

    def _dependants(self, v):
        out = []
        for other in self._versions.values():
            if other.asset is not v.asset and v in other.dependencies and (
                    other in other.asset.versions or other is other.asset.unpublished):
                out.append(other)
        return sorted(out, key=lambda x: x.created)

    # ------------------------------------------------------------------ seeding (tests)

    def seed(self, folder=None, files=None, asset_name=None, version_name="version-1",
             asset_type="XQT Suite", dependencies=(), user="simuser", vamignore=True,
             raw_entries=(), created=None):
        """Adds a published version, made of every file below `folder` (".vam" left out) and/or
        `files` ({local path: bytes or text}). A new asset is created when none has the name
        (default: the folder's last component).

        vamignore: True adds a ".vamignore" with the suite rules when there is none, text gives
        its content, False leaves it out. dependencies: asset names (their latest versions).
        raw_entries: index entries taken as given: {"local_path", "content"} (text; its remote
        path is a safe one), or {"local_path", "missing": true} (served as 404).
        created: a datetime or ISO text for the version's creation time.
        Returns the version as the service writes it.
        """
        contents = {}
        if folder is not None:
            folder = os.path.abspath(folder)
            for dirpath, dirnames, filenames in os.walk(folder):
                rel_dir = os.path.relpath(dirpath, folder)
                if rel_dir == ".":
                    dirnames[:] = [d for d in dirnames if d != ".vam"]
                for name in filenames:
                    rel = os.path.normpath(os.path.join(rel_dir, name)).replace(os.sep, "/")
                    contents[rel] = ("path", os.path.join(dirpath, name))
        for rel, data in (files or {}).items():
            contents[rel] = ("data", data.encode("utf-8") if isinstance(data, str) else data)
        if vamignore is True and ".vamignore" not in contents:
            contents[".vamignore"] = ("data", SUITE_RULES.encode("utf-8"))
        elif isinstance(vamignore, (str, bytes)):
            contents[".vamignore"] = ("data", vamignore.encode("utf-8")
                                      if isinstance(vamignore, str) else vamignore)
        elif vamignore is False:
            contents.pop(".vamignore", None)
        if asset_name is None:
            if folder is None:
                raise ValueError("asset_name is needed without a folder")
            asset_name = os.path.basename(folder)
        if asset_type not in ASSET_TYPES:
            raise ValueError("unknown asset type %r" % asset_type)
        if isinstance(created, str):
            created = datetime.datetime.fromisoformat(created.replace("Z", "+00:00"))
        if created is not None and created.tzinfo is None:
            created = created.replace(tzinfo=datetime.timezone.utc)

        blobs = {}
        for rel, (kind, value) in contents.items():
            blob = self._new_blob()
            if kind == "path":
                shutil.copyfile(value, blob)
            else:
                with open(blob, "wb") as f:
                    f.write(value)
            blobs[rel] = blob
        with self._lock:
            a = self._assets.get(asset_name)
            if a is None:
                a = _Asset(asset_name, asset_type)
            elif any(v.name == version_name for v in a.versions):
                raise ValueError("version %s of %s exists" % (version_name, asset_name))
            targets = self._dependency_targets(dependencies, asset_name)
            v = _Version(a, version_name, user, self._next_created(created))
            v.entries = [self._entry(v, rel, blobs[rel]) for rel in sorted(blobs)]
            for raw in raw_entries:
                remote = "%s/raw/%d" % (v.url, len(v.entries))
                if raw.get("missing"):
                    data = raw.get("content", "").encode("utf-8")
                    entry = {"local_path": raw["local_path"], "remote_path": remote,
                             "size": len(data), "checksum": hashlib.sha1(data).hexdigest()}
                else:
                    blob = self._new_blob()
                    with open(blob, "wb") as f:
                        f.write(raw.get("content", "").encode("utf-8"))
                    entry = self._entry(v, "x", blob)
                    del self._files[entry["remote_path"]]
                    self._files[remote] = blob
                    entry.update(local_path=raw["local_path"], remote_path=remote)
                v.entries.append(entry)
            v.dependencies = targets
            self._assets[asset_name] = a
            a.versions.append(v)
            a.versions.sort(key=lambda x: x.created)
            self._versions[v.id] = v
            return self._version_json(v)

    def force_lock(self, asset_name, user, expires_in=3600.0):
        """Puts a lock of `user` on the asset (negative expires_in: an expired lock)."""
        with self._lock:
            a = self._asset(asset_name)
            now = utc_now()
            a.lock = {"user": user, "created": now, "last_accessed": now,
                      "expires": now + datetime.timedelta(seconds=float(expires_in))}
            return self._lock_json(a)

    def index(self, asset_name, version_name):
        """The index of a version (the unpublished one included), as served."""
        with self._lock:
            a = self._asset(asset_name)
            for v in a.versions + ([a.unpublished] if a.unpublished else []):
                if v.name == version_name:
                    return {"asset_name": a.name, "version_url": v.url,
                            "entries": [dict(e) for e in v.entries]}
        raise KeyError(version_name)

    def tree(self, asset_name, version_name):
        """{local path: bytes} of a version, read from the service's storage."""
        out = {}
        for e in self.index(asset_name, version_name)["entries"]:
            blob = self._files.get(e["remote_path"])
            if blob is not None:
                with open(blob, "rb") as f:
                    out[e["local_path"]] = f.read()
        return out

    def asset_names(self):
        with self._lock:
            return sorted(self._assets)

    def version_names(self, asset_name, include_unpublished=False):
        with self._lock:
            a = self._asset(asset_name)
            names = [v.name for v in a.versions]
            if include_unpublished and a.unpublished is not None:
                names.append(a.unpublished.name)
            return names

    def lock_details(self, asset_name):
        with self._lock:
            a = self._asset(asset_name)
            return self._lock_json(a) if a.lock else None

    # ------------------------------------------------------------------ REST handlers

    async def _unknown(self, request):
        raise ServiceError("", "No such route: %s %s" % (request.method, request.path), 404)

    async def _ping(self, request):
        return web.json_response({"status": "ok"})

    async def _list_assets(self, request):
        user, _ = self._user(request)
        q = request.query
        flag = q.get("include_archived", "False")
        if flag not in ("True", "False"):
            raise bad_request("include_archived must be True or False, got %r" % flag)
        type_name = q.get("asset_type_name")
        if type_name is not None and type_name not in ASSET_TYPES:
            raise ServiceError(ERROR_ASSET_TYPE_NOT_FOUND,
                               "Asset type %s does not exist" % type_name)
        with self._lock:
            out = []
            for name in sorted(self._assets):
                a = self._assets[name]
                if a.is_archived and flag == "False":
                    continue
                if "asset_name" in q and q["asset_name"] != name:
                    continue
                if type_name is not None and a.asset_type != type_name:
                    continue
                out.append(self._asset_json(a, user))
        return web.json_response(out)

    async def _get_asset(self, request):
        user, _ = self._user(request)
        with self._lock:
            a = self._asset(request.match_info["asset"])
            return web.json_response(self._asset_json(a, user))

    async def _update_asset(self, request):
        user, admin = self._user(request)
        body = await self._json_body(request)
        flag = body.get("is_archived")
        if not isinstance(flag, bool):
            raise bad_request("is_archived must be true or false")
        with self._lock:
            a = self._asset(request.match_info["asset"])
            if not admin:
                raise ServiceError(ERROR_ADMIN_REQUIRED, "Only an administrator may do this")
            if flag and not a.is_archived:
                self._require_lock(a, user)
                self._release_lock(a)
            a.is_archived = flag
            return web.json_response(self._asset_json(a, user))

    async def _delete_asset(self, request):
        user, admin = self._user(request)
        with self._lock:
            a = self._asset(request.match_info["asset"])
            if not admin:
                raise ServiceError(ERROR_ADMIN_REQUIRED, "Only an administrator may do this")
            own = [v for v in self._versions.values() if v.asset is a]
            for v in own:
                if self._dependants(v):
                    raise ServiceError(ERROR_ASSET_HAS_DEPENDANTS,
                                       "Other assets depend on asset %s" % a.name)
            for v in own:
                del self._versions[v.id]
                for e in v.entries:
                    self._files.pop(e["remote_path"], None)
            del self._assets[a.name]
        return web.Response(status=204)

    async def _lock_asset(self, request):
        user, _ = self._user(request)
        body = await self._json_body(request)
        url = body.get("version_url")
        if not isinstance(url, str):
            raise bad_request("version_url is missing")
        with self._lock:
            a = self._asset(request.match_info["asset"])
            self._not_archived(a)
            if a.lock is not None and a.lock["user"] != user and not self._lock_expired(a):
                raise ServiceError(ERROR_ASSET_LOCKED,
                                   "Asset %s is locked by %s" % (a.name, a.lock["user"]))
            if a.lock is not None and a.lock["user"] != user:
                self._release_lock(a)  # an expired lock of another user is taken over
            if url != self._latest_for(a, user).url:
                raise ServiceError(ERROR_VERSION_NOT_LATEST, "Version %s is not the latest "
                                   "version of asset %s" % (url, a.name))
            if a.lock is None:
                now = utc_now()
                a.lock = {"user": user, "created": now, "last_accessed": now,
                          "expires": now + datetime.timedelta(seconds=self.lock_duration)}
            else:
                self._touch_lock(a)
            return web.json_response(self._lock_json(a))

    async def _unlock_asset(self, request):
        user, admin = self._user(request)
        with self._lock:
            a = self._asset(request.match_info["asset"])
            if a.lock is None:
                raise ServiceError(ERROR_LOCK_NOT_FOUND, "Asset %s is not locked" % a.name)
            if a.lock["user"] != user and not admin and not self._lock_expired(a):
                raise ServiceError(ERROR_ASSET_LOCKED,
                                   "Asset %s is locked by %s" % (a.name, a.lock["user"]))
            self._release_lock(a)
        return web.Response(status=204)

    async def _get_lock(self, request):
        self._user(request)
        with self._lock:
            a = self._asset(request.match_info["asset"])
            if a.lock is None:
                raise ServiceError(ERROR_LOCK_NOT_FOUND, "Asset %s is not locked" % a.name)
            return web.json_response(self._lock_json(a))

    async def _latest(self, request):
        user, _ = self._user(request)
        with self._lock:
            a = self._asset(request.match_info["asset"])
            return web.json_response(self._version_json(self._latest_for(a, user)))

    async def _list_versions(self, request):
        user, _ = self._user(request)
        with self._lock:
            a = self._asset(request.match_info["asset"])
            return web.json_response([self._version_json(v) for v in self._visible(a, user)])

    async def _get_version(self, request):
        user, _ = self._user(request)
        with self._lock:
            a = self._asset(request.match_info["asset"])
            return web.json_response(
                self._version_json(self._version(a, request.match_info["version"], user)))

    async def _version_by_id(self, request):
        user, _ = self._user(request)
        vid = request.match_info["id"]
        try:
            uuid.UUID(vid)
        except ValueError:
            raise ServiceError(ERROR_INVALID_UUID, "%s is not a valid UUID" % vid)
        with self._lock:
            v = self._versions.get(vid)
            if v is None or v not in self._visible(v.asset, user):
                raise ServiceError(ERROR_VERSION_NOT_FOUND, "Version %s does not exist" % vid)
            return web.json_response(self._version_json(v))

    async def _get_index(self, request):
        user, _ = self._user(request)
        with self._lock:
            a = self._asset(request.match_info["asset"])
            self._not_archived(a)
            v = self._version(a, request.match_info["version"], user)
            return web.json_response({"asset_name": a.name, "version_url": v.url,
                                      "entries": v.entries})

    async def _publish(self, request):
        user, _ = self._user(request)
        body = await self._json_body(request)
        new_name = body.get("version_name")
        if not isinstance(new_name, str) or not new_name:
            raise bad_request("version_name is missing")
        with self._lock:
            a = self._asset(request.match_info["asset"])
            self._not_archived(a)
            v = self._version(a, request.match_info["version"], user)
            self._require_lock(a, user)
            if new_name != v.name and any(x.name == new_name for x in self._visible(a, user)):
                raise ServiceError(ERROR_VERSION_ALREADY_EXISTS,
                                   "Version %s of asset %s exists" % (new_name, a.name))
            v.name = new_name
            if v is a.unpublished:
                a.unpublished = None
                a.versions.append(v)
            return web.json_response(self._version_json(v))

    async def _list_dependencies(self, request):
        user, _ = self._user(request)
        with self._lock:
            a = self._asset(request.match_info["asset"])
            v = self._version(a, request.match_info["version"], user)
            return web.json_response([self._version_json(d) for d in v.dependencies])

    async def _list_dependants(self, request):
        user, _ = self._user(request)
        with self._lock:
            a = self._asset(request.match_info["asset"])
            v = self._version(a, request.match_info["version"], user)
            return web.json_response([self._version_json(d) for d in self._dependants(v)])

    async def _create_dependency(self, request):
        user, _ = self._user(request)
        body = await self._json_body(request)
        dname, dversion = body.get("asset"), body.get("version")
        if not isinstance(dname, str) or not isinstance(dversion, str):
            raise bad_request("asset and version are needed")
        with self._lock:
            a = self._asset(request.match_info["asset"])
            v = self._version(a, request.match_info["version"], user)
            self._not_archived(a)
            self._require_lock(a, user)
            target = self._version(self._asset(dname), dversion, user)
            if target.asset is a:
                raise ServiceError(ERROR_ILLEGAL_DEPENDENCY, "An asset cannot depend on itself")
            if target not in v.dependencies:
                if any(d.asset is target.asset for d in v.dependencies):
                    raise ServiceError(ERROR_ILLEGAL_DEPENDENCY,
                                       "Version %s already depends on another version of asset %s"
                                       % (v.name, dname))
                if self._reaches(target, a):
                    raise ServiceError(ERROR_ILLEGAL_DEPENDENCY,
                                       "The dependency would make a cycle")
                v.dependencies.append(target)
            return web.json_response({"version": self._version_json(v),
                                      "depends_on_version": self._version_json(target)},
                                     status=201)

    def _reaches(self, start, asset):
        seen, todo = set(), [start]
        while todo:
            v = todo.pop()
            if v.asset is asset:
                return True
            if v.id not in seen:
                seen.add(v.id)
                todo.extend(v.dependencies)
        return False

    async def _delete_dependency(self, request):
        user, _ = self._user(request)
        m = request.match_info
        with self._lock:
            a = self._asset(m["asset"])
            v = self._version(a, m["version"], user)
            self._not_archived(a)
            self._require_lock(a, user)
            for d in v.dependencies:
                if d.asset.name == m["dasset"] and d.name == m["dversion"]:
                    v.dependencies.remove(d)
                    return web.Response(status=204)
            raise ServiceError(ERROR_VERSION_DEPENDENCY_NOT_FOUND,
                               "Version %s of asset %s does not depend on version %s of asset %s"
                               % (v.name, a.name, m["dversion"], m["dasset"]))

    # ------------------------------------------------------------------ uploads

    async def _read_multipart(self, request, route):
        """Reads every part; gives (fields {name: text}, files {name: temp path}, parts record)."""
        if request.content_type != "multipart/form-data":
            raise bad_request("Expected a multipart/form-data body, got %r" % request.content_type)
        fields, files, parts = {}, {}, []
        tmp = tempfile.mkdtemp(prefix="upload-", dir=self.root)
        reader = await request.multipart()
        while True:
            part = await reader.next()
            if part is None:
                break
            if part.filename is not None:
                path = os.path.join(tmp, "part%d" % len(parts))
                size = 0
                with open(path, "wb") as f:
                    while True:
                        chunk = await part.read_chunk(CHUNK)
                        if not chunk:
                            break
                        size += len(chunk)
                        f.write(chunk)
                files[part.name] = path
                parts.append({"name": part.name, "filename": part.filename, "size": size,
                              "content_type": part.headers.get("Content-Type")})
            else:
                text = await part.text()
                fields[part.name] = text
                parts.append({"name": part.name, "filename": None, "value": text,
                              "content_type": part.headers.get("Content-Type")})
        record = {"route": route, "asset": request.match_info.get("asset"), "parts": parts}
        return fields, files, record, tmp

    def _need(self, fields, files, text_names, file_names):
        for name in text_names:
            if name not in fields:
                raise bad_request("Form field %s is missing" % name)
        for name in file_names:
            if name not in files:
                raise bad_request("File part %s is missing" % name)

    @staticmethod
    def _unpack(tar_path):
        """Unpacks a gzip tar into blobs; gives ({local path: temp blob}, archive facts)."""
        facts = {"members": [], "format": None}
        out = {}
        try:
            with gzip.open(tar_path, "rb") as g:
                head = g.read(512)
            if len(head) == 512:
                magic = head[257:265]
                facts["format"] = ("gnu" if magic == b"ustar  \0" else
                                   "ustar" if magic[:6] == b"ustar\0" else "other")
            folder = tar_path + ".d"
            os.makedirs(folder)
            with tarfile.open(tar_path, "r:gz") as tar:
                for n, member in enumerate(tar):
                    facts["members"].append({"name": member.name, "size": member.size,
                                             "mode": member.mode, "mtime": member.mtime,
                                             "regular": member.isreg()})
                    name = member.name
                    parts = name.split("/")
                    if not member.isreg():
                        raise ServiceError(ERROR_ILLEGAL_TAR, "%s is not a regular file" % name)
                    if (not name or name.startswith("/") or "\\" in name
                            or any(p in ("", ".", "..") for p in parts)):
                        raise ServiceError(ERROR_ILLEGAL_TAR, "Illegal member name %r" % name)
                    if name in out:
                        raise ServiceError(ERROR_ILLEGAL_TAR, "%s appears twice" % name)
                    blob = os.path.join(folder, "m%d" % n)
                    with tar.extractfile(member) as src, open(blob, "wb") as dst:
                        shutil.copyfileobj(src, dst, CHUNK)
                    out[name] = blob
        except (tarfile.TarError, OSError, EOFError, gzip.BadGzipFile) as e:
            raise ServiceError(ERROR_ILLEGAL_TAR, "Not a gzip-compressed tar archive: %s" % e)
        return out, facts

    def _keep_blob(self, temp_blob):
        blob = self._new_blob()
        os.replace(temp_blob, blob)
        return blob

    async def _upload(self, request, route, text_names, file_names, apply):
        user, admin = self._user(request)
        fields, files, record, tmp = await self._read_multipart(request, route)
        try:
            with self._lock:
                self.uploads.append(record)
            self._need(fields, files, text_names, file_names)
            tar_name = file_names[-1]
            members, facts = await asyncio.get_running_loop().run_in_executor(
                None, self._unpack, files[tar_name])
            record["archive"] = facts
            changes = None
            if "changes" in files:
                with open(files["changes"], "rb") as f:
                    raw = f.read()
                record["changes_text"] = raw.decode("utf-8", "replace")
                changes = self._parse_changes(raw)
            with self._lock:
                return apply(user, admin, fields, members, changes)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    @staticmethod
    def _parse_changes(raw):
        try:
            changes = json.loads(raw.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            raise bad_request("changes is not JSON")
        if not isinstance(changes, dict):
            raise bad_request("changes is not a JSON object")
        added = changes.get("added", [])
        if not isinstance(added, list) or not all(isinstance(p, str) for p in added):
            raise bad_request("changes: added must be a list of texts")
        for key in ("deleted", "modified"):
            entries = changes.get(key, [])
            if not isinstance(entries, list):
                raise bad_request("changes: %s must be a list" % key)
            for e in entries:
                if not (isinstance(e, dict) and isinstance(e.get("local_path"), str)
                        and isinstance(e.get("remote_path"), str)
                        and isinstance(e.get("size"), int) and isinstance(e.get("checksum"), str)):
                    raise bad_request("changes: %s holds an entry of the wrong shape" % key)
        return {"added": added, "deleted": changes.get("deleted", []),
                "modified": changes.get("modified", [])}

    def _apply_changes(self, base, new, changes, members):
        """Builds new.entries from base.entries, the change set and the uploaded files."""
        old = {e["local_path"]: e for e in base.entries}
        for key in ("modified", "deleted"):
            for e in changes[key]:
                mine = old.get(e["local_path"])
                if mine is None:
                    raise ServiceError(ERROR_ILLEGAL_TAR, "%s: %s is not in version %s"
                                       % (key, e["local_path"], base.name))
                if mine["remote_path"] != e["remote_path"] or mine["checksum"] != e["checksum"]:
                    raise ServiceError(ERROR_VERSION_NOT_LATEST,
                                       "%s: the entry of %s is not that of the latest version"
                                       % (key, e["local_path"]))
        for path in changes["added"]:
            if path in old:
                raise ServiceError(ERROR_ILLEGAL_TAR, "added: %s is in version %s already"
                                   % (path, base.name))
        wanted = list(changes["added"]) + [e["local_path"] for e in changes["modified"]]
        missing = [p for p in wanted if p not in members]
        extra = sorted(set(members) - set(wanted))
        if missing or extra:
            raise ServiceError(ERROR_ILLEGAL_TAR, "The archive does not match the changes: "
                               "missing %s, not expected %s" % (missing, extra))
        entries = [self._entry(new, p, self._keep_blob(members[p])) for p in wanted]
        gone = set(wanted) | {e["local_path"] for e in changes["deleted"]}
        new.entries = entries + [dict(e) for e in base.entries if e["local_path"] not in gone]

    async def _create_asset(self, request):
        def apply(user, admin, fields, members, changes):
            name, vname, atype = fields["asset_name"], fields["version_name"], fields["asset_type"]
            if not name:
                raise bad_request("asset_name is empty")
            if not vname:
                raise bad_request("version_name is empty")
            if name in self._assets:
                raise ServiceError(ERROR_ASSET_ALREADY_EXISTS, "Asset %s exists" % name)
            if atype not in ASSET_TYPES:
                raise ServiceError(ERROR_ASSET_TYPE_NOT_FOUND,
                                   "Asset type %s does not exist" % atype)
            deps = [d for d in fields["dependencies"].split("|") if d]
            targets = self._dependency_targets(deps, name)
            a = _Asset(name, atype)
            v = _Version(a, vname, user, self._next_created())
            v.entries = [self._entry(v, p, self._keep_blob(members[p])) for p in sorted(members)]
            v.dependencies = targets
            a.versions.append(v)
            self._assets[name] = a
            self._versions[v.id] = v
            return web.json_response(self._version_json(v), status=201)

        return await self._upload(request, "create_asset",
                                  ("asset_name", "version_name", "asset_type", "dependencies"),
                                  ("asset_files_tar",), apply)

    async def _save_asset(self, request):
        asset_name = request.match_info["asset"]

        def apply(user, admin, fields, members, changes):
            a = self._asset(asset_name)
            self._not_archived(a)
            self._require_lock(a, user)
            base = self._latest_for(a, user)
            v = _Version(a, UNPUBLISHED, user, self._next_created())
            v.dependencies = list(base.dependencies)
            self._apply_changes(base, v, changes, members)
            a.unpublished = v
            self._versions[v.id] = v
            return web.json_response(self._version_json(v), status=201)

        with self._lock:
            self._asset(asset_name)
        return await self._upload(request, "save_asset", (), ("changes", "changed_files_tar"),
                                  apply)

    async def _new_version(self, request):
        asset_name = request.match_info["asset"]

        def apply(user, admin, fields, members, changes):
            a = self._asset(asset_name)
            self._not_archived(a)
            if a.lock is not None and a.lock["user"] != user and not self._lock_expired(a):
                raise ServiceError(ERROR_ASSET_LOCKED,
                                   "Asset %s is locked by %s" % (a.name, a.lock["user"]))
            base = self._latest_for(a, user)
            if fields["version_url"] != base.url:
                raise ServiceError(ERROR_VERSION_NOT_LATEST,
                                   "Version %s is not the latest version of asset %s"
                                   % (fields["version_url"], a.name))
            vname = fields["version_name"]
            if not vname:
                raise bad_request("version_name is empty")
            if vname == UNPUBLISHED or any(x.name == vname for x in a.versions):
                raise ServiceError(ERROR_VERSION_ALREADY_EXISTS,
                                   "Version %s of asset %s exists" % (vname, a.name))
            deps = [d for d in fields["dependencies"].split("|") if d]
            targets = self._dependency_targets(deps, a.name)
            v = _Version(a, vname, user, self._next_created())
            v.dependencies = targets
            self._apply_changes(base, v, changes, members)
            if a.lock is not None:
                self._release_lock(a)
            a.versions.append(v)
            self._versions[v.id] = v
            return web.json_response(self._version_json(v), status=201)

        with self._lock:
            self._asset(asset_name)
        return await self._upload(request, "save_and_publish_new_asset_version",
                                  ("version_url", "version_name", "dependencies"),
                                  ("changes", "changed_files_tar"), apply)

    # ------------------------------------------------------------------ file area and token check

    async def _file(self, request, cut=False):
        raw = request.raw_path.split("?", 1)[0]
        remote = urllib.parse.unquote(raw[len("/assets"):], errors="strict")
        with self._lock:
            blob = self._files.get(remote)
        if blob is None or not os.path.exists(blob):
            raise ServiceError("", "No file at %s" % remote, 404)
        size = os.path.getsize(blob)
        response = web.StreamResponse()
        response.content_type = "application/octet-stream"
        response.content_length = size
        await response.prepare(request)
        limit = size // 2 if cut else size
        sent = 0
        with open(blob, "rb") as f:
            while sent < limit:
                chunk = f.read(min(CHUNK, limit - sent))
                if not chunk:
                    break
                await response.write(chunk)
                sent += len(chunk)
        if cut:
            request.transport.abort()
            raise asyncio.CancelledError()
        await response.write_eof()
        return response

    async def _auth(self, request):
        mode = self.auth_mode
        if mode == "hang":
            return await self._hold()
        if mode == "404":
            return web.Response(status=404, text="Not Found")
        if mode == "500":
            return web.Response(status=500, text="Internal Server Error")
        if mode == "401":
            return web.json_response({"detail": "Invalid token"}, status=401)
        if mode == "check":
            try:
                user, admin = self._user(request)
            except ServiceError:
                return web.json_response({"detail": "Invalid token"}, status=401)
            return web.json_response({"user": user, "is_admin": admin})
        return web.json_response({"detail": "Token accepted"})

    # ------------------------------------------------------------------ control API

    def state(self):
        with self._lock:
            return {"counts": dict(self.counts), "connections": self.connections_opened,
                    "dropped_at_accept": self.dropped_at_accept,
                    "accepted": self.accepted,
                    "files_in_flight": self.files_in_flight,
                    "files_in_flight_peak": self.files_in_flight_peak,
                    "held": self.held_now, "requests": len(self.requests),
                    "uploads": len(self.uploads), "token": self.token,
                    "faults_left": [dict(r) for r in self.faults if r["times"] != 0],
                    "delays": dict(self.delays), "keep_alive": self.keep_alive,
                    "auth_mode": self.auth_mode}

    def configure(self, body):
        """Applies a configuration object (the body of POST /__sim/config)."""
        with self._lock:
            if "delays" in body:
                self.delays = {k: float(v) for k, v in body["delays"].items()}
            if "keep_alive" in body:
                self.keep_alive = bool(body["keep_alive"])
            if "auth_mode" in body:
                if body["auth_mode"] not in ("check", "ok", "401", "404", "500", "hang"):
                    raise ValueError("unknown auth_mode %r" % body["auth_mode"])
                self.auth_mode = body["auth_mode"]
            if "lock_duration" in body:
                self.lock_duration = float(body["lock_duration"])
            if "faults" in body:
                self.faults = []
        for rule in body.get("faults", []) + body.get("add_faults", []):
            rule = dict(rule)
            self.add_fault(rule.pop("action"), **rule)

    async def _control(self, request):
        what = request.match_info["what"]
        try:
            body = {}
            if request.method == "POST" and request.can_read_body:
                body = await request.json()
            if request.method == "GET" and what == "state":
                return web.json_response(self.state())
            if request.method == "GET" and what == "requests":
                with self._lock:
                    return web.json_response(list(self.requests))
            if request.method == "GET" and what == "index":
                return web.json_response(self.index(request.query["asset"],
                                                    request.query["version"]))
            if request.method == "GET" and what == "uploads":
                with self._lock:
                    return web.json_response(list(self.uploads))
            if request.method == "POST" and what == "config":
                self.configure(body)
                return web.json_response(self.state())
            if request.method == "DELETE" and what == "faults":
                self.clear_faults()
                return web.json_response(self.state())
            if request.method == "POST" and what == "reset":
                self.reset_counters()
                return web.json_response(self.state())
            if request.method == "POST" and what == "release":
                self._events()
                self._release.set()
                self._release = asyncio.Event()
                return web.json_response(self.state())
            if request.method == "POST" and what == "seed":
                version = await asyncio.get_running_loop().run_in_executor(
                    None, lambda: self.seed(**body))
                return web.json_response(version)
            if request.method == "POST" and what == "tokens":
                self.add_token(body["token"], body.get("user"), body.get("admin"))
                return web.json_response({"ok": True})
            if request.method == "POST" and what == "lock":
                return web.json_response(self.force_lock(**body))
        except (ValueError, TypeError, KeyError, ServiceError) as e:
            return web.json_response({"error": str(e)}, status=400)
        return web.json_response({"error": "unknown control call %s %s"
                                  % (request.method, what)}, status=404)
