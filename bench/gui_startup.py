#!/usr/bin/python3
"""Desktop program figures under Xvfb: cold start to the login window, and idle memory.

    /usr/bin/python3 bench/gui_startup.py --program build/release/app/velmoraAIagent \
        --baseline build/release/bench/gui_baseline_window \
        [--text-baseline build/release/bench/gui_text_window] [--rounds 10]

Start-up: from process start until its window is mapped (the X server's MapNotify, read by one
`xev` listening on the root window, so no polling competes with the program for the CPU), for the
program (login screen, settings loaded, credential store read) and for a baseline
program that shows an empty window of the same size with the same toolkit; the two take turns,
and the script prints the medians and their ratio. Memory: the program's resident set size
(VmRSS) idle on the main screen with the agent connected to the simulated server, after a
login and a Start driven with xdotool, beside the baseline window's.
Runs itself inside a private D-Bus session with an unlocked keyring, as a desktop session has.
"""

import argparse
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from proc_stats import free_port, rss_kib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")


def free_display():
    for n in range(150, 250):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return ":%d" % n
    raise RuntimeError("no free X display")


class ProgramEnded(RuntimeError):
    """The program ended before its window showed (for example: could not reach the X server)."""


# Between two looks for the window: short against a start-up of tens of milliseconds, long enough
# that the polling itself does not crowd the X server and the program being measured.
POLL_INTERVAL = 0.005


def window_of(title, pid_alive, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                             capture_output=True, text=True).stdout.split()
        if out:
            return out[0]
        if not pid_alive():
            raise ProgramEnded("program ended before showing its window")
        time.sleep(POLL_INTERVAL)
    raise RuntimeError("no window titled %r" % title)


class MapWatch:
    """Times of the windows mapped on the display, as the X server reports them."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.maps = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("MapNotify"):
                self.maps.put(time.monotonic())

    def clear(self):
        while not self.maps.empty():
            self.maps.get_nowait()

    def next_map(self, pid_alive, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                return self.maps.get(timeout=0.05)
            except queue.Empty:
                if not pid_alive():
                    raise ProgramEnded("program ended before showing its window")
        raise RuntimeError("no window was mapped")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def time_to_window(command, watch, env, attempts=3):
    """Milliseconds from process start to its window's mapping; a start that could not reach
    the X server is retried (and reported), up to `attempts` times."""
    for attempt in range(1, attempts + 1):
        watch.clear()
        start = time.monotonic()
        proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            mapped = watch.next_map(lambda: proc.poll() is None)
            return (mapped - start) * 1000.0
        except ProgramEnded:
            reason = (proc.communicate(timeout=10)[1] or "").strip().splitlines()
            if attempt == attempts:
                raise
            print("  %s ended before its window showed (%s); retrying, attempt %d of %d"
                  % (os.path.basename(command[0]), reason[-1] if reason else "no message",
                     attempt + 1, attempts), flush=True)
        finally:
            if proc.poll() is None:
                proc.terminate()
            proc.wait(10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--text-baseline",
                        help="also time this window with a little text (gui_text_window)")
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()

    if "VELMORA_BENCH_INSIDE" not in os.environ:
        env = dict(os.environ, VELMORA_BENCH_INSIDE="1")
        script = ('eval "$(printf "bench\\n" | gnome-keyring-daemon --unlock --components=secrets '
                  '2>/dev/null)"; exec "$@"')
        return subprocess.call(["dbus-run-session", "--", "bash", "-c", script, "bench",
                                sys.executable] + sys.argv, env=env)

    scratch = tempfile.mkdtemp(prefix="gui-bench-")
    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x900x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = None
    try:
        home = os.path.join(scratch, "home")
        runtime = os.path.join(scratch, "runtime")
        os.makedirs(os.path.join(home, "suites"))
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        for _ in range(100):
            if subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        os.environ["DISPLAY"] = display

        program = [os.path.abspath(args.program)]
        baseline = [os.path.abspath(args.baseline)]
        text = [os.path.abspath(args.text_baseline)] if args.text_baseline else None
        watch = MapWatch(env)
        time.sleep(0.5)
        for command in (program, baseline, text):  # warm the file cache
            if command:
                time_to_window(command, watch, env)
        program_ms, baseline_ms, text_ms = [], [], []
        for i in range(args.rounds):
            program_ms.append(time_to_window(program, watch, env))
            baseline_ms.append(time_to_window(baseline, watch, env))
            line = "round %d: program %.0f ms, baseline %.0f ms" % (i + 1, program_ms[-1],
                                                                    baseline_ms[-1])
            if text:
                text_ms.append(time_to_window(text, watch, env))
                line += ", window with text %.0f ms" % text_ms[-1]
            print(line, flush=True)
        p, b = statistics.median(program_ms), statistics.median(baseline_ms)
        print("start to login window: median %.0f ms (baseline %.0f ms), ratio %.2f" % (p, b, p / b))
        if text:
            t = statistics.median(text_ms)
            print("window with text: median %.0f ms, ratio to the baseline %.2f; the program's "
                  "ratio to it %.2f" % (t, t / b, p / t))
        watch.stop()

        # Memory on the main screen with the agent connected.
        sys.path.insert(0, os.path.join(ROOT, "scripts"))
        from demo_token import demo_token
        token = demo_token()
        server = subprocess.Popen([sys.executable, os.path.join(ROOT, "sim", "server.py"), "--assets",
                                   "--token", token], stdout=subprocess.PIPE, text=True)
        address = server.stdout.readline().split()[1][len("http://"):]
        with open(os.path.join(home, ".velmoraAIagent.ini"), "w") as f:
            f.write("serverName=%s\nssl=0\nconnectionName=bench\nport=%d\n"
                    "suiteRootFolder=%s\ntoken=%s\n" % (address, free_port(), os.path.join(home, "suites"), token))
        for attempt in range(1, 4):
            proc = subprocess.Popen(program + ["--no-start-xqt"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                win = window_of("Velmora QRA Agent", lambda: proc.poll() is None)
                break
            except ProgramEnded:
                reason = (proc.communicate(timeout=10)[1] or "").strip().splitlines()
                if attempt == 3:
                    raise
                print("  the program ended before its window showed (%s); retrying, attempt %d "
                      "of 3" % (reason[-1] if reason else "no message", attempt + 1), flush=True)
        try:
            time.sleep(1)
            subprocess.run(["xdotool", "mousemove", "--window", win, "20", "20", "click", "1"], env=env)
            subprocess.run(["xdotool", "key", "--window", win, "Return"], env=env)
            time.sleep(2)
            subprocess.run(["xdotool", "mousemove", "--window", win, "356", "187", "click", "1"], env=env)
            time.sleep(8)
            program_rss = rss_kib(proc.pid)
        finally:
            proc.terminate()
            proc.wait(10)
        base = subprocess.Popen(baseline, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window_of("Baseline window", lambda: base.poll() is None)
            time.sleep(1)
            baseline_rss = rss_kib(base.pid)
        finally:
            base.terminate()
            base.wait(10)
        print("resident memory idle on the main screen, agent connected: %.1f MiB "
              "(baseline window %.1f MiB)" % (program_rss / 1024.0, baseline_rss / 1024.0))
    finally:
        if server:
            server.terminate()
            server.wait(10)
        xvfb.terminate()
        xvfb.wait(10)
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
