"""Shared harness of the integration tests: the real velmoraAIagent-cli against the simulators.

Fixtures:
  sim_server     a started SimServer (sim/server.py) on 127.0.0.1, plain ws, ephemeral port
  sim_assets     a started SimServer with the simulated asset service (sim/asset_service.py);
                 yields the AssetService (.base_url, .address, .token, .server, seed(), ...)
  sim_tool_env   {"SIM_TOOL_STATE": folder, "SIM_TOOL_CONFIG": file} of the simulated tool
  start_agent    start_agent(server, *extra_args, tool=True, env=None, name="testagent",
                 home=None, token=None, drive_port=None, suite_root=None, ssl=False,
                 token_env=None) -> AgentProcess
               token_env: None (token on the command line only), "only" (token in VELMORA_TOKEN,
               no --token), or another token text put in VELMORA_TOKEN beside --token
start_agent uses sim_tool_env's folder and config unless env overrides SIM_TOOL_STATE /
SIM_TOOL_CONFIG; agent.tool_state (ToolState) reads what the tool recorded there.
Everything started here is stopped at the end of the test, the simulated tool's processes
included (found through its pid files).
  authority      a throw-away certificate authority: (folder, CA file, sign(name, alt_names,
                 expired=False) -> (certificate, key))
Helpers: wait_for, free_port, process_alive, write_tool_config, b64url, b64url_json.
"""

import base64
import json
import os
import signal
import socket
import subprocess
import sys
import time
import uuid

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIM_DIR = os.path.join(REPO, "sim")
TOOL = os.path.join(SIM_DIR, "functional_tool.py")
if SIM_DIR not in sys.path:
    sys.path.insert(0, SIM_DIR)

from asset_service import AssetService  # noqa: E402
from server import SimServer  # noqa: E402

TOOL_PID_FILES = ("grandchild.pid", "child.pid", "tool.pid")


def b64url(text):
    """URL-safe base64 of a text's UTF-8 bytes, as the server sends command arguments."""
    data = text.encode("utf-8") if isinstance(text, str) else text
    return base64.urlsafe_b64encode(data).decode("ascii")


def b64url_json(text):
    """The JSON value inside a base64url "msg" or "result" of a reply."""
    return json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)).decode("utf-8"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=30, interval=0.1, what="condition"):
    """Polls predicate() until it gives a true value, which is returned; AssertionError on time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %ss waiting for %s" % (timeout, what))
        time.sleep(interval)


def process_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] not in ("Z", "X")


def process_cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


class ToolState:
    """Reader of what the simulated functional tool left in its state folder."""

    def __init__(self, folder):
        self.folder = folder

    def path(self, name):
        return os.path.join(self.folder, name)

    def exists(self, name):
        return os.path.exists(self.path(name))

    def json(self, name):
        with open(self.path(name), encoding="utf-8") as f:
            return json.load(f)

    def argv(self):
        return self.json("argv.json")

    def pid(self, name):
        """pid from tool.pid / child.pid / grandchild.pid, or None."""
        try:
            with open(self.path(name + ".pid" if not name.endswith(".pid") else name)) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def starts(self):
        """pids of every start of the tool with this state folder, in order."""
        try:
            with open(self.path("starts.log")) as f:
                return [int(line) for line in f if line.strip().isdigit()]
        except OSError:
            return []

    def calls(self, method=None):
        try:
            with open(self.path("calls.jsonl"), encoding="utf-8") as f:
                calls = [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []
        return [c for c in calls if method is None or c["method"] == method]

    def wait_started(self, timeout=30):
        """Waits until the tool wrote its pid files (its child included); returns the tool's pid."""
        wait_for(lambda: self.pid("tool") and self.pid("child") and self.pid("grandchild"),
                 timeout, what="the simulated tool to start")
        return self.pid("tool")

    def all_pids(self):
        pids = [self.pid(name) for name in TOOL_PID_FILES]
        try:
            with open(self.path("all.pids")) as f:
                pids += [int(line) for line in f if line.strip().isdigit()]
        except OSError:
            pass
        return [p for p in dict.fromkeys(pids) if p]

    def kill_all(self):
        for pid in self.all_pids():
            if process_alive(pid):
                cmd = process_cmdline(pid)
                # Guard against a recycled pid: only our tool and its sh/sleep children.
                if "functional_tool" in cmd or "sleep" in cmd or "sim-tool-child" in cmd:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass


class AgentProcess:
    def __init__(self, proc, drive_port, token, home, log_path, output_path, tool_state, args):
        self.proc = proc
        self.drive_port = drive_port
        self.token = token
        self.home = home
        self.log_path = log_path
        self.output_path = output_path
        self.tool_state = tool_state
        self.args = args

    @property
    def pid(self):
        return self.proc.pid

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def output_text(self):
        """What the agent wrote to stdout and stderr (one file)."""
        try:
            with open(self.output_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for_log(self, text, timeout=30):
        """Waits until the log holds `text`; returns the log."""
        return wait_for(lambda: text in self.log_text() and self.log_text(), timeout,
                        what="%r in the agent log" % text)

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=40):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("agent still running after %ss" % timeout)

    def stop(self, timeout=40):
        """SIGTERM, then waits; returns the exit code. Kills and fails when it does not end."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise AssertionError("agent did not stop within %ss of SIGTERM" % timeout)


def agent_cli():
    path = os.environ.get("VELMORA_AGENT_CLI")
    if not path or not os.path.exists(path):
        pytest.skip("VELMORA_AGENT_CLI does not name a built velmoraAIagent-cli")
    return path


@pytest.fixture
def sim_server():
    server = SimServer().start()
    yield server
    server.stop()


@pytest.fixture
def sim_assets():
    service = AssetService()
    server = SimServer(asset_service=service).start()
    yield service
    server.stop()


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


@pytest.fixture
def authority(tmp_path):
    """A throw-away CA: (folder, CA certificate file, signer) where signer(name, alt_names,
    expired=False) returns (certificate, key) of a server certificate issued by the CA; an
    expired one ended a day before now."""
    folder = tmp_path / "pki"
    folder.mkdir()
    ca_cert, ca_key = str(folder / "ca.crt"), str(folder / "ca.key")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_cert,
            "-days", "2", "-subj", "/CN=Velmora test authority",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def sign(name, alt_names, expired=False):
        key, csr, cert = (str(folder / (name + ext)) for ext in (".key", ".csr", ".crt"))
        extensions = folder / (name + ".ext")
        extensions.write_text("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                              "subjectAltName=" + alt_names + "\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                "-subj", "/CN=" + name)
        if not expired:
            openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", str(extensions))
            return cert, key
        # Only the "ca" command sets a validity in the past.
        (folder / "index.txt").write_text("")
        (folder / "serial").write_text("1000\n")
        config = folder / "ca.cnf"
        config.write_text("[ca]\ndefault_ca = test\n[test]\ndatabase = %s\nserial = %s\n"
                          "new_certs_dir = %s\ndefault_md = sha256\npolicy = any\n"
                          "[any]\ncommonName = supplied\n"
                          % (folder / "index.txt", folder / "serial", folder))
        day = 24 * 3600
        stamp = lambda t: time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t))
        openssl("ca", "-batch", "-notext", "-config", str(config), "-cert", ca_cert,
                "-keyfile", ca_key, "-in", csr, "-out", cert, "-extfile", str(extensions),
                "-startdate", stamp(time.time() - 3 * day), "-enddate", stamp(time.time() - day))
        return cert, key

    return folder, ca_cert, sign


@pytest.fixture
def sim_tool_env(tmp_path):
    state = tmp_path / "toolstate"
    state.mkdir()
    return {"SIM_TOOL_STATE": str(state), "SIM_TOOL_CONFIG": str(tmp_path / "toolconfig.json")}


def write_tool_config(env, config):
    with open(env["SIM_TOOL_CONFIG"], "w", encoding="utf-8") as f:
        json.dump(config, f)


@pytest.fixture
def start_agent(tmp_path, sim_tool_env):
    started = []
    counter = [0]

    def start(server, *extra_args, tool=True, env=None, name="testagent", home=None, token=None,
              drive_port=None, suite_root=None, ssl=False, token_env=None):
        cli = agent_cli()
        counter[0] += 1
        n = counter[0]
        home = str(home or tmp_path / "home")
        os.makedirs(home, exist_ok=True)
        suite_root = str(suite_root or tmp_path / "suites")
        os.makedirs(suite_root, exist_ok=True)
        drive_port = drive_port or free_port()
        token = token or "simtok-" + uuid.uuid4().hex
        log_path = str(tmp_path / ("agent%d.log" % n))
        output_path = str(tmp_path / ("agent%d.out" % n))

        address = server.address if hasattr(server, "address") else str(server)
        args = [cli, "--ssl" if ssl else "--no-ssl", "-s", address, "-p", str(drive_port),
                "-e", TOOL, "--suite-root-folder", suite_root]
        if token_env != "only":
            args += ["--token", token]
        if name is not None:
            args += ["-n", name]
        if not tool:
            args.append("--no-start-xqt")
        args += list(extra_args)

        run_env = dict(os.environ)
        for key in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            run_env.pop(key, None)
        run_env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "AGENT_LOG_FILE": log_path,
            "NO_PROXY": "127.0.0.1,localhost",
            "no_proxy": "127.0.0.1,localhost",
            "PYTHONDONTWRITEBYTECODE": "1",
        })
        run_env.pop("VELMORA_TOKEN", None)
        if token_env == "only":
            run_env["VELMORA_TOKEN"] = token
        elif token_env is not None:
            run_env["VELMORA_TOKEN"] = token_env
        run_env.update(sim_tool_env)
        if env:
            run_env.update(env)
        tool_state = ToolState(run_env["SIM_TOOL_STATE"])
        with open(output_path, "wb") as out:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=run_env, cwd=str(tmp_path))
        agent = AgentProcess(proc, drive_port, token, home, log_path, output_path, tool_state, args)
        started.append(agent)
        return agent

    yield start

    for agent in started:
        if agent.proc.poll() is None:
            agent.proc.send_signal(signal.SIGTERM)
            try:
                agent.proc.wait(40)
            except subprocess.TimeoutExpired:
                agent.proc.kill()
                agent.proc.wait(10)
    for state in {a.tool_state.folder for a in started}:
        ToolState(state).kill_all()
