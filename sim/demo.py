#!/usr/bin/python3
"""Loopback demo: the simulated server and tool with a real velmoraAIagent-cli.

    sim/demo.py --agent build/release/app/velmoraAIagent-cli [--duration SECONDS]

Starts the simulated server on 127.0.0.1, starts the agent against it (plain ws, the simulated
functional tool, a temporary suite folder), and once the agent has registered sends a few
requests every few seconds, printing each request and a short form of its reply. Ctrl-C (or the
end of --duration) stops the agent with SIGTERM, then the server.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from server import SimServer  # noqa: E402

DEMO_TOKEN = "demo-token-not-a-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def b64url(text):
    return base64.urlsafe_b64encode(text.encode()).decode()


def short(value, limit=160):
    text = value if isinstance(value, str) else json.dumps(value)
    text = text.replace("\n", "\\n")
    return text if len(text) <= limit else text[:limit] + "..."


def describe_reply(reply):
    parts = []
    for key, value in reply.items():
        if key in ("host", "port", "executionMode", "suiteRootFolder", "protocol", "agentName",
                   "uuid", "myIPAddr", "myFQDName"):
            continue  # the identity merged into every message
        if key in ("msg", "result") and isinstance(value, str) and value:
            try:
                record = json.loads(base64.urlsafe_b64decode(value + "=" * (-len(value) % 4)))
                value = {"decoded": record.get("Output", record) if isinstance(record, dict) else record}
            except ValueError:
                pass
        elif key == "images" and isinstance(value, dict):
            value = {name: rec.get("uniquePath") for name, rec in value.items()}
        elif key == "sutscreen":
            value = "<%d base64 characters of PNG>" % len(value)
        parts.append("%s=%s" % (key, short(value, 200)))
    return ", ".join(parts)


def requests_for(suite):
    script = "put hello from the demo\ncapturescreen demo_shot\nreturn 42"
    return [
        ("start a tool session", {"cmd": "StartSession", "arg": suite}),
        ("run a command", {"cmd": "ExecuteWithTimeout", "arg": b64url(script)}),
        ("end the tool session", {"cmd": "EndSession", "arg": ""}),
        ("list the suite's files", {"action": "listFiles", "arg": {"path": suite}}),
        ("run a script", {"cmd": "script", "arg": {"path": suite, "script": "put 6*7\nreturn 42"}}),
        ("an action the agent does not know", {"action": "noSuchAction", "deferred": "demo-1"}),
    ]


def kill_tool_leftovers(state):
    try:
        with open(os.path.join(state, "all.pids")) as f:
            pids = [int(line) for line in f if line.strip().isdigit()]
    except OSError:
        return
    for pid in pids:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if b"functional_tool" in cmd or b"sleep" in cmd or b"sim-tool-child" in cmd:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description="Loopback demo of the Velmora QRA agent")
    parser.add_argument("--agent", required=True, help="path of velmoraAIagent-cli")
    parser.add_argument("--interval", type=float, default=3.0, help="seconds between requests")
    parser.add_argument("--duration", type=float, default=0, help="stop after this many seconds")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="velmora-demo-")
    suite_root = os.path.join(work, "suites")
    suite = os.path.join(suite_root, "DemoSuite")
    os.makedirs(os.path.join(suite, "Scripts"))
    with open(os.path.join(suite, "Scripts", "hello.script"), "w") as f:
        f.write('put "hello"\n')
    state = os.path.join(work, "toolstate")
    os.makedirs(state)

    def show(kind, data):
        if kind in ("connect", "open", "closed", "refused"):
            print("[server] connection %s" % kind, flush=True)
        elif kind == "received" and isinstance(data, dict) and data.get("register"):
            print("[server] register from %s (uuid %s)" % (data.get("agentName") or data.get("myIPAddr"),
                                                          data.get("uuid")), flush=True)

    server = SimServer("127.0.0.1", 0, on_event=show).start()
    print("[demo] server listening on %s" % server.url, flush=True)

    env = dict(os.environ)
    env.update({"SIM_TOOL_STATE": state, "AGENT_LOG_FILE": os.path.join(work, "agent.log"),
                "NO_PROXY": "127.0.0.1,localhost", "no_proxy": "127.0.0.1,localhost"})
    command = [args.agent, "--no-ssl", "-s", server.address, "-n", "demo-agent",
               "-p", str(free_port()), "-e", os.path.join(HERE, "functional_tool.py"),
               "--token", DEMO_TOKEN, "--suite-root-folder", suite_root]
    print("[demo] starting the agent: %s" % " ".join(
        "<token>" if i > 0 and command[i - 1] == "--token" else a for i, a in enumerate(command)),
        flush=True)
    # A session of its own: Ctrl-C reaches only the demo, which then stops the agent with SIGTERM
    # (and the agent quits the tool) instead of interrupting agent and tool at once.
    agent = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, start_new_session=True)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    end = time.monotonic() + args.duration if args.duration else None
    status = 0
    try:
        deadline = time.monotonic() + 60
        while not server.registrations:
            if agent.poll() is not None:
                raise AssertionError("the agent ended with status %s before registering" % agent.returncode)
            if time.monotonic() > deadline:
                raise AssertionError("the agent did not register within 60 s")
            time.sleep(0.2)
        # The tool is launched on registration; give it a moment to serve its drive.
        drive_port = int(command[command.index("-p") + 1])
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and agent.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", drive_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.2)
        print("[demo] agent registered; sending requests every %.0f s (Ctrl-C to stop)" % args.interval,
              flush=True)
        while not stopping and (end is None or time.monotonic() < end):
            for title, request in requests_for(suite):
                if stopping or agent.poll() is not None:
                    break
                print("[demo] -> %s: %s" % (title, short(request)), flush=True)
                try:
                    reply = server.request(request, timeout=60)
                    print("[demo] <- %s" % describe_reply(reply), flush=True)
                except AssertionError as e:
                    print("[demo] <- no reply (%s)" % e, flush=True)
                time.sleep(args.interval)
            if agent.poll() is not None:
                print("[demo] the agent ended with status %s" % agent.returncode, flush=True)
                status = 1
                break
    except KeyboardInterrupt:
        pass
    except AssertionError as e:
        print("[demo] %s" % e, flush=True)
        status = 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not skip the clean-up
        if agent.poll() is None:
            print("[demo] stopping the agent (SIGTERM)", flush=True)
            agent.send_signal(signal.SIGTERM)
            try:
                agent.wait(40)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
            print("[demo] agent ended with status %s" % agent.returncode, flush=True)
        time.sleep(1)  # let the tool finish answering "Quit"
        kill_tool_leftovers(state)
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
        print("[demo] done", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
