"""The secure link end to end: velmoraAIagent-cli over wss against the simulated server, with a
certificate authority made here and trusted through the environment only (never the system's
store)."""

import os
import subprocess

import pytest

from conftest import SimServer

CA_SUBJECT = "/CN=Velmora test authority"


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


@pytest.fixture
def authority(tmp_path):
    """A throw-away CA: (folder, CA certificate file, signer) where signer(name, alt_names)
    returns (certificate, key) of a server certificate issued by the CA."""
    folder = tmp_path / "pki"
    folder.mkdir()
    ca_cert, ca_key = str(folder / "ca.crt"), str(folder / "ca.key")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_cert,
            "-days", "2", "-subj", CA_SUBJECT,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def sign(name, alt_names):
        key, csr, cert = (str(folder / (name + ext)) for ext in (".key", ".csr", ".crt"))
        extensions = folder / (name + ".ext")
        extensions.write_text("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                              "subjectAltName=" + alt_names + "\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                "-subj", "/CN=" + name)
        openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", str(extensions))
        return cert, key

    return folder, ca_cert, sign


def trust_only(ca_cert, tmp_path):
    """Environment in which the agent's TLS trusts exactly the given CA file."""
    empty = tmp_path / "no-more-certificates"
    empty.mkdir(exist_ok=True)
    return {"SSL_CERT_FILE": ca_cert, "SSL_CERT_DIR": str(empty)}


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
        assert "Loaded 1 SSL certificates" in log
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
