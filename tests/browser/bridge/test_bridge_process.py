"""The bridge program as a child process of the system Python with the pure double of the Camoufox
package: its command line, access token, start-up shapes, the 25-second job wait, the parent
watchdog and the shutdown, all over its loopback HTTP API."""
import json
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

from bridge_process_support import PROGRAM, PURE_DOUBLE, SYSTEM_PYTHON, read_until_closed, request_json

TOKEN = "process-test-token-5f0c2a9e"
HANG_BOUND = 30  # seconds; only catches hangs


def bridge_environment(tmp_path, plan=None, token=TOKEN):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELKOR_CAMOUFOX_", "CAMOUFOX_DOUBLE"))}
    env["PYTHONPATH"] = PURE_DOUBLE
    env["VELKOR_CAMOUFOX_PROFILE_BASE"] = str(tmp_path / "profiles")
    if token is not None:
        env["VELKOR_CAMOUFOX_TOKEN"] = token
    if plan is not None:
        env["CAMOUFOX_DOUBLE_PLAN"] = json.dumps(plan)
    return env


class Bridge:
    """One started bridge; its standard error goes to a file."""

    def __init__(self, tmp_path, plan=None, token=TOKEN, extra_args=(), listen_fd=True, port=None, launcher=None,
                 parent_pid=None):
        self.stderr_path = tmp_path / "bridge-stderr.txt"
        listener = None
        pass_fds = ()
        if listen_fd:
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            self.port = listener.getsockname()[1]
            argv = ["--port", str(port or self.port), "--listen-fd", str(listener.fileno())]
            pass_fds = (listener.fileno(),)
        else:
            self.port = port
            argv = ["--port", str(port)]
        if parent_pid is not None:
            argv += ["--parent-pid", str(parent_pid)]
        command = [SYSTEM_PYTHON, PROGRAM] + argv + list(extra_args)
        if launcher is not None:
            command = launcher + command
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(command, env=bridge_environment(tmp_path, plan, token), stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=stderr, pass_fds=pass_fds)
        if listener is not None:
            listener.close()

    def call(self, method, path, body=None, token=TOKEN, timeout=HANG_BOUND * 2):
        return request_json(self.port, method, path, body, token, timeout=timeout)

    def health(self):
        return self.call("GET", "/health")[1]

    def wait_health(self, check):
        deadline = time.monotonic() + HANG_BOUND
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.health()
                if check(last):
                    return last
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError("no such health answer; last {!r}".format(last))

    def stderr(self):
        return self.stderr_path.read_text()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            if stream is not None:
                stream.close()


@pytest.fixture
def bridges(tmp_path):
    started = []

    def start(**options):
        bridge = Bridge(tmp_path, **options)
        started.append(bridge)
        return bridge

    yield start
    for bridge in started:
        bridge.stop()


def run_program(tmp_path, args, plan=None, token=TOKEN):
    return subprocess.run([SYSTEM_PYTHON, PROGRAM] + args, env=bridge_environment(tmp_path, plan, token),
                          capture_output=True, text=True, timeout=HANG_BOUND)


def ended(pid):
    """Whether the process is gone or only waits to be reaped."""
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def wait_for(check, timeout=HANG_BOUND):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in {}s".format(timeout))
        time.sleep(0.05)


def is_ready(health):
    return health.get("ok") is True


# ---- command line and environment ----------------------------------------------------------------


def test_an_import_failure_is_one_line_and_status_1(tmp_path):
    done = run_program(tmp_path, ["--port", "1"], plan={"import_error": "No module named 'playwright'"})
    assert done.returncode == 1
    assert done.stderr == (
        "Failed to import the bundled Camoufox runtime. Rebuild the Camoufox runtime folder (the folder "
        "VELKOR_CAMOUFOX_RUNTIME_DIR names, or the \"camoufox\" folder of the application's resources) or "
        "reinstall Velkor. Import error: No module named 'playwright'\n"
    )


@pytest.mark.parametrize("args", [[], ["--port"], ["--port", "x"], ["--parent-pid", "5"]])
def test_a_missing_or_bad_port_is_a_usage_error(tmp_path, args):
    done = run_program(tmp_path, args)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: ")
    assert "--port" in done.stderr


@pytest.mark.parametrize("token", [None, ""])
def test_without_a_token_the_bridge_does_not_start(tmp_path, token):
    done = run_program(tmp_path, ["--port", "1"], token=token)
    assert done.returncode == 1
    assert done.stderr == "VELKOR_CAMOUFOX_TOKEN is not set: the bridge needs the access token the host gives it.\n"


def test_serves_on_the_inherited_socket_without_binding_the_port(bridges):
    # Port 1 is never free to an unprivileged bind and unused here: only the inherited socket serves.
    bridge = bridges(port=1)
    bridge.wait_health(lambda health: "running" in health)


def test_binds_the_port_without_an_inherited_socket(bridges):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    bridge = bridges(listen_fd=False, port=port)
    bridge.wait_health(lambda health: "running" in health)


def test_no_token_or_a_wrong_one_is_refused_and_nothing_runs(bridges):
    bridge = bridges()
    bridge.wait_health(lambda health: "running" in health)
    for token in (None, "wrong"):
        assert bridge.call("GET", "/health", token=token) == (401, {"ok": False, "error": "unauthorized"})
        assert bridge.call("POST", "/shutdown", token=token) == (401, {"ok": False, "error": "unauthorized"})
    assert bridge.process.poll() is None
    assert bridge.call("GET", "/health")[0] == 200


# ---- start-up shapes -----------------------------------------------------------------------------


def test_health_is_starting_then_ready_in_build_order(bridges):
    bridge = bridges(plan={"launch_delay_seconds": 2})
    starting = bridge.wait_health(lambda health: True)
    assert starting == {"ok": False, "running": False, "starting": True}
    status, reply = bridge.call("POST", "/tool", {"toolName": "browser.tab_list"})
    assert (status, reply["error"]) == (200, "Camoufox browser is still starting; retry in a moment.")
    ready = bridge.wait_health(is_ready)
    assert list(ready) == ["ok", "running", "mode", "visible", "busy", "busyToolName", "busyForMs", "queued"]
    assert ready == {"ok": True, "running": True, "mode": "stealth-headless", "visible": False, "busy": False,
                     "busyToolName": None, "busyForMs": 0, "queued": 0}


def test_a_failed_launch_is_fatal_for_good(bridges):
    bridge = bridges(plan={"launch_error": "the browser could not open a display"})
    fatal = bridge.wait_health(lambda health: health.get("fatal"))
    assert list(fatal) == ["ok", "running", "fatal", "error"]
    assert fatal["ok"] is False and fatal["running"] is False
    assert fatal["error"].startswith("Camoufox browser failed to start: ")
    assert "the browser could not open a display" in fatal["error"]
    time.sleep(0.5)
    assert bridge.health() == fatal
    status, reply = bridge.call("POST", "/tool", {"toolName": "browser.tab_list"})
    assert status == 200 and reply == {"ok": False, "output": fatal["error"], "error": fatal["error"]}


def test_no_body_runs_the_empty_tool_name(bridges):
    bridge = bridges()
    bridge.wait_health(is_ready)
    status, reply = bridge.call("POST", "/tool")
    message = "Unsupported Camoufox browser tool: "
    assert (status, reply) == (200, {"ok": False, "output": message, "error": message})
    assert bridge.call("POST", "/tool", {"toolName": "browser.tab_list", "args": [1]})[1]["ok"] is True


# ---- the job wait --------------------------------------------------------------------------------


def test_a_30_second_job_times_out_at_25_seconds_and_the_next_runs_after_it(bridges):
    bridge = bridges(plan={"evaluate_delay_seconds": 30})
    bridge.wait_health(is_ready)
    replies = {}

    def slow():
        replies["slow"] = bridge.call("POST", "/tool", {"toolName": "browser.evaluate", "args": {"script": "1 + 1"}})

    started = time.monotonic()
    caller = threading.Thread(target=slow)
    caller.start()
    caller.join(60)
    waited = time.monotonic() - started
    status, reply = replies["slow"]
    message = (
        "Browser action browser.evaluate timed out after 25s and is still running (current action: "
        "browser.evaluate, queued: 0). The browser session is still alive; retry with a simpler action or wait "
        "before retrying."
    )
    assert (status, reply) == (200, {"ok": False, "output": message, "error": message})
    assert waited >= 25

    # The job started a moment after its caller began to wait; half a second later its busy time is
    # past the wait whatever that moment was.
    time.sleep(0.5)
    health = bridge.health()
    assert health["busy"] is True and health["busyToolName"] == "browser.evaluate"
    assert health["busyForMs"] > 25000
    status, reply = bridge.call("POST", "/tool", {"toolName": "browser.tab_list"})
    assert status == 200 and reply["ok"] is True, reply
    assert time.monotonic() - started >= 30
    assert bridge.health()["busy"] is False


# ---- connections from anyone on the machine ------------------------------------------------------

IDLE_CONNECTIONS = 500


def thread_count(pid):
    return len(os.listdir("/proc/{}/task".format(pid)))


def test_idle_connections_hold_no_thread_and_are_closed_while_calls_go_on(bridges):
    bridge = bridges()
    bridge.wait_health(is_ready)
    pid = bridge.process.pid
    threads = thread_count(pid)
    idle, refused = [], []
    try:
        for number in range(IDLE_CONNECTIONS):
            conn = socket.create_connection(("127.0.0.1", bridge.port), timeout=HANG_BOUND)
            # A third send a request line and headers whose empty line never comes, a third
            # nothing, and a third a whole request without the token, then neither more nor a close.
            if number % 3 == 1:
                conn.sendall(b"POST /tool HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n")
            elif number % 3 == 2:
                conn.sendall(b"POST /tool HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n")
            (refused if number % 3 == 2 else idle).append(conn)
        counts = [thread_count(pid)]
        assert bridge.health()["ok"] is True
        status, reply = bridge.call("POST", "/tool", {"toolName": "browser.tab_list"})
        assert status == 200 and reply["ok"] is True, reply
        counts.append(thread_count(pid))
        # No idle or refused connection holds a thread: at most the calls' own may not have ended.
        assert max(counts) <= threads + 2, (threads, counts)
        # Each is closed once its request line and headers are late, unanswered, or once its
        # refusal was given.
        for conn in idle:
            assert read_until_closed(conn, HANG_BOUND) == b""
        for conn in refused:
            reply = read_until_closed(conn, HANG_BOUND)
            assert reply.startswith(b"HTTP/1.0 401 Unauthorized\r\n"), reply
            assert reply.endswith(b'\r\n\r\n{"ok": false, "error": "unauthorized"}'), reply
    finally:
        for conn in idle + refused:
            conn.close()
    assert bridge.health()["ok"] is True
    assert thread_count(pid) <= threads + 1


# ---- ending --------------------------------------------------------------------------------------


def test_after_shutdown_the_process_exits_0(bridges):
    bridge = bridges()
    bridge.wait_health(lambda health: "running" in health)
    status, reply = bridge.call("POST", "/shutdown", "not json")
    assert status == 200 and reply["ok"] is False
    assert bridge.call("POST", "/shutdown") == (200, {"ok": True})
    assert bridge.process.wait(HANG_BOUND) == 0
    assert bridge.stderr() == ""


def test_a_short_lived_parent_ends_the_bridge(bridges):
    parent = subprocess.Popen(["/bin/sleep", "1"])
    reaper = threading.Thread(target=parent.wait)
    reaper.start()
    bridge = bridges(parent_pid=parent.pid)
    bridge.wait_health(lambda health: "running" in health)
    reaper.join(HANG_BOUND)
    assert bridge.process.wait(HANG_BOUND) == 0


def test_a_bridge_handed_to_another_parent_ends(bridges):
    # A middle process starts the bridge (naming this long-lived test process as its host) and exits
    # once the bridge serves: the host's pid stays alive, but the bridge's parent changed.
    middle_code = (
        "import subprocess, sys\n"
        "fd = int(sys.argv[sys.argv.index('--listen-fd') + 1])\n"
        "child = subprocess.Popen(sys.argv[1:], pass_fds=(fd,))\n"
        "print(child.pid, flush=True)\n"
        "sys.stdin.readline()\n"
    )
    bridge = bridges(launcher=[SYSTEM_PYTHON, "-c", middle_code], parent_pid=os.getpid())
    bridge_pid = int(bridge.process.stdout.readline())
    bridge.wait_health(lambda health: "running" in health)
    bridge.process.stdin.write(b"\n")
    bridge.process.stdin.flush()
    assert bridge.process.wait(HANG_BOUND) == 0
    try:
        wait_for(lambda: ended(bridge_pid))
    finally:
        if not ended(bridge_pid):
            os.kill(bridge_pid, 9)
    with pytest.raises(OSError):
        bridge.health()


if __name__ == "__main__":
    sys.exit(pytest.main([__file__]))
