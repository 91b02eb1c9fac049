"""Records of the simulated asset service: assets, versions, locks, dependencies, tokens and the
file blobs, and the operations of the REST table on them.

Nothing here knows about HTTP: operations take plain arguments (the caller's user name and
admin flag first) and give JSON-ready values or raise `ServiceError`, which the routes
(sim/asset_routes.py) turn into a Problem answer. Every public method takes the service lock,
so the model may be used from any thread.
"""

import base64
import datetime
import gzip
import hashlib
import json
import os
import shutil
import tarfile
import threading
import uuid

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



class AssetModel:
    """Assets, versions, locks, dependencies, tokens and blobs under `root`/blobs."""

    def __init__(self, root, lock=None):
        self.root = root
        os.makedirs(os.path.join(self.root, "blobs"), exist_ok=True)
        self._lock = lock or threading.RLock()
        self._blob_counter = 0
        self.tokens = {}  # token -> {"user": name, "admin": bool}
        self._assets = {}  # name -> _Asset
        self._versions = {}  # id -> _Version
        self._files = {}  # remote path -> blob path
        self._last_created = None
        self.lock_duration = 3600.0

    # ------------------------------------------------------------------ tokens

    def add_token(self, token, user=None, admin=None):
        """Accepts `token`; a JWT without explicit user/admin takes them from its claims."""
        identity = token_identity(token) if user is None or admin is None else None
        with self._lock:
            self.tokens[token] = {
                "user": user if user is not None else (identity[0] if identity else "simuser"),
                "admin": bool(admin if admin is not None else (identity[1] if identity else False)),
            }

    def identify(self, token):
        """(user, admin) of a known token; refuses a missing or unknown one."""
        with self._lock:
            who = self.tokens.get(token) if token is not None else None
        if who is None:
            raise ServiceError(ERROR_AUTHORIZATION, "Missing or invalid bearer token", 401)
        return who["user"], who["admin"]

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


    def blob_for(self, remote):
        """The blob of a file-area path, or None."""
        with self._lock:
            return self._files.get(remote)

    # ------------------------------------------------------------------ operations

    def list_assets(self, user, include_archived="False", asset_name=None, type_name=None):
        if include_archived not in ("True", "False"):
            raise bad_request("include_archived must be True or False, got %r" % include_archived)
        if type_name is not None and type_name not in ASSET_TYPES:
            raise ServiceError(ERROR_ASSET_TYPE_NOT_FOUND,
                               "Asset type %s does not exist" % type_name)
        with self._lock:
            out = []
            for name in sorted(self._assets):
                a = self._assets[name]
                if a.is_archived and include_archived == "False":
                    continue
                if asset_name is not None and asset_name != name:
                    continue
                if type_name is not None and a.asset_type != type_name:
                    continue
                out.append(self._asset_json(a, user))
        return out

    def get_asset(self, user, name):
        with self._lock:
            return self._asset_json(self._asset(name), user)

    def update_asset(self, user, admin, name, is_archived):
        if not isinstance(is_archived, bool):
            raise bad_request("is_archived must be true or false")
        with self._lock:
            a = self._asset(name)
            if not admin:
                raise ServiceError(ERROR_ADMIN_REQUIRED, "Only an administrator may do this")
            if is_archived and not a.is_archived:
                self._require_lock(a, user)
                self._release_lock(a)
            a.is_archived = is_archived
            return self._asset_json(a, user)

    def delete_asset(self, user, admin, name):
        with self._lock:
            a = self._asset(name)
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

    def lock_asset(self, user, name, url):
        if not isinstance(url, str):
            raise bad_request("version_url is missing")
        with self._lock:
            a = self._asset(name)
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
            return self._lock_json(a)

    def unlock_asset(self, user, admin, name):
        with self._lock:
            a = self._asset(name)
            if a.lock is None:
                raise ServiceError(ERROR_LOCK_NOT_FOUND, "Asset %s is not locked" % a.name)
            if a.lock["user"] != user and not admin and not self._lock_expired(a):
                raise ServiceError(ERROR_ASSET_LOCKED,
                                   "Asset %s is locked by %s" % (a.name, a.lock["user"]))
            self._release_lock(a)

    def get_lock(self, name):
        with self._lock:
            a = self._asset(name)
            if a.lock is None:
                raise ServiceError(ERROR_LOCK_NOT_FOUND, "Asset %s is not locked" % a.name)
            return self._lock_json(a)

    def latest_version(self, user, name):
        with self._lock:
            return self._version_json(self._latest_for(self._asset(name), user))

    def list_versions(self, user, name):
        with self._lock:
            return [self._version_json(v) for v in self._visible(self._asset(name), user)]

    def get_version(self, user, name, version):
        with self._lock:
            return self._version_json(self._version(self._asset(name), version, user))

    def version_by_id(self, user, vid):
        try:
            uuid.UUID(vid)
        except ValueError:
            raise ServiceError(ERROR_INVALID_UUID, "%s is not a valid UUID" % vid)
        with self._lock:
            v = self._versions.get(vid)
            if v is None or v not in self._visible(v.asset, user):
                raise ServiceError(ERROR_VERSION_NOT_FOUND, "Version %s does not exist" % vid)
            return self._version_json(v)

    def get_index(self, user, name, version):
        with self._lock:
            a = self._asset(name)
            self._not_archived(a)
            v = self._version(a, version, user)
            return {"asset_name": a.name, "version_url": v.url, "entries": v.entries}

    def publish(self, user, name, version, new_name):
        if not isinstance(new_name, str) or not new_name:
            raise bad_request("version_name is missing")
        with self._lock:
            a = self._asset(name)
            self._not_archived(a)
            v = self._version(a, version, user)
            self._require_lock(a, user)
            if new_name != v.name and any(x.name == new_name for x in self._visible(a, user)):
                raise ServiceError(ERROR_VERSION_ALREADY_EXISTS,
                                   "Version %s of asset %s exists" % (new_name, a.name))
            v.name = new_name
            if v is a.unpublished:
                a.unpublished = None
                a.versions.append(v)
            return self._version_json(v)

    def list_dependencies(self, user, name, version):
        with self._lock:
            v = self._version(self._asset(name), version, user)
            return [self._version_json(d) for d in v.dependencies]

    def list_dependants(self, user, name, version):
        with self._lock:
            v = self._version(self._asset(name), version, user)
            return [self._version_json(d) for d in self._dependants(v)]

    def create_dependency(self, user, name, version, dname, dversion):
        if not isinstance(dname, str) or not isinstance(dversion, str):
            raise bad_request("asset and version are needed")
        with self._lock:
            a = self._asset(name)
            v = self._version(a, version, user)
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
            return {"version": self._version_json(v),
                    "depends_on_version": self._version_json(target)}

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

    def delete_dependency(self, user, name, version, dname, dversion):
        with self._lock:
            a = self._asset(name)
            v = self._version(a, version, user)
            self._not_archived(a)
            self._require_lock(a, user)
            for d in v.dependencies:
                if d.asset.name == dname and d.name == dversion:
                    v.dependencies.remove(d)
                    return
            raise ServiceError(ERROR_VERSION_DEPENDENCY_NOT_FOUND,
                               "Version %s of asset %s does not depend on version %s of asset %s"
                               % (v.name, a.name, dversion, dname))

    # ------------------------------------------------------------------ uploads
    # The upload operations take the form fields, the unpacked archive members ({local path:
    # temporary blob}, see unpack) and the parsed change set (see parse_changes).

    def require_asset(self, name):
        """Refuses an unknown asset (checked before an upload body is read)."""
        with self._lock:
            self._asset(name)

    def create_asset(self, user, fields, members):
        with self._lock:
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
            return self._version_json(v)

    def save_asset(self, user, name, members, changes):
        with self._lock:
            a = self._asset(name)
            self._not_archived(a)
            self._require_lock(a, user)
            base = self._latest_for(a, user)
            v = _Version(a, UNPUBLISHED, user, self._next_created())
            v.dependencies = list(base.dependencies)
            self._apply_changes(base, v, changes, members)
            a.unpublished = v
            self._versions[v.id] = v
            return self._version_json(v)

    def new_version(self, user, name, fields, members, changes):
        with self._lock:
            a = self._asset(name)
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
            return self._version_json(v)

    @staticmethod
    def unpack(tar_path):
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

    @staticmethod
    def parse_changes(raw):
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
