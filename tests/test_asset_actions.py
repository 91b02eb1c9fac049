"""The server's asset actions: background downloads through the agent's asset controller."""

import os
import time

import pytest

from conftest import AssetService, SimServer, wait_for


@pytest.fixture
def served():
    service = AssetService()
    server = SimServer(asset_service=service).start()
    yield server, service
    server.stop()


def ask(server, action, **fields):
    reply = server.request(dict(fields, action=action))
    assert list(reply)[:2] == ["msg", "velDriveMsgIdent"]
    return reply["msg"]


def version_id(version):
    return version["url"].rsplit("/", 1)[1]


def poll_until_done(server, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        result = ask(server, "download_asset_progress")
        if result["status"] != 1:
            return result
        time.sleep(0.1)
    raise AssertionError("the download did not end")


def has_loaded(pid, library):
    """Whether the process has mapped the library (by its name up to ".so")."""
    with open("/proc/%d/maps" % pid) as maps:
        return any(os.path.basename(line.split()[-1]).startswith(library + ".so.")
                   for line in maps if "/" in line)


def test_download_progress_cancel(served, start_agent, tmp_path):
    server, service = served
    agent = start_agent(server, tool=False, token=service.token)
    server.wait_for_registration()
    assets = tmp_path / "assets"
    # A connected agent that has made no request has not loaded the HTTP library.
    assert not has_loaded(agent.proc.pid, "libcurl")

    assert ask(server, "download_asset_progress") == {"status": 0, "error_message": None, "version": None}

    version = service.seed(files={"main.script": "go", "data/d.csv": "1;2"}, asset_name="Cars",
                           asset_type="Generic")
    reply = server.request({"action": "download_asset", "deferred": {"n": 1},
                            "arg": {"path": str(assets), "version_id": version_id(version)}})
    assert reply["results"] == {"status": 1, "error_message": None, "version": None}
    done = poll_until_done(server)
    assert done["status"] == 2 and done["error_message"] is None
    assert done["version"]["url"] == version["url"]
    with open(assets / "Cars" / "data" / "d.csv") as f:
        assert f.read() == "1;2"
    # The download loaded it; only an upload loads the archive library.
    assert has_loaded(agent.proc.pid, "libcurl") and not has_loaded(agent.proc.pid, "libarchive")

    # A cancel after the end clears the version; a failure reports its message.
    assert ask(server, "cancel_download_asset") == {"status": 4, "error_message": None, "version": None}
    assert ask(server, "download_asset_progress")["version"] is None
    ask(server, "download_asset", arg={"path": str(assets), "version_id": "not-a-uuid"})
    failed = poll_until_done(server)
    assert failed["status"] == 3 and failed["error_message"]


def test_cancel_during_held_request_and_second_request(served, start_agent, tmp_path):
    server, service = served
    start_agent(server, tool=False, token=service.token)
    server.wait_for_registration()
    version = service.seed(files={"a.txt": "a"}, asset_name="Held", asset_type="Generic")
    service.add_fault("hang", route="file", times=-1)
    arg = {"path": str(tmp_path / "assets"), "version_id": version_id(version)}
    assert ask(server, "download_asset", arg=arg)["status"] == 1
    wait_for(lambda: service.held_now > 0, 20, what="a held file request")

    other = service.seed(files={"b.txt": "b"}, asset_name="Other", asset_type="Generic")
    assert ask(server, "download_asset", arg=dict(arg, version_id=version_id(other)))["status"] == 1
    assert ask(server, "download_asset_progress")["status"] == 1
    assert ask(server, "cancel_download_asset")["status"] == 4
    assert ask(server, "download_asset_progress")["status"] == 4
    service.release_held()
    assert not os.path.exists(tmp_path / "assets" / "Other")


@pytest.mark.parametrize("arg", [None, {"path": "/tmp"}, {"version_id": "x"}, "text"])
def test_malformed_download_request_fails_without_reply(served, start_agent, arg):
    server, service = served
    start_agent(server, tool=False, token=service.token)
    server.wait_for_registration()
    message = {"action": "download_asset", "velDriveMsgIdent": server.next_ident()}
    if arg is not None:
        message["arg"] = arg
    server.send(message)
    server.expect_no_reply(message["velDriveMsgIdent"])
    assert ask(server, "download_asset_progress")["status"] == 0


def test_sigterm_ends_the_agent_promptly_while_a_download_request_is_held(served, start_agent,
                                                                           tmp_path):
    server, service = served
    agent = start_agent(server, tool=False, token=service.token)
    server.wait_for_registration()
    version = service.seed(files={"a.txt": "a"}, asset_name="Held", asset_type="Generic")
    service.add_fault("hang", route="get_index", times=-1)
    ask(server, "download_asset",
        arg={"path": str(tmp_path / "assets"), "version_id": version_id(version)})
    wait_for(lambda: service.held_now > 0, 20, what="a held index request")

    started = time.monotonic()
    assert agent.stop(timeout=10) == 0
    took = time.monotonic() - started
    print("SIGTERM to exit while the index request is held: %.3f s" % took)
    # The held request is stopped, not waited for (it would hold the agent for its time-out).
    assert took < 3
