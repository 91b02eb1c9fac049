#!/usr/bin/python3
"""Soak: the agent kept running for a long time through link drops, refusals and work.

Runs velmoraAIagent-cli (Release) with the simulated functional tool against the simulated
server with the asset service, for --minutes (default 60). In cycles, the server sends a mix of
work for about --work seconds, then drops the link, the drop modes taking turns:
  clean   a close frame from the server
  abort   the TCP connection aborted, no close frame
  silent  the server stops answering pings until the agent gives the link up (about 50 s)
and every --refuse-every cycles it refuses the next --refusals connection attempts (HTTP 503).
The work mix: file actions on a small suite (save, read, list, delete), drive commands through
the simulated tool (a script, a capture with a result image), a download action against the
asset service polled to its end, and a download cancelled while a file request is held.

Every --sample seconds (30) it samples the agent's resident memory, open file descriptors,
threads and descendant processes. At the end it stops the agent with SIGTERM and reports the
first and last samples, the slope of each series after the first 5 minutes (least squares, per
hour), the requests sent and answered, the drops and refusals, and any tool process left.

    nice -n 10 bench/soak.py [--cli build/release/app/velmoraAIagent-cli] [--minutes 60]
                             [--samples-out soak.json]

The agent binary comes from --cli, $VELMORA_AGENT_CLI or build/release/app/velmoraAIagent-cli.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))

from asset_service import AssetService  # noqa: E402
from server import SimServer  # noqa: E402
from proc_stats import free_port  # noqa: E402

TOOL = os.path.join(REPO, "sim", "functional_tool.py")
DROP_MODES = ("clean", "abort", "silent")
WARM_UP = 300.0  # seconds left out of the slopes


# ---------------------------------------------------------------------- process sampling


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid, encoding="ascii", errors="replace") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def parent_map():
    """{pid: parent pid} of every process."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[int(name)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            pass
    return out


def descendants(pid):
    parents = parent_map()
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parents.items() if pp == p]
        found += kids
        todo += kids
    return found


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def sample(pid, start):
    status = proc_status(pid)
    return {"t": round(time.monotonic() - start, 1),
            "rss_kib": int(status["VmRSS"].split()[0]),
            "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "threads": int(status["Threads"]),
            "children": len(descendants(pid))}


def slope_per_hour(points):
    """Least-squares slope of [(seconds, value)], in value per hour; None with < 2 points."""
    if len(points) < 2:
        return None
    n = len(points)
    mx = sum(t for t, _ in points) / n
    my = sum(v for _, v in points) / n
    sxx = sum((t - mx) ** 2 for t, _ in points)
    if sxx == 0:
        return None
    sxy = sum((t - mx) * (v - my) for t, v in points)
    return sxy / sxx * 3600.0


# ---------------------------------------------------------------------- the work mix


class Counter:
    def __init__(self):
        self.sent = 0
        self.answered = 0
        self.unanswered = []  # (kind, ident) of requests that got no reply
        self.by_kind = {}

    def note(self, kind, answered, ident=None):
        self.sent += 1
        entry = self.by_kind.setdefault(kind, [0, 0])
        entry[0] += 1
        if answered:
            self.answered += 1
            entry[1] += 1
        else:
            self.unanswered.append((kind, ident))


class Work:
    """Sends one request at a time and waits for its reply (timeout: counted unanswered)."""

    def __init__(self, server, service, version_url, folder, counter, reply_timeout):
        self.server = server
        self.service = service
        self.version_id = version_url.rsplit("/", 1)[1]
        self.folder = folder
        self.suite = os.path.join(folder, "suites", "Soak Suite")
        self.downloads = os.path.join(folder, "downloads")
        self.counter = counter
        self.timeout = reply_timeout
        self.n = 0

    def ask(self, kind, message):
        message = dict(message, velDriveMsgIdent=self.server.next_ident())
        try:
            reply = self.server.request(message, timeout=self.timeout)
        except AssertionError:
            self.counter.note(kind, False, message["velDriveMsgIdent"])
            return None
        self.counter.note(kind, True)
        return reply

    def result(self, reply):
        if reply is None:
            return None
        return reply.get("results", reply.get("msg"))

    def file_actions(self):
        path = os.path.join(self.suite, "work", "f%d.txt" % (self.n % 5))
        self.ask("saveFile", {"action": "saveFile", "deferred": "s",
                              "arg": {"path": path, "content": "line %d\n" % self.n}})
        self.ask("readFile", {"action": "readFile", "arg": {"path": path}})
        self.ask("listLudwix", {"action": "listLudwix", "path": self.suite, "deferred": "l"})
        self.ask("listFiles", {"action": "listFiles", "arg": {"path": self.suite}})
        if self.n % 5 == 4:
            self.ask("delFile", {"action": "delFile", "arg": {"path": path}})

    def drive(self):
        self.ask("script", {"cmd": "script", "arg": {"path": self.suite,
                                                     "script": "put soak %d\nreturn 1" % self.n}})
        if self.n % 3 == 0:
            self.ask("StartSession", {"cmd": "StartSession", "arg": self.suite})
            script = base64.urlsafe_b64encode(b"put shot\ncapturescreen shot").decode("ascii")
            self.ask("ExecuteWithTimeout", {"cmd": "ExecuteWithTimeout", "arg": script})

    def download(self, cancel):
        target = os.path.join(self.downloads, "d%d" % self.n)
        if cancel:
            self.service.add_fault("hang", route="file", times=1)
        self.ask("download_asset", {"action": "download_asset", "deferred": "d",
                                    "arg": {"path": target, "version_id": self.version_id}})
        if cancel:
            deadline = time.monotonic() + 10
            while self.service.held_now == 0 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.ask("cancel_download_asset", {"action": "cancel_download_asset"})
            self.service.release_held()
            self.service.clear_faults()
        else:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                state = self.result(self.ask("download_asset_progress",
                                             {"action": "download_asset_progress"}))
                if not isinstance(state, dict) or state.get("status") != 1:
                    break
                time.sleep(0.2)
        shutil.rmtree(target, ignore_errors=True)

    def one_round(self):
        self.n += 1
        self.file_actions()
        self.drive()
        if self.n % 2 == 0:
            self.download(cancel=self.n % 4 == 0)

    def tidy(self):
        """Keeps the server's message records and the suite's result images small."""
        with self.server._cond:
            del self.server.received[:]
            del self.server.received_texts[:]
        self.service.reset_counters()
        shutil.rmtree(os.path.join(self.suite, "Results"), ignore_errors=True)


# ---------------------------------------------------------------------- the run


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cli", default=os.environ.get(
        "VELMORA_AGENT_CLI", os.path.join(REPO, "build", "release", "app", "velmoraAIagent-cli")))
    parser.add_argument("--minutes", type=float, default=60.0)
    parser.add_argument("--sample", type=float, default=30.0, help="seconds between samples")
    parser.add_argument("--work", type=float, default=8.0, help="seconds of work between drops")
    parser.add_argument("--refuse-every", type=int, default=4, help="cycles between refusals")
    parser.add_argument("--refusals", type=int, default=2, help="attempts refused in a row")
    parser.add_argument("--reply-timeout", type=float, default=40.0)
    parser.add_argument("--samples-out", help="write every sample and the counts as JSON here")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    args.cli = os.path.abspath(args.cli)
    if not os.path.exists(args.cli):
        raise SystemExit("no agent at %s (give --cli)" % args.cli)

    tmp = tempfile.mkdtemp(prefix="velmora-soak-")
    home = os.path.join(tmp, "home")
    state = os.path.join(tmp, "toolstate")
    suite = os.path.join(tmp, "suites", "Soak Suite")
    for d in (home, state, os.path.join(suite, "work")):
        os.makedirs(d)
    with open(os.path.join(suite, "main.script"), "w") as f:
        f.write("put main\n")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               AGENT_LOG_FILE=os.path.join(tmp, "agent.log"), SIM_TOOL_STATE=state,
               SIM_TOOL_CONFIG=os.path.join(tmp, "toolconfig.json"),
               NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost",
               PYTHONDONTWRITEBYTECODE="1")
    for key in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        env.pop(key, None)

    service = AssetService()
    server = SimServer(asset_service=service).start()
    version = service.seed(files={"main.script": "put asset\n", "data/d.csv": "1;2\n" * 200,
                                  "img/i.png": os.urandom(20000)},
                           asset_name="SoakAsset", asset_type="Generic")
    counter = Counter()
    work = Work(server, service, version["url"], tmp, counter, args.reply_timeout)
    drops = {m: 0 for m in DROP_MODES}
    refused = 0
    samples = []
    stop_sampling = threading.Event()

    cmd = [args.cli, "--no-ssl", "-s", server.address, "-p", str(free_port()), "-e", TOOL,
           "-n", "soak", "--token", service.token, "--suite-root-folder",
           os.path.join(tmp, "suites")]
    console = open(os.path.join(tmp, "console.txt"), "wb")
    agent = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=console,
                             stderr=subprocess.STDOUT, cwd=tmp)
    start = time.monotonic()
    end = start + args.minutes * 60.0

    def sampler():
        while not stop_sampling.is_set():
            try:
                samples.append(sample(agent.pid, start))
            except (OSError, KeyError):
                return
            stop_sampling.wait(args.sample)

    sampling = threading.Thread(target=sampler, daemon=True)
    tool_pids = []
    try:
        server.wait_for_registration(timeout=60)
        tool_up = time.monotonic() + 60
        while not os.path.exists(os.path.join(state, "grandchild.pid")) and time.monotonic() < tool_up:
            time.sleep(0.2)
        sampling.start()
        cycle = 0
        while time.monotonic() < end:
            cycle += 1
            work_end = min(end, time.monotonic() + args.work)
            while time.monotonic() < work_end:
                work.one_round()
                time.sleep(0.1)
            if not tool_pids:
                tool_pids = descendants(agent.pid)
            if time.monotonic() >= end:
                break
            mode = DROP_MODES[(cycle - 1) % len(DROP_MODES)]
            with server._cond:
                closes = len(server.close_times)
                registrations = len(server.registrations)
                refused_before = server.refused
            if cycle % args.refuse_every == 0:
                server.refuse_next = args.refusals
            if mode == "silent":
                server.ignore_pings = True
                server.wait_for_close(count=closes + 1, timeout=120)
                server.ignore_pings = False
            else:
                server.drop_connection(clean=(mode == "clean"))
                server.wait_for_close(count=closes + 1, timeout=60)
            drops[mode] += 1
            work.tidy()
            server.wait_for_registration(count=registrations + 1, timeout=180)
            refused += server.refused - refused_before
        ok = True
    except (AssertionError, OSError) as e:
        print("soak stopped early: %s" % e)
        ok = False
    finally:
        stop_sampling.set()
        elapsed = time.monotonic() - start
        try:
            samples.append(sample(agent.pid, start))
        except (OSError, KeyError):
            pass
        tool_pids = sorted(set(tool_pids) | set(descendants(agent.pid)))
        agent.send_signal(signal.SIGTERM)
        try:
            status = agent.wait(60)
        except subprocess.TimeoutExpired:
            agent.kill()
            status = "killed after 60 s"
        console.close()
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and any(alive(p) for p in tool_pids):
            time.sleep(0.5)
        left = [p for p in tool_pids if alive(p)]
        tool_pid = read_pid(os.path.join(state, "tool.pid"))
        for p in left:
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        server.stop()

    tool_left = [p for p in left if p == tool_pid]
    report(args, samples, counter, drops, refused, status, left, tool_left, elapsed, ok)
    if args.samples_out:
        with open(args.samples_out, "w") as f:
            json.dump({"samples": samples, "sent": counter.sent, "answered": counter.answered,
                       "by_kind": counter.by_kind, "drops": drops, "refused": refused,
                       "left_processes": left, "exit_status": status}, f, indent=1)
    if args.keep:
        print("(kept %s)" % tmp)
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0 if ok and not tool_left and counter.sent == counter.answered else 1


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def report(args, samples, counter, drops, refused, status, left, tool_left, elapsed, ok):
    print("soak of velmoraAIagent-cli: %.1f min (asked %.1f), %d samples every %.0f s"
          % (elapsed / 60, args.minutes, len(samples), args.sample))
    if samples:
        first, last = samples[0], samples[-1]
        print("%-10s %10s %10s %14s" % ("", "first", "last", "slope/h >5min"))
        late = [s for s in samples if s["t"] >= WARM_UP]
        for key, unit, scale in (("rss_kib", "MiB", 1024.0), ("fds", "", None),
                                 ("threads", "", None), ("children", "", None)):
            scale = scale or 1
            slope = slope_per_hour([(s["t"], s[key] / scale) for s in late])
            print("%-10s %10s %10s %14s" % (
                key.replace("_kib", " " + unit), _fmt(first[key] / scale),
                _fmt(last[key] / scale), "n/a" if slope is None else "%+.3f" % slope))
        for key in ("fds", "threads", "children"):
            values = [s[key] for s in late]
            if values:
                print("  %s after 5 min: min %d, max %d" % (key, min(values), max(values)))
    print("requests sent %d, answered %d; by kind: %s" % (
        counter.sent, counter.answered,
        ", ".join("%s %d/%d" % (k, v[1], v[0]) for k, v in sorted(counter.by_kind.items()))))
    if counter.unanswered:
        print("unanswered: %s" % counter.unanswered[:20])
    print("drops: %s; refused attempts: %d" % (
        ", ".join("%s %d" % (m, n) for m, n in drops.items()), refused))
    print("agent exit status after SIGTERM: %s; the tool itself left running: %s"
          % (status, tool_left or "no"))
    helpers = [p for p in left if p not in tool_left]
    if helpers:
        # The simulated tool answers "Quit" and leaves its helper processes behind on purpose;
        # after a "Velmora Drive Terminated" answer the agent kills nothing.
        print("  helper processes of the tool still there after its clean Quit (killed now): %s"
              % helpers)
    if not ok:
        print("THE SOAK DID NOT RUN TO ITS END")


def _fmt(value):
    return "%.1f" % value if isinstance(value, float) and not value.is_integer() else "%g" % value


if __name__ == "__main__":
    sys.exit(main())
