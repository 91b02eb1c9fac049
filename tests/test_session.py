"""Black-box tests of the agent session: velmoraAIagent-cli against the simulated server and tool."""

import json
import os
import re
import signal
import subprocess

import pytest

from conftest import TOOL, SimServer, agent_cli, free_port, process_alive, wait_for, write_tool_config

IDENTITY_KEYS = ["host", "port", "executionMode", "suiteRootFolder", "protocol", "agentName", "uuid"]
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def identity_of(message):
    return {k: message[k] for k in IDENTITY_KEYS}


def indented_text(obj):
    # Indented JSON, two spaces per level, no space after the colon, ASCII only.
    return json.dumps(obj, indent=2, separators=(",", ":"), ensure_ascii=True)


def test_register_message_and_uuid_stable_across_restarts(sim_server, start_agent, tmp_path):
    agent = start_agent(sim_server, tool=False)
    reg = sim_server.wait_for_registration()

    assert list(reg) == ["register"] + IDENTITY_KEYS
    assert reg["register"] is True
    assert reg["host"] == sim_server.address
    assert reg["port"] == agent.drive_port
    assert reg["executionMode"] == "RUN"
    assert reg["suiteRootFolder"] == str(tmp_path / "suites")
    assert reg["protocol"] == "ws://"
    assert reg["agentName"] == "testagent"
    assert UUID4.match(reg["uuid"]), reg["uuid"]
    assert sim_server.received_texts[0] == indented_text(reg)
    assert agent.stop() == 0

    again = start_agent(sim_server, "--design-mode", tool=False)
    second = sim_server.wait_for_registration(count=2)
    assert second["uuid"] == reg["uuid"]
    assert second["executionMode"] == "DESIGN"
    assert again.stop() == 0

    # Without a name the agent is known by its address, under a UUID of its own.
    unnamed = start_agent(sim_server, tool=False, name=None)
    third = sim_server.wait_for_registration(count=3)
    assert list(third) == ["register", "host", "port", "executionMode", "suiteRootFolder",
                           "protocol", "myIPAddr", "myFQDName", "uuid"]
    assert re.match(r"^\d{1,3}(\.\d{1,3}){3}$", third["myIPAddr"]), third["myIPAddr"]
    assert third["myFQDName"]
    assert UUID4.match(third["uuid"]) and third["uuid"] != reg["uuid"]
    assert unnamed.stop() == 0


def test_action_envelope(sim_server, start_agent):
    start_agent(sim_server, tool=False)
    identity = identity_of(sim_server.wait_for_registration())

    # An unknown action with "deferred" gets an empty "results", the server's value back
    # unchanged, and the identity appended after the reply's own keys; the text is indented
    # JSON with every character outside printable ASCII escaped.
    deferred = {"job": [1, 2.5, "tab\there, a/b, caf\u00e9 \u2603 \U0001f600 \x01",
                        {"x": None, "e": {}, "l": []}],
                "ok": True}
    reply = sim_server.request({"action": "noSuchAction", "deferred": deferred, "velDriveMsgIdent": 77})
    assert list(reply) == ["deferred", "velDriveMsgIdent", "results"] + IDENTITY_KEYS
    assert reply["deferred"] == deferred
    assert reply["velDriveMsgIdent"] == 77
    assert reply["results"] == []
    assert identity_of(reply) == identity
    text = sim_server.received_texts[sim_server.received.index(reply)]
    assert text == indented_text(reply)
    assert "\\ud83d\\ude00" in text and "\\u2603" in text

    # "cmd" without "arg" (and not a script) is not a command: the "action" decides.
    reply = sim_server.request({"cmd": "ExecuteWithTimeout", "action": "noSuchAction", "deferred": "d"})
    assert reply["results"] == [] and reply["deferred"] == "d"

    # A request without "velDriveMsgIdent" is answered with 0.
    start = len(sim_server.received)
    sim_server.send({"action": "noSuchAction", "deferred": "no-ident"})
    reply = sim_server.wait_for_message(lambda m: m.get("deferred") == "no-ident", start=start)
    assert reply["velDriveMsgIdent"] == 0

    # Without "deferred" empty results are not answered at all.
    ident = sim_server.next_ident()
    sim_server.send({"action": "noSuchAction", "velDriveMsgIdent": ident})
    sim_server.expect_no_reply(ident)


def test_bad_messages_are_logged_and_the_agent_keeps_serving(sim_server, start_agent):
    sim_server.auto_register = False
    agent = start_agent(sim_server)
    sim_server.wait_for_registration()
    state = agent.tool_state

    bad = [
        "this is not JSON",
        "[1, 2, 3]",
        "42",
        '"just text"',
        json.dumps({"registered": True}),  # no "flags"
        json.dumps({"registered": True, "flags": {}}),  # flags without the cloud SUT member
        json.dumps({"cmd": "script", "velDriveMsgIdent": 901}),  # a script without "arg"
        json.dumps({"velDriveMsgIdent": 902}),  # nothing to route
    ]
    for text in bad:
        sim_server.send_raw(text)
    sim_server.expect_no_reply(901, wait=0)
    sim_server.expect_no_reply(902, wait=0)
    assert agent.running()
    assert not state.starts(), "a registration without usable flags launched the tool"
    log = agent.log_text()
    assert 'Received from server "this is not JSON"' in log
    # Each failing message (the two registrations, the script) is logged by the link's catch.
    assert log.count("while running on_message handler for message") >= 3

    # A proper registration afterwards still launches the tool.
    sim_server.send({"registered": True, "flags": {"ENABLE_QRA_CLOUD_SUT": False}})
    state.wait_started()
    assert len(state.starts()) == 1


def test_error_message_ends_the_agent(sim_server, start_agent):
    agent = start_agent(sim_server, tool=False)
    sim_server.wait_for_registration()
    sim_server.send({"error": "agent name already in use"})

    assert agent.wait(40) == 0
    error_lines = [l for l in agent.log_text().splitlines() if "ERROR agent name already in use" in l]
    assert len(error_lines) == 1, error_lines
    assert "[ERROR]" in error_lines[0]
    assert len(sim_server.connection_times) == 1, "the agent reconnected after an error"


def test_backoff_grows_while_refused_and_resets_after_an_open(sim_server, start_agent):
    sim_server.refuse_connections = True
    agent = start_agent(sim_server, tool=False)
    times = sim_server.wait_until(lambda: len(sim_server.connection_times) >= 4 and
                                  list(sim_server.connection_times), timeout=40,
                                  what="four connection attempts")
    gaps = [b - a for a, b in zip(times, times[1:4])]
    # Waits of 1, 2 and 4 seconds, with room for a slow machine.
    for gap, expected in zip(gaps, (1, 2, 4)):
        assert expected * 0.75 <= gap <= expected + 3, gaps
    assert agent.running()

    sim_server.refuse_connections = False
    sim_server.wait_for_registration(timeout=40)

    # After a connection that was open, the first retry waits one second again.
    sim_server.drop_connection()
    sim_server.wait_for_registration(count=2, timeout=30)
    gap = sim_server.open_times[1] - sim_server.close_times[0]
    assert 0.5 <= gap <= 4, gap
    assert agent.stop() == 0


def test_tool_launched_once_across_reconnections(sim_server, start_agent):
    agent = start_agent(sim_server)
    sim_server.wait_for_registration()
    state = agent.tool_state
    tool_pid = state.wait_started()

    # Re-registration while the tool runs: same tool. A lost connection is retried after 1 s.
    sim_server.drop_connection(clean=True)
    sim_server.wait_for_registration(count=2, timeout=30)
    gap = sim_server.open_times[1] - sim_server.close_times[0]
    assert 0.5 <= gap <= 4, gap
    sim_server.request({"action": "noSuchAction", "deferred": "sync"})
    assert state.starts() == [tool_pid]
    assert process_alive(tool_pid)

    # A tool that ended by itself is not launched again either.
    os.kill(tool_pid, signal.SIGTERM)
    wait_for(lambda: not process_alive(tool_pid), 10, what="the tool to end")
    sim_server.drop_connection()
    sim_server.wait_for_registration(count=3, timeout=30)
    sim_server.request({"action": "noSuchAction", "deferred": "sync"})
    assert state.starts() == [tool_pid]
    assert agent.running()


LAUNCH_CASES = {
    # options, cloud SUT flag, expected list after the fixed head
    "defaults": ([], False, ["-runGUI", "Yes", "-RedirectOutputToFile", "Yes"]),
    "debug, pass-through, cloud SUT": (
        ["--debug", "--design-mode", "--", "-extra", "x y"], True,
        ["-runGUI", "Yes", "-RedirectOutputToFile", "Yes", "-drivelogging", "1", "-extra", "x y",
         "-CloudSutEnabled", "Yes"]),
    "no GUI: no cloud SUT": (
        ["--no-xqtgui", "--design-mode"], True, ["-RedirectOutputToFile", "Yes"]),
    "cloud SUT needs design mode": (
        ["--", "-z"], True, ["-runGUI", "Yes", "-RedirectOutputToFile", "Yes", "-z"]),
}


@pytest.mark.parametrize("case", list(LAUNCH_CASES))
def test_launch_list_and_token_kept_out_of_the_log(sim_server, start_agent, case):
    options, cloud, tail = LAUNCH_CASES[case]
    sim_server.registered_flags = {"ENABLE_QRA_CLOUD_SUT": cloud}
    agent = start_agent(sim_server, *options)
    reg = sim_server.wait_for_registration()
    state = agent.tool_state
    state.wait_started()

    address = sim_server.address
    assert state.argv() == [
        TOOL,
        "-driveport", str(agent.drive_port),
        "-qra-base-url", "http://" + address,
        "-qra-broker-url", "ws://" + address + "/mq/fedrive",
        "-qra-work-queue", "/amq/queue/fedrive." + reg["uuid"],
        "-qra-auth-token", agent.token,
        "-BonjourDiscoveryEnabled", "0",
    ] + tail

    # The tool's stdout and stderr reach the log; the token reaches neither log nor console.
    log = agent.wait_for_log("Drive listening on 127.0.0.1:%d" % agent.drive_port)
    agent.wait_for_log("sim tool stderr: ready")
    launch_lines = [l for l in log.splitlines() if "Starting Velmora Functional with command: " in l]
    assert len(launch_lines) == 1
    assert "-qra-auth-token" in launch_lines[0] and TOOL in launch_lines[0]
    assert agent.stop() == 0
    assert agent.token not in agent.log_text()
    assert agent.token not in agent.output_text()


@pytest.mark.parametrize("token_env", ["only", "simtok-from-the-environment"])
def test_token_from_the_environment_and_the_command_line_winning(sim_server, start_agent,
                                                                  token_env):
    # "only": VELMORA_TOKEN alone; otherwise --token beside another VELMORA_TOKEN, and --token wins.
    agent = start_agent(sim_server, token_env=token_env)
    sim_server.wait_for_registration()
    state = agent.tool_state
    state.wait_started()
    argv = state.argv()
    assert argv[argv.index("-qra-auth-token") + 1] == agent.token
    assert agent.stop() == 0
    for secret in {agent.token, token_env} - {"only"}:
        assert secret not in agent.log_text()
        assert secret not in agent.output_text()


@pytest.mark.parametrize("token", ["simtok\r\nX-Injected: 1", "simtok\x7f", "simtok\x01"])
def test_a_token_from_the_environment_that_cannot_be_a_header_is_refused(sim_server, tmp_path,
                                                                        token):
    # Refused before any connection: nothing reaches the server, and the value is not echoed.
    env = dict(os.environ, VELMORA_TOKEN=token, HOME=str(tmp_path),
               AGENT_LOG_FILE=str(tmp_path / "agent.log"))
    done = subprocess.run([agent_cli(), "-s", sim_server.address, "--no-ssl", "--no-start-xqt"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert "VELMORA_TOKEN" in done.stderr and "control character" in done.stderr
    assert token not in done.stderr
    assert sim_server.registrations == [] and sim_server.received == []


@pytest.mark.parametrize("quit_answer, descendants_killed", [
    (None, False),
    ("Velmora Drive still busy", True),
])
def test_sigterm_quits_the_tool(sim_server, start_agent, sim_tool_env, quit_answer, descendants_killed):
    if quit_answer is not None:
        write_tool_config(sim_tool_env, {"quit_answer": quit_answer})
    agent = start_agent(sim_server)
    sim_server.wait_for_registration()
    state = agent.tool_state
    tool_pid = state.wait_started()
    child, grandchild = state.pid("child"), state.pid("grandchild")

    assert agent.stop() == 0
    assert state.calls("Quit") == [{"method": "Quit", "params": [""]}]
    if descendants_killed:
        wait_for(lambda: not process_alive(child) and not process_alive(grandchild), 20,
                 what="the tool's descendants to be killed")
        assert process_alive(tool_pid), "the tool itself must not be signalled"
    else:
        wait_for(lambda: not process_alive(tool_pid), 20, what="the tool to end after Quit")
        assert process_alive(child) and process_alive(grandchild), "nothing is killed after a clean Quit"


def test_only_sigint_and_sigterm_end_the_agent(sim_server, start_agent):
    agent = start_agent(sim_server, tool=False)
    sim_server.wait_for_registration()

    # SIGUSR2 (which the agent uses itself) is ignored: the agent keeps serving, and SIGTERM
    # still ends it.
    os.kill(agent.pid, signal.SIGUSR2)
    reply = sim_server.request({"action": "noSuchAction", "deferred": "after SIGUSR2"})
    assert reply["deferred"] == "after SIGUSR2"
    assert agent.running()
    assert agent.stop(timeout=20) == 0

    again = start_agent(sim_server, tool=False)
    sim_server.wait_for_registration(count=2)
    again.proc.send_signal(signal.SIGINT)
    assert again.wait(20) == 0


def test_pings_answered_keep_the_link_unanswered_drop_it(sim_server, start_agent):
    env = {"VELMORA_TEST_PING_INTERVAL": "1", "VELMORA_TEST_PONG_TIMEOUT": "1"}
    agent = start_agent(sim_server, tool=False, env=env)
    sim_server.wait_for_registration()
    sim_server.wait_until(lambda: sim_server.pings >= 3, 30, "three pings")
    assert not sim_server.close_times, "a link whose pings are answered was dropped"

    sim_server.ignore_pings = True
    sim_server.wait_for_close(1, timeout=30)
    sim_server.ignore_pings = False
    sim_server.wait_for_registration(count=2, timeout=30)
    assert agent.running()


def test_unreachable_server_is_retried(start_agent):
    agent = start_agent("127.0.0.1:%d" % free_port(), tool=False)
    agent.wait_for_log("Retrying in 2 second(s)", timeout=30)
    assert agent.running()
    assert agent.stop() == 0


def test_server_failing_tls_is_retried_and_stop_cuts_the_wait(start_agent):
    with SimServer(ssl_enabled=True) as server:
        agent = start_agent(server, tool=False, ssl=True)
        server.wait_until(lambda: len(server.connection_times) >= 3, 30, "three TLS attempts")
        assert not server.registrations
        assert agent.running()

        # Stopped right after a failed attempt, while it waits to retry: no further attempt.
        attempts = len(server.connection_times) + 1
        server.wait_until(lambda: len(server.connection_times) >= attempts, 30, "one more attempt")
        assert agent.stop() == 0
        assert len(server.connection_times) == attempts
