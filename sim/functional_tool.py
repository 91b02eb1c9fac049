#!/usr/bin/python3
"""Simulated Velmora Functional: accepts the agent's launch list and serves the XML-RPC drive.

State for tests goes to $SIM_TOOL_STATE (optional):
  argv.json     the process's argv as a JSON list (argv[0] included)
  launch.json   the launch list parsed: {"options": {flag: value}, "extra": [unknown args]}
  calls.jsonl   one line per XML-RPC call: {"method": ..., "params": [...]}
                (base64 as {"base64": "<standard b64>"}, dateTime as {"dateTime": "<text>"})
  tool.pid, child.pid, grandchild.pid   this process, its child and the child's child
  all.pids      every pid above of every start of the tool with this state folder
  starts.log    one line (the pid) per start of the tool
  exit.json     written when the tool ends after "Quit"

$SIM_TOOL_CONFIG (optional JSON file, read again on every call):
  connected     names of the connected systems under test (default ["SUT1"]); the others that
                were ever named are reported as "Disconnected"
  disconnected  extra names reported as "Disconnected" (default [])
  faults        {method: fault string}: that method answers with an XML-RPC fault
  quit_answer   answer to "Quit" other than "Velmora Drive Terminated": the tool keeps running
  screen        [width, height] of the GetScreen image (default [8, 6])
  results_dir   where run folders go while no session was started
  output        extra lines (list of texts) put into the output of every script run
  delay         {method: seconds}: wait that long before answering

Script language (one command per line; blank lines and lines starting with "--" ignored):
  put <text>                 an output line
  capturescreen <name>       writes <suite>/Results/<run>/<name>.png; outputs "capturescreen <name>.png"
  capturescreen -full <name> the same, outputs the full path of the image
  return <JSON value>        the script's ReturnValue; ends the script
  fail <message>             ends the call with an XML-RPC fault carrying <message>
  sleep <seconds>            waits
  connect "NAME"             fault unless NAME is connected
  the exact script "put the AllConnectionInfo into HostList\\nreturn HostList" returns the list
  of connections as [{"Name": ..., "Status": "Connected"|"Disconnected"}, ...]
Any other line only shows up as its echo.
"""

import base64
import datetime
import json
import os
import signal
import socketserver
import struct
import subprocess
import sys
import threading
import time
import xmlrpc.client
import zlib
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

TERMINATED = "Velmora Drive Terminated"
CONNECTION_INFO_SCRIPT = "put the AllConnectionInfo into HostList\nreturn HostList"
VALUE_FLAGS = (
    "-driveport",
    "-qra-base-url",
    "-qra-broker-url",
    "-qra-work-queue",
    "-qra-auth-token",
    "-BonjourDiscoveryEnabled",
    "-runGUI",
    "-RedirectOutputToFile",
    "-drivelogging",
    "-CloudSutEnabled",
)
DEFAULT_SCREEN = (8, 6)


# ---------------------------------------------------------------- helpers shared with the tests


def parse_launch_list(args):
    """Splits the launch list (argv without argv[0]) into known flags and the rest, in order."""
    options, extra = {}, []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg in VALUE_FLAGS and i + 1 < len(args):
            options[arg] = args[i + 1]
            i += 2
        else:
            extra.append(arg)
            i += 1
    return options, extra


def screen_pixels(width, height):
    """Raw RGB bytes of the simulated screen, rows from the top, 3 bytes per pixel."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            out += bytes(((x * 37) % 256, (y * 53) % 256, (x * y * 11 + 7) % 256))
    return bytes(out)


def png_bytes(width, height, rgb):
    """A plain 8-bit RGB PNG of the given pixels."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = width * 3
    raw = b"".join(b"\x00" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def png_pixels(data):
    """Decodes a non-interlaced 8-bit RGB/RGBA PNG into (width, height, rgb bytes)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert width is not None, "no IHDR"
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    rows = []
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    rgb = b"".join(rows)
    if bpp == 4:
        rgb = b"".join(rgb[i:i + 3] for i in range(0, len(rgb), 4))
    return width, height, rgb


# ---------------------------------------------------------------- the tool


class ScriptFault(Exception):
    pass


class Tool:
    def __init__(self, argv):
        self.argv = argv
        self.options, self.extra = parse_launch_list(argv[1:])
        self.state_dir = os.environ.get("SIM_TOOL_STATE") or None
        self.config_path = os.environ.get("SIM_TOOL_CONFIG") or None
        self.lock = threading.Lock()
        self.suite = None  # folder of the last StartSession
        self.run_counter = 0
        self.current_connection = None
        self.children = []

    # state files -------------------------------------------------------------------------------

    def state_path(self, name):
        return os.path.join(self.state_dir, name) if self.state_dir else None

    def write_state(self, name, value):
        path = self.state_path(name)
        if path:
            tmp = path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(value if isinstance(value, str) else json.dumps(value))
            os.replace(tmp, path)

    def append_state(self, name, line):
        path = self.state_path(name)
        if path:
            with self.lock, open(path, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def config(self):
        if not self.config_path or not os.path.exists(self.config_path):
            return {}
        try:
            with open(self.config_path, encoding="utf-8") as f:
                return json.load(f) or {}
        except (OSError, ValueError) as e:
            say("sim tool: unreadable config: %s" % e, sys.stderr)
            return {}

    def record_call(self, method, params):
        path = self.state_path("calls.jsonl")
        if path:
            line = json.dumps({"method": method, "params": [plain(p) for p in params]})
            with self.lock, open(path, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    # processes ---------------------------------------------------------------------------------

    def start_children(self):
        """One child that starts one grandchild, so that a kill of all descendants shows."""
        grandchild_pid = self.state_path("grandchild.pid") or "/dev/null"
        all_pids = self.state_path("all.pids") or "/dev/null"
        child = subprocess.Popen(
            ["/bin/sh", "-c", 'sleep 3600 & echo $! > "$1"; echo $! >> "$2"; wait',
             "sim-tool-child", grandchild_pid, all_pids],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.children.append(child)
        self.write_state("child.pid", str(child.pid))
        self.append_state("all.pids", str(child.pid))
        # Reap the child when something kills it, so it does not linger as a zombie.
        threading.Thread(target=child.wait, daemon=True).start()

    def kill_children(self):
        for name in ("grandchild.pid", "child.pid"):
            path = self.state_path(name)
            pid = None
            if path and os.path.exists(path):
                try:
                    pid = int(open(path).read().strip() or 0)
                except (OSError, ValueError):
                    pid = None
            if pid is None and name == "child.pid" and self.children:
                pid = self.children[0].pid
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass

    # scripts -----------------------------------------------------------------------------------

    def run_folder(self, cfg):
        """A fresh run folder for one script run, with its log file."""
        if self.suite:
            base = os.path.join(self.suite, "Results")
        elif cfg.get("results_dir"):
            base = cfg["results_dir"]
        elif self.state_dir:
            base = os.path.join(self.state_dir, "results")
        else:
            base = os.path.join("/tmp", "sim-tool-results-%d" % os.getpid())
        with self.lock:
            self.run_counter += 1
            n = self.run_counter
        folder = os.path.join(base, "Run_%03d" % n)
        os.makedirs(folder, exist_ok=True)
        return folder

    def connections(self, cfg):
        connected = list(cfg.get("connected", ["SUT1"]))
        others = [n for n in cfg.get("disconnected", []) if n not in connected]
        return [{"Name": n, "Status": "Connected"} for n in connected] + [
            {"Name": n, "Status": "Disconnected"} for n in others
        ]

    def run_script(self, script, cfg):
        script = script.replace("\r\n", "\n").replace("\r", "\n")
        folder = self.run_folder(cfg)
        log_file = os.path.join(folder, "LogFile.txt")
        out = []
        return_value = ""
        if script.strip() == CONNECTION_INFO_SCRIPT:
            out += [">>> " + line for line in script.strip().split("\n")]
            return_value = self.connections(cfg)
        else:
            for line in script.split("\n"):
                text = line.strip()
                if not text or text.startswith("--"):
                    continue
                out.append(">>> " + text)
                word, _, rest = text.partition(" ")
                rest = rest.strip()
                if word == "put":
                    out.append(rest)
                elif word == "capturescreen":
                    full = rest.startswith("-full ")
                    name = rest[len("-full "):].strip() if full else rest
                    if not name:
                        raise ScriptFault("capturescreen needs a name")
                    if not name.endswith(".png"):
                        name += ".png"
                    w, h = screen_size(cfg)
                    path = os.path.join(folder, name)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(png_bytes(w, h, screen_pixels(w, h)))
                    out.append("capturescreen " + (path if full else name))
                elif word == "return":
                    try:
                        return_value = json.loads(rest) if rest else ""
                    except ValueError:
                        return_value = rest
                    break
                elif word == "fail":
                    raise ScriptFault(rest or "script failed")
                elif word == "sleep":
                    time.sleep(float(rest or 0))
                elif word == "connect":
                    name = rest.strip().strip('"')
                    if name not in cfg.get("connected", ["SUT1"]):
                        raise ScriptFault('Unable to connect to "%s"' % name)
                    self.current_connection = name
        out += list(cfg.get("output", []))
        out.append("<<< done")
        with open(log_file, "w", encoding="utf-8") as f:
            f.write("\n".join(out) + "\n")
        return {
            "Output": "\n".join(out),
            "Result": {
                "Status": "Success",
                "LogFile": log_file,
                "RunDate": xmlrpc.client.DateTime(datetime.datetime.now()),
                "ReturnValue": return_value,
            },
        }

    # drive methods -----------------------------------------------------------------------------

    def dispatch(self, method, params):
        self.record_call(method, params)
        say("drive call %s" % method)
        cfg = self.config()
        delay = cfg.get("delay", {}).get(method)
        if delay:
            time.sleep(float(delay))
        fault = cfg.get("faults", {}).get(method)
        if fault is not None:
            raise xmlrpc.client.Fault(1, fault)
        handler = getattr(self, "m_" + method, None)
        if handler is None:
            raise xmlrpc.client.Fault(1, 'method "%s" is not supported' % method)
        try:
            return handler(cfg, *params)
        except ScriptFault as e:
            raise xmlrpc.client.Fault(1, str(e))
        except TypeError as e:
            raise xmlrpc.client.Fault(2, "bad arguments for %s: %s" % (method, e))

    def m_execute(self, cfg, script):
        if not isinstance(script, str):
            raise ScriptFault("execute takes a script text")
        return self.run_script(script, cfg)

    def m_ExecuteWithTimeout(self, cfg, timeout, command):
        if not isinstance(timeout, int) or isinstance(timeout, bool):
            raise ScriptFault("ExecuteWithTimeout takes an integer time-out")
        if not isinstance(command, xmlrpc.client.Binary):
            raise ScriptFault("ExecuteWithTimeout takes the command as base64")
        return self.run_script(command.data.decode("utf-8", errors="replace"), cfg)

    def m_Update(self, cfg, timeout):
        if not isinstance(timeout, int) or isinstance(timeout, bool):
            raise ScriptFault("Update takes an integer time-out")
        return {
            "Output": ">>> Update\nUpdated\n<<< done",
            "Result": {"Status": "Success", "RunDate": xmlrpc.client.DateTime(datetime.datetime.now())},
        }

    def m_StartSession(self, cfg, path):
        if not isinstance(path, str) or not path or not os.path.exists(path):
            raise ScriptFault("Suite not found: %s" % path)
        self.suite = path
        return "Session started " + path

    def m_EndSession(self, cfg, path):
        if not isinstance(path, str):
            raise ScriptFault("EndSession takes a path text")
        return "Session ended"

    def _connected_or_fault(self, cfg):
        connected = cfg.get("connected", ["SUT1"])
        if not connected:
            raise ScriptFault("No system under test is connected")

    def m_CaptureImage(self, cfg, arg):
        if not isinstance(arg, dict) or "path" not in arg or "imageName" not in arg:
            raise ScriptFault("CaptureImage takes a struct with path and imageName")
        self._connected_or_fault(cfg)
        name = arg["imageName"]
        if not name.endswith(".png"):
            name += ".png"
        folder = os.path.join(arg["path"], "Results", "Captures")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        w, h = screen_size(cfg)
        with open(path, "wb") as f:
            f.write(png_bytes(w, h, screen_pixels(w, h)))
        return {"Status": "Success", "ImageName": name, "ImagePath": path}

    def m_GetScreen(self, cfg, arg):
        if not isinstance(arg, dict) or "path" not in arg:
            raise ScriptFault("GetScreen takes a struct with path")
        self._connected_or_fault(cfg)
        w, h = screen_size(cfg)
        return [{"data": xmlrpc.client.Binary(screen_pixels(w, h)), "rectangle": [0, 0, w, h]}]

    def m_Quit(self, cfg, arg=""):
        answer = cfg.get("quit_answer", TERMINATED)
        if answer == TERMINATED:
            # Answer first, then end; the children are left running, as a crashed or detached
            # helper of a real tool would be, so that a kill of them by the caller stays visible.
            threading.Thread(target=self._exit_soon, daemon=True).start()
        return answer

    def _exit_soon(self):
        try:
            time.sleep(0.3)
            self.write_state("exit.json", {"reason": "Quit"})
            say("Velmora Functional simulator terminated")
        finally:
            os._exit(0)


def say(text, stream=None):
    """One output line; a reader that went away must not stop the tool."""
    try:
        print(text, file=stream or sys.stdout, flush=True)
    except (OSError, ValueError):
        pass


def screen_size(cfg):
    size = cfg.get("screen", DEFAULT_SCREEN)
    return int(size[0]), int(size[1])


def plain(value):
    """An XML-RPC value as plain JSON for calls.jsonl."""
    if isinstance(value, xmlrpc.client.Binary):
        return {"base64": base64.b64encode(value.data).decode("ascii")}
    if isinstance(value, xmlrpc.client.DateTime):
        return {"dateTime": value.value}
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/",)
    # HTTP/1.1 so that a client's "Expect: 100-continue" is answered at once.
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # quiet: the agent reads our output as its log
        pass


class DriveServer(socketserver.ThreadingMixIn, SimpleXMLRPCServer):
    daemon_threads = True
    allow_reuse_address = True


def watch_parent(tool):
    """Ends the tool and its children when the process that launched it is gone.

    Only without a state folder (a manual run): under test the harness cleans up from the pid
    files, and a tool that outlives its launcher must stay observable.
    """
    parent = os.getppid()
    while True:
        time.sleep(1)
        if os.getppid() != parent:
            say("sim tool: launcher gone, exiting", sys.stderr)
            tool.kill_children()
            os._exit(3)


def main(argv):
    tool = Tool(argv)
    port_text = tool.options.get("-driveport")
    try:
        port = int(port_text)
    except (TypeError, ValueError):
        print("sim tool: -driveport <port> is required", file=sys.stderr, flush=True)
        return 2
    if tool.state_dir:
        os.makedirs(tool.state_dir, exist_ok=True)
        tool.write_state("argv.json", argv)
        tool.write_state("launch.json", {"options": tool.options, "extra": tool.extra})
        tool.write_state("tool.pid", str(os.getpid()))
        tool.append_state("all.pids", str(os.getpid()))
        tool.append_state("starts.log", str(os.getpid()))

    try:
        server = DriveServer(("127.0.0.1", port), requestHandler=Handler, allow_none=True,
                             logRequests=False)
    except OSError as e:
        print("sim tool: cannot serve the drive on port %d: %s" % (port, e), file=sys.stderr,
              flush=True)
        return 1
    server.register_instance(type("Methods", (), {"_dispatch": lambda _s, m, p: tool.dispatch(m, p)})())
    tool.start_children()

    # The token is deliberately never printed: our output ends up in the agent's log.
    say("Velmora Functional simulator %d starting" % os.getpid())
    say("Drive listening on 127.0.0.1:%d" % port)
    say("Options: %s" % ", ".join(k for k in tool.options))
    say("sim tool stderr: ready", sys.stderr)
    if not tool.state_dir:
        threading.Thread(target=watch_parent, args=(tool,), daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
