"""The HTTP face of the simulated asset service: the REST calls under "/asset_manager/api/v1",
the file area under "/assets", the token check "/ai/auth" and the control API under "/__sim/".

Each handler reads the request, calls the model (sim/asset_model.py) and writes its answer; the
wrapper counts and logs the request, applies delays and fault rules (sim/asset_faults.py), checks
the bearer token and turns a `ServiceError` into a Problem answer.
"""

import asyncio
import os
import shutil
import tempfile
import urllib.parse

from aiohttp import web

from asset_faults import body_fault, drop_connection
from asset_model import API, CHUNK, ServiceError, bad_request

REQUEST_LOG_LIMIT = 20000


class AssetRoutes:
    """Handlers bound to one service (the facade in sim/asset_service.py)."""

    def __init__(self, service):
        self.service = service
        self.model = service.model
        self.faults = service.faults
        self._lock = service._lock

    def mount(self, app):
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

    async def _on_shutdown(self, app):
        self.faults.stop()

    async def _on_prepare(self, request, response):
        if not self.service.keep_alive and not request.path.startswith(("/qvws", "/__sim/")):
            response.force_close()

    # ------------------------------------------------------------------ request wrapper

    def _record(self, request, route):
        svc = self.service
        transport = request.transport
        with self._lock:
            key = "%s %s" % (request.method, route)
            svc.counts[key] = svc.counts.get(key, 0) + 1
            if transport is not None and transport not in svc._seen_transports:
                svc._seen_transports.add(transport)
                svc.connections_opened += 1
            if len(svc.requests) < REQUEST_LOG_LIMIT:
                svc.requests.append({
                    "method": request.method, "path": request.path,
                    "raw_path": request.raw_path, "query": list(request.query.items()),
                    "route": route, "headers": dict(request.headers)})
            if route == "file":
                svc.files_in_flight += 1
                svc.files_in_flight_peak = max(svc.files_in_flight_peak, svc.files_in_flight)

    def _wrap(self, route, handler, auth=True):
        async def wrapped(request):
            self._record(request, route)
            try:
                delay = self.service.delays.get(route, self.service.delays.get("*"))
                if delay:
                    await self.faults.wait(float(delay))
                rule = self.faults.take(route, request.method, request.path)
                if rule is not None:
                    answer = await self.faults.apply(request, rule)
                    if answer is not None:
                        return answer
                if auth:
                    self._user(request)
                if body_fault(rule) is not None:
                    return await handler(request, fault=rule)
                return await handler(request)
            except ServiceError as e:
                return self._problem(e)
            finally:
                if route == "file":
                    with self._lock:
                        self.service.files_in_flight -= 1

        return wrapped

    @staticmethod
    def _problem(error):
        body = {"type": error.type_, "title": web.Response(status=error.status).reason,
                "detail": error.detail, "status": error.status}
        return web.json_response(body, status=error.status, content_type="application/problem+json")

    def _user(self, request):
        """(user, admin) of the bearer token; refuses a missing or unknown token."""
        header = request.headers.get("Authorization", "")
        token = header[len("Bearer "):] if header.startswith("Bearer ") else None
        return self.model.identify(token)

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

    # ------------------------------------------------------------------ REST handlers

    async def _unknown(self, request):
        raise ServiceError("", "No such route: %s %s" % (request.method, request.path), 404)

    async def _ping(self, request):
        return web.json_response({"status": "ok"})

    async def _list_assets(self, request):
        user, _ = self._user(request)
        q = request.query
        return web.json_response(self.model.list_assets(
            user, q.get("include_archived", "False"), q.get("asset_name"),
            q.get("asset_type_name")))

    async def _get_asset(self, request):
        user, _ = self._user(request)
        return web.json_response(self.model.get_asset(user, request.match_info["asset"]))

    async def _update_asset(self, request):
        user, admin = self._user(request)
        body = await self._json_body(request)
        return web.json_response(self.model.update_asset(
            user, admin, request.match_info["asset"], body.get("is_archived")))

    async def _delete_asset(self, request):
        user, admin = self._user(request)
        self.model.delete_asset(user, admin, request.match_info["asset"])
        return web.Response(status=204)

    async def _lock_asset(self, request):
        user, _ = self._user(request)
        body = await self._json_body(request)
        return web.json_response(self.model.lock_asset(user, request.match_info["asset"],
                                                       body.get("version_url")))

    async def _unlock_asset(self, request):
        user, admin = self._user(request)
        self.model.unlock_asset(user, admin, request.match_info["asset"])
        return web.Response(status=204)

    async def _get_lock(self, request):
        self._user(request)
        return web.json_response(self.model.get_lock(request.match_info["asset"]))

    async def _latest(self, request):
        user, _ = self._user(request)
        return web.json_response(self.model.latest_version(user, request.match_info["asset"]))

    async def _list_versions(self, request):
        user, _ = self._user(request)
        return web.json_response(self.model.list_versions(user, request.match_info["asset"]))

    async def _get_version(self, request):
        user, _ = self._user(request)
        m = request.match_info
        return web.json_response(self.model.get_version(user, m["asset"], m["version"]))

    async def _version_by_id(self, request):
        user, _ = self._user(request)
        return web.json_response(self.model.version_by_id(user, request.match_info["id"]))

    async def _get_index(self, request):
        user, _ = self._user(request)
        m = request.match_info
        return web.json_response(self.model.get_index(user, m["asset"], m["version"]))

    async def _publish(self, request):
        user, _ = self._user(request)
        body = await self._json_body(request)
        m = request.match_info
        return web.json_response(self.model.publish(user, m["asset"], m["version"],
                                                    body.get("version_name")))

    async def _list_dependencies(self, request):
        user, _ = self._user(request)
        m = request.match_info
        return web.json_response(self.model.list_dependencies(user, m["asset"], m["version"]))

    async def _list_dependants(self, request):
        user, _ = self._user(request)
        m = request.match_info
        return web.json_response(self.model.list_dependants(user, m["asset"], m["version"]))

    async def _create_dependency(self, request):
        user, _ = self._user(request)
        body = await self._json_body(request)
        m = request.match_info
        return web.json_response(self.model.create_dependency(
            user, m["asset"], m["version"], body.get("asset"), body.get("version")), status=201)

    async def _delete_dependency(self, request):
        user, _ = self._user(request)
        m = request.match_info
        self.model.delete_dependency(user, m["asset"], m["version"], m["dasset"], m["dversion"])
        return web.Response(status=204)

    # ------------------------------------------------------------------ uploads

    async def _read_multipart(self, request, route):
        """Reads every part; gives (fields {name: text}, files {name: temp path}, parts record)."""
        if request.content_type != "multipart/form-data":
            raise bad_request("Expected a multipart/form-data body, got %r" % request.content_type)
        fields, files, parts = {}, {}, []
        tmp = tempfile.mkdtemp(prefix="upload-", dir=self.model.root)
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

    @staticmethod
    def _need(fields, files, text_names, file_names):
        for name in text_names:
            if name not in fields:
                raise bad_request("Form field %s is missing" % name)
        for name in file_names:
            if name not in files:
                raise bad_request("File part %s is missing" % name)

    async def _upload(self, request, route, text_names, file_names, apply):
        """Reads and records the form, unpacks its archive and calls
        apply(user, admin, fields, members, changes); answers 201 with its result."""
        user, admin = self._user(request)
        fields, files, record, tmp = await self._read_multipart(request, route)
        try:
            with self._lock:
                self.service.uploads.append(record)
            self._need(fields, files, text_names, file_names)
            tar_name = file_names[-1]
            members, facts = await asyncio.get_running_loop().run_in_executor(
                None, self.model.unpack, files[tar_name])
            record["archive"] = facts
            changes = None
            if "changes" in files:
                with open(files["changes"], "rb") as f:
                    raw = f.read()
                record["changes_text"] = raw.decode("utf-8", "replace")
                changes = self.model.parse_changes(raw)
            return web.json_response(apply(user, admin, fields, members, changes), status=201)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    async def _create_asset(self, request):
        return await self._upload(
            request, "create_asset", ("asset_name", "version_name", "asset_type", "dependencies"),
            ("asset_files_tar",),
            lambda user, admin, fields, members, changes:
                self.model.create_asset(user, fields, members))

    async def _save_asset(self, request):
        name = request.match_info["asset"]
        self.model.require_asset(name)
        return await self._upload(
            request, "save_asset", (), ("changes", "changed_files_tar"),
            lambda user, admin, fields, members, changes:
                self.model.save_asset(user, name, members, changes))

    async def _new_version(self, request):
        name = request.match_info["asset"]
        self.model.require_asset(name)
        return await self._upload(
            request, "save_and_publish_new_asset_version",
            ("version_url", "version_name", "dependencies"), ("changes", "changed_files_tar"),
            lambda user, admin, fields, members, changes:
                self.model.new_version(user, name, fields, members, changes))

    # ------------------------------------------------------------------ file area and token check

    async def _file(self, request, fault=None):
        raw = request.raw_path.split("?", 1)[0]
        remote = urllib.parse.unquote(raw[len("/assets"):], errors="strict")
        blob = self.model.blob_for(remote)
        if blob is None or not os.path.exists(blob):
            raise ServiceError("", "No file at %s" % remote, 404)
        size = os.path.getsize(blob)
        response = web.StreamResponse()
        response.content_type = "application/octet-stream"
        response.content_length = size
        await response.prepare(request)
        shaper = body_fault(fault)
        limit = shaper(fault, size) if shaper is not None else size
        sent = 0
        with open(blob, "rb") as f:
            while sent < limit:
                chunk = f.read(min(CHUNK, limit - sent))
                if not chunk:
                    break
                await response.write(chunk)
                sent += len(chunk)
        if shaper is not None:
            drop_connection(request)
        await response.write_eof()
        return response

    async def _auth(self, request):
        mode = self.service.auth_mode
        if mode == "hang":
            return await self.faults.hold()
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

    async def _control(self, request):
        svc = self.service
        what = request.match_info["what"]
        try:
            body = {}
            if request.method == "POST" and request.can_read_body:
                body = await request.json()
            if request.method == "GET" and what == "state":
                return web.json_response(svc.state())
            if request.method == "GET" and what == "requests":
                with self._lock:
                    return web.json_response(list(svc.requests))
            if request.method == "GET" and what == "index":
                return web.json_response(svc.index(request.query["asset"],
                                                   request.query["version"]))
            if request.method == "GET" and what == "uploads":
                with self._lock:
                    return web.json_response(list(svc.uploads))
            if request.method == "POST" and what == "config":
                svc.configure(body)
                return web.json_response(svc.state())
            if request.method == "DELETE" and what == "faults":
                svc.clear_faults()
                return web.json_response(svc.state())
            if request.method == "POST" and what == "reset":
                svc.reset_counters()
                return web.json_response(svc.state())
            if request.method == "POST" and what == "release":
                self.faults.release()
                return web.json_response(svc.state())
            if request.method == "POST" and what == "seed":
                version = await asyncio.get_running_loop().run_in_executor(
                    None, lambda: svc.seed(**body))
                return web.json_response(version)
            if request.method == "POST" and what == "tokens":
                svc.add_token(body["token"], body.get("user"), body.get("admin"))
                return web.json_response({"ok": True})
            if request.method == "POST" and what == "lock":
                return web.json_response(svc.force_lock(**body))
        except (ValueError, TypeError, KeyError, ServiceError) as e:
            return web.json_response({"error": str(e)}, status=400)
        return web.json_response({"error": "unknown control call %s %s"
                                  % (request.method, what)}, status=404)
