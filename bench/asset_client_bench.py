#!/usr/bin/python3
"""The asset client's downloads as whole processes, against plain command-line baselines.

    bench/asset_client_bench.py [--driver build/release/bench/asset_client_driver] [--rounds 3]
                                [--only p7,rss] [--work DIR] [--keep]

p7   download_asset of a fresh version (2,000 files of 64 KiB and 4 of 64 MiB by default) into
     an empty folder against `curl --parallel --parallel-max 6` fetching the same file URLs;
     then the same version again, unchanged, against `sha1sum` of its files.
rss  peak resident set size of the client while it downloads one 1 GiB file.

The simulated asset service (sim/asset_service.py) answers the REST calls; the files come
from nginx on 127.0.0.1 (its own configuration in the work folder): nginx serves the
file area "/assets/..." from the generated folders and passes every other request to the
simulated service, so the client needs nothing but the one address. Each comparison runs its two
sides in turns within the same run (both under `nice -n 5`), and prints every turn, the best of
each side and the ratio client/baseline (below 1.0: the client is faster). Nothing is asserted.
"""

import argparse
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))

from asset_service import AssetService  # noqa: E402
from server import SimServer  # noqa: E402
from proc_stats import free_port  # noqa: E402

NICE = ["nice", "-n", "5"]
NGINX = "/usr/sbin/nginx"
IGNORE_RULES = "*.suite/Results/\n.DS_Store\n.timestamp\n.vam/\nResults/\n"
SUITE_INFO = ('{\n    helperSuitesInfo = ();\n    helpedSuitesInfo = ();\n'
              '    name = "bench";\n}\n')


def log(text):
    print(text, flush=True)


def load():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


LAST_CPU = [0.0]  # user + system seconds of the last command run by `timed`, children included


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(cmd, **kwargs):
    """Runs a command to its end; gives (wall seconds, stdout text)."""
    cpu = children_cpu()
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    elapsed = time.perf_counter() - start
    LAST_CPU[0] = children_cpu() - cpu
    if done.returncode != 0:
        raise SystemExit("%s failed (%d):\n%s%s" % (cmd[:6], done.returncode, done.stdout[-2000:],
                                                    done.stderr[-2000:]))
    return elapsed, done.stdout


def results(text):
    out = {}
    for line in text.splitlines():
        if line.startswith("RESULT "):
            _, key, value = line.split(" ", 2)
            out[key] = value
    return out


def compare(name, sides, rounds):
    """sides: [(label, callable giving seconds)]; alternates their order each round.

    Prints each turn's wall time and CPU time (user + system, the command's processes), then
    the best of each side and their ratios: wall time is what a user waits for, CPU time the
    work done, which load from elsewhere on the machine disturbs less."""
    times = {label: [] for label, _ in sides}
    cpus = {label: [] for label, _ in sides}
    for r in range(rounds):
        order = sides if r % 2 == 0 else list(reversed(sides))
        for label, run in order:
            t = run()
            times[label].append(t)
            cpus[label].append(LAST_CPU[0])
            log("  %s round %d: %-20s %7.2f s wall, %7.2f s CPU" % (
                name, r + 1, label, t, LAST_CPU[0]))
    best = {label: min(ts) for label, ts in times.items()}
    best_cpu = {label: min(ts) for label, ts in cpus.items()}
    (client, _), (base, _) = sides
    log("  %s best: %s %.2f s, %s %.2f s, ratio %.2f; CPU %.2f s / %.2f s, ratio %.2f (%s)" % (
        name, client, best[client], base, best[base], best[client] / best[base],
        best_cpu[client], best_cpu[base], best_cpu[client] / max(best_cpu[base], 1e-9), load()))
    return best


# ------------------------------------------------------------------ generated data

def write_suite_files(folder):
    """The ignore rules and the (empty) suite information every suite carries."""
    os.makedirs(folder, exist_ok=True)
    for name, text in ((".vamignore", IGNORE_RULES), ("SuiteInfo", SUITE_INFO)):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)


def write_random_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n


def make_download_suite(folder, small_files, small_size, large_files, large_size):
    marker = os.path.join(folder, ".vam-bench-done")
    spec = "%d %d %d %d" % (small_files, small_size, large_files, large_size)
    if os.path.exists(marker) and open(marker).read() == spec:
        write_suite_files(folder)
        return
    shutil.rmtree(folder, ignore_errors=True)
    for i in range(small_files):
        write_random_file(os.path.join(folder, "scripts", "group%02d" % (i % 40),
                                       "file%04d.dat" % i), small_size)
    for i in range(large_files):
        write_random_file(os.path.join(folder, "media", "large%d.bin" % i), large_size)
    write_suite_files(folder)
    with open(marker, "w") as f:
        f.write(spec)


def listed_files(folder):
    out = []
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = [d for d in dirnames if d != ".vam"]
        for name in filenames:
            if name == ".vam-bench-done":
                continue
            out.append(os.path.relpath(os.path.join(dirpath, name), folder))
    return sorted(out)


# ------------------------------------------------------------------ nginx

class Nginx:
    """nginx on 127.0.0.1: "/assets/..." from `www`, everything else passed to the sim."""

    def __init__(self, work, upstream_port):
        self.dir = os.path.join(work, "nginx")
        self.www = os.path.join(self.dir, "www")
        os.makedirs(self.www, exist_ok=True)
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.port = free_port()
        d = self.dir
        conf = f"""
worker_processes 2;
daemon off;
user root;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 512; }}
http {{
    log_format uri '$request_uri';
    access_log {d}/access.log uri;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    keepalive_timeout 120s;
    default_type application/octet-stream;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    upstream sim {{ server 127.0.0.1:{upstream_port}; keepalive 16; }}
    server {{
        listen 127.0.0.1:{self.port};
        location /assets/ {{ root {self.www}; }}
        location / {{
            proxy_pass http://sim;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $http_host;
        }}
    }}
}}
"""
        self.conf = os.path.join(d, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen([NGINX, "-p", d, "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("nginx did not start: %s" % self.proc.stderr.read())
                time.sleep(0.1)

    def serve_version(self, version_url, folder):
        """Serves `folder` as the file area of the version ("/assets<url>/files/...")."""
        link = os.path.join(self.www, "assets", version_url.strip("/"), "files")
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if not os.path.islink(link):
            os.symlink(folder, link)

    def file_requests(self):
        """How many file-area requests nginx has answered so far."""
        try:
            with open(os.path.join(self.dir, "access.log"), encoding="utf-8") as f:
                return sum(1 for line in f if line.startswith("/assets/"))
        except FileNotFoundError:
            return 0

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ------------------------------------------------------------------ benchmarks

def bench_p7(args, service, nginx, work):
    log("P7 downloads (%s)" % load())
    folder = os.path.join(work, "data", "bench-download")
    t = time.perf_counter()
    make_download_suite(folder, args.small_files, args.small_kib * 1024, args.large_files,
                        args.large_mib * 1024 * 1024)
    version = service.seed(folder=folder, asset_name="bench-download")
    nginx.serve_version(version["url"], folder)
    files = listed_files(folder)
    total = sum(os.path.getsize(os.path.join(folder, p)) for p in files)
    log("  %d files, %.0f MiB (generated and published in %.0f s)" % (
        len(files), total / 2**20, time.perf_counter() - t))
    address = "127.0.0.1:%d" % nginx.port
    assets_dir = os.path.join(work, "p7-client")
    curl_dir = os.path.join(work, "p7-curl")
    curl_config = os.path.join(work, "p7-curl.cfg")
    with open(curl_config, "w") as f:
        for p in files:
            f.write('url = "http://%s/assets%s/files/%s"\noutput = "%s"\n' % (
                address, version["url"], p, os.path.join(curl_dir, p)))

    peak_rss = []

    def client():
        shutil.rmtree(assets_dir, ignore_errors=True)
        os.makedirs(assets_dir)
        t, out = timed(NICE + [args.driver, "download", address, service.token, assets_dir,
                               "bench-download"])
        res = results(out)
        got = int(res["files_downloaded"])
        if got != len(files):
            raise SystemExit("client downloaded %d files of %d" % (got, len(files)))
        peak_rss.append(int(res["peak_rss_kib"]))
        return t

    def curl():
        shutil.rmtree(curl_dir, ignore_errors=True)
        os.makedirs(curl_dir)
        t, _ = timed(NICE + ["curl", "-sS", "--fail", "--parallel", "--parallel-max", "6",
                             "--create-dirs", "-K", curl_config])
        return t

    first = compare("first download", [("download_asset", client), ("curl --parallel 6", curl)],
                    args.rounds)
    log("  download_asset peak RSS (VmHWM): %.1f MiB" % (max(peak_rss) / 1024))

    # The same version again: nothing to fetch, every file checked.
    client()
    shutil.rmtree(curl_dir, ignore_errors=True)
    target = os.path.join(assets_dir, "bench-download")
    paths = [os.path.join(target, p) for p in files]

    def again():
        t, out = timed(NICE + [args.driver, "download", address, service.token, assets_dir,
                               "bench-download"])
        return t

    def sha1sum():
        t, _ = timed(NICE + ["sha1sum"] + paths)
        return t

    before = nginx.file_requests()
    second = compare("unchanged again", [("download_asset", again), ("sha1sum", sha1sum)],
                     args.rounds)
    log("  file requests during the unchanged runs: %d" % (nginx.file_requests() - before))
    shutil.rmtree(assets_dir, ignore_errors=True)
    return first, second


def bench_rss(args, service, nginx, work):
    log("Peak RSS, one %d MiB file (%s)" % (args.big_mib, load()))
    folder = os.path.join(work, "data", "bench-big")
    path = os.path.join(folder, "big.bin")
    if not os.path.exists(path) or os.path.getsize(path) != args.big_mib * 2**20:
        shutil.rmtree(folder, ignore_errors=True)
        write_random_file(path, args.big_mib * 2**20)
    write_suite_files(folder)
    version = service.seed(folder=folder, asset_name="bench-big")
    nginx.serve_version(version["url"], folder)
    assets_dir = os.path.join(work, "rss-client")
    shutil.rmtree(assets_dir, ignore_errors=True)
    os.makedirs(assets_dir)
    t, out = timed(NICE + ["/usr/bin/time", "-v", args.driver, "download",
                           "127.0.0.1:%d" % nginx.port, service.token, assets_dir, "bench-big"])
    r = results(out)
    log("  downloaded in %.1f s; peak RSS (VmHWM) %.1f MiB" % (t, int(r["peak_rss_kib"]) / 1024))
    shutil.rmtree(assets_dir, ignore_errors=True)
    return int(r["peak_rss_kib"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--driver", default=os.environ.get(
        "VELMORA_ASSET_DRIVER", os.path.join(REPO, "build/release/bench/asset_client_driver")))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="p7,rss")
    parser.add_argument("--work", help="folder for the generated data (kept between runs)")
    parser.add_argument("--keep", action="store_true", help="keep nginx's folder and logs")
    parser.add_argument("--small-files", type=int, default=2000)
    parser.add_argument("--small-kib", type=int, default=64)
    parser.add_argument("--large-files", type=int, default=4)
    parser.add_argument("--large-mib", type=int, default=64)
    parser.add_argument("--big-mib", type=int, default=1024)
    args = parser.parse_args()
    # nginx and curl are what this benchmark compares against.
    subprocess.run(["bash", os.path.join(REPO, "scripts", "install-deps.sh"), "bench"], check=True)
    only = set(args.only.split(","))

    # A terminated run still stops nginx and the simulated service.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = args.work or tempfile.mkdtemp(prefix="asset-client-bench-")
    os.makedirs(work, exist_ok=True)
    log("work folder %s; %s" % (work, load()))
    service = AssetService()
    sim = SimServer(asset_service=service)
    sim.start()
    nginx = None
    try:
        if only & {"p7", "rss"}:
            nginx = Nginx(work, sim.port)
        if "p7" in only:
            bench_p7(args, service, nginx, work)
        if "rss" in only:
            bench_rss(args, service, nginx, work)
    finally:
        if nginx is not None:
            nginx.stop()
        sim.stop()
        if not args.keep:
            shutil.rmtree(os.path.join(work, "nginx"), ignore_errors=True)
        if not args.work and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    log("done (%s)" % load())


if __name__ == "__main__":
    main()
