#!/usr/bin/python3
"""Many agents on one simulated server: registration time, memory, CPU and reply latency.

Starts one velmoraAIagent-cli (Release, --no-start-xqt) alone to measure a single agent's
resident memory, then N agents (default 200), each with its own name and home folder, against
one simulated server on 127.0.0.1. Reports:
  - the time from the first start until all N have registered;
  - per-agent resident memory once registered (median, max), beside the single agent's;
  - the agents' total CPU (user + system) while idle-connected (keep-alive pings only, over
    --idle seconds) and while serving, as a share of one core, in total and per agent;
  - the reply latency seen by the server (median, p99) while every agent gets a request every
    --interval seconds (a read of a small file in its home; jittered) for --minutes;
  - whether the simulator sets the pace: its own CPU share and the lag of its event loop
    (how late a 10 ms timer fires), measured in the same serving window.

    nice -n 10 bench/many_agents.py [--cli build/release/app/velmoraAIagent-cli] [-n 200]
                                    [--minutes 10] [--interval 5] [--idle 60]

The agent binary comes from --cli, $VELMORA_AGENT_CLI or build/release/app/velmoraAIagent-cli.
"""

import argparse
import asyncio
import json
import os
import random
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from aiohttp import WSMsgType, web

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))

from server import SimServer  # noqa: E402
from proc_stats import cpu_seconds, free_port, rss_kib  # noqa: E402


def own_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * (len(ordered) - 1)))))
    return ordered[k]


class ManyServer(SimServer):
    """The simulated server with one connection per agent, keyed by the agent's name, and
    requests sent to a named agent with the time to its reply measured on the server's loop."""

    def __init__(self):
        super().__init__()
        self.agents = {}  # agent name -> WebSocketResponse
        self.registered_at = {}  # agent name -> time.monotonic() of its first registration
        self._pending = {}  # ident -> future of the reply

    async def _handle_ws(self, request):
        ws = web.WebSocketResponse(autoping=True, heartbeat=None, max_msg_size=0)
        await ws.prepare(request)
        name = None
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    if msg.type in (WSMsgType.CLOSE, WSMsgType.ERROR):
                        break
                    continue
                message = json.loads(msg.data)
                if message.get("register") is True:
                    name = message.get("agentName")
                    with self._cond:
                        self.agents[name] = ws
                        self.registered_at.setdefault(name, time.monotonic())
                        self._cond.notify_all()
                    await ws.send_str(json.dumps({"registered": True,
                                                  "flags": self.registered_flags}))
                    continue
                future = self._pending.pop(message.get("velDriveMsgIdent"), None)
                if future is not None and not future.done():
                    future.set_result(asyncio.get_running_loop().time())
        finally:
            with self._cond:
                if name is not None and self.agents.get(name) is ws:
                    del self.agents[name]
                self._cond.notify_all()
        return ws

    async def ask(self, name, message, timeout=30.0):
        """Sends `message` to agent `name`; the seconds until its reply (None: no reply)."""
        loop = asyncio.get_running_loop()
        ident = self.next_ident()
        future = loop.create_future()
        self._pending[ident] = future
        ws = self.agents.get(name)
        if ws is None or ws.closed:
            self._pending.pop(ident, None)
            return None
        sent = loop.time()
        await ws.send_str(json.dumps(dict(message, velDriveMsgIdent=ident)))
        try:
            return await asyncio.wait_for(future, timeout) - sent
        except asyncio.TimeoutError:
            self._pending.pop(ident, None)
            return None


def start_agent(cli, server, folder, name):
    home = os.path.join(folder, name)
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "small.txt"), "w") as f:
        f.write("hello from %s\n" % name)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               AGENT_LOG_FILE=os.path.join(home, "agent.log"),
               NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
    for key in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env.pop(key, None)
    cmd = [cli, "--no-ssl", "-s", server.address, "-n", name, "-p", str(free_port()),
           "--no-start-xqt", "--token", "many-agents-token", "--suite-root-folder", home]
    console = open(os.path.join(home, "console.txt"), "wb")
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=console,
                            stderr=subprocess.STDOUT, cwd=home)
    console.close()
    return proc, home


def stop_agents(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 60
    for p in procs:
        try:
            p.wait(max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(10)


def wait_registered(server, names, timeout):
    server.wait_until(lambda: all(n in server.registered_at for n in names), timeout,
                      "%d registrations" % len(names))


def cpu_window(pids, seconds):
    before = sum(cpu_seconds(p) for p in pids)
    own = own_cpu_seconds()
    start = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    return (sum(cpu_seconds(p) for p in pids) - before) / wall, (own_cpu_seconds() - own) / wall


async def serve(server, names, homes, minutes, interval, stop):
    """Every agent gets a request every `interval` seconds (jittered); latencies and lags."""
    loop = asyncio.get_running_loop()
    latencies, missing, lags = [], [0], []
    end = loop.time() + minutes * 60.0

    async def one(name, home):
        await asyncio.sleep(random.uniform(0, interval))
        message = {"action": "readFile", "arg": {"path": os.path.join(home, "small.txt")}}
        while loop.time() < end and not stop.is_set():
            seconds = await server.ask(name, message)
            if seconds is None:
                missing[0] += 1
            else:
                latencies.append(seconds)
            await asyncio.sleep(interval * random.uniform(0.8, 1.2))

    async def lag_probe():
        while loop.time() < end and not stop.is_set():
            planned = loop.time() + 0.01
            await asyncio.sleep(0.01)
            lags.append(loop.time() - planned)

    await asyncio.gather(lag_probe(), *(one(n, h) for n, h in zip(names, homes)))
    return latencies, missing[0], lags


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cli", default=os.environ.get(
        "VELMORA_AGENT_CLI", os.path.join(REPO, "build", "release", "app", "velmoraAIagent-cli")))
    parser.add_argument("-n", type=int, default=200, help="agents")
    parser.add_argument("--minutes", type=float, default=10.0, help="serving time")
    parser.add_argument("--interval", type=float, default=5.0,
                        help="seconds between requests to one agent")
    parser.add_argument("--idle", type=float, default=60.0, help="idle measuring window, seconds")
    args = parser.parse_args()
    args.cli = os.path.abspath(args.cli)
    if not os.path.exists(args.cli):
        raise SystemExit("no agent at %s (give --cli)" % args.cli)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * args.n + 256)), hard))

    tmp = tempfile.mkdtemp(prefix="velmora-many-")
    procs = []
    try:
        with ManyServer() as server:
            # One agent alone: the reference memory.
            single, _ = start_agent(args.cli, server, tmp, "single")
            wait_registered(server, ["single"], 60)
            time.sleep(3)
            single_rss = rss_kib(single.pid)
            stop_agents([single])

            names = ["agent-%03d" % i for i in range(args.n)]
            start = time.monotonic()
            homes = []
            for name in names:
                proc, home = start_agent(args.cli, server, tmp, name)
                procs.append(proc)
                homes.append(home)
            launched = time.monotonic() - start
            wait_registered(server, names, 300)
            registered = max(server.registered_at[n] for n in names) - start
            pids = [p.pid for p in procs]
            time.sleep(5)
            rss = [rss_kib(p) for p in pids]

            idle_agents, idle_server = cpu_window(pids, args.idle)

            stop = threading.Event()
            cpu_before = sum(cpu_seconds(p) for p in pids)
            own_before = own_cpu_seconds()
            t0 = time.monotonic()
            future = asyncio.run_coroutine_threadsafe(
                serve(server, names, homes, args.minutes, args.interval, stop), server._loop)
            latencies, missing, lags = future.result(args.minutes * 60 + 120)
            wall = time.monotonic() - t0
            serving_agents = (sum(cpu_seconds(p) for p in pids) - cpu_before) / wall
            serving_server = (own_cpu_seconds() - own_before) / wall
            rss_after = [rss_kib(p) for p in pids]
            alive = sum(1 for p in procs if p.poll() is None)
    finally:
        stop_agents(procs)
        shutil.rmtree(tmp, ignore_errors=True)

    n = args.n
    print("%d agents (velmoraAIagent-cli --no-start-xqt) on one simulated server, 127.0.0.1"
          % n)
    print("  started all in %.1f s; all registered %.1f s after the first start (%.1f s after "
          "the last)" % (launched, registered, registered - launched))
    print("  RSS single agent alone: %.1f MiB" % (single_rss / 1024))
    print("  RSS per agent registered: median %.1f MiB, max %.1f MiB; after serving: median "
          "%.1f MiB, max %.1f MiB" % (statistics.median(rss) / 1024, max(rss) / 1024,
                                      statistics.median(rss_after) / 1024,
                                      max(rss_after) / 1024))
    print("  CPU idle-connected (%.0f s): agents %.3f %% of one core in total, %.5f %% per agent;"
          " simulator %.2f %%" % (args.idle, 100 * idle_agents, 100 * idle_agents / n,
                                  100 * idle_server))
    print("  CPU serving (%.1f min, one request per agent every %.1f s = %.0f/s): agents %.1f %%"
          " in total, %.3f %% per agent; simulator %.1f %%"
          % (args.minutes, args.interval, n / args.interval, 100 * serving_agents,
             100 * serving_agents / n, 100 * serving_server))
    print("  replies %d (no reply: %d); latency seen by the server: median %.1f ms, p99 %.1f ms,"
          " max %.1f ms" % (len(latencies), missing, 1000 * statistics.median(latencies),
                            1000 * percentile(latencies, 99), 1000 * max(latencies)))
    print("  simulator event-loop lag (10 ms timer): median %.1f ms, p99 %.1f ms"
          % (1000 * statistics.median(lags), 1000 * percentile(lags, 99)))
    print("  agents still running at the end: %d of %d" % (alive, n))
    lag99, reply99 = percentile(lags, 99), percentile(latencies, 99)
    if serving_server > 0.8:
        verdict = "the simulator sets the pace: it used %.0f %% of one core" % (100 * serving_server)
    elif lag99 > 0.5 * reply99:
        verdict = ("the simulator's own event loop was late by %.1f ms (p99) with only %.0f %% of a "
                   "core busy: the machine's load, not the agents, sets most of the reply p99"
                   % (1000 * lag99, 100 * serving_server))
    else:
        verdict = ("the agents set the pace: the simulator used %.0f %% of a core and its loop "
                   "lag p99 (%.1f ms) is small beside the reply p99"
                   % (100 * serving_server, 1000 * lag99))
    print("  " + verdict)


if __name__ == "__main__":
    main()
