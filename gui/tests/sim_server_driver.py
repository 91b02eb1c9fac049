#!/usr/bin/python3
"""Runs the simulated server for the GUI tests, driven line by line on standard input.

Options: "--assets TOKEN" also serves the asset service and the token check, accepting TOKEN.

Prints "port <n>" once listening. Commands: "wait-register" (prints "registered" once the agent
has registered), "error <text>" (sends the agent an error message, which ends its session),
"seed <json>" (with --assets: publishes a version, the JSON object holding the arguments of
AssetService.seed; prints "seeded"), "delay <route> <seconds>" (with --assets: answers that route
late; prints "delayed"), "hang <route>" (with --assets: holds every request of that route
until "release"; prints "hanging"), "held" (prints "held <n>", the requests held now), "release"
(lets held requests go and holds no more; prints "released"), "download <path> <json>" (with
--assets: seeds a version as "seed" does and asks the agent to download it into <path>; prints
"sent"), "quit".
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))

from server import SimServer  # noqa: E402


def main():
    service = None
    if len(sys.argv) == 3 and sys.argv[1] == "--assets":
        from asset_service import AssetService
        service = AssetService(token=sys.argv[2])
    server = SimServer("127.0.0.1", 0, asset_service=service)
    server.start()
    print("port %d" % server.port, flush=True)
    try:
        for line in sys.stdin:
            command, _, argument = line.strip().partition(" ")
            if command == "wait-register":
                server.wait_for_registration(timeout=30)
                print("registered", flush=True)
            elif command == "error":
                server.send({"error": argument})
                print("sent", flush=True)
            elif command == "seed":
                try:
                    service.seed(**json.loads(argument))
                    print("seeded", flush=True)
                except (ValueError, TypeError) as e:
                    print("failed %s" % e, flush=True)
            elif command == "delay":
                route, _, seconds = argument.partition(" ")
                service.delays[route] = float(seconds)
                print("delayed", flush=True)
            elif command == "hang":
                service.add_fault("hang", route=argument, times=-1)
                print("hanging", flush=True)
            elif command == "held":
                print("held %d" % service.held_now, flush=True)
            elif command == "release":
                service.clear_faults()
                service.release_held()
                print("released", flush=True)
            elif command == "download":
                path, _, seed_args = argument.partition(" ")
                version = service.seed(**json.loads(seed_args))
                server.send({"action": "download_asset",
                             "arg": {"path": path, "version_id": version["url"].rsplit("/", 1)[1]}})
                print("sent", flush=True)
            elif command == "quit":
                break
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
