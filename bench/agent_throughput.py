#!/usr/bin/python3
"""How many requests per second the agent's link and session answer, against a minimal client.

Starts the simulated server and velmoraAIagent-cli (--no-start-xqt), sends N minimal actions (an
action the agent does not know, with "deferred", so the reply is an empty "results" list) one at a
time and measures replies per second. Then, in the same run and against the same server, does the
same with a minimal Python echo client (aiohttp) that answers each action with the same reply
text. Prints both rates and their ratio, the CPU time (user + system) each client spends per
message, and the agent's resident memory when idle-connected and after a further --flood messages.

    bench/agent_throughput.py [--cli build/release/app/velmoraAIagent-cli] [-n 2000] [--flood 100000]
                              [--rounds 5]

The agent and the echo client take turns (--rounds each); the medians are compared.

The agent binary comes from --cli or $VELMORA_AGENT_CLI.
"""

import argparse
import asyncio
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))

from server import SimServer  # noqa: E402
from proc_stats import cpu_seconds, free_port, rss_kib  # noqa: E402

ACTION = "benchNoSuchAction"


def measured_turn(server, n, pid):
    """(replies per second, CPU microseconds of the process per message) over N requests."""
    before = cpu_seconds(pid)
    rate = replies_per_second(server, n)
    return rate, (cpu_seconds(pid) - before) * 1e6 / n


def replies_per_second(server, n):
    """N requests, each sent once the previous reply is back."""
    start = time.perf_counter()
    for i in range(n):
        reply = server.request({"action": ACTION, "deferred": i})
        if reply.get("results") != [] or reply.get("deferred") != i:
            raise SystemExit("unexpected reply: %r" % (reply,))
    return n / (time.perf_counter() - start)


def flood(server, count, batch=1000):
    """Sends `count` requests in batches, waiting for each batch's last reply."""
    sent = 0
    while sent < count:
        size = min(batch, count - sent)
        last = None
        for _ in range(size):
            last = server.next_ident()
            server.send({"action": ACTION, "deferred": "f", "velDriveMsgIdent": last})
        server.wait_for_message(lambda m, last=last: isinstance(m, dict) and
                                m.get("velDriveMsgIdent") == last, timeout=120,
                                start=max(0, len(server.received) - 4 * batch))
        sent += size
        # The server keeps every message; drop them so that its memory does not grow unbounded.
        with server._cond:
            del server.received[:-batch]
            del server.received_texts[:]


def echo_client_main(url):
    """The baseline: register, then answer every action with the agent's reply shape."""
    import aiohttp

    ident = {"host": url.split("/")[2], "port": 0, "executionMode": "RUN", "suiteRootFolder": "",
             "protocol": "ws://", "agentName": "echo", "uuid": "00000000-0000-4000-8000-000000000000"}

    def text(message):
        merged = dict(message)
        merged.update(ident)
        return json.dumps(merged, indent=2, separators=(",", ":"))

    async def run():
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(url, autoping=True, max_msg_size=0) as ws:
                await ws.send_str(text({"register": True}))
                async for msg in ws:
                    if msg.type != aiohttp.WSMsgType.TEXT:
                        break
                    message = json.loads(msg.data)
                    if "action" in message:
                        await ws.send_str(text({"deferred": message.get("deferred"),
                                                "velDriveMsgIdent": message.get("velDriveMsgIdent", 0),
                                                "results": []}))

    asyncio.run(run())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cli", default=os.environ.get("VELMORA_AGENT_CLI"))
    parser.add_argument("-n", type=int, default=2000, help="requests per rate measurement")
    parser.add_argument("--flood", type=int, default=100000, help="messages before the second RSS")
    parser.add_argument("--rounds", type=int, default=5, help="turns of each client")
    parser.add_argument("--echo-client", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.echo_client:
        echo_client_main(args.echo_client)
        return
    if not args.cli:
        raise SystemExit("give --cli or set VELMORA_AGENT_CLI")

    tmp = tempfile.mkdtemp(prefix="agent-throughput-")
    env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=os.path.join(tmp, "data"),
               AGENT_LOG_FILE=os.path.join(tmp, "agent.log"))
    agent_rates, echo_rates, agent_cpu, echo_cpu = [], [], [], []
    rss_idle = rss_after = flood_cpu = None
    # The two clients take turns, so that load from elsewhere on the machine hits both alike.
    with SimServer() as server:
        for turn in range(args.rounds):
            cmd = [args.cli, "--no-ssl", "-s", server.address, "-n", "bench", "-p",
                   str(free_port()), "--no-start-xqt", "--token", "bench-token"]
            with open(os.path.join(tmp, "console.txt"), "wb") as console:
                agent = subprocess.Popen(cmd, env=env, stdout=console, stderr=subprocess.STDOUT)
            try:
                server.wait_for_registration(count=2 * turn + 1, timeout=30)
                replies_per_second(server, 50)  # warm-up
                if turn == 0:
                    time.sleep(1)
                    rss_idle = rss_kib(agent.pid)
                rate, cpu = measured_turn(server, args.n, agent.pid)
                agent_rates.append(rate)
                agent_cpu.append(cpu)
                if turn == 0:
                    before = cpu_seconds(agent.pid)
                    flood(server, args.flood)
                    flood_cpu = (cpu_seconds(agent.pid) - before) * 1e6 / max(1, args.flood)
                    rss_after = rss_kib(agent.pid)
            finally:
                agent.send_signal(signal.SIGTERM)
                if agent.wait(60) != 0:
                    raise SystemExit("the agent ended with status %d" % agent.returncode)
            server.wait_for_close(count=2 * turn + 1, timeout=30)

            echo = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--echo-client",
                                     server.url])
            try:
                server.wait_for_registration(count=2 * turn + 2, timeout=30)
                replies_per_second(server, 50)
                rate, cpu = measured_turn(server, args.n, echo.pid)
                echo_rates.append(rate)
                echo_cpu.append(cpu)
            finally:
                echo.terminate()
                echo.wait(30)
            server.wait_for_close(count=2 * turn + 2, timeout=30)

    agent_rate = statistics.median(agent_rates)
    echo_rate = statistics.median(echo_rates)
    print("requests answered one at a time (N=%d, median of %d turns), same simulated server:"
          % (args.n, args.rounds))
    print("  velmoraAIagent-cli   %8.0f replies/s   (turns: %s)"
          % (agent_rate, ", ".join("%.0f" % r for r in agent_rates)))
    print("  Python echo client   %8.0f replies/s   (turns: %s)"
          % (echo_rate, ", ".join("%.0f" % r for r in echo_rates)))
    print("  ratio agent/echo     %8.2f" % (agent_rate / echo_rate))
    print("CPU time (user + system) per message, median of the turns:")
    print("  velmoraAIagent-cli   %8.0f us   (turns: %s)"
          % (statistics.median(agent_cpu), ", ".join("%.0f" % c for c in agent_cpu)))
    print("  Python echo client   %8.0f us   (turns: %s)"
          % (statistics.median(echo_cpu), ", ".join("%.0f" % c for c in echo_cpu)))
    print("  velmoraAIagent-cli over the %d-message flood (batches of 1000): %.0f us"
          % (args.flood, flood_cpu))
    print("agent RSS idle-connected       %8d KiB" % rss_idle)
    print("agent RSS after %d msgs   %8d KiB" % (args.flood, rss_after))
    print("(agent log: %s)" % env["AGENT_LOG_FILE"])


if __name__ == "__main__":
    main()
