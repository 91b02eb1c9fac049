#!/usr/bin/python3
"""The simulated server for the desktop program's demo and screenshots.

    scripts/gui_demo_server.py [--token-file PATH]

Serves the simulated server's WebSocket and a token check at "/ai/auth" (200 for the demo
token, 401 otherwise) on one ephemeral port of 127.0.0.1, prints "port <n>" and runs until
standard input closes or it is terminated. Writes the demo token to --token-file.
"""

import argparse
import base64
import json
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sim"))

import server as sim  # noqa: E402
from aiohttp import web  # noqa: E402


def b64url(data):
    return base64.urlsafe_b64encode(json.dumps(data).encode()).decode().rstrip("=")


# An unsigned token whose claims name an administrator; the simulated check only compares it.
NOW = int(time.time())
DEMO_TOKEN = ".".join([
    b64url({"alg": "none", "typ": "JWT"}),
    b64url({"exp": NOW + 30 * 86400, "iat": NOW, "iss": "velmora-sim",
            "user": {"username": "demo", "role": "Admin"}}),
    "demo-signature",
])


def add_token_check(application_class):
    """Every application the simulated server makes also answers the token check."""
    def make(*args, **kwargs):
        app = application_class(*args, **kwargs)

        async def auth(request):
            good = request.headers.get("Authorization") == "Bearer " + DEMO_TOKEN
            return web.Response(status=200 if good else 401)
        app.router.add_get("/ai/auth", auth)
        return app
    return make


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--token-file")
    args = parser.parse_args()
    if args.token_file:
        with open(args.token_file, "w") as f:
            f.write(DEMO_TOKEN)

    sim.web.Application = add_token_check(web.Application)
    server = sim.SimServer("127.0.0.1", 0)
    server.start()
    print("port %d" % server.port, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
