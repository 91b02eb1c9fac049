"""Commands relayed to the functional tool: velmoraAIagent-cli against the simulated server and tool."""

import base64
import json
import os
import re

import pytest

from conftest import wait_for, write_tool_config
from functional_tool import png_pixels, screen_pixels

REFUSED = "Failed to establish XMLRPC communication with Velmora Functional"


def decode_record(text):
    """A record sent as base64url JSON; the text must use the URL-safe alphabet."""
    assert "+" not in text and "/" not in text, text
    return json.loads(base64.urlsafe_b64decode(text).decode("utf-8"))


def reply_keys(reply, count):
    return list(reply)[:count]


def b64url(text):
    return base64.urlsafe_b64encode(text.encode("utf-8")).decode("ascii")


@pytest.fixture
def suite(tmp_path):
    folder = tmp_path / "suites" / "My Suite"
    folder.mkdir(parents=True)
    return folder


@pytest.fixture
def running(sim_server, start_agent):
    """An agent whose simulated tool is up and serving its drive."""
    agent = start_agent(sim_server)
    sim_server.wait_for_registration()
    agent.tool_state.wait_started()
    return agent


def test_script_and_script_file(sim_server, running, suite):
    state = running.tool_state

    reply = sim_server.request({"cmd": "script", "arg": {"path": str(suite), "script": "put hello\nreturn 5"}})
    assert reply_keys(reply, 2) == ["result", "velDriveMsgIdent"]
    record = decode_record(reply["result"])
    # The record keeps the echo lines that the result text leaves out.
    assert record["Output"].split("\n") == [">>> put hello", "hello", ">>> return 5", "<<< done"]
    assert record["Result"]["ReturnValue"] == 5
    assert isinstance(record["Result"]["RunDate"], str) and record["Result"]["RunDate"]
    assert [c["method"] for c in state.calls()][-4:] == ["EndSession", "StartSession", "execute", "EndSession"]
    assert state.calls("StartSession")[-1]["params"] == [str(suite)]

    # Without "path" the tool session starts with an empty path, which this tool refuses.
    reply = sim_server.request({"cmd": "script", "arg": {"script": "put x"}, "deferred": {"d": [1]}})
    assert reply_keys(reply, 3) == ["deferred", "velDriveMsgIdent", "result"]
    assert reply["deferred"] == {"d": [1]}
    assert state.calls("StartSession")[-1]["params"] == [""]
    assert decode_record(reply["result"])["Result"]["faultString"] == "Fault 1: 'Suite not found: '"

    (suite / "main.script").write_bytes(b"put from file\r\nput caf\xc3\xa9\r\n")
    reply = sim_server.request({"cmd": "scriptFile", "arg": {"path": str(suite), "scriptFile": "main.script"}})
    assert reply_keys(reply, 2) == ["result", "velDriveMsgIdent"]
    assert reply["result"].startswith("Output=from file\ncaf\u00e9, Result=Status=Success, LogFile=")
    assert reply["result"].endswith(", ")
    assert state.calls("execute")[-1]["params"] == ["put from file\nput caf\u00e9\n"]

    # A script file that cannot be read fails the message: no reply.
    ident = sim_server.next_ident()
    sim_server.send({"cmd": "scriptFile", "arg": {"path": str(suite), "scriptFile": "none.script"},
                     "velDriveMsgIdent": ident})
    sim_server.expect_no_reply(ident, wait=0.5)


def test_execute_with_timeout_sends_result_images(sim_server, running, suite):
    state = running.tool_state
    reply = sim_server.request({"cmd": "StartSession", "arg": str(suite)})
    assert reply_keys(reply, 3) == ["msg", "velDriveMsgIdent", "images"]
    assert decode_record(reply["msg"]) == {}
    assert reply["images"] == {}

    script = "put start\ncapturescreen shot\ncapturescreen -full full\nput done"
    reply = sim_server.request({"cmd": "ExecuteWithTimeout", "arg": b64url(script)})
    call = state.calls("ExecuteWithTimeout")[-1]
    assert call["params"] == [10, {"base64": base64.b64encode(script.encode()).decode()}]

    assert reply_keys(reply, 3) == ["msg", "velDriveMsgIdent", "images"]
    # Only names that begin with a word character are taken as images: not the full path.
    assert list(reply["images"]) == ["shot.png"]
    image = reply["images"]["shot.png"]
    assert list(image) == ["fullpath", "uniquePath", "contents"]
    run = re.match(r"^My Suite_\d{20}/Results/(Run_\d{3})/shot_0\.png$", image["uniquePath"])
    assert run, image["uniquePath"]
    assert image["fullpath"] == str(suite / "Results" / run.group(1) / "shot.png")
    assert png_pixels(base64.b64decode(image["contents"], validate=True)) == (8, 6, screen_pixels(8, 6))

    record = decode_record(reply["msg"])
    lines = record["Output"].split("\n")
    assert "capturescreen " + image["uniquePath"].replace(" ", "%20") in lines
    # A named path loses its folders: here the white-space-free part after "My ".
    assert "capturescreen %s/My full.png" % suite.parent in lines
    assert isinstance(record["Result"]["RunDate"], str)

    # The counter runs on across commands; one name twice gives one entry and two numbers.
    # A result text that is not empty is answered without "deferred".
    script = "capturescreen shot\ncapturescreen shot"
    reply = sim_server.request({"cmd": "ExecuteWithTimeout", "arg": b64url(script), "deferred": "later"})
    assert reply_keys(reply, 3) == ["msg", "velDriveMsgIdent", "images"]
    assert list(reply["images"]) == ["shot.png"]
    assert reply["images"]["shot.png"]["uniquePath"].endswith("/shot_2.png")
    assert decode_record(reply["msg"])["Output"].count("_2.png") == 2


def test_image_without_log_file_uses_newest_in_session(sim_server, running, suite):
    sim_server.request({"cmd": "StartSession", "arg": str(suite)})
    first = sim_server.request({"cmd": "ExecuteWithTimeout", "arg": b64url("capturescreen older")})
    second = sim_server.request({"cmd": "ExecuteWithTimeout", "arg": b64url("capturescreen older")})
    older = first["images"]["older.png"]["fullpath"]
    newest = second["images"]["older.png"]["fullpath"]
    assert older != newest
    os.utime(older, (1, 1))

    # A failure record names the image but carries no log file: the newest file of that name
    # under the session's results is sent.
    reply = sim_server.request({"cmd": "ExecuteWithTimeout", "arg": b64url("fail Log older.png")})
    assert decode_record(reply["msg"])["Result"]["Status"] == "Failure"
    assert list(reply["images"]) == ["older.png"]
    assert reply["images"]["older.png"]["fullpath"] == newest

    reply = sim_server.request({"cmd": "ExecuteWithTimeout", "arg": b64url("fail Log missing.png")})
    assert reply["images"] == {}

    reply = sim_server.request({"cmd": "Update", "arg": "ignored"})
    assert running.tool_state.calls("Update")[-1]["params"] == [10]
    assert "Updated" in decode_record(reply["msg"])["Output"]


def test_get_screen_and_capture_image(sim_server, running, suite, sim_tool_env):
    write_tool_config(sim_tool_env, {"connected": ["SUT1"], "screen": [5, 3]})
    reply = sim_server.request({"cmd": "GetScreen", "arg": {"path": str(suite)}})
    assert reply_keys(reply, 2) == ["sutscreen", "velDriveMsgIdent"]
    assert png_pixels(base64.b64decode(reply["sutscreen"], validate=True)) == (5, 3, screen_pixels(5, 3))

    reply = sim_server.request({"cmd": "CaptureImage", "arg": {"path": str(suite), "imageName": "cap.png"},
                                "deferred": 9})
    assert reply_keys(reply, 3) == ["deferred", "velDriveMsgIdent", "result"]
    assert reply["result"] == {
        "Output": "Image captured cap.png.",
        "Result": {"Status": "Success", "ImageName": "cap.png",
                   "ImagePath": str(suite / "Results" / "Captures" / "cap.png")},
    }

    reply = sim_server.request({"cmd": "CaptureImage", "arg": {"path": str(suite)}})
    name = running.tool_state.calls("CaptureImage")[-1]["params"][0]["imageName"]
    assert re.match(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.png$", name)
    assert reply["result"]["Output"] == "Image captured %s." % name

    # Two connected systems: no capture (an empty record) and no screen (no reply at all).
    write_tool_config(sim_tool_env, {"connected": ["SUT1", "SUT2"]})
    reply = sim_server.request({"cmd": "CaptureImage", "arg": {"path": str(suite)}})
    assert reply["result"] == {}
    ident = sim_server.next_ident()
    sim_server.send({"cmd": "GetScreen", "arg": {"path": str(suite)}, "velDriveMsgIdent": ident})
    sim_server.expect_no_reply(ident, wait=0.5)


def test_empty_results_and_tool_faults(sim_server, running, sim_tool_env):
    reply = sim_server.request({"cmd": "NoSuchCommand", "arg": "x"})
    assert reply_keys(reply, 2) == ["msg", "velDriveMsgIdent"]
    assert reply["msg"] == "No data here"
    reply = sim_server.request({"cmd": "NoSuchCommand", "arg": "x", "deferred": [1]})
    assert reply_keys(reply, 3) == ["deferred", "velDriveMsgIdent", "msg"]
    assert reply["msg"] == ""

    write_tool_config(sim_tool_env, {"faults": {"ExecuteWithTimeout": "bad <command>"}})
    reply = sim_server.request({"cmd": "ExecuteWithTimeout", "arg": b64url("put x")})
    record = decode_record(reply["msg"])
    assert record["Result"] == {"Status": "Failure", "Errors": "1.0", "Successes": "0.0",
                                "faultString": "Fault 1: 'bad command'"}
    assert reply["images"] == {}

    # Base64 with a dangling group fails the message.
    ident = sim_server.next_ident()
    sim_server.send({"cmd": "ExecuteWithTimeout", "arg": "cHV0I", "velDriveMsgIdent": ident})
    sim_server.expect_no_reply(ident, wait=0.5)


def test_tool_not_running_gives_failure_records(sim_server, start_agent):
    agent = start_agent(sim_server, tool=False)
    sim_server.wait_for_registration()
    refused = {"Status": "Failure", "Errors": "1.0", "Successes": "0.0", "faultString": REFUSED}

    reply = sim_server.request({"cmd": "script", "arg": {"script": "put 1"}})
    assert decode_record(reply["result"]) == {"Output": REFUSED, "Result": refused}

    reply = sim_server.request({"cmd": "ExecuteWithTimeout", "arg": b64url("put 1")})
    assert reply_keys(reply, 3) == ["msg", "velDriveMsgIdent", "images"]
    assert decode_record(reply["msg"])["Result"] == refused
    assert reply["images"] == {}

    reply = sim_server.request({"cmd": "CaptureImage", "arg": {"path": "/nowhere"}})
    assert reply["result"] == {"Output": REFUSED, "Result": refused}
    assert "Performing CMD ExecuteWithTimeout" in agent.log_text()
