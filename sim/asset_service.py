"""Simulated VAM asset service and token check, mounted beside "/qvws" on the simulated server.

`AssetService` keeps assets, versions, locks and dependencies in memory and the file contents
in a temporary folder. It serves the REST calls under "/asset_manager/api/v1", the plain file
area under "/assets", the token check "/ai/auth" and a JSON control API under "/__sim/" for
tests that cannot call Python (the C++ tests). See sim/README.md for the control API, the fault
rules and the program mode.

The service is three parts behind this facade: the records and operations (sim/asset_model.py),
the fault rules (sim/asset_faults.py) and the HTTP handlers (sim/asset_routes.py).

Route names (used in counters, delays and fault rules) are the client operations of the REST
table: get_asset, list_assets, create_asset, update_asset, delete_asset, lock_asset,
unlock_asset, get_asset_lock_details, get_asset_version, get_latest_asset_version,
get_asset_version_by_id, get_index, list_asset_versions, publish_version, save_asset,
save_and_publish_new_asset_version, create_dependency, delete_dependency, list_dependants,
list_dependencies, ping; plus "file" (the file area), "auth" ("/ai/auth") and "unknown".
"""

import base64
import json
import secrets
import shutil
import tempfile
import threading
import weakref

from asset_faults import FaultRules
from asset_model import (  # noqa: F401  (also for tests and tools)
    API, ASSET_TYPES, ERROR_TYPES, SUITE_RULES, UNPUBLISHED, AssetModel, ServiceError,
    token_identity, utc_now)
from asset_routes import AssetRoutes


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


class AssetService:
    """The simulated service. Public methods may be called from any thread."""

    def __init__(self, root=None, token=None, user="simuser", admin=True):
        self._own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="simassets-")
        self.server = None  # the SimServer that serves us
        self._lock = threading.RLock()
        self.model = AssetModel(self.root, self._lock)
        self.faults = FaultRules(self._lock)
        self.routes = AssetRoutes(self)

        self.token = token or "sim-" + secrets.token_hex(16)
        self.add_token(self.token, user, admin)

        # Switches, read when they matter; tests may change them at any time.
        self.delays = {}  # route name (or "*") -> seconds before answering
        self.keep_alive = True
        self.auth_mode = "check"  # check, ok, 401, 404, 500, hang

        self.files_in_flight = 0
        self._reset_records()

    # ------------------------------------------------------------------ set-up and records

    def _reset_records(self):
        with self._lock:
            self.counts = {}  # "METHOD route" -> requests seen
            self.connections_opened = 0  # connections that carried a non-control request
            self.dropped_at_accept = 0
            self.accepted = 0  # every TCP connection, before TLS and HTTP
            # The gauge keeps counting requests under way; the peak starts again from the current.
            self.files_in_flight_peak = self.files_in_flight
            self.requests = []  # {"method", "path", "query", "route", "headers", "json"}
            self.uploads = []  # one record per upload: route, asset, parts, archive facts
            self._seen_transports = weakref.WeakSet()

    def reset_counters(self):
        """Clears counts, connection counts, the peak, the request log and upload records."""
        self._reset_records()

    @property
    def tokens(self):
        return self.model.tokens

    def add_token(self, token, user=None, admin=None):
        """Accepts `token`; a JWT without explicit user/admin takes them from its claims."""
        self.model.add_token(token, user, admin)

    @property
    def lock_duration(self):
        return self.model.lock_duration

    @lock_duration.setter
    def lock_duration(self, seconds):
        self.model.lock_duration = float(seconds)

    @property
    def held_now(self):
        return self.faults.held_now

    @property
    def base_url(self):
        return "%s://%s" % ("https" if self.server.ssl_enabled else "http", self.server.address)

    @property
    def address(self):
        return self.server.address

    def mount(self, app, server):
        self.server = server
        self.routes.mount(app)

    def on_accept(self):
        """Called for every accepted TCP connection; a protocol that drops it, or None."""
        with self._lock:
            self.accepted += 1
        dropper = self.faults.take_at_accept()
        if dropper is not None:
            with self._lock:
                self.dropped_at_accept += 1
        return dropper

    def cleanup(self):
        if self._own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    def release_held(self):
        """Lets every held request go (they then answer 503)."""
        self._on_loop(self.faults.release)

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
                URL, a loop), "cut" (file area: half the body, then a drop).
        when: "after_body" reads the whole request body before acting; "accept" (drop only)
                closes connections as soon as they are accepted.
        after_held: waits (at most 30 s) until that many other requests are held before acting,
                so that a test can order a failure after the requests it must overlap.
        route: a route name or "*"; method: "GET"... or None for any; path: substring that the
        request path must hold; times: how many requests it applies to, -1 or None for all.
        """
        return self.faults.add(action, route, method, times, **params)

    def clear_faults(self):
        self.faults.clear()

    # ------------------------------------------------------------------ seeding and inspection

    def seed(self, folder=None, files=None, asset_name=None, version_name="version-1",
             asset_type="XQT Suite", dependencies=(), user="simuser", vamignore=True,
             raw_entries=(), created=None):
        """Publishes a version (a new asset when the name is new); see AssetModel.seed."""
        return self.model.seed(folder, files, asset_name, version_name, asset_type, dependencies,
                               user, vamignore, raw_entries, created)

    def force_lock(self, asset_name, user, expires_in=3600.0):
        """Puts a lock of `user` on the asset (negative expires_in: an expired lock)."""
        return self.model.force_lock(asset_name, user, expires_in)

    def index(self, asset_name, version_name):
        """The index of a version (the unpublished one included), as served."""
        return self.model.index(asset_name, version_name)

    def tree(self, asset_name, version_name):
        """{local path: bytes} of a version, read from the service's storage."""
        return self.model.tree(asset_name, version_name)

    def asset_names(self):
        return self.model.asset_names()

    def version_names(self, asset_name, include_unpublished=False):
        return self.model.version_names(asset_name, include_unpublished)

    def lock_details(self, asset_name):
        return self.model.lock_details(asset_name)

    # ------------------------------------------------------------------ control

    def state(self):
        with self._lock:
            return {"counts": dict(self.counts), "connections": self.connections_opened,
                    "dropped_at_accept": self.dropped_at_accept,
                    "accepted": self.accepted,
                    "files_in_flight": self.files_in_flight,
                    "files_in_flight_peak": self.files_in_flight_peak,
                    "held": self.held_now, "requests": len(self.requests),
                    "uploads": len(self.uploads), "token": self.token,
                    "faults_left": self.faults.left(),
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
                self.model.lock_duration = float(body["lock_duration"])
            if "faults" in body:
                self.faults.clear()
        for rule in body.get("faults", []) + body.get("add_faults", []):
            rule = dict(rule)
            self.add_fault(rule.pop("action"), **rule)
