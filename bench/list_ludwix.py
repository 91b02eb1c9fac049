#!/usr/bin/python3
"""What "listLudwix" costs against reading the same files with cat.

Generates a suite of N scripts (default 5,000, about 100 MB: nested folders, some files with a
byte-order mark and CR LF line ends, some non-ASCII text, hidden folders that are not listed),
then in one run, after a warm-up of both:
  - cat of every script to /dev/null (one find | xargs cat pipeline),
  - file_actions_bench --list-ludwix: the action, the reply as the link's indented message
    text, written to /dev/null.
Prints the best of R runs of each, their ratio, the reply size and the peak memory against it.

    bench/list_ludwix.py [--bench build/release/bench/file_actions_bench] [-n 5000] [-r 3]
"""

import argparse
import os
import random
import resource
import shutil
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

WORDS = ["Click", '"OK"', "WaitFor", "5,", "image", "put", "TypeText", "if", "then", "end",
         "repeat", "log", "set", "to", "the", "Velmora", "\u00e9t\u00e9", "\u6f22\u5b57"]


def generate(root, count, total_bytes):
    rng = random.Random(7)
    average = total_bytes // count
    for i in range(count):
        folder = os.path.join(root, "area%02d" % (i % 25), "group%02d" % (i % 7))
        if i % 3 == 0:
            folder = os.path.join(folder, "deep")
        os.makedirs(folder, exist_ok=True)
        size = rng.randint(average // 2, average * 3 // 2)
        crlf = i % 4 == 0
        words = []
        length = 0
        while length < size:
            w = rng.choice(WORDS)
            words.append(w)
            length += len(w.encode()) + 1
        lines = [" ".join(words[k:k + 8]) for k in range(0, len(words), 8)]
        text = ("\r\n" if crlf else "\n").join(lines)
        data = text.encode()
        if i % 10 == 0:
            data = b"\xef\xbb\xbf" + data
        with open(os.path.join(folder, "script%05d.script" % i), "wb") as f:
            f.write(data)
    # Hidden bookkeeping that the listing must skip.
    os.makedirs(os.path.join(root, ".vam"), exist_ok=True)
    with open(os.path.join(root, ".vam", "ignored.script"), "w") as f:
        f.write("x" * 1000)


def timed(cmd, **kw):
    """(wall seconds, CPU seconds of the command and its children, stdout)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, out.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(REPO, "build", "release", "bench",
                                                        "file_actions_bench"))
    parser.add_argument("-n", type=int, default=5000)
    parser.add_argument("--mb", type=int, default=100)
    parser.add_argument("-r", type=int, default=3)
    parser.add_argument("--keep", help="generate into this folder and keep it")
    args = parser.parse_args()

    root = args.keep or tempfile.mkdtemp(prefix="list_ludwix_")
    try:
        if not os.path.exists(os.path.join(root, "area00")):
            generate(root, args.n, args.mb * 1000 * 1000)
        files = subprocess.run(["find", root, "-name", "*.script", "-not", "-path", "*/.*"],
                               check=True, capture_output=True, text=True).stdout.split()
        size = sum(os.path.getsize(f) for f in files)
        print("suite: %d scripts, %.1f MB in %s" % (len(files), size / 1e6, root))

        cat = ["sh", "-c", "find \"$0\" -name '*.script' -not -path '*/.*' -print0 "
               "| xargs -0 cat > /dev/null", root]
        agent = [args.bench, "--list-ludwix", root]
        timed(cat)
        timed(agent)
        cat_times, agent_times, cat_cpu, agent_cpu, report = [], [], [], [], ""
        for _ in range(args.r):
            wall, cpu, _out = timed(cat)
            cat_times.append(wall)
            cat_cpu.append(cpu)
            wall, cpu, report = timed(agent)
            agent_times.append(wall)
            agent_cpu.append(cpu)
        figures = dict(line.split() for line in report.splitlines())
        print("cat to /dev/null:       best %.3f s  (runs %s)" %
              (min(cat_times), ", ".join("%.3f" % t for t in cat_times)))
        print("listLudwix + reply:     best %.3f s  (runs %s)" %
              (min(agent_times), ", ".join("%.3f" % t for t in agent_times)))
        print("  last run in-process:  list %s s, dump %s s, write %s s" %
              (figures["list_seconds"], figures["dump_seconds"], figures["write_seconds"]))
        print("ratio listLudwix / cat: %.2f wall, %.2f CPU (best CPU: cat %.3f s, agent %.3f s)" %
              (min(agent_times) / min(cat_times), min(agent_cpu) / min(cat_cpu), min(cat_cpu),
               min(agent_cpu)))
        reply = int(figures["reply_bytes"])
        rss = int(figures["max_rss_bytes"])
        print("reply %.1f MB, peak RSS %.1f MB, peak / reply %.2f" %
              (reply / 1e6, rss / 1e6, rss / reply))
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
