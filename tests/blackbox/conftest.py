"""Starts the built host against a fresh HOME and XDG_DATA_HOME and talks to it over its socket."""
import contextlib
import inspect
import itertools
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

# What a test needs from the machine (tests/support/needs.py): skips that say why, failures in CI.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

# The X11 desktops (Xvfb, monitors, openbox, recorder windows) for the tests that need one.
from x11_rig import recorder, x11_display, x11_display_no_wm, x11_host_env  # noqa: F401

BINARY = os.environ.get("VELKOR_BINARY", "")
REPO = os.environ.get("VELKOR_REPO", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
START_TIMEOUT = 60  # sanitizer builds start slowly, and the login-shell probe may take a while


def runtime_dir(host_root):
    """The host's runtime folder for the fixture's data folder."""
    return os.path.join(host_root, "data", "com.velkor.desktop", "runtime")


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write_text(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def with_empty_zsh_startup(host_env, host_root):
    """zsh with an empty start-up, so its first-run menu never appears."""
    zdot = os.path.join(host_root, "zdot")
    os.makedirs(zdot, exist_ok=True)
    open(os.path.join(zdot, ".zshrc"), "w").close()
    host_env["ZDOTDIR"] = zdot
    return host_env


def proc_bytes(pid, name):
    """The bytes of /proc/{pid}/{name}; empty when the process is gone or the file unreadable."""
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return b""


def status_bytes(pid, field):
    """A size field of /proc/PID/status (VmRSS, VmHWM...) in bytes."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def poll(check, timeout=30, every=0.05):
    """The first truthy answer of check within the time-out (which only catches hangs), else its
    last answer."""
    deadline = time.monotonic() + timeout
    while True:
        last = check()
        if last or time.monotonic() >= deadline:
            return last
        time.sleep(every)


def eventually(check, timeout=30, every=0.05):
    """The first truthy answer of check within the time-out; a failure when none comes."""
    last = poll(check, timeout, every)
    if not last:
        # The condition's own text and the line that waited, so that a failure read from the end
        # of a long log (where the traceback's first frames were cut) still says what was awaited.
        caller = inspect.stack(context=0)[1]
        try:
            what = inspect.getsource(check).strip()
        except (OSError, TypeError):
            what = repr(check)
        raise AssertionError(f"condition not met in {timeout}s at {os.path.basename(caller.filename)}:{caller.lineno}: "
                             f"{what}; last answer {last!r}")
    return last


def base_env(root):
    home = os.path.join(root, "home")
    data = os.path.join(root, "data")
    os.makedirs(home, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_RUNTIME_DIR", "VELKOR_IPC_SOCKET", "DBUS_SESSION_BUS_ADDRESS",
                                                        "VELKOR_HEADLESS_MONITOR")}
    # The headless shell even where a display is set, so windows and tray are state to inspect.
    env.update(HOME=home, XDG_DATA_HOME=data, ASAN_OPTIONS="detect_leaks=0", VELKOR_SHELL="headless")
    return env


@contextlib.contextmanager
def host_measured_with_mcp(servers_in):
    """A host of its own in a fresh folder (its path as the host's `root`), with the MCP servers
    `servers_in(root)` configured, for tests that read its memory. AddressSanitizer keeps freed blocks in a
    quarantine (256 MiB by default) that would stand in for memory the host still held; a small one
    keeps the figures the host's own."""
    root = tempfile.mkdtemp(prefix="vk-")
    env = base_env(root)
    env["VELKOR_IPC_SOCKET"] = os.path.join(root, "ipc.sock")
    env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=8"
    write_text(os.path.join(runtime_dir(root), "mcp.json"), json.dumps({"mcpServers": servers_in(root)}))
    started = Host(env, env["VELKOR_IPC_SOCKET"])
    try:
        started.wait_ready()
        started.root = root
        yield started
    finally:
        started.stop()
        shutil.rmtree(root, ignore_errors=True)


def stop_process(proc):
    """Ends a child the test started: TERM, then KILL when it is still there after 10 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Host:
    """One running host process."""

    def __init__(self, env, socket_path, args=(), preexec_fn=None):
        self.socket_path = socket_path
        self.proc = subprocess.Popen([BINARY, *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.stderr_lines = []
        self.stdout_lines = []
        self._ready = threading.Event()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines, True), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout_lines, False), daemon=True).start()

    def _pump(self, stream, sink, watch_ready):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            sink.append(line)
            if watch_ready and line.startswith("[shell] IPC socket: "):
                self._ready.set()

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self._ready.wait(0.1):
                return
            if self.proc.poll() is not None:
                raise AssertionError(f"host exited with {self.proc.returncode}: {self.stderr_lines}")
        raise AssertionError(f"host did not start: {self.stderr_lines}")

    def client(self):
        return Client(self.socket_path)

    def saw_stderr(self, predicate, timeout=60):
        """True once a line of the host's standard error satisfies the predicate (the lines arrive
        through a reader thread, so a line written just before a reply may still be on its way). The
        time-out only ends a wait for a line that never comes."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(predicate(line) for line in list(self.stderr_lines)):
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        stop_process(self.proc)


class Client:
    """One connection, standing for one window."""

    _ids = itertools.count(1)

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        self.pending = {}
        self.events = []
        self.orphans = []

    def close(self):
        self.sock.close()

    def send_raw(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def send(self, message):
        self.send_raw(json.dumps(message) + "\n")

    def _read_message(self, timeout):
        while b"\n" not in self.buf:
            self.sock.settimeout(timeout)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("host closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def reply_for(self, msg_id, timeout=30):
        deadline = time.monotonic() + timeout
        while msg_id not in self.pending:
            msg = self._read_message(max(0.01, deadline - time.monotonic()))
            if msg.get("type") == "event":
                self.events.append(msg)
            elif msg.get("type") == "reply":
                if msg.get("id") is None:
                    self.orphans.append(msg)
                else:
                    self.pending[msg["id"]] = msg
        return self.pending.pop(msg_id)

    def listen(self, seconds):
        """Reads the connection for that long, keeping every event (stamped "at" with the time it was
        read) and every reply."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                msg = self._read_message(left)
            except (TimeoutError, OSError):
                break
            if msg.get("type") == "event":
                msg["at"] = time.monotonic()
                self.events.append(msg)
            elif msg.get("type") == "reply":
                self.pending[msg.get("id")] = msg

    def next_orphan(self, timeout=30):
        deadline = time.monotonic() + timeout
        while not self.orphans:
            msg = self._read_message(max(0.01, deadline - time.monotonic()))
            if msg.get("type") == "reply" and msg.get("id") is None:
                self.orphans.append(msg)
            elif msg.get("type") == "reply":
                self.pending[msg["id"]] = msg
            else:
                self.events.append(msg)
        return self.orphans.pop(0)

    def start_invoke(self, cmd, args=None):
        msg_id = next(self._ids)
        message = {"type": "invoke", "id": msg_id, "cmd": cmd}
        if args is not None:
            message["args"] = args
        self.send(message)
        return msg_id

    def invoke(self, cmd, args=None, timeout=30):
        return self.reply_for(self.start_invoke(cmd, args), timeout)

    def desktop(self, request, timeout=30):
        return self.invoke("desktop_invoke", {"request": request}, timeout)

    def shell(self, action, **fields):
        msg_id = next(self._ids)
        self.send(dict(fields, type="shell", id=msg_id, action=action))
        return self.reply_for(msg_id)


@contextlib.contextmanager
def running_host(without=()):
    """A host on a root folder of its own, for a fixture wider than one test, its environment
    without the variables named; yields the host."""
    root = tempfile.mkdtemp(prefix="vk-")
    env = dict(base_env(root), VELKOR_IPC_SOCKET=os.path.join(root, "ipc.sock"))
    for name in without:
        env.pop(name, None)
    host = Host(env, env["VELKOR_IPC_SOCKET"])
    try:
        host.wait_ready()
        yield host
    finally:
        host.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def host_root():
    # Short root: Unix socket paths are limited to about 100 bytes.
    root = tempfile.mkdtemp(prefix="vk-")
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def host_env(host_root):
    env = base_env(host_root)
    env["VELKOR_IPC_SOCKET"] = os.path.join(host_root, "ipc.sock")
    return env


@pytest.fixture
def start_host():
    started = []

    def start(env, args=(), preexec_fn=None):
        socket_path = env.get("VELKOR_IPC_SOCKET") or os.path.join(env["XDG_RUNTIME_DIR"], "velkor", "ipc.sock")
        host = Host(env, socket_path, args, preexec_fn)
        started.append(host)
        host.wait_ready()
        return host

    yield start
    for host in started:
        host.stop()


@pytest.fixture
def host(start_host, host_env):
    return start_host(host_env)


def connected(host):
    """A client of the host for one test, closed after it: the body of a client fixture."""
    c = host.client()
    yield c
    c.close()


@pytest.fixture
def client(host):
    yield from connected(host)


@pytest.fixture
def opener(host_root, host_env, start_host):
    """A host whose PATH starts with a stand-in xdg-open that records its arguments."""
    bin_dir = os.path.join(host_root, "bin")
    record = os.path.join(host_root, "opened")
    os.makedirs(bin_dir)
    script = os.path.join(bin_dir, "xdg-open")
    write_text(script, f"#!/bin/sh\nprintf '%s\\0' \"$@\" > '{record}.tmp' && mv '{record}.tmp' '{record}'\n")
    os.chmod(script, 0o755)
    env = dict(host_env, PATH=bin_dir + ":" + host_env.get("PATH", "/usr/bin:/bin"))
    host = start_host(env)
    client = host.client()

    def wait_for_arguments():
        deadline = time.monotonic() + 20
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(record, "rb") as f:
            args = f.read().split(b"\0")[:-1]
        os.remove(record)
        return [a.decode() for a in args]

    yield host, client, record, wait_for_arguments
    client.close()


def children_named(pid, name):
    """The process's children of that command name, running or ended and not yet reaped, as
    (pid, state) pairs."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces; the fields after it are fixed.
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[1]) == pid and text[text.index("(") + 1:text.rindex(")")] == name:
            found.append((int(entry), fields[0]))
    return found


def openers_left(host, name="xdg-open", timeout=45):
    """Waits until the host has no child of that name left: every opener it started has ended and
    been reaped. Answers those still there at the time-out (none when all went). Waiting for them
    all, not just for no ended one, since an opener still running when the wait begins ends later.
    The bound only catches a child never reaped: it outlasts the 20 s the start-up's xdg-mime may
    take when a program it started keeps its output."""
    poll(lambda: not children_named(host.proc.pid, name), timeout)
    return children_named(host.proc.pid, name)


def send_concurrent_tray_updates(host, connections=5, rounds=40):
    """Sends connections x rounds "tray.updateStatus" calls at once, each connection from its own
    thread with all its calls in flight together; answers the payloads sent and the replies that
    were not {"ok": true}."""
    clients = [host.client() for _ in range(connections)]
    sent = []
    failures = []

    def run(n, c):
        ids = []
        for i in range(rounds):
            payload = {"runningSessions": [f"c{n} u{i}"] * (i % 7), "todaySchedules": [f"s{i}"]}
            sent.append(payload)
            ids.append(c.start_invoke("desktop_invoke", {"request": {"command": "tray.updateStatus",
                                                                     "payload": payload}}))
        for msg_id in ids:
            reply = c.reply_for(msg_id, timeout=60)
            if reply.get("ok") != {"ok": True}:
                failures.append(reply)

    threads = [threading.Thread(target=run, args=(n, c)) for n, c in enumerate(clients)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    finally:
        for c in clients:
            c.close()
    return sent, failures


def start_desktop_worker(client, root, worker, live=True):
    """Starts the worker with a workspace under root and sets its live desktop input switch (either
    way: a new worker's switch follows the settings)."""
    workspace = os.path.join(root, "home", worker)
    os.makedirs(workspace, exist_ok=True)
    payload = {"workerId": worker, "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}
    assert "ok" in client.desktop({"command": "worker.start", "payload": payload})
    assert "ok" in client.desktop({"command": "worker.input.takeover",
                                   "payload": {"workerId": worker, "enabled": live}})


def grant_desktop_permissions(client):
    assert "ok" in client.desktop({"command": "permissions.update", "payload": {
        "permissions": {"desktopInput": "granted", "screenshot": "granted"}}})


@contextlib.contextmanager
def desktop_host(display, workers):
    """One host on the X display for a module, desktop input and screen capture granted, the workers
    ({id: live input}) started; yields its client and its root folder."""
    root = tempfile.mkdtemp(prefix="vk-")
    env = dict(base_env(root), VELKOR_IPC_SOCKET=os.path.join(root, "ipc.sock"), DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    host = Host(env, env["VELKOR_IPC_SOCKET"])
    try:
        host.wait_ready()
        client = host.client()
        grant_desktop_permissions(client)
        for worker, live in workers.items():
            start_desktop_worker(client, root, worker, live)
        yield client, root
        client.close()
    finally:
        host.stop()
        shutil.rmtree(root, ignore_errors=True)


def camoufox_bridges(host_root):
    """{session id: pid} of the live bridge processes a test's host started (they inherit its HOME,
    {host_root}/home)."""
    home = ("HOME=" + os.path.join(host_root, "home")).encode()
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or b"camoufox_bridge.py" not in proc_bytes(entry, "cmdline"):
            continue
        if b"State:\tZ" in proc_bytes(entry, "status"):
            continue
        env = proc_bytes(entry, "environ").split(b"\0")
        if home not in env:
            continue
        session = [v[len(b"VELKOR_CAMOUFOX_SESSION_ID="):].decode() for v in env
                   if v.startswith(b"VELKOR_CAMOUFOX_SESSION_ID=")]
        out[session[0] if session else ""] = int(entry)
    return out


class WorkerToolReplies:
    """Reply checks for a rig whose `call(tool, args, worker)` answers a worker tool's reply and whose
    `client` collects events."""

    def ok(self, tool, args, worker="w1"):
        reply = self.call(tool, args, worker)
        assert "ok" in reply, reply
        return reply["ok"]

    def error(self, tool, args, worker="w1"):
        reply = self.call(tool, args, worker)
        assert "error" in reply, reply
        return reply["error"]

    def cursor_events(self):
        """The "desktop:agent:cursor" announcements read so far, and forgets them."""
        seen = [e["payload"] for e in self.client.events if e.get("event") == "desktop:agent:cursor"]
        self.client.events = [e for e in self.client.events if e.get("event") != "desktop:agent:cursor"]
        return seen
