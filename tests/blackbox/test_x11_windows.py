"""The window list, the focus window, the plain screen captures and the display permissions over
the socket, on a real Xvfb with openbox (and one without a window manager), checked against what
wmctrl, xwininfo and xprop read from the same display."""
import base64
import os
import re
import struct
import subprocess
import threading
import time
import zlib

import pytest

from conftest import eventually, runtime_dir, write_text
from x11_rig import XServer, release_display_number, set_monitors

NEEDS_DISPLAY = ("Desktop control needs an X11 display: run the host in an X11 session, or set DISPLAY for "
                 "XWayland.")
LIST_FAILED = "Enumerating Linux windows through the X11 display failed: "


def windows(client):
    reply = client.desktop({"command": "desktop.listWindows"})
    assert "ok" in reply, reply
    return reply["ok"]["windows"]


def by_xid(listed):
    return {int(w["id"][len("x11:0x"):], 16): w for w in listed}


def x11_id(xid):
    return f"x11:0x{xid:x}"


def tool(name, display, *args):
    run = subprocess.run([name, *args], env=dict(os.environ, DISPLAY=display), capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 0, (name, args, run.stderr)
    return run.stdout


def wmctrl_windows(display):
    """{xid: (pid, title)} of `wmctrl -lp`."""
    found = {}
    for line in tool("wmctrl", display, "-lp").splitlines():
        # id, desktop, pid, client machine, then the title (which may be empty).
        parts = line.split(None, 4)
        found[int(parts[0], 16)] = (int(parts[2]), parts[4] if len(parts) > 4 else "")
    return found


def frame_of(display, xid):
    """The client's geometry from xwininfo widened by its _NET_FRAME_EXTENTS."""
    info = tool("xwininfo", display, "-id", hex(xid))
    field = {name: int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))
             for name in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
    extents = tool("xprop", display, "-id", hex(xid), "_NET_FRAME_EXTENTS")
    left, right, top, bottom = (int(v) for v in extents.split("=")[1].split(","))
    return {"left": float(field["Absolute upper-left X"] - left), "top": float(field["Absolute upper-left Y"] - top),
            "width": float(field["Width"] + left + right), "height": float(field["Height"] + top + bottom)}


def png_size(data):
    """Width and height of an 8-bit RGBA PNG, after inflating its pixel data to check it is whole."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, size = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 6)
            size = (width, height)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    assert size is not None
    assert len(zlib.decompress(idat)) == size[1] * (1 + size[0] * 4)
    return size


def tool_call(client, name, args=None):
    payload = {"workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": name, "args": args or {}}
    return client.desktop({"command": "worker.tool.call", "payload": payload})


def monitor_count(display):
    return int(tool("xrandr", display, "--listmonitors").split()[1])


@pytest.fixture
def two_monitors(x11_display):
    """The rig's two monitors, set again when the window manager's start dropped them."""
    if monitor_count(x11_display.name) != 2:
        set_monitors(x11_display.name)
    assert monitor_count(x11_display.name) == 2
    return x11_display


@pytest.fixture
def x11_client(start_host, x11_host_env):
    client = start_host(x11_host_env).client()
    yield client
    client.close()


def test_list_matches_wmctrl_xwininfo_and_frame_extents(x11_client, x11_display, recorder):
    d = x11_display.name
    alpha = recorder(x11_display, "--title", "Alpha one", "--class", "AlphaClass", "--geometry", "300x200+40+60")
    beta = recorder(x11_display, "--title", "Beta \u00e9t\u00e9", "--class", "BetaClass", "--geometry", "420x150+500+300")
    ours = {alpha.window: (alpha, "Alpha one", "AlphaClass"), beta.window: (beta, "Beta \u00e9t\u00e9", "BetaClass")}

    def settled():
        listed = by_xid(windows(x11_client))
        reference = wmctrl_windows(d)
        return listed if set(listed) == set(reference) and set(ours) <= set(listed) else None
    listed = eventually(settled)
    reference = wmctrl_windows(d)
    for xid, window in listed.items():
        assert (window["processId"], window["title"]) == reference[xid], window
    for xid, (rec, title, klass) in ours.items():
        window = listed[xid]
        assert window["id"] == window["windowId"] == window["hwnd"] == x11_id(xid)
        assert (window["title"], window["processName"], window["processId"]) == (title, klass, rec.proc.pid)
        frame = frame_of(d, xid)
        assert window["bounds"] == frame
        assert (window["x"], window["y"], window["width"], window["height"]) == (
            frame["left"], frame["top"], frame["width"], frame["height"])
        assert window["visible"] is True and window["minimized"] is False
    # Front to back: the window mapped last is on top.
    order = [w["id"] for w in windows(x11_client)]
    assert order.index(x11_id(beta.window)) < order.index(x11_id(alpha.window))

    alpha.command("iconify")
    assert eventually(lambda: by_xid(windows(x11_client))[alpha.window]["minimized"])


def test_foreground_follows_windowactivate(x11_client, x11_display, recorder):
    alpha = recorder(x11_display, "--title", "Alpha", "--class", "AlphaClass")
    beta = recorder(x11_display, "--title", "Beta", "--class", "BetaClass")
    for active, other, klass in ((alpha, beta, "AlphaClass"), (beta, alpha, "BetaClass")):
        tool("xdotool", x11_display.name, "windowactivate", "--sync", str(active.window))

        def flags():
            listed = by_xid(windows(x11_client))
            return (listed[active.window]["foreground"], listed[other.window]["foreground"])
        eventually(lambda: flags() == (True, False))
        focus = x11_client.desktop({"command": "desktop.getFocusWindow"})
        assert focus["ok"] == {"processName": klass, "title": klass}


def test_nameless_windows_are_left_out_and_blank_owners_are_null(x11_client, x11_display, recorder):
    nameless = recorder(x11_display, "--no-title", "--no-class", "--no-pid")
    blank = recorder(x11_display, "--title", "Blank owner", "--class", "", "--instance", "", "--no-pid")
    named = recorder(x11_display, "--title", "Named", "--class", "NamedClass")
    listed = eventually(lambda: (lambda w: w if named.window in w and blank.window in w else None)(
        by_xid(windows(x11_client))))
    assert nameless.window not in listed
    assert listed[blank.window]["processName"] is None
    assert listed[blank.window]["title"] == "Blank owner"
    assert listed[blank.window]["processId"] == 0


def test_without_a_window_manager_the_recorders_are_listed(start_host, host_env, x11_display_no_wm, recorder):
    env = dict(host_env, DISPLAY=x11_display_no_wm.name)
    env.pop("WAYLAND_DISPLAY", None)
    client = start_host(env).client()
    first = recorder(x11_display_no_wm, "--title", "Bare one", "--class", "BareClass", "--geometry", "200x100+10+20")
    second = recorder(x11_display_no_wm, "--title", "Bare two", "--class", "BareClass", "--geometry", "200x100+300+20")
    listed = eventually(lambda: (lambda w: w if {first.window, second.window} <= set(w) else None)(
        by_xid(windows(client))))
    assert listed[first.window]["title"] == "Bare one"
    assert listed[second.window]["processName"] == "BareClass"
    # No frames without a window manager: the frame is the window itself.
    assert listed[first.window]["bounds"] == {"left": 10.0, "top": 20.0, "width": 200.0, "height": 100.0}
    client.close()


def test_windows_coming_and_going_during_lists_and_crops(x11_client, x11_display, recorder):
    stop = threading.Event()
    failures = []

    def churn():
        try:
            while not stop.is_set():
                rec = recorder(x11_display, "--title", "Churn", "--class", "Churn", "--geometry", "80x60+100+100")
                rec.stop()
        except Exception as error:  # noqa: BLE001 - reported by the test below
            failures.append(error)
    worker = threading.Thread(target=churn)
    worker.start()
    deadline = time.monotonic() + 2
    answers = 0
    try:
        while time.monotonic() < deadline:
            listed = windows(x11_client)
            assert all(w["id"].startswith("x11:0x") for w in listed)
            crop = x11_client.desktop({"command": "desktop.crop", "payload": {"monitorId": "0", "maxWidth": 64}})
            assert isinstance(crop.get("ok"), dict), crop
            answers += 1
    finally:
        stop.set()
        worker.join(30)
    assert not failures and answers > 0
    assert x11_client.desktop(["system.arch"])["ok"]


def test_a_lost_server_fails_the_list_and_a_new_one_serves_the_next(start_host, host_env):
    # A server of its own, on a number no other test's server takes while it is free.
    server = XServer.on_reserved_number()
    env = dict(host_env, DISPLAY=server.name)
    env.pop("WAYLAND_DISPLAY", None)
    client = start_host(env).client()
    try:
        assert windows(client) == []
        server.stop(keep_number=True)
        failed = client.desktop({"command": "desktop.listWindows"})
        assert failed["error"].startswith(LIST_FAILED) and failed["error"].endswith(". " + NEEDS_DISPLAY), failed
        assert client.desktop(["system.arch"])["ok"]
        server = XServer(server.number)
        assert windows(client) == []
    finally:
        server.stop()
        release_display_number(server.number)
        client.close()


def test_without_display_permissions_are_all_false_and_settings_open(start_host, host_env, host_root):
    bin_dir = os.path.join(host_root, "bin")
    record = os.path.join(host_root, "settings-started")
    os.makedirs(bin_dir)
    stub = os.path.join(bin_dir, "gnome-control-center")
    write_text(stub, f"#!/bin/sh\necho \"$*\" >> '{record}'\n")
    os.chmod(stub, 0o755)
    env = {k: v for k, v in host_env.items() if k != "DISPLAY"}
    env.update(WAYLAND_DISPLAY="wayland-0", PATH=bin_dir + ":" + host_env.get("PATH", "/usr/bin:/bin"))
    client = start_host(env).client()
    status = client.desktop({"command": "permissions.system.status"})["ok"]
    assert status == {"accessibility": False, "allGranted": False, "platform": "linux", "screenRecording": False}
    assert client.desktop({"command": "permissions.system.openScreenRecordingSettings"})["ok"] == {"ok": True}
    eventually(lambda: os.path.exists(record))
    with open(record) as f:
        assert f.read() == "privacy\n"
    failed = client.desktop({"command": "desktop.listWindows"})["error"]
    assert failed == (LIST_FAILED + "unsupported display server: WAYLAND_DISPLAY is set but DISPLAY is not. "
                      + NEEDS_DISPLAY)
    client.close()


def randr_monitors(display):
    """[(width, height, primary)] in the order RandR lists the monitors (the primary first)."""
    found = []
    for line in tool("xrandr", display, "--listmonitors").splitlines()[1:]:
        name, geometry = line.split()[1:3]
        width, height = (int(side.split("/")[0]) for side in geometry.split("+")[0].split("x"))
        found.append((width, height, name.startswith("*")))
    return found


def test_plain_captures_choose_their_monitors(two_monitors, x11_client, host_root):
    monitors = randr_monitors(two_monitors.name)
    assert sorted(monitors) == [(640, 1080, True), (1280, 1080, False)]
    first, second = (m[:2] for m in monitors)
    primary = next(m[:2] for m in monitors if m[2])
    by_position = x11_client.invoke("desktop_capture_screen", {"monitorIndex": 1})
    assert "ok" in by_position, by_position
    assert png_size(base64.b64decode(by_position["ok"]["screenshotBase64"])) == second
    assert x11_client.invoke("desktop_capture_screen", {"monitorIndex": 2})["error"] == "Monitor 2 not found"
    routed = x11_client.desktop({"command": "desktop.captureScreen", "payload": {"monitorIndex": -1}})
    assert png_size(base64.b64decode(routed["ok"]["screenshotBase64"])) == first

    before = int(time.time())
    frame = x11_client.desktop({"command": "worker.screen.subscribe", "payload": {"workerId": "w1"}})["ok"]
    path = frame["framePath"]
    folder, name = os.path.split(path)
    assert frame["workerId"] == "w1" and folder == os.path.join(runtime_dir(host_root), "worker-screens")
    assert re.fullmatch(r"w1-\d+\.png", name) and before <= int(name[3:-4]) <= int(time.time())
    with open(path, "rb") as f:
        assert png_size(f.read()) == first

    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    assert "ok" in x11_client.desktop({"command": "worker.start", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}})
    shot = tool_call(x11_client, "capture_screen")["ok"]
    assert shot["ok"] is True and shot["output"] == "Screenshot captured ({}x{})".format(*primary)
    assert (shot["screenshotWidth"], shot["screenshotHeight"]) == primary == (640, 1080)
    assert png_size(base64.b64decode(shot["screenshotBase64"])) == primary
