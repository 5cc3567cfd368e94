"""Ending the host: the tray's Quit announces "desktop:quit-requested" and waits for the front end's
"app.acknowledgeQuit" (or its deadline), SIGTERM takes the same exit without asking, and neither
leaves a process of a terminal or a worker behind."""
import json
import os
import shutil
import signal
import socket
import tempfile
import threading
import time

import pytest
from needs import need_tools

from conftest import Host, poll, runtime_dir, with_empty_zsh_startup

QUIT_EVENT = "desktop:quit-requested"
MISSING = "Missing quit requestId"
# Only catch hangs: an exit that should be prompt is still allowed this long.
HANG = 2.5


@pytest.fixture
def host_env(host_env, host_root):
    return with_empty_zsh_startup(host_env, host_root)


class Exit:
    """The moment the host process is reaped, watched from a thread of its own."""

    def __init__(self, proc):
        self.proc = proc
        self.at = None
        self.done = threading.Event()
        threading.Thread(target=self._wait, daemon=True).start()

    def _wait(self):
        self.proc.wait()
        self.at = time.monotonic()
        self.done.set()

    def wait(self, timeout=30):
        assert self.done.wait(timeout), "host did not exit"
        return self.proc.returncode, self.at


def click_quit(client):
    """Clicks the tray's Quit; answers the time just before the click was sent."""
    sent = time.monotonic()
    assert client.shell("tray-click", item="quit")["ok"] is None
    return sent


def quit_events(client, within=0.0):
    """The quit announcements heard so far, reading the connection for `within` seconds more."""
    client.listen(within)
    return [e for e in client.events if e["event"] == QUIT_EVENT]


def wait_quit_event(client, timeout=30):
    """The first quit announcement and the time it was read."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        events = quit_events(client, 0.05)
        if events:
            return events[0]["payload"], events[0].get("at", time.monotonic())
    raise AssertionError("no quit announcement")


def acknowledge(client, payload):
    return client.desktop({"command": "app.acknowledgeQuit", "payload": payload})


def test_two_clicks_announce_one_request_and_no_answer_exits_at_the_deadline(host, client):
    exited = Exit(host.proc)
    clicked = click_quit(client)
    client.shell("tray-click", item="quit")
    payload, heard = wait_quit_event(client)
    assert payload == {"deadlineMs": 3000, "requestId": 1}
    assert len(quit_events(client, 0.5)) == 1
    status, at = exited.wait()
    assert status == 0
    # The deadline runs from the waiter's start, after the click and before the announcement is
    # read; the cleanup after it is bounded by 750 ms.
    assert at - clicked >= 3.0
    assert at - heard <= 3.9


def test_an_acknowledgement_ends_the_host_before_the_deadline_with_saved_work_on_disk(host, client, host_root):
    board_id = client.desktop({"command": "board.create", "payload": {"workspaceId": "w", "name": "b"}})["ok"]["id"]
    exited = Exit(host.proc)
    clicked = click_quit(client)
    _payload, heard = wait_quit_event(client)
    # The front end saves its boards before it answers.
    snapshot = {"boardId": board_id, "nodes": [{"id": "n1"}], "revision": 7}
    reply = client.desktop({"command": "board.saveLayout", "payload": {"snapshot": snapshot, "events": ["e1"]}})
    assert reply.get("ok") == {"ok": True}, reply
    time.sleep(max(0.0, heard + 0.4 - time.monotonic()))
    acked = time.monotonic()
    assert acknowledge(client, {"requestId": 1})["ok"] == {"ok": True, "requestId": 1}
    status, at = exited.wait()
    assert status == 0
    assert at - acked < HANG
    assert at - clicked < 3.0
    with open(os.path.join(runtime_dir(host_root), "snapshots", board_id + ".json"), encoding="utf-8") as f:
        assert json.load(f) == snapshot


def test_wrong_or_unreadable_answers_leave_the_quit_to_its_deadline(host, client):
    # Before any quit, an id is never acknowledged and a bad one is refused the same way.
    assert acknowledge(client, {"requestId": 0})["ok"] == {"ok": False, "requestId": 0}
    assert acknowledge(client, {"requestId": 1})["ok"] == {"ok": False, "requestId": 1}
    exited = Exit(host.proc)
    clicked = click_quit(client)
    wait_quit_event(client)
    assert acknowledge(client, {"requestId": 2})["ok"] == {"ok": False, "requestId": 2}
    assert acknowledge(client, {"requestId": 0})["ok"] == {"ok": False, "requestId": 0}
    for bad in ({"requestId": "1"}, {"requestId": -1}, {"requestId": 1.5}, {"requestId": 1.0}, {}, [1]):
        assert acknowledge(client, bad)["error"] == MISSING, bad
    status, at = exited.wait()
    assert status == 0
    assert at - clicked >= 3.0


def marker_processes(marker):
    """Live processes (not zombies) whose command line holds `sleep {marker}`."""
    needle = b"sleep\0" + str(marker).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if needle in cmdline:
            found.append(int(entry))
    return found


def start_children(client, host_root, base):
    """A terminal session, a worker's running terminal command and a worker's background process
    (left by a command that already ended, outside its process group), all ignoring TERM and HUP.
    Answers their markers."""
    markers = [base + 1, base + 2, base + 3]
    session = client.invoke("console_start", {"boardId": "b1", "shell": "bash"})
    assert "ok" in session, session
    assert "ok" in client.invoke("console_write",
                                 {"boardId": "b1", "data": f'trap "" HUP TERM; sleep {markers[0]}\n'})
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    started = client.desktop({"command": "worker.start", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}})
    assert "ok" in started, started

    def tool(args):
        return {"command": "worker.tool.call", "payload": {
            "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "run_command", "args": args}}

    # Runs until it is killed: its reply never comes.
    client.start_invoke("desktop_invoke", {"request": tool(
        {"command": f"trap '' HUP TERM; sleep {markers[1]}", "timeout_ms": 600000})})
    # The pause lets setsid's child leave the group before the command's end kills what is left of it.
    reply = client.desktop(tool(
        {"command": f"trap '' HUP TERM; setsid sleep {markers[2]} </dev/null >/dev/null 2>&1 & sleep 1"}))
    assert "ok" in reply, reply
    for marker in markers:
        assert poll(lambda: marker_processes(marker)), marker
    return markers


@pytest.mark.parametrize("how", ["quit", "sigterm"])
def test_no_terminal_or_worker_process_outlives_the_host(host, client, host_root, how):
    markers = start_children(client, host_root, 5_310_000 + (os.getpid() % 1000) * 10 + (how == "sigterm") * 5)
    exited = Exit(host.proc)
    if how == "quit":
        click_quit(client)
        payload, _heard = wait_quit_event(client)
        assert acknowledge(client, {"requestId": payload["requestId"]})["ok"]["ok"] is True
    else:
        host.proc.send_signal(signal.SIGTERM)
    status, at = exited.wait()
    assert status == 0
    time.sleep(max(0.0, at + 1.0 - time.monotonic()))
    assert {m: marker_processes(m) for m in markers} == {m: [] for m in markers}


def test_sigterm_while_the_host_starts_still_takes_the_exit_path(host_env):
    # Libraries start threads before the host blocks the signal; a signal handed to one of them
    # must still reach the host's own exit instead of ending it by the signal.
    for _ in range(5):
        host = Host(host_env, host_env["VELKOR_IPC_SOCKET"])
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and host.proc.poll() is None:
                with socket.socket(socket.AF_UNIX) as s:
                    try:
                        s.connect(host_env["VELKOR_IPC_SOCKET"])
                        break
                    except OSError:
                        time.sleep(0.005)
            host.proc.send_signal(signal.SIGTERM)
            assert host.proc.wait(30) == 0, host.stderr_lines
        finally:
            host.stop()


GTK_TOOLS = ("Xvfb", "openbox", "dbus-daemon", "wmctrl", "xprop", "xdotool")


def test_quit_from_the_tray_on_the_bus_ends_the_gtk_host_after_the_answer():
    need_tools(*GTK_TOOLS)
    # The GTK shell's fixtures live with its own tests; imported here, where the tools are known.
    import test_gtk_shell as gtk
    from sni_watcher import click

    desktop_root = tempfile.mkdtemp(prefix="vk-qd-")
    desktop = gtk.Desktop(desktop_root)
    root = tempfile.mkdtemp(prefix="vk-q-")
    host = None
    try:
        env = gtk.gtk_env(desktop, root)
        host = Host(env, env["VELKOR_IPC_SOCKET"])
        host.wait_ready()
        client = host.client()
        exited = Exit(host.proc)
        sender, _path, menu_path = desktop.tray_item()
        click(desktop.bus_address, sender, menu_path, gtk.dbus_id(desktop, sender, menu_path, "Quit Velkor"))
        payload, _heard = wait_quit_event(client)
        assert payload == {"deadlineMs": 3000, "requestId": 1}
        acked = time.monotonic()
        assert acknowledge(client, {"requestId": 1})["ok"] == {"ok": True, "requestId": 1}
        status, at = exited.wait()
        assert status == 0
        assert at - acked < HANG
    finally:
        if host is not None:
            host.stop()
        desktop.stop()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(desktop_root, ignore_errors=True)
