"""Terminal hardening over the host's socket: a line that never ends keeps the host's memory
bounded, every process a worker's terminals and commands start ends with the worker's stop and
with the host's SIGTERM (background jobs, daemons that leave their session, disowned jobs), and a
command ended by a worker stop says so."""
import json
import os
import signal
import time

import pytest

from conftest import poll, with_empty_zsh_startup

STOPPED = "The command was ended because its worker was stopped."


@pytest.fixture
def host_env(host_env, host_root):
    return with_empty_zsh_startup(host_env, host_root)


def start_worker(client, host_root, worker_id="w1"):
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    reply = client.desktop({"command": "worker.start", "payload": {
        "workerId": worker_id, "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}})
    assert "ok" in reply, reply


def tool_payload(tool, args, worker_id="w1"):
    return {"workerId": worker_id, "managerId": "m1", "boardId": "b1", "toolName": tool, "args": args}


def tool_call(client, tool, args, timeout=60):
    return client.desktop({"command": "worker.tool.call", "payload": tool_payload(tool, args)}, timeout)


def stop_worker(client, worker_id="w1"):
    reply = client.desktop({"command": "worker.stop", "payload": {
        "workerId": worker_id, "managerId": "m1", "boardId": "b1"}})
    assert "ok" in reply, reply


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def sleepers(duration):
    """Ids of the running processes whose command line is exactly `sleep {duration}`."""
    wanted = b"sleep\0" + duration.encode() + b"\0"
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and read_bytes(f"/proc/{name}/cmdline") == wanted:
            found.append(int(name))
    return found


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (state first), or None."""
    raw = read_bytes(f"/proc/{pid}/stat")
    return raw[raw.rindex(b")") + 2:].split() if raw else None


def zombie_children(pid):
    out = []
    for name in os.listdir("/proc"):
        fields = stat_fields(name) if name.isdigit() else None
        if fields and fields[0] == b"Z" and int(fields[1]) == pid:
            out.append(int(name))
    return out


@pytest.fixture
def durations():
    """Unique sleep durations for one test; whatever still runs with them is ended afterwards."""
    used = []

    def make(n):
        values = [f"{900 + n * 10 + i}.{os.getpid() % 97}" for i in range(3)]
        used.extend(values)
        return values

    yield make
    for value in used:
        for pid in sleepers(value):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def forms(values):
    """The three ways a command leaves a process behind, one sleep duration each."""
    background, detached, disowned = values
    # The pause lets setsid and nohup take effect before the command (and with a one-shot shell,
    # its terminal) ends; "setsid -f" forks whether or not it leads a process group.
    return [f"sleep {background} &",
            f"setsid -f sleep {detached}; sleep 1",
            f"nohup sleep {disowned} > /dev/null 2>&1 & disown; sleep 1"]


def leave_processes(client, road, values):
    """Runs the three forms on one road; answers the durations expected to be running."""
    commands = forms(values)
    if road == "interactive":
        for command in commands:
            reply = tool_call(client, "console.start", {"shell": "bash", "command": command})
            assert reply["ok"]["ok"] is True, reply
        return values
    if road == "run_command":
        for command in commands:
            reply = tool_call(client, "run_command", {"command": command, "timeout_ms": 20000})
            assert "ok" in reply, reply
        # Without job control the background and disowned jobs stay in the command's process
        # group, which the runner ends with the command; the daemon escapes it.
        return values[1:2]
    persistent = road == "persistent"
    for command in commands:
        reply = tool_call(client, "terminal.run", {"command": command, "shell": "bash", "persistent": persistent,
                                                   "timeout_ms": 20000})
        assert reply["ok"]["ok"] is True, reply
    # Whether any of them outlives a one-shot session's end (its terminal hangs up as it closes)
    # varies from run to run, so none is required to; any that does must go at the stop.
    return values if persistent else []


ROADS = ["persistent", "one_shot", "run_command", "interactive"]


@pytest.mark.parametrize("road", ROADS)
def test_worker_stop_ends_every_process_a_road_started(host, client, host_root, durations, road):
    start_worker(client, host_root)
    values = durations(ROADS.index(road))
    expected = leave_processes(client, road, values)
    assert poll(lambda: all(sleepers(v) for v in expected), 20), [(v, sleepers(v)) for v in values]

    stop_worker(client)
    assert poll(lambda: not any(sleepers(v) for v in values)), [(v, sleepers(v)) for v in values]
    # What the stop ended was reaped too, also the orphans the host adopted.
    assert poll(lambda: not zombie_children(host.proc.pid), 10), zombie_children(host.proc.pid)
    assert host.proc.poll() is None


@pytest.mark.parametrize("road", ROADS)
def test_host_sigterm_ends_every_process_a_road_started(host, client, host_root, durations, road):
    start_worker(client, host_root)
    values = durations(4 + ROADS.index(road))
    expected = leave_processes(client, road, values)
    assert poll(lambda: all(sleepers(v) for v in expected), 20), [(v, sleepers(v)) for v in values]

    host.proc.send_signal(signal.SIGTERM)
    assert host.proc.wait(30) == 0
    assert poll(lambda: not any(sleepers(v) for v in values)), [(v, sleepers(v)) for v in values]


def test_run_command_ended_by_worker_stop_says_so(host, client, host_root, durations):
    start_worker(client, host_root)
    value = durations(8)[0]
    stopper = host.client()
    try:
        call_id = client.start_invoke("desktop_invoke", {"request": {
            "command": "worker.tool.call",
            "payload": tool_payload("run_command", {"command": f"echo started; sleep {value}"})}})
        assert poll(lambda: sleepers(value), 20)
        stop_worker(stopper)
        reply = client.reply_for(call_id, 60)
        assert {k: v for k, v in reply.items() if k in ("ok", "error")} == {"error": STOPPED}
    finally:
        stopper.close()


def vm_hwm_kib(pid):
    for line in read_bytes(f"/proc/{pid}/status").decode().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def call_draining(client, payload, limit):
    """One tool call whose events are read and dropped as they come; answers the reply and how
    many bytes of "console:data" events arrived meanwhile."""
    call_id = client.start_invoke("desktop_invoke", {"request": {"command": "worker.tool.call", "payload": payload}})
    event_bytes = 0
    buf = b""
    client.sock.settimeout(limit)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        chunk = client.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("host closed the connection")
        buf += chunk
        lines = buf.split(b"\n")
        buf = lines.pop()
        for line in lines:
            if b'"console:data"' in line:
                event_bytes += len(line)
            elif b'"reply"' in line:
                msg = json.loads(line)
                if msg.get("type") == "reply" and msg.get("id") == call_id:
                    return msg, event_bytes
    raise AssertionError("no reply in time")


@pytest.fixture
def lean_host(start_host, host_env):
    # Under AddressSanitizer, freed memory is held back in a quarantine that would show up as
    # growth; without it the host's peak follows what it really keeps.
    host_env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=0"
    return start_host(host_env)


def test_a_line_that_never_ends_keeps_the_host_bounded(lean_host, host_root):
    host = lean_host
    client = host.client()
    start_worker(client, host_root)
    # A fixed number of bytes, not a time: the host's fixed growth for streaming does not slow down
    # with a busy machine, but what streams in a given time does. 64 MiB of one line, ending only
    # when the command does; the time-out only catches a hang.
    stream = "head -c 67108864 /dev/zero | tr '\\0' a"

    def stream_all(command):
        """Runs the command to its end; answers the event bytes and the peak's growth."""
        before = vm_hwm_kib(host.proc.pid)
        reply, streamed = call_draining(client, tool_payload("terminal.run", {
            "command": command, "shell": "bash", "timeout_ms": 600000}), 660)
        assert reply["ok"]["timed_out"] is False, reply
        return streamed, (vm_hwm_kib(host.proc.pid) - before) * 1024

    # The same stream cut into lines first: whatever the host's peak grows by for streaming as such.
    stream_all(stream + " | fold -w 2000")
    streamed, grown = stream_all(stream)
    # A host that kept the line would grow by about as much as it streamed (the events carry the
    # bytes as base64, a third more); this one keeps a bounded head and tail.
    assert streamed > 64 << 20, streamed
    assert grown < streamed // 5, (grown, streamed)

    # A line cut by the time-out: the shell is replaced, and the next command completes as usual.
    cut = tool_call(client, "terminal.run", {"command": "printf aaaa; sleep 600", "shell": "bash", "timeout_ms": 1000})
    assert cut["ok"]["timed_out"] is True and cut["ok"]["ok"] is False, cut
    again = tool_call(client, "terminal.run", {"command": "echo fine", "shell": "bash"})["ok"]
    assert again["ok"] is True and again["output"] == "fine", again
    client.close()
