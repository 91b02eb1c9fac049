#!/usr/bin/python3
"""Runs the simulated server for the GUI tests, driven line by line on standard input.

Prints "port <n>" once listening. Commands: "wait-register" (prints "registered" once the agent
has registered), "error <text>" (sends the agent an error message, which ends its session),
"quit".
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))

from server import SimServer  # noqa: E402


def main():
    server = SimServer("127.0.0.1", 0)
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
            elif command == "quit":
                break
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
