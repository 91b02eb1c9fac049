"""Checks of the simulated asset service itself, where a fault in it would mislead the client
tests: upload unpacking and change-set application, lock rules, fault switches and counters,
the token check and the program mode."""

import hashlib
import http.client
import io
import json
import os
import signal
import subprocess
import tarfile
import threading
import uuid

import pytest

from asset_service import make_token
from conftest import SIM_DIR

API = "/asset_manager/api/v1"


class Client:
    """A plain blocking HTTP/1.1 client on one keep-alive connection."""

    def __init__(self, service, token=None):
        self.service = service
        self.token = service.token if token is None else token
        self.conn = None

    def request(self, method, path, body=None, headers=None, token=True):
        headers = dict(headers or {})
        if token and self.token:
            headers["Authorization"] = "Bearer " + self.token
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        for attempt in range(2):
            if self.conn is None:
                host, port = self.service.address.split(":")
                self.conn = http.client.HTTPConnection(host, int(port), timeout=20)
            try:
                self.conn.request(method, path, body=body, headers=headers)
                response = self.conn.getresponse()
                data = response.read()
                break
            except (ConnectionError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
        if response.getheader("Connection", "").lower() == "close":
            self.conn.close()
            self.conn = None
        ctype = response.getheader("Content-Type", "")
        value = json.loads(data) if data and "json" in ctype else data
        return response.status, value

    def api(self, method, path, body=None, **kw):
        return self.request(method, API + path, body, **kw)

    def upload(self, path, fields, files):
        """Multipart form: text fields then file parts {name: (file name, bytes)}, in order."""
        boundary = uuid.uuid4().hex
        out = io.BytesIO()
        for name, value in fields:
            out.write(('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                       % (boundary, name, value)).encode())
        for name, (filename, data) in files:
            out.write(('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
                       'Content-Type: application/octet-stream\r\n\r\n'
                       % (boundary, name, filename)).encode())
            out.write(data + b"\r\n")
        out.write(("--%s--\r\n" % boundary).encode())
        return self.api("POST", path, out.getvalue(),
                        headers={"Content-Type": "multipart/form-data; boundary=" + boundary})


def targz(files, extra=()):
    """A GNU-format gzip tar of {name: bytes}; extra: prepared TarInfo members (no data)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        for info in extra:
            tar.addfile(info)
    return out.getvalue()


def changes(added=(), deleted=(), modified=()):
    return json.dumps({"added": list(added), "deleted": list(deleted),
                       "modified": list(modified)}).encode()


def entry(index, path):
    return next(e for e in index["entries"] if e["local_path"] == path)


@pytest.fixture
def client(sim_assets):
    return Client(sim_assets)


def create(client, name="Suite", files=None, deps=""):
    files = files if files is not None else {".vamignore": b".vam/", "a.txt": b"A", "b.txt": b"B"}
    return client.upload("/assets", [("asset_name", name), ("version_name", "version-1"),
                                     ("asset_type", "XQT Suite"), ("dependencies", deps)],
                         [("asset_files_tar", (name + ".tar.gz", targz(files)))])


def save(client, name, change_text, files):
    return client.upload("/assets/%s/versions" % name, [],
                         [("changes", ("changes.json", change_text)),
                          ("changed_files_tar", (name + ".tar.gz", targz(files)))])


def test_upload_round_trip_applies_changes(sim_assets, client):
    status, v1 = create(client)
    assert status == 201 and v1["name"] == "version-1"
    record = sim_assets.uploads[-1]
    assert [p["name"] for p in record["parts"]] == [
        "asset_name", "version_name", "asset_type", "dependencies", "asset_files_tar"]
    assert record["archive"]["format"] == "gnu"
    _, index1 = client.api("GET", "/assets/Suite/versions/version-1/index")
    assert [e["local_path"] for e in index1["entries"]] == [".vamignore", "a.txt", "b.txt"]

    assert client.api("POST", "/assets/Suite/lock", {"version_url": v1["url"]})[0] == 200
    status, unpublished = save(client, "Suite",
                               changes(["new/c.txt"], [entry(index1, "b.txt")],
                                       [entry(index1, "a.txt")]),
                               {"new/c.txt": b"C", "a.txt": b"A2"})
    assert status == 201 and unpublished["name"] == "__UNPUBLISHED__"
    status, published = client.api("PUT", "/assets/Suite/versions/__UNPUBLISHED__",
                                    {"version_name": "v2"})
    assert status == 200 and published["url"] == unpublished["url"]
    _, index2 = client.api("GET", "/assets/Suite/versions/v2/index")
    assert [e["local_path"] for e in index2["entries"]] == ["new/c.txt", "a.txt", ".vamignore"]
    assert entry(index2, ".vamignore") == entry(index1, ".vamignore")
    assert entry(index2, "a.txt")["remote_path"] == published["url"] + "/files/a.txt"
    assert entry(index2, "a.txt")["checksum"] == hashlib.sha1(b"A2").hexdigest()
    for e, content in ((entry(index2, "a.txt"), b"A2"), (entry(index2, ".vamignore"), b".vam/")):
        assert client.request("GET", "/assets" + e["remote_path"], token=False) == (200, content)
    assert sim_assets.tree("Suite", "version-1")["a.txt"] == b"A"
    assert client.api("DELETE", "/assets/Suite/lock")[0] == 204
    _, latest = client.api("GET", "/assets/Suite/latest_version")
    assert latest["name"] == "v2"


ERROR_STATUS_OF = {"error/illegal_tar": 400, "error/version/not_latest": 409}


def test_upload_refusals(sim_assets, client):
    _, v1 = create(client)
    _, index = client.api("GET", "/assets/Suite/versions/version-1/index")
    client.api("POST", "/assets/Suite/lock", {"version_url": v1["url"]})
    a, b = entry(index, "a.txt"), entry(index, "b.txt")
    stale = dict(a, remote_path="/versions/%s/files/a.txt" % uuid.uuid4())
    folder = tarfile.TarInfo("dir")
    folder.type = tarfile.DIRTYPE
    cases = [
        (changes(["x.txt"]), {}, "error/illegal_tar"),  # member missing
        (changes(["x.txt"]), {"x.txt": b"x", "y.txt": b"y"}, "error/illegal_tar"),  # extra member
        (changes(["a.txt"]), {"a.txt": b"x"}, "error/illegal_tar"),  # added but present
        (changes(modified=[dict(a, local_path="zz")]), {"zz": b"z"}, "error/illegal_tar"),
        (changes(modified=[stale]), {"a.txt": b"z"}, "error/version/not_latest"),
        (changes(["../up.txt"]), {"../up.txt": b"z"}, "error/illegal_tar"),
    ]
    for change_text, files, error in cases:
        status, problem = save(client, "Suite", change_text, files)
        assert (status, problem["type"]) == (ERROR_STATUS_OF[error], error), (change_text, files)
    status, problem = client.upload(
        "/assets/Suite/versions", [], [("changes", ("changes.json", changes(deleted=[b]))),
                                       ("changed_files_tar", ("S.tar.gz", targz({}, [folder])))])
    assert problem["type"] == "error/illegal_tar"
    status, problem = client.upload(
        "/assets/Suite/versions", [], [("changes", ("changes.json", changes())),
                                       ("changed_files_tar", ("S.tar.gz", b"not gzip"))])
    assert problem["type"] == "error/illegal_tar"
    # Nothing of the refused uploads stuck.
    assert sim_assets.version_names("Suite", include_unpublished=True) == ["version-1"]
    status, problem = create(client)
    assert (status, problem["type"]) == (409, "error/asset/already_exists")
    status, problem = create(client, "Other", deps="Nope")
    assert problem["type"] == "error/asset_dependency/not_found"


def test_lock_rules(sim_assets, client):
    _, v1 = create(client)
    sim_assets.add_token("tok-bob", "bob", False)
    bob = Client(sim_assets, "tok-bob")
    lock = {"version_url": v1["url"]}

    assert bob.api("GET", "/assets/Suite/lock")[1]["type"] == "error/lock/not_found"
    assert bob.api("POST", "/assets/Suite/lock", {"version_url": "/versions/old"})[1]["type"] \
        == "error/version/not_latest"
    status, held = bob.api("POST", "/assets/Suite/lock", lock)
    assert status == 200 and held["user"] == "bob" and held["asset_name"] == "Suite"
    assert client.api("POST", "/assets/Suite/lock", lock)[1]["type"] == "error/asset/locked"
    assert save(client, "Suite", changes(), {})[1]["type"] == "error/asset/lock_required"

    status, unpublished = save(bob, "Suite", changes(["n.txt"]), {"n.txt": b"n"})
    assert status == 201
    # The unpublished version: only the lock holder sees it.
    assert [v["name"] for v in bob.api("GET", "/assets/Suite/versions")[1]] == [
        "version-1", "__UNPUBLISHED__"]
    assert [v["name"] for v in client.api("GET", "/assets/Suite/versions")[1]] == ["version-1"]
    assert bob.api("GET", "/assets/Suite/latest_version")[1]["name"] == "__UNPUBLISHED__"
    assert client.api("GET", "/assets/Suite/latest_version")[1]["name"] == "version-1"
    vid = unpublished["url"].rsplit("/", 1)[1]
    assert client.api("GET", "/versions/" + vid)[1]["type"] == "error/version/not_found"
    assert client.api("GET", "/versions/not-a-uuid")[1]["type"] == "error/invalid_uuid"

    # Another user's live lock refuses the one-step upload too.
    status, problem = client.upload(
        "/assets/Suite/new_version",
        [("version_url", v1["url"]), ("version_name", "v9"), ("dependencies", "")],
        [("changes", ("changes.json", changes())), ("changed_files_tar", ("S.tar.gz", targz({})))])
    assert problem["type"] == "error/asset/locked"

    # Unlock: a non-admin other user cannot; an admin can, and the unpublished version goes.
    sim_assets.add_token("tok-carol", "carol", False)
    carol = Client(sim_assets, "tok-carol")
    assert carol.api("DELETE", "/assets/Suite/lock")[1]["type"] == "error/asset/locked"
    assert client.api("DELETE", "/assets/Suite/lock")[0] == 204
    assert sim_assets.version_names("Suite", include_unpublished=True) == ["version-1"]

    # An expired lock may be released or taken over by anyone.
    sim_assets.force_lock("Suite", "bob", expires_in=-60)
    assert carol.api("POST", "/assets/Suite/lock", lock)[1]["user"] == "carol"
    assert carol.api("PUT", "/assets/Suite", {"is_archived": True})[1]["type"] \
        == "error/admin_required"


def test_new_version_and_dependencies(sim_assets, client):
    sim_assets.seed(files={"h.txt": "h"}, asset_name="Helper")
    _, v1 = create(client, deps="Helper")
    assert [d["asset"]["name"] for d in
            client.api("GET", "/assets/Suite/versions/version-1/dependencies")[1]] == ["Helper"]
    _, index = client.api("GET", "/assets/Suite/versions/version-1/index")
    form = [("version_url", v1["url"]), ("version_name", "v2"), ("dependencies", "")]
    files = [("changes", ("changes.json", changes(deleted=[entry(index, "b.txt")]))),
             ("changed_files_tar", ("S.tar.gz", targz({})))]
    status, v2 = client.upload("/assets/Suite/new_version", form, files)
    assert status == 201 and v2["name"] == "v2"
    assert set(sim_assets.tree("Suite", "v2")) == {".vamignore", "a.txt"}
    assert client.api("GET", "/assets/Suite/versions/v2/dependencies")[1] == []
    # The same base again is no longer the latest.
    status, problem = client.upload("/assets/Suite/new_version", form, files)
    assert problem["type"] == "error/version/not_latest"
    # Helper's version-1 still has version-1 of Suite as its dependant.
    assert [v["name"] for v in client.api(
        "GET", "/assets/Helper/versions/version-1/dependants")[1]] == ["version-1"]
    assert client.api("DELETE", "/assets/Helper")[1]["type"] == "error/asset/has_dependants"


def test_faults_and_counters(sim_assets, client):
    sim_assets.seed(files={"f%d" % i: "x" for i in range(3)}, asset_name="S")
    # Dropped connections: counted as tries, then normal service.
    sim_assets.add_fault("drop", route="list_asset_versions", times=2)
    with pytest.raises((ConnectionError, http.client.HTTPException)):
        client.api("GET", "/assets/S/versions")
    assert client.api("GET", "/assets/S/versions")[0] == 200  # one retry dropped, then served
    assert sim_assets.counts["GET list_asset_versions"] == 3

    # Error answers of every body shape, and success answers that are not the record.
    for body, expect in (("problem", dict), ("html", bytes), ("empty", bytes)):
        sim_assets.add_fault("status", route="get_asset", status=503, body=body)
        status, value = client.api("GET", "/assets/S")
        assert status == 503 and isinstance(value, expect)
    sim_assets.add_fault("respond", route="get_asset", body="[1, 2]")
    assert client.api("GET", "/assets/S") == (200, [1, 2])

    # A file cut off mid-body; a connection closed at once when accepted.
    remote = sim_assets.index("S", "version-1")["entries"][1]["remote_path"]
    for rule, error in ((dict(action="cut", route="file"), http.client.IncompleteRead),
                        (dict(action="drop", when="accept"), ConnectionError)):
        sim_assets.add_fault(**rule)
        conn = http.client.HTTPConnection(*sim_assets.address.split(":"), timeout=10)
        with pytest.raises(error):
            conn.request("GET", "/assets" + remote)
            conn.getresponse().read()
        conn.close()
    assert client.request("GET", "/assets" + remote, token=False) == (200, b"x")

    # Keep-alive off: one connection per request.
    sim_assets.reset_counters()
    for _ in range(3):
        client.api("GET", "/ping")
    assert sim_assets.connections_opened == 1
    sim_assets.keep_alive = False
    for _ in range(3):
        client.api("GET", "/ping")
    assert sim_assets.connections_opened == 3  # the first reused the open connection

    # A held request stays open until released.
    sim_assets.add_fault("hang", route="file")
    index = sim_assets.index("S", "version-1")
    slow = Client(sim_assets)
    result = []
    t = threading.Thread(target=lambda: result.append(
        slow.request("GET", "/assets" + index["entries"][0]["remote_path"], token=False)))
    t.start()
    sim_assets.server.wait_until(lambda: sim_assets.held_now == 1, 10, "a held request")
    assert sim_assets.files_in_flight == 1
    sim_assets.release_held()
    t.join(10)
    assert result and result[0][0] == 503 and sim_assets.files_in_flight == 0


def test_archive_and_dependency_rows(sim_assets, client):
    h1 = sim_assets.seed(files={"h": "1"}, asset_name="Helper")
    sim_assets.seed(files={"h": "2"}, asset_name="Helper", version_name="version-2")
    s1 = sim_assets.seed(files={"s": "1"}, asset_name="Suite", asset_type="Generic")
    dep = {"asset": "Helper", "version": "version-1"}
    path = "/assets/Suite/versions/version-1/dependencies"

    assert client.api("POST", path, dep)[1]["type"] == "error/asset/lock_required"
    client.api("POST", "/assets/Suite/lock", {"version_url": s1["url"]})
    status, made = client.api("POST", path, dep)
    assert status == 201 and made["depends_on_version"]["url"] == h1["url"]
    assert client.api("POST", path, {"asset": "Helper", "version": "version-2"})[1]["type"] \
        == "error/illegal_dependency"
    # Helper depending back on Suite would close a cycle.
    helper_latest = client.api("GET", "/assets/Helper/latest_version")[1]
    client.api("POST", "/assets/Helper/lock", {"version_url": helper_latest["url"]})
    assert client.api("POST", "/assets/Helper/versions/version-2/dependencies",
                      {"asset": "Suite", "version": "version-1"})[1]["type"] \
        == "error/illegal_dependency"
    assert client.api("DELETE", path + "/Helper/version-2")[1]["type"] \
        == "error/version_dependency/not_found"
    assert client.api("DELETE", path + "/Helper/version-1")[0] == 204
    assert client.api("GET", path)[1] == []

    # Archiving: administrator with the lock; it releases the lock and hides the asset.
    status, archived = client.api("PUT", "/assets/Suite", {"is_archived": True})
    assert status == 200 and archived["is_archived"] is True
    assert sim_assets.lock_details("Suite") is None
    assert client.api("PUT", "/assets/Helper", {"is_archived": False})[1]["is_archived"] is False
    names = lambda flag: [a["name"] for a in client.api(
        "GET", "/assets?include_archived=%s" % flag)[1]]
    assert (names("False"), names("True")) == (["Helper"], ["Helper", "Suite"])
    assert client.api("GET", "/assets/Suite/versions/version-1/index")[1]["type"] \
        == "error/asset/archived"
    assert client.api("POST", "/assets/Suite/lock", {"version_url": s1["url"]})[1]["type"] \
        == "error/asset/archived"
    assert client.api("PUT", "/assets/Suite", {"is_archived": False})[1]["is_archived"] is False


@pytest.mark.parametrize("mode,token,status", [
    ("check", "good", 200), ("check", "bad", 401), ("ok", "bad", 200), ("401", "good", 401),
    ("404", "good", 404), ("500", "good", 500)])
def test_auth_modes(sim_assets, mode, token, status):
    jwt = make_token("ann", "User")
    sim_assets.add_token(jwt)
    assert sim_assets.tokens[jwt] == {"user": "ann", "admin": False}
    sim_assets.auth_mode = mode
    c = Client(sim_assets, jwt if token == "good" else "nope")
    assert c.request("GET", "/ai/auth")[0] == status


def test_program_mode(tmp_path):
    (tmp_path / "Demo").mkdir()
    (tmp_path / "Demo" / "x.txt").write_text("x")
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SIM_DIR, "server.py"), "--assets",
                             "--token", "T", "--seed", str(tmp_path / "Demo")],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        prefix, url = line.split(" ")
        assert prefix == "SIM_ASSETS_URL" and url.startswith("http://127.0.0.1:")
        host, port = url[len("http://"):].split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        conn.request("POST", "/__sim/config", json.dumps(
            {"add_faults": [{"action": "status", "route": "get_asset", "status": 500,
                             "body": "html", "times": 1}]}))
        assert conn.getresponse().read()
        conn.request("GET", API + "/assets/Demo", headers={"Authorization": "Bearer T"})
        response = conn.getresponse()
        assert response.status == 500 and b"<html>" in response.read()
        conn.request("GET", API + "/assets/Demo", headers={"Authorization": "Bearer T"})
        assert json.loads(conn.getresponse().read())["name"] == "Demo"
        conn.request("GET", "/__sim/state")
        state = json.loads(conn.getresponse().read())
        assert state["counts"] == {"GET get_asset": 2} and state["connections"] == 1
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(30) == 0
