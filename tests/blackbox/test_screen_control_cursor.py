"""The Screen Control cursor on a real X11 desktop (Xvfb with openbox), the host headless: switching
on shows the overlay window at the pointer as xdotool reports it and hides the system pointer
(switching off shows it again and hides the overlay), the tracker follows the real
pointer and reports it as "screen-control-pointer", a still pointer once, a second switch-on starts
no second tracker, switching off ends it, a worker's smooth pointer move is reported as that
worker's alone, and the host exits cleanly with tracking on."""
import os
import signal
import time

from conftest import eventually, grant_desktop_permissions, start_desktop_worker
from x11_rig import move_pointer, pointer

WINDOW = "screen-control-cursor"
POINTER = "screen-control-pointer"
EVENT = "desktop:agent:cursor"
# Only catches a hang: the tracker wakes every 8 ms.
HANG = 20


def overlay(client):
    return {w["label"]: w for w in client.shell("state")["ok"]["windows"]}[WINDOW]


def set_active(client, active):
    reply = client.invoke("screen_control_cursor_set_active", {"active": active})
    assert "ok" in reply, reply
    return reply["ok"]


def cursor_events(client, worker=None):
    return [e["payload"] for e in client.events
            if e["event"] == EVENT and (worker is None or e["payload"].get("workerId") == worker)]


def wait_for_report(client, x, y, timeout=HANG):
    """The time the tracker's report of (x, y) was read."""
    wanted = {"action": "move", "workerId": POINTER, "x": x, "y": y}
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for event in client.events:
            if event["event"] == EVENT and event["payload"] == wanted:
                return event.get("at", time.monotonic())
        client.listen(0.05)
    raise AssertionError(f"no report of {wanted} in {timeout}s: {cursor_events(client)}")


def trackers(client):
    return client.desktop({"command": "test.desktop.cursorTrackers"})["ok"]["running"]


def pointer_hidden(client):
    """Whether the host has the system pointer hidden: no X client can ask the server."""
    return client.desktop({"command": "test.desktop.cursorTrackers"})["ok"]["pointerHidden"]


def test_the_overlay_follows_the_pointer_with_one_tracker(start_host, x11_host_env, x11_display):
    display = x11_display.name
    move_pointer(display, 300, 200, wait=False)
    eventually(lambda: pointer(display) == (300, 200))
    host = start_host(x11_host_env)
    client = host.client()

    x, y = pointer(display)
    assert overlay(client)["visible"] is False and pointer_hidden(client) is False
    assert set_active(client, True) == {"active": True, "x": x, "y": y}
    window = overlay(client)
    assert window["position"] == {"x": x - 11, "y": y - 8}
    assert window["ignoreCursorEvents"] is True and window["focusable"] is False
    # The drawn cursor shows where the hidden system pointer is.
    assert window["visible"] is True and pointer_hidden(client) is True
    wait_for_report(client, x, y)
    assert trackers(client) == 1

    moved_at = time.monotonic()
    move_pointer(display, 500, 300, wait=False)
    reported_at = wait_for_report(client, 500, 300)
    print(f"pointer move to its report: {(reported_at - moved_at) * 1000:.1f} ms (xdotool's start included)")
    eventually(lambda: overlay(client)["position"] == {"x": 489, "y": 292})

    # A pointer that stays is reported once.
    client.listen(0.3)
    assert cursor_events(client, POINTER).count({"action": "move", "workerId": POINTER, "x": 500, "y": 300}) == 1

    # A second switch-on re-anchors and answers, and starts no second tracker.
    assert set_active(client, True) == {"active": True, "x": 500, "y": 300}
    client.listen(0.1)
    assert trackers(client) == 1

    # Switching off ends the tracker, shows the system pointer and hides the drawn one, and
    # nothing more is reported.
    assert set_active(client, False) == {"active": False}
    assert pointer_hidden(client) is False and overlay(client)["visible"] is False
    eventually(lambda: trackers(client) == 0)
    before = len(cursor_events(client))
    move_pointer(display, 520, 330, wait=False)
    eventually(lambda: pointer(display) == (520, 330))
    client.listen(0.2)
    assert len(cursor_events(client)) == before


def tracking_host(start_host, env, display):
    """A host whose tracker runs and has reported where the pointer is."""
    host = start_host(env)
    client = host.client()
    x, y = pointer(display)
    assert set_active(client, True) == {"active": True, "x": x, "y": y}
    wait_for_report(client, x, y)
    return host


def sanitizer_reports(host):
    return [line for line in host.stderr_lines if "Sanitizer" in line or "runtime error" in line]


def test_the_host_exits_cleanly_with_tracking_on(start_host, x11_host_env, x11_display):
    host = tracking_host(start_host, x11_host_env, x11_display.name)
    host.proc.terminate()
    assert host.proc.wait(HANG) == 0
    assert not sanitizer_reports(host)


def test_the_host_quits_cleanly_while_the_display_does_not_answer(start_host, x11_host_env, x11_display):
    host = tracking_host(start_host, x11_host_env, x11_display.name)
    # The tracker's next pointer read waits on a server that no longer answers.
    os.kill(x11_display.server.proc.pid, signal.SIGSTOP)
    try:
        time.sleep(0.1)
        host.proc.terminate()
        assert host.proc.wait(HANG) == 0
    finally:
        os.kill(x11_display.server.proc.pid, signal.SIGCONT)
    assert not sanitizer_reports(host)


def test_during_a_workers_smooth_move_only_the_worker_is_reported(start_host, x11_host_env, x11_display, host_root):
    display = x11_display.name
    move_pointer(display, 200, 200, wait=False)
    eventually(lambda: pointer(display) == (200, 200))
    client = start_host(x11_host_env).client()
    grant_desktop_permissions(client)
    start_desktop_worker(client, host_root, "w1")
    assert set_active(client, True) == {"active": True, "x": 200, "y": 200}
    wait_for_report(client, 200, 200)

    before = len(cursor_events(client))
    reply = client.desktop({"command": "worker.tool.call", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "move_mouse", "args": {"x": 900, "y": 600}}})
    assert "ok" in reply, reply
    client.listen(0.3)
    after = cursor_events(client)[before:]
    workers = [e["workerId"] for e in after]
    assert workers.count("w1") > 2, after
    last_move = len(workers) - 1 - workers[::-1].index("w1")
    # The tracker stays quiet until the move is over, then takes the pointer up where it ended.
    assert set(workers[:last_move + 1]) == {"w1"}, after
    wait_for_report(client, 900, 600)
