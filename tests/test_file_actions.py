"""The workspace file actions, served by the real agent to the simulated server."""

import json
import os
import stat

import pytest


def crc(text):
    """The content hash, written out from its definition: LF counts as CR LF, non-ASCII not at all."""
    h = 0
    for ch in text:
        c = ord(ch)
        if c > 127:
            continue
        if c == 10:
            h = (31 * h + 13) % 33554432
        h = (31 * h + c) % 33554432
    return h


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


@pytest.fixture
def agent(sim_server, start_agent):
    started = start_agent(sim_server, tool=False)
    sim_server.wait_for_registration()
    return started


def ask(server, message, deferred=None):
    """Sends an action and returns its results, from "results" with "deferred", else from "msg"."""
    if deferred is not None:
        message = dict(message, deferred=deferred)
    reply = server.request(message)
    if deferred is not None:
        assert list(reply)[:3] == ["deferred", "velDriveMsgIdent", "results"]
        assert reply["deferred"] == deferred
        return reply["results"]
    assert list(reply)[:2] == ["msg", "velDriveMsgIdent"]
    return reply["msg"]


def send_escaped(server, message):
    """Sends with every non-ASCII character as a \\u escape (surrogate pairs above U+FFFF)."""
    message = dict(message, velDriveMsgIdent=server.next_ident())
    text = json.dumps(message, ensure_ascii=True)
    assert "\\u" in text
    start = len(server.received)
    server.send_raw(text)
    return server.wait_for_message(
        lambda m: isinstance(m, dict) and m.get("velDriveMsgIdent") == message["velDriveMsgIdent"],
        start=start)


NON_ASCII = "h\u00e9llo \u6f22\u5b57 \U0001F600"


@pytest.mark.parametrize("deferred", [None, {"job": 7, "tag": "d\u00e9f"}])
def test_listings_and_fetch(sim_server, agent, tmp_path, deferred):
    suite = tmp_path / "work" / "My Suite"
    write(str(suite / "main.script"), b"\xef\xbb\xbfline 1\r\nline 2\r\n")
    write(str(suite / "sub" / "inner.script"), NON_ASCII.encode() + b"\rend")
    write(str(suite / "sub" / "empty.script"), b"")
    write(str(suite / ".vam" / "hidden.script"), b"no")
    write(str(suite / ".old.script"), b"no")
    write(str(suite / "data" / "d.csv"), b"a;b\r\n1;\xc3\xa9\r\n")
    write(str(suite / "other.csv"), b"x")

    scripts = ask(sim_server, {"action": "listLudwix", "path": str(suite)}, deferred)
    for record in scripts:
        assert list(record) == ["scriptFile", "contents", "hash"]
    assert {r["scriptFile"]: (r["contents"], r["hash"]) for r in scripts} == {
        "main.script": ("line 1\nline 2\n", crc("line 1\nline 2\n")),
        "sub/inner.script": (NON_ASCII + "\nend", crc(NON_ASCII + "\nend")),
        "sub/empty.script": ("", 0),
    }

    data = ask(sim_server, {"action": "listCsv", "path": [str(suite / "data"), str(suite)]}, deferred)
    assert data == [
        {"csvFile": "d.csv", "contents": "a;b\n1;\u00e9\n", "hash": crc("a;b\n1;\u00e9\n")},
        {"csvFile": "other.csv", "contents": "x", "hash": crc("x")},
    ]

    fetched = ask(sim_server, {"action": "fetchFile",
                               "path": "%s|%s" % (suite / "missing", suite / "sub" / "inner.scr?pt")},
                  deferred)
    assert fetched == NON_ASCII + "\nend"


@pytest.mark.parametrize("deferred", [None, "opaque-42"])
def test_save_read_delete(sim_server, agent, tmp_path, deferred):
    target = tmp_path / "new" / "folder" / "f.txt"
    content = NON_ASCII + "\nsecond line\n"
    message = {"action": "saveFile", "arg": {"path": str(target), "content": content}}
    if deferred is not None:
        message["deferred"] = deferred
    reply = send_escaped(sim_server, message)
    assert reply["results" if deferred is not None else "msg"] == {"result": "success"}
    assert target.read_bytes() == content.encode("utf-8")

    os.chmod(target, 0o640)
    reply = send_escaped(sim_server, dict(message, arg={"path": str(target), "content": "\u00e9"}))
    assert target.read_bytes() == "\u00e9".encode("utf-8")
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640

    got = ask(sim_server, {"action": "readFile", "arg": {"path": str(target)}}, deferred)
    assert got == {"result": "success", "contents": "\u00e9"}
    assert list(got) == ["result", "contents"]

    # Failures answer "error" and touch nothing.
    assert ask(sim_server, {"action": "saveFile", "arg": {"path": str(target)}}, deferred) == \
        {"result": "error"}
    assert target.read_bytes() == "\u00e9".encode("utf-8")
    write(str(tmp_path / "bad.txt"), b"\xff\xfe")
    for path in (tmp_path / "bad.txt", tmp_path / "absent.txt", tmp_path / "new"):
        assert ask(sim_server, {"action": "readFile", "arg": {"path": str(path)}}, deferred) == \
            {"result": "error"}

    assert ask(sim_server, {"action": "delFile", "arg": {"path": str(tmp_path / "new")}}, deferred) == \
        {"result": "error"}
    assert (tmp_path / "new").is_dir()
    assert ask(sim_server, {"action": "delFile", "arg": {"path": str(target)}}, deferred) == \
        {"result": "success"}
    assert not target.exists()
    assert ask(sim_server, {"action": "delFile", "arg": {"path": str(target)}}, deferred) == \
        {"result": "error"}


def test_list_files(sim_server, agent, tmp_path):
    root = tmp_path / "w"
    write(str(root / "top.txt"), b"x")
    write(str(root / "w" / "inner.txt"), b"x")  # the folder's name again, one level down
    write(str(root / ".vam" / "index.json"), b"{}")
    (root / "emptydir").mkdir()

    entries = ask(sim_server, {"action": "listFiles", "arg": {"path": str(root)}})
    for e in entries:
        assert list(e) == ["path", "relpath", "type"]
        assert e["path"] == str(root) + "/" + e["relpath"]
    assert sorted((e["relpath"], e["type"]) for e in entries) == [
        ("emptydir", "dir"), ("top.txt", "file"), ("w", "dir"), ("w/inner.txt", "file")]
    # A folder's entries come before those of its sub-folders.
    relpaths = [e["relpath"] for e in entries]
    assert relpaths.index("w") < relpaths.index("w/inner.txt")

    # An empty list is answered only when "deferred" asks for an answer.
    assert ask(sim_server, {"action": "listFiles", "arg": {"path": str(root / "emptydir")}},
               "d") == []
    ident = sim_server.next_ident()
    sim_server.send({"action": "listFiles", "arg": {"path": str(tmp_path / "absent")},
                     "velDriveMsgIdent": ident})
    sim_server.expect_no_reply(ident)

    assert ask(sim_server, {"action": "listFiles", "arg": {"path": str(root / ("n" * 300))}},
               "d") == {"result": "error"}


def test_failing_listings_get_no_reply_and_the_agent_keeps_serving(sim_server, agent, tmp_path):
    write(str(tmp_path / "s" / "bad.script"), b"ok\xff")
    failing = [
        {"action": "listLudwix", "path": str(tmp_path / "s"), "deferred": "d"},
        {"action": "listLudwix"},
        {"action": "fetchFile", "path": str(tmp_path / "s" / "absent.txt"), "deferred": "d"},
        {"action": "saveFile", "arg": {"path": "no-folder.txt", "content": "x"}, "deferred": "d"},
    ]
    idents = []
    for message in failing:
        ident = sim_server.next_ident()
        idents.append(ident)
        sim_server.send(dict(message, velDriveMsgIdent=ident))
    for ident in idents:
        sim_server.expect_no_reply(ident, wait=0.5)
    assert agent.running()
    assert agent.log_text().count("Unhandled exception") >= len(failing)
    assert not (tmp_path / "no-folder.txt").exists()

    write(str(tmp_path / "s" / "good.txt"), b"fine")
    assert ask(sim_server, {"action": "readFile", "arg": {"path": str(tmp_path / "s" / "good.txt")}}) \
        == {"result": "success", "contents": "fine"}
