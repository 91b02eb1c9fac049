"""The secure link end to end: velmoraAIagent-cli over wss against the simulated server, with a
certificate authority made here and trusted through the environment (SSL_CERT_FILE or
SSL_CERT_DIR) on top of the system's store."""

import os
import re
import subprocess

from conftest import SimServer

def trust_only(ca_cert, tmp_path):
    """Environment in which the agent's TLS also trusts the given CA file (and no extra folder)."""
    empty = tmp_path / "no-more-certificates"
    empty.mkdir(exist_ok=True)
    return {"SSL_CERT_FILE": ca_cert, "SSL_CERT_DIR": str(empty)}


def system_bundle_certificates():
    """The number of certificates in the system's default bundle file (0 when there is none)."""
    folder = subprocess.run(["openssl", "version", "-d"], capture_output=True, text=True,
                            check=True).stdout.split('"')[1]
    try:
        with open(os.path.join(folder, "cert.pem"), encoding="ascii", errors="replace") as f:
            return f.read().count("-----BEGIN CERTIFICATE-----")
    except OSError:
        return 0


def test_wss_with_a_trusted_authority_registers_and_serves(authority, start_agent, tmp_path):
    _, ca_cert, sign = authority
    with SimServer(ssl_enabled=True, certificate=sign("127.0.0.1", "IP:127.0.0.1")) as server:
        agent = start_agent(server, tool=False, ssl=True, env=trust_only(ca_cert, tmp_path))
        registration = server.wait_for_registration(timeout=30)
        assert registration["protocol"] == "wss://"
        reply = server.request({"action": "noSuchAction", "deferred": "over tls"})
        assert reply["deferred"] == "over tls" and reply["results"] == []

        log = agent.log_text()
        assert "Loading SSL certificates from file: " + ca_cert in log
        # The environment's authority comes on top of the system's store.
        loaded = re.search(r"Loaded (\d+) SSL certificates", log)
        assert loaded and int(loaded.group(1)) == 1 + system_bundle_certificates(), log
        assert len(server.connection_times) == 1
        assert agent.stop() == 0


def test_wss_to_a_host_the_certificate_does_not_name_is_refused(authority, start_agent,
                                                                   tmp_path):
    _, ca_cert, sign = authority
    # Issued by the trusted authority, but for another host.
    certificate = sign("elsewhere.test", "DNS:elsewhere.test")
    with SimServer(ssl_enabled=True, certificate=certificate) as server:
        agent = start_agent(server, tool=False, ssl=True, env=trust_only(ca_cert, tmp_path))
        server.wait_until(lambda: len(server.connection_times) >= 2, 30, "a refused attempt and a retry")
        agent.wait_for_log("Retrying in 2 second(s)", timeout=30)
        assert not server.registrations
        assert not server.open_times
        assert "certificate verify failed" in agent.log_text()
        assert agent.running()
        assert agent.stop() == 0
