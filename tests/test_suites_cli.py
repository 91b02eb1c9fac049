"""velmora-suites, the suite catalogue on the command line, against the simulated asset service
on real folders: every suite state, scans, uploads both ways, downloads with and without
--overwrite, the JSON forms, the progress line and the exit codes."""

import json
import os
import pty
import re
import select
import subprocess

import pytest

# In the form a download writes it back, so that a fresh copy has no changes.
SUITE_INFO = '\ufeff{helperSuitesInfo = (); helpedSuitesInfo = (); name = "suite"; }'
CREATED = "2021-03-04T15:07:00+00:00"


def suites_cli():
    path = os.environ.get("VELMORA_SUITES_CLI")
    if not path or not os.path.exists(path):
        pytest.skip("VELMORA_SUITES_CLI does not name a built velmora-suites")
    return path


def cli_env(home, token, extra=None):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env.update({"HOME": str(home), "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1",
                "LC_ALL": "C", "TZ": "UTC"})
    env.pop("VELMORA_TOKEN", None)
    if token is not None:
        env["VELMORA_TOKEN"] = token
    env.update(extra or {})
    return env


class Catalogue:
    """Runs velmora-suites against one simulated service and one suite root folder."""

    def __init__(self, service, tmp_path):
        self.service = service
        self.root = tmp_path / "suites"
        self.root.mkdir()
        self.home = tmp_path / "home"
        self.home.mkdir()

    def run(self, *args, token="service", root=None, env=None, server=True):
        command = [suites_cli()]
        if server:
            command += ["--server", self.service.address, "--no-ssl"]
        command += ["--root", str(root or self.root)]
        command += list(args)
        token = self.service.token if token == "service" else token
        return subprocess.run(command, capture_output=True, text=True, timeout=120,
                              env=cli_env(self.home, token, env), stdin=subprocess.DEVNULL)

    def ok(self, *args, **kwargs):
        result = self.run(*args, **kwargs)
        assert result.returncode == 0, (result.stdout, result.stderr)
        return result.stdout

    def json(self, *args):
        return json.loads(self.ok("--json", *args))

    def seed(self, name, files, version="version-1", created=CREATED):
        content = {"SuiteInfo": SUITE_INFO}
        content.update(files)
        return self.service.seed(files=content, asset_name=name, version_name=version,
                                 created=created)

    def write(self, relative, text):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@pytest.fixture
def catalogue(sim_assets, tmp_path):
    return Catalogue(sim_assets, tmp_path)


@pytest.fixture
def every_state(catalogue):
    """alpha up to date, Beta only remote, delta with an unknown local version, gamma out of
    date (its two versions share one creation time: the one listed last is the latest),
    zeta only local; a ".run" folder and a plain file beside them."""
    c = catalogue
    c.seed("alpha", {"a.script": "alpha"})
    c.seed("Beta", {"b.script": "beta"})
    c.seed("delta", {"d.script": "delta"})
    c.seed("gamma", {"g.script": "gamma 1"})
    c.ok("download", "alpha")
    c.ok("download", "gamma")
    c.seed("gamma", {"g.script": "gamma 2"}, version="version-2")
    c.write("delta/d.script", "no bookkeeping here")
    c.write("zeta/z.script", "only local")
    c.write(".run/r.script", "never a suite")
    c.write("loose.txt", "not a folder")
    return c


def test_list_gives_every_state_in_case_blind_order(every_state):
    rows = [line.split("\t") for line in every_state.ok("list").splitlines()]
    at = "03/04/21 at 03:07 PM"
    assert rows == [
        ["alpha", "Up to date", "version-1", "version-1", at, "simuser"],
        ["Beta", "No local version", "", "version-1", at, "simuser"],
        ["delta", "Out of date", "<UNKNOWN>", "version-1", at, "simuser"],
        ["gamma", "Out of date", "version-1", "version-2", at, "simuser"],
        ["zeta", "No remote version", "", "", "", ""],
    ]


def test_list_json_and_local_time_zone(every_state):
    rows = every_state.json("list")
    assert [list(row) for row in rows] == [
        ["name", "state", "local_version", "remote_version", "created_at", "author"]] * 5
    assert [(r["name"], r["state"]) for r in rows] == [
        ("alpha", "Up to date"), ("Beta", "No local version"), ("delta", "Out of date"),
        ("gamma", "Out of date"), ("zeta", "No remote version")]
    assert rows[4] == {"name": "zeta", "state": "No remote version", "local_version": "",
                       "remote_version": "", "created_at": "", "author": ""}
    # The creation time is shown in the local time zone: UTC+05:30 here.
    shifted = every_state.run("--json", "list", env={"TZ": "XYZ-5:30"})
    assert json.loads(shifted.stdout)[0]["created_at"] == "03/04/21 at 08:37 PM"


def test_status_of_each_state(every_state):
    c = every_state
    assert c.ok("status", "alpha") == "UP_TO_DATE\n"
    assert c.ok("status", "Beta") == "REMOTE_ONLY\n"
    c.write("zeta/Results/run1.log", "ignored by the suite rules")
    c.write("zeta/x/y/deep.txt", "nested")
    assert c.json("status", "zeta") == {"suite": "zeta", "state": "LOCAL_ONLY",
                                        "added": ["z.script", "x/y/deep.txt"],
                                        "modified": [], "deleted": []}
    # Local edits on an out-of-date copy are still listed.
    c.write("gamma/g.script", "edited")
    assert c.ok("status", "gamma") == "LOCAL_OUT_OF_DATE\nmodified g.script\n"
    # alpha with edits of every kind, nested paths with "/".
    c.write("alpha/new/dir/c.txt", "added")
    c.write("alpha/a.script", "changed")
    os.remove(c.root / "alpha" / "SuiteInfo")
    assert c.ok("status", "alpha") == ("REMOTE_OUT_OF_DATE\nadded new/dir/c.txt\n"
                                       "modified a.script\ndeleted SuiteInfo\n")
    assert c.json("status", "alpha") == {"suite": "alpha", "state": "REMOTE_OUT_OF_DATE",
                                         "added": ["new/dir/c.txt"], "modified": ["a.script"],
                                         "deleted": ["SuiteInfo"]}


def test_upload_creates_a_new_suite_and_publishes_changes(every_state):
    c = every_state
    # Only local: created with the proposed first name.
    assert c.ok("upload", "zeta") == "Suite successfully uploaded\n"
    assert c.service.version_names("zeta") == ["version-1"]
    assert c.ok("status", "zeta") == "UP_TO_DATE\n"
    # On the server: saved and published, with the proposed name, then with a given one.
    c.write("alpha/a.script", "second")
    assert c.ok("upload", "alpha") == "Suite successfully uploaded\n"
    c.write("alpha/a.script", "third")
    assert c.ok("upload", "alpha", "--version", "release 3") == "Suite successfully uploaded\n"
    assert c.service.version_names("alpha") == ["version-1", "version-2", "release 3"]
    assert c.service.tree("alpha", "release 3")["a.script"] == b"third"
    assert c.json("list")[0]["local_version"] == "release 3"


@pytest.mark.parametrize("version, message", [
    ("", "Please enter a version name"),
    ("version-1", "Version version-1 already exists"),
])
def test_upload_refuses_empty_and_taken_names(every_state, version, message):
    c = every_state
    c.write("alpha/a.script", "changed")
    result = c.run("upload", "alpha", "--version", version)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message + "\n")
    assert c.service.version_names("alpha") == ["version-1"]


def test_upload_refuses_a_proposed_name_that_is_taken(catalogue):
    c = catalogue
    c.seed("s", {"f.txt": "1"})
    c.seed("s", {"f.txt": "2"}, version="version-3", created="2021-03-05T00:00:00+00:00")
    c.ok("download", "s")
    result = c.run("upload", "s")
    assert (result.returncode, result.stderr) == (1, "Version version-3 already exists\n")


def test_download_writes_a_missing_suite_whole(every_state):
    c = every_state
    result = c.run("download", "Beta")
    # stdout is not a terminal: the message alone, no progress line.
    assert (result.returncode, result.stdout) == (0, "Downloaded version version-1 of suite Beta\n")
    assert (c.root / "Beta" / "b.script").read_text() == "beta"
    assert (c.root / "Beta" / ".vam" / "index.json").exists()


@pytest.mark.parametrize("overwrite", [False, True])
def test_download_over_local_changes(every_state, overwrite):
    c = every_state
    gamma = c.root / "gamma"
    c.write("gamma/g.script", "local edit")
    c.write("gamma/mine.txt", "local addition")
    os.remove(gamma / "SuiteInfo")
    args = ["download", "gamma"] + (["--overwrite"] if overwrite else [])
    assert c.ok(*args) == "Downloaded version version-2 of suite gamma\n"
    assert (gamma / "SuiteInfo").exists()  # deleted files come back either way
    if overwrite:
        assert (gamma / "g.script").read_text() == "gamma 2"
        assert not (gamma / "mine.txt").exists()
    else:
        assert (gamma / "g.script").read_text() == "local edit"
        assert (gamma / "mine.txt").read_text() == "local addition"
    assert c.json("list")[3]["local_version"] == "version-2"


def test_download_progress_line_only_on_a_terminal(catalogue):
    c = catalogue
    c.seed("big", {"f%02d.bin" % i: "x" * 5000 for i in range(20)})
    c.service.delays = {"file": 0.15}  # long enough for the line to be drawn
    command = [suites_cli(), "--server", c.service.address, "--no-ssl", "--root", str(c.root),
               "download", "big"]
    master, slave = pty.openpty()
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.PIPE, env=cli_env(c.home, c.service.token))
    os.close(slave)
    output = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
    os.close(master)
    assert proc.wait(60) == 0
    text = output.decode()
    assert "Downloaded version version-1 of suite big" in text
    assert re.search(r"\r\d+/21 files, [0-9.]+ k?B, [0-9.]+ k?B/s", text), text
    # Never in --json mode.
    plain = c.run("--json", "download", "big", "--overwrite")
    assert "files" not in plain.stdout


def test_usage_token_and_help(catalogue):
    c = catalogue
    for args in ([], ["frobnicate"], ["status"], ["list", "extra"], ["upload", "s", "--overwrite"],
                 ["download", "s", "--version", "v"], ["--bogus", "list"], ["list", "--root"]):
        result = c.run(*args)
        assert result.returncode == 2, args
        assert result.stdout == ""
    result = c.run("list", token=None)
    assert result.returncode == 2 and "VELMORA_TOKEN" in result.stderr
    result = c.run("--help", token=None)
    assert result.returncode == 0 and result.stdout.startswith("usage: velmora-suites")

    # A token that cannot be a request header is refused before anything is sent.
    before = c.service.counts.get("GET list_assets", 0)
    for token in (c.service.token + "\r\nX-Injected: 1", "a\x01b"):
        result = c.run("list", token=token)
        assert result.returncode == 2 and "control character" in result.stderr, result.stderr
    assert c.service.counts.get("GET list_assets", 0) == before

    # The server option is cleaned as the saved setting is.
    result = c.run("--server", "http://%s/" % c.service.address, "--no-ssl", "list", server=False)
    assert result.returncode == 0, result.stderr


def test_failures_print_the_catalogue_messages(catalogue, tmp_path):
    c = catalogue
    c.seed("s", {"f.txt": "1"})
    missing = tmp_path / "no-such-folder"
    result = c.run("list", root=missing)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Unable to load suites: No such file or directory: %s\n" % missing

    result = c.run("list", token="not-a-known-token")
    assert result.returncode == 1
    assert result.stderr.startswith("Unable to load suites: ")
    assert "not-a-known-token" not in result.stdout + result.stderr

    c.service.add_fault("status", route="list_asset_versions", status=500, detail="listing broke")
    result = c.run("list")
    assert result.returncode == 1 and result.stderr.startswith("Unable to load suites: ")

    c.ok("download", "s")
    c.service.add_fault("status", route="get_latest_asset_version", status=500, times=-1)
    result = c.run("status", "s")
    assert result.returncode == 1 and result.stderr.startswith("Unable to get file changes: ")
    result = c.run("download", "s")
    assert result.returncode == 1 and result.stderr.startswith("Failed to download suite: ")
    c.service.clear_faults()

    c.service.add_fault("status", route="save_and_publish_new_asset_version", status=500, detail="upload broke")
    result = c.run("upload", "s", "--version", "v2")
    assert result.returncode == 1 and result.stderr.startswith("Failed to upload suite: ")

    result = c.run("status", "nowhere")
    assert result.returncode == 1 and "nowhere" in result.stderr


def test_defaults_come_from_the_desktop_programs_settings(catalogue):
    c = catalogue
    c.seed("alpha", {"a.script": "alpha"})
    settings = c.home / ".velmoraAIagent.ini"
    settings.write_text("serverName=http://%s/ignored/path\nssl=0\nsuiteRootFolder=%s\n"
                        % (c.service.address, c.root))
    command = [suites_cli(), "--json", "list"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                            env=cli_env(c.home, c.service.token), stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr
    assert [row["name"] for row in json.loads(result.stdout)] == ["alpha"]

    # --ssl overrides the saved ssl=0: the plain simulated server cannot answer a TLS handshake.
    result = subprocess.run(command + ["--ssl"], capture_output=True, text=True, timeout=120,
                            env=cli_env(c.home, c.service.token), stdin=subprocess.DEVNULL)
    assert result.returncode == 1 and result.stdout == "", result.stderr
    assert "Unable to load suites: " in result.stderr

    # A file the program cannot use is reported and left as it is.
    settings.write_text("no equals sign here\n")
    result = subprocess.run(command + ["--server", c.service.address, "--no-ssl", "--root",
                                       str(c.root)], capture_output=True, text=True,
                            timeout=120, env=cli_env(c.home, c.service.token),
                            stdin=subprocess.DEVNULL)
    assert "Ignoring the settings file" in result.stderr
    assert settings.read_text() == "no equals sign here\n"


def test_a_colleagues_version_is_neither_taken_for_mine_nor_recorded_by_a_look(catalogue):
    c = catalogue
    c.seed("s", {"a.txt": "one", "b.txt": "b"})
    c.ok("download", "s")
    c.seed("s", {"a.txt": "two", "b.txt": "b"}, version="version-2",
           created="2021-03-05T00:00:00+00:00")
    # Looking twice: the folder still names version-1, so both looks agree.
    for _ in range(2):
        assert c.ok("status", "s") == "LOCAL_OUT_OF_DATE\nmodified a.txt\n"
        assert c.json("list")[0]["state"] == "Out of date"
    # A plain download brings the colleague's change and keeps mine.
    c.write("s/b.txt", "my edit")
    assert c.ok("download", "s") == "Downloaded version version-2 of suite s\n"
    assert (c.root / "s" / "a.txt").read_text() == "two"
    assert (c.root / "s" / "b.txt").read_text() == "my edit"
    assert c.ok("status", "s") == "REMOTE_OUT_OF_DATE\nmodified b.txt\n"
    # The upload publishes my change on top of the colleague's, not the old content.
    assert c.ok("upload", "s") == "Suite successfully uploaded\n"
    tree = c.service.tree("s", "version-3")
    assert (tree["a.txt"], tree["b.txt"]) == (b"two", b"my edit")


def test_a_download_that_left_files_out_fails_and_records_no_version(catalogue):
    c = catalogue
    c.service.seed(files={"SuiteInfo": SUITE_INFO, "here.txt": "here"}, asset_name="holey",
                   raw_entries=[{"local_path": "gone.txt", "missing": True}], created=CREATED)
    result = c.run("download", "holey")
    assert result.returncode == 1
    # The program's error log line comes first; the catalogue's message ends the output.
    assert result.stderr.endswith("\nFailed to download suite: Failed to download gone.txt into "
                                  "%s: status code 404\n" % (c.root / "holey")), result.stderr
    assert (c.root / "holey" / "here.txt").read_text() == "here"
    assert not (c.root / "holey" / ".vam" / "index.json").exists()
    assert c.json("list")[0]["state"] == "Out of date"


def test_a_killed_download_is_completed_by_the_next_plain_one(catalogue):
    c = catalogue
    c.seed("big", {"f%02d.bin" % i: ("%02d" % i) * 20000 for i in range(30)})
    c.ok("download", "big")
    c.seed("big", {"f%02d.bin" % i: ("v2 %02d" % i) * 20000 for i in range(30)},
           version="version-2", created="2021-03-05T00:00:00+00:00")
    c.service.delays = {"file": 0.1}
    command = [suites_cli(), "--server", c.service.address, "--no-ssl", "--root", str(c.root),
               "download", "big", "--overwrite"]
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=cli_env(c.home, c.service.token))
    folder = c.root / "big"

    def some_arrived():
        return any(p.read_bytes().startswith(b"v2") for p in folder.glob("f*.bin"))
    deadline = 60
    while not some_arrived() and deadline > 0 and proc.poll() is None:
        select.select([], [], [], 0.05)
        deadline -= 0.05
    proc.kill()
    proc.wait(30)
    c.service.delays = {}
    # Every file is whole, of one version or the other; the folder still names version-1.
    for i in range(30):
        assert (folder / ("f%02d.bin" % i)).read_text() in (("%02d" % i) * 20000,
                                                             ("v2 %02d" % i) * 20000)
    assert c.json("list")[0]["local_version"] == "version-1"
    assert c.ok("download", "big") == "Downloaded version version-2 of suite big\n"
    assert c.ok("status", "big") == "UP_TO_DATE\n"
    assert list((folder / ".vam" / "download").iterdir()) == []


def test_entries_that_are_not_regular_files_are_no_part_of_a_suite(catalogue):
    c = catalogue
    c.seed("s", {"a.txt": "a"})
    c.ok("download", "s")
    os.mkfifo(c.root / "s" / "pipe")
    os.symlink(c.root / "nowhere", c.root / "s" / "dangling")
    os.symlink(c.root, c.root / "s" / "folder-link")
    assert c.ok("status", "s") == "UP_TO_DATE\n"
    os.mkfifo(c.root / "s" / "pipe2")
    c.write("s/b.txt", "b")
    assert c.ok("upload", "s") == "Suite successfully uploaded\n"
    assert sorted(c.service.tree("s", "version-2")) == [".vamignore", "SuiteInfo", "a.txt",
                                                        "b.txt"]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the program as another user")
def test_a_file_the_user_may_not_write_fails_the_download_naming_it(sim_assets, tmp_path):
    # The program runs as an unprivileged user on a folder of its own, where one file is
    # read-only.
    base = tmp_path / "shared"
    base.mkdir()
    for folder in (tmp_path, tmp_path.parent, tmp_path.parent.parent):
        os.chmod(folder, os.stat(folder).st_mode | 0o011)
    c = Catalogue(sim_assets, base)
    c.seed("s", {"a.txt": "one", "b.txt": "b"})
    c.ok("download", "s")
    c.seed("s", {"a.txt": "two", "b.txt": "b2"}, version="version-2",
           created="2021-03-05T00:00:00+00:00")
    for path in [base] + list(base.rglob("*")):
        os.lchown(path, 65534, 65534)
    os.chmod(c.root / "s" / "a.txt", 0o444)
    command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", suites_cli(),
               "--server", c.service.address, "--no-ssl", "--root", str(c.root), "download", "s",
               "--overwrite"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                            env=cli_env(c.home, c.service.token), stdin=subprocess.DEVNULL)
    assert result.returncode == 1, (result.stdout, result.stderr)
    assert result.stderr.endswith("Failed to download suite: Cannot write a.txt into %s: "
                                  "Permission denied\n" % (c.root / "s")), result.stderr
    assert (c.root / "s" / "a.txt").read_text() == "one"
    assert c.json("list")[0]["local_version"] == "version-1"
