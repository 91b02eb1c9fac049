"""The Debian package of this build tree: made with CPack, unpacked with dpkg-deb -x into a
temporary root (never installed into the machine), and its programs run from there."""

import os
import shutil
import signal
import subprocess
import time

import pytest

EXPECTED_FILES = [
    "./usr/bin/velmoraAIagent", "./usr/bin/velmoraAIagent-cli", "./usr/bin/velmora-suites",
    "./usr/bin/velmora-check", "./usr/lib/velmora-qra-agent/velmora-keychain.so",
    "./usr/share/velmoraAIagent/resources/QRA_Agent_Logo.png",
    "./usr/share/velmoraAIagent/resources/ai_circle_x64-x16.ico",
    "./usr/share/applications/velmoraAIagent.desktop",
    "./usr/share/icons/hicolor/64x64/apps/velmoraAIagent.png",
    "./usr/lib/systemd/user/velmoraAIagent-cli.service",
    "./usr/share/doc/velmora-qra-agent/copyright",
    "./usr/share/doc/velmora-qra-agent/changelog.gz",
]


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=kwargs.pop("timeout", 120),
                          stdin=subprocess.DEVNULL, **kwargs)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """(the .deb file, the folder it was unpacked into)"""
    for tool in ("dpkg-deb", "cpack", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            pytest.skip("%s is not installed" % tool)
    build = os.environ.get("VELMORA_BUILD_DIR")
    if not build or not os.path.exists(os.path.join(build, "CPackConfig.cmake")):
        pytest.skip("VELMORA_BUILD_DIR names no configured build tree")
    out = tmp_path_factory.mktemp("package")
    made = run("cpack", "-G", "DEB", "-B", str(out), "--config",
               os.path.join(build, "CPackConfig.cmake"), timeout=600)
    assert made.returncode == 0, made.stdout + made.stderr
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1, debs
    deb = os.path.join(out, debs[0])
    root = out / "root"
    assert run("dpkg-deb", "-x", deb, str(root)).returncode == 0
    return deb, root


def test_control_fields_and_files(package):
    deb, _ = package
    fields = run("dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends").stdout
    assert "Package: velmora-qra-agent" in fields
    assert "Version: " + os.environ["VELMORA_VERSION"] + "\n" in fields
    depends = fields.split("Depends: ", 1)[1]
    # Computed from the programs' shared libraries.
    for library in ("libc6", "libqt6widgets6", "libcurl4", "libssl3"):
        assert library in depends, depends
    listing = run("dpkg-deb", "-c", deb).stdout
    for path in EXPECTED_FILES:
        assert " " + path + "\n" in listing, path


def test_programs_run_from_the_unpacked_root(package, tmp_path):
    _, root = package
    bin_dir = root / "usr" / "bin"
    for program, text in (("velmoraAIagent-cli", "Velmora QRA Agent"),
                          ("velmora-suites", "usage: velmora-suites"),
                          ("velmora-check", "usage: velmora-check")):
        result = run(str(bin_dir / program), "--help")
        assert result.returncode == 0 and text in result.stdout, program + result.stderr

    # The desktop program, offscreen, finds its images in the package: no "Could not load
    # icon.", and the login screen's logo (whose absence ends the program) is there.
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=str(tmp_path),
               XDG_RUNTIME_DIR=str(runtime), AGENT_LOG_FILE=str(tmp_path / "gui.log"),
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + str(tmp_path / "no-bus"))
    output = tmp_path / "gui.out"
    with open(output, "wb") as out:
        gui = subprocess.Popen([str(bin_dir / "velmoraAIagent")], stdout=out,
                               stderr=subprocess.STDOUT, env=env, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while "Loading " not in output.read_text(errors="replace"):
            assert gui.poll() is None, output.read_text(errors="replace")
            assert time.monotonic() < deadline, "the desktop program did not start"
            time.sleep(0.2)
        time.sleep(3)
        assert gui.poll() is None, output.read_text(errors="replace")
    finally:
        gui.send_signal(signal.SIGTERM)
        try:
            gui.wait(20)
        except subprocess.TimeoutExpired:
            gui.kill()
            gui.wait(10)
    assert "Could not load icon." not in output.read_text(errors="replace")
    # The token read after the first paint found the keychain module in the package; without a
    # session bus the store itself then fails, which the program only logs.
    log = (tmp_path / "gui.log").read_text(errors="replace")
    assert "could not be read from the credential store" in log, log
    assert "The credential store cannot be used" not in log, log


def test_the_service_unit_verifies(package, tmp_path):
    _, root = package
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    unit = (root / "usr/lib/systemd/user/velmoraAIagent-cli.service").read_text()
    assert "Restart=on-failure" in unit and "RestartSec=" in unit
    assert "EnvironmentFile=%h/.config/velmora/agent.env" in unit
    # Verified where its program is: the unpacked root instead of /usr.
    local = tmp_path / "velmoraAIagent-cli.service"
    local.write_text(unit.replace("/usr/bin/", str(root / "usr" / "bin") + "/"))
    result = run("systemd-analyze", "verify", str(local), env=dict(os.environ, HOME=str(tmp_path)))
    assert result.returncode == 0, result.stdout + result.stderr
