#!/usr/bin/python3
"""What the agent adds to a drive command.

Runs N "ExecuteWithTimeout" commands through velmoraAIagent-cli (simulated server -> agent ->
simulated tool -> agent -> server) and the same N XML-RPC calls straight to the simulated tool
(Python xmlrpc.client), in one run against one tool, and prints both times and their ratio.

    bench/relay_overhead.py [--cli build/release/app/velmoraAIagent-cli] [-n 200]

The agent binary comes from --cli or $VELMORA_AGENT_CLI.
"""

import argparse
import base64
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import xmlrpc.client

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))

from server import SimServer  # noqa: E402
from proc_stats import free_port  # noqa: E402

TOOL = os.path.join(REPO, "sim", "functional_tool.py")
SCRIPT = "put hello from the benchmark"


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.05)


def agent_time_per_command(log_path):
    """Mean time from "Received from server" to the reply of each ExecuteWithTimeout, from the
    log's millisecond stamps."""
    stamp = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3}) \[")
    spans, received = [], None
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
    except OSError:
        return None
    for i, line in enumerate(lines):
        m = stamp.match(line)
        if not m:
            continue
        t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1000
        if "Received from server" in line and i + 1 < len(lines) and '"ExecuteWithTimeout"' in "\n".join(lines[i:i + 4]):
            received = t
        elif "Sending to server" in line and received is not None:
            spans.append(t - received)
            received = None
    return 1000 * sum(spans) / len(spans) if spans else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cli", default=os.environ.get("VELMORA_AGENT_CLI"))
    parser.add_argument("-n", type=int, default=200, help="commands per side")
    args = parser.parse_args()
    if not args.cli or not os.path.exists(args.cli):
        raise SystemExit("give the agent with --cli or VELMORA_AGENT_CLI")

    work = tempfile.mkdtemp(prefix="relay-bench-")
    server = SimServer().start()
    state = os.path.join(work, "toolstate")
    os.makedirs(state)
    home = os.path.join(work, "home")
    os.makedirs(home)
    drive_port = free_port()
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), AGENT_LOG_FILE=os.path.join(work, "agent.log"),
               SIM_TOOL_STATE=state, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    for key in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(key, None)
    agent = subprocess.Popen(
        [os.path.abspath(args.cli), "--no-ssl", "-s", server.address, "-n", "bench", "-p", str(drive_port), "-e", TOOL,
         "--token", "bench-token", "--suite-root-folder", work],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, cwd=work)
    try:
        server.wait_for_registration(timeout=30)
        wait_for(lambda: os.path.exists(os.path.join(state, "grandchild.pid")), 30, "the simulated tool")

        arg = base64.urlsafe_b64encode(SCRIPT.encode()).decode()
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/" % drive_port)

        # One of each first, so that neither side pays for warming up.
        server.request({"cmd": "ExecuteWithTimeout", "arg": arg})
        proxy.ExecuteWithTimeout(10, xmlrpc.client.Binary(SCRIPT.encode()))

        # Interleaved, one of each in turn, so that load from elsewhere on the machine falls on
        # both sides alike; medians as well as totals, for the same reason.
        agent_times, direct_times, fresh_times, trip_times = [], [], [], []
        for _ in range(args.n):
            start = time.perf_counter()
            reply = server.request({"cmd": "ExecuteWithTimeout", "arg": arg})
            agent_times.append(time.perf_counter() - start)
            assert "msg" in reply and reply["msg"] != "No data here", reply

            start = time.perf_counter()
            answer = proxy.ExecuteWithTimeout(10, xmlrpc.client.Binary(SCRIPT.encode()))
            direct_times.append(time.perf_counter() - start)
            assert "Output" in answer, answer

            # The agent opens a new connection for every call (the tool may be restarted under it);
            # a direct client that does the same shows what that costs on its own.
            start = time.perf_counter()
            fresh = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/" % drive_port)
            fresh.ExecuteWithTimeout(10, xmlrpc.client.Binary(SCRIPT.encode()))
            fresh_times.append(time.perf_counter() - start)

            # The same trip without the tool: an action the agent does not know, answered at once.
            start = time.perf_counter()
            server.request({"action": "benchNoSuchAction", "deferred": "x"})
            trip_times.append(time.perf_counter() - start)
        through_agent, direct, round_trip = sum(agent_times), sum(direct_times), sum(trip_times)

        print("commands per side:          %d" % args.n)
        print("through the agent:          %.3f s  (%.2f ms per command)" % (through_agent, 1000 * through_agent / args.n))
        print("direct XML-RPC to the tool: %.3f s  (%.2f ms per call)" % (direct, 1000 * direct / args.n))
        print("direct, new connection per call: %.2f ms per call (median)" % (
            1000 * statistics.median(fresh_times)))
        print("server <-> agent round trip without the tool: %.2f ms per message" % (1000 * round_trip / args.n))
        med_agent, med_direct = statistics.median(agent_times), statistics.median(direct_times)
        print("median per command: agent %.2f ms, direct %.2f ms, ratio %.2f" % (
            1000 * med_agent, 1000 * med_direct, med_agent / med_direct))
        inside = agent_time_per_command(os.path.join(work, "agent.log"))
        if inside is not None:
            print("inside the agent (log stamps, received -> reply sent): %.2f ms per command" % inside)
        print("ratio agent / direct:       %.2f  (agent adds %.0f%%)" % (through_agent / direct,
                                                                         100 * (through_agent / direct - 1)))
    finally:
        agent.send_signal(signal.SIGTERM)
        try:
            agent.wait(40)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait(10)
        for name in ("grandchild.pid", "child.pid", "tool.pid"):
            try:
                with open(os.path.join(state, name)) as f:
                    pid = int(f.read().strip())
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    cmdline = f.read()
                # Only our tool and its sh/sleep children, never a recycled pid.
                if any(w in cmdline for w in (b"functional_tool", b"sleep", b"sim-tool-child")):
                    os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError):
                pass
        server.stop()
        if os.environ.get("RELAY_BENCH_KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
