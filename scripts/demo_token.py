#!/usr/bin/python3
"""Prints an unsigned demo access token whose claims name an administrator ("demo", role Admin).

The simulated server accepts it when started with --token; the desktop program reads the role
from its claims.
"""

import base64
import json
import time


def b64url(data):
    return base64.urlsafe_b64encode(json.dumps(data).encode()).decode().rstrip("=")


def demo_token(days=30):
    now = int(time.time())
    return ".".join([
        b64url({"alg": "none", "typ": "JWT"}),
        b64url({"exp": now + days * 86400, "iat": now, "iss": "velmora-sim",
                "user": {"username": "demo", "role": "Admin"}}),
        "demo-signature",
    ])


if __name__ == "__main__":
    print(demo_token())
