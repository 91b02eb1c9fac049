#!/usr/bin/python3
"""Catalogue load of many suites against the simulated asset service with a slow version listing.

Seeds N suites (default 400) on the simulated service, makes every version listing wait D
seconds (default 0.02), and runs `velmora-suites list` over an empty suite root folder. The ideal
is N / 8 x D (eight listings at a time; 1.0 s for the defaults). Prints, for each of R runs and
their median: the whole command's wall time, the ratio to the ideal, and the TCP connections the
command opened to the service (connections reused: at most 8 expected). After each run, a
baseline makes the same listings from eight Python threads with kept-alive connections, which
shows what the simulated service itself allows on the machine at that moment.

    bench/catalogue_load.py [--cli build/release/app/velmora-suites] [-n 400] [-d 0.02] [-r 3]

The wall time includes the process start, the asset listing and the output, which the ideal
leaves out.
"""

import argparse
import http.client
import os
import threading
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))

from asset_service import AssetService  # noqa: E402
from server import SimServer  # noqa: E402


def baseline(service, names):
    """The same listings from eight Python threads, one kept-alive connection each: what the
    simulated service allows on this machine."""
    host, port = service.address.split(":")
    todo = list(names)
    lock = threading.Lock()

    def worker():
        connection = http.client.HTTPConnection(host, int(port), timeout=60)
        while True:
            with lock:
                if not todo:
                    break
                name = todo.pop()
            connection.request("GET", "/asset_manager/api/v1/assets/%s/versions" % name,
                               headers={"Authorization": "Bearer " + service.token})
            response = connection.getresponse()
            response.read()
            assert response.status == 200, response.status
        connection.close()

    start = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", default=os.path.join(REPO, "build/release/app/velmora-suites"))
    parser.add_argument("-n", type=int, default=400)
    parser.add_argument("-d", type=float, default=0.02)
    parser.add_argument("-r", type=int, default=3)
    args = parser.parse_args()

    service = AssetService()
    server = SimServer(asset_service=service).start()
    try:
        for i in range(args.n):
            service.seed(files={"SuiteInfo": "{}"}, asset_name="suite%04d" % i)
        service.delays = {"list_asset_versions": args.d}
        ideal = args.n / 8 * args.d
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
        env.update({"VELMORA_TOKEN": service.token, "NO_PROXY": "127.0.0.1"})
        walls = []
        with tempfile.TemporaryDirectory() as root:
            for run in range(args.r):
                service.reset_counters()
                start = time.monotonic()
                result = subprocess.run([args.cli, "--server", service.address, "--no-ssl",
                                         "--root", root, "list"], env=env, capture_output=True,
                                        text=True, timeout=600)
                wall = time.monotonic() - start
                if result.returncode != 0 or len(result.stdout.splitlines()) != args.n:
                    sys.exit("run failed: %s" % result.stderr)
                connections = service.state()["connections"]
                listings = service.state()["counts"].get("GET list_asset_versions", 0)
                walls.append(wall)
                print("run %d: %.3f s, %.2f x ideal %.3f s, %d listings, %d connections"
                      % (run + 1, wall, wall / ideal, ideal, listings, connections))
                base = baseline(service, ["suite%04d" % i for i in range(args.n)])
                print("       baseline (8 Python threads, listings only): %.3f s" % base)
        median = statistics.median(walls)
        print("median: %.3f s, %.2f x ideal" % (median, median / ideal))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
