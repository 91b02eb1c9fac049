"""velmora-check against the simulated server over TLS with a throw-away authority: every step
passes, and each kind of fault fails its own step and skips the steps that need it."""

import json
import os
import re
import subprocess

import pytest

from conftest import TOOL, AssetService, SimServer, free_port

STEPS = ["resolve", "tcp", "tls", "websocket", "token", "assets", "drive_executable",
         "drive_port", "suite_root"]
NETWORK = ["tls", "websocket", "token", "assets"]


def check_cli():
    path = os.environ.get("VELMORA_CHECK_CLI")
    if not path or not os.path.exists(path):
        pytest.skip("VELMORA_CHECK_CLI does not name a built velmora-check")
    return path


def run_check(server_address, ca_cert, tmp_path, token, *extra, drive=TOOL, json_out=True,
              token_in_env=False):
    root = tmp_path / "suites"
    root.mkdir(exist_ok=True)
    args = [check_cli(), "-s", server_address, "--ssl", "-e", drive, "-p", str(free_port()),
            "--suite-root-folder", str(root)] + list(extra)
    if json_out:
        args.append("--json")
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.pop("VELMORA_TOKEN", None)
    # Trust the authority on top of the system's store. CURL_CA_BUNDLE too while the HTTP
    # calls do not read SSL_CERT_FILE.
    env.update({"SSL_CERT_FILE": ca_cert, "CURL_CA_BUNDLE": ca_cert, "HOME": str(tmp_path)})
    if token_in_env:
        env["VELMORA_TOKEN"] = token
    else:
        args += ["--token", token]
    return subprocess.run(args, capture_output=True, text=True, timeout=120, env=env,
                          stdin=subprocess.DEVNULL)


@pytest.fixture
def served(authority):
    """start(alt_names="IP:127.0.0.1", name="127.0.0.1", expired=False) -> (server, service, CA)"""
    _, ca_cert, sign = authority
    started = []

    def start(alt_names="IP:127.0.0.1", name="127.0.0.1", expired=False):
        service = AssetService()
        server = SimServer(ssl_enabled=True, asset_service=service,
                           certificate=sign(name, alt_names, expired=expired)).start()
        started.append(server)
        return server, service, ca_cert

    yield start
    for server in started:
        server.stop()


def verdicts(result):
    out = json.loads(result.stdout)
    assert [s["id"] for s in out["steps"]] == STEPS
    return {s["id"]: s for s in out["steps"]}, out


def test_every_step_passes_in_text_and_json_without_registering(served, tmp_path):
    server, service, ca = served()
    text = run_check(server.address, ca, tmp_path, service.token, json_out=False,
                     token_in_env=True)
    assert text.returncode == 0, text.stdout + text.stderr
    lines = text.stdout.splitlines()
    assert lines[0] == "velmora-check: wss://" + server.address
    assert len(lines) == 1 + len(STEPS)
    assert all(line.startswith("PASS ") and " ms  " in line for line in lines[1:]), text.stdout
    assert service.token not in text.stdout + text.stderr

    result = run_check(server.address, ca, tmp_path, service.token)
    assert result.returncode == 0, result.stdout + result.stderr
    steps, out = verdicts(result)
    assert out["passed"] is True and out["ssl"] is True
    assert all(s["verdict"] == "pass" for s in steps.values()), steps
    assert "chain: trusted" in steps["tls"]["detail"]
    assert "host name 127.0.0.1: matches" in steps["tls"]["detail"]
    # A two-day certificate has 1 whole day left, or 2 when the clock was stepped back by a few
    # seconds between signing and checking.
    assert re.search(r"expires in [12] day\(s\)", steps["tls"]["detail"]), steps["tls"]
    assert "HTTP 101 at /qvws, closed" in steps["websocket"]["detail"]
    # The upgrades were closed again without registering.
    server.wait_until(lambda: len(server.close_times) == 2, 10, "both upgrades closed")
    assert len(server.open_times) == 2 and not server.registrations and not server.received


@pytest.mark.parametrize("fault", ["refused port", "wrong host name", "expired certificate",
                                   "bad token", "missing executable"])
def test_a_fault_fails_its_step_and_skips_what_needs_it(served, tmp_path, fault):
    token, drive, address = None, TOOL, None
    if fault == "wrong host name":
        server, service, ca = served(alt_names="DNS:elsewhere.test", name="elsewhere.test")
    elif fault == "expired certificate":
        server, service, ca = served(expired=True)
    else:
        server, service, ca = served()
    if fault == "refused port":
        address = "127.0.0.1:%d" % free_port()
    if fault == "bad token":
        token = "not-" + service.token
    if fault == "missing executable":
        drive = str(tmp_path / "no-such-tool")
    token = token or service.token

    result = run_check(address or server.address, ca, tmp_path, token, drive=drive)
    assert result.returncode == 1, result.stdout + result.stderr
    steps, out = verdicts(result)
    assert out["passed"] is False
    assert token not in result.stdout + result.stderr
    failed = {k for k, s in steps.items() if s["verdict"] == "fail"}
    skipped = {k for k, s in steps.items() if s["verdict"] == "skipped"}

    if fault == "refused port":
        assert failed == {"tcp"} and skipped == set(NETWORK)
        assert "Connection refused" in steps["tcp"]["detail"]
        assert steps["tls"]["detail"] == "TCP connect failed"
    elif fault == "wrong host name":
        assert failed == {"tls"} and skipped == set(NETWORK) - {"tls"}
        assert "chain: trusted" in steps["tls"]["detail"]
        assert "host name 127.0.0.1: not in the certificate" in steps["tls"]["detail"]
    elif fault == "expired certificate":
        assert failed == {"tls"} and skipped == set(NETWORK) - {"tls"}
        assert "chain: certificate has expired" in steps["tls"]["detail"]
        assert re.search(r"expired [0-2] day\(s\) ago", steps["tls"]["detail"]), steps["tls"]
    elif fault == "bad token":
        # The asset service refuses the token as well: the ping carries it.
        assert failed == {"token", "assets"} and not skipped
        assert steps["token"]["detail"] == "Invalid token"
        assert "HTTP 401" in steps["assets"]["detail"]
    else:
        assert failed == {"drive_executable"} and not skipped
        assert steps["drive_executable"]["detail"] == drive + ": not found"
    if fault != "refused port":
        assert not server.registrations


def test_usage_and_what_needs_no_server(tmp_path):
    cli = check_cli()
    help_text = subprocess.run([cli, "--help"], capture_output=True, text=True, timeout=30)
    assert help_text.returncode == 0 and "--suite-root-folder" in help_text.stdout
    bad = subprocess.run([cli, "--no-such-option"], capture_output=True, text=True, timeout=30)
    assert bad.returncode == 2 and "Invalid argument(s): ['--no-such-option']" in bad.stderr

    # No token, no SSL, a suite root that is a file, a drive port in use: each says so.
    busy = __import__("socket").socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    not_a_folder = tmp_path / "file"
    not_a_folder.write_text("")
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_TOKEN"}
    result = subprocess.run(
        [cli, "--json", "--no-ssl", "-s", "127.0.0.1:%d" % free_port(), "-e", TOOL, "-p",
         str(busy.getsockname()[1]), "--suite-root-folder", str(not_a_folder)],
        capture_output=True, text=True, timeout=60, env=env)
    busy.close()
    assert result.returncode == 1
    steps, _ = verdicts(result)
    assert steps["tls"]["verdict"] == "n/a"
    assert steps["token"]["verdict"] == "fail" and "VELMORA_TOKEN" in steps["token"]["detail"]
    assert steps["drive_port"]["verdict"] == "fail"
    assert "Address already in use" in steps["drive_port"]["detail"]
    assert steps["suite_root"]["detail"] == str(not_a_folder) + ": not a folder"
