"""Window control, application launch and the compatibility tools over the socket, through the
worker tool call of a live-input worker, on a real Xvfb with openbox: what recorder windows, xprop,
wmctrl and xdotool see after "desktop.input" focus, minimise, close and launch requests, and the
screenshots, observations and scrolls of "desktop.capture", "computer.vision" and "desktop.input"."""
import base64
import os
import signal
import subprocess
import time

import pytest

from conftest import desktop_host, eventually
from x11_rig import pointer, x_env, xtool

PROTECTED = "Velkor app window protected: minimized instead of closed."
NORMALISED_KEYS = {"captureWindowSupported", "screenshotBase64", "base64", "contentType", "screenWidth",
                   "screenshotWidth", "screenHeight", "screenshotHeight", "physicalSize"}


def x11_id(xid):
    return f"x11:0x{xid:x}"


def active_window(display):
    # "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x400007"
    text = xtool(display, "xprop", "-root", "_NET_ACTIVE_WINDOW")
    return int(text.rsplit("#", 1)[1].split(",")[0].strip(), 16) if "#" in text else None


def window_state(display, xid):
    return xtool(display, "xprop", "-id", hex(xid), "_NET_WM_STATE")


def wmctrl_ids(display):
    # openbox publishes a new window in its stacking list and maps it before it adds it to
    # _NET_CLIENT_LIST, which wmctrl reads: a window just mapped or just found may be missing for a
    # moment, so callers wait for it.
    # wmctrl reads each listed window's properties after the list: a window closed in between fails
    # the whole run with BadWindow, so the list is read again.
    for _ in range(50):
        run = subprocess.run(["wmctrl", "-l"], env=x_env(display), capture_output=True, text=True, timeout=30)
        if run.returncode == 0:
            return {int(line.split()[0], 16) for line in run.stdout.splitlines() if line.strip()}
        assert "BadWindow" in run.stderr, run.stderr
        time.sleep(0.05)
    raise AssertionError("wmctrl -l kept failing with BadWindow")


def window_pid(display, xid):
    text = xtool(display, "xprop", "-id", hex(xid), "_NET_WM_PID")
    return int(text.split("=")[1]) if "=" in text else None


@pytest.fixture(scope="module")
def host_client(x11_display):
    """One host on the test display with a live-input worker "w1" and both permissions granted."""
    with desktop_host(x11_display.name, {"w1": True}) as (client, _):
        yield client


@pytest.fixture
def call(host_client):
    assert host_client.invoke("desktop_input_policy_set", {"allow": [], "deny": []})["ok"]["ok"] is True

    def run(tool, args):
        return host_client.desktop({"command": "worker.tool.call", "payload": {
            "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": tool, "args": args}}, timeout=60)

    return run


def answer(reply):
    assert "ok" in reply, reply
    return reply["ok"]


def test_focus_window_activates_the_application(call, x11_display, recorder):
    two = recorder(x11_display, "--class", "AppTwo", "--title", "Two", "--geometry", "300x200+50+50")
    one = recorder(x11_display, "--class", "AppOne", "--title", "One", "--geometry", "300x200+400+50")
    eventually(lambda: active_window(x11_display.name) == one.window)
    two.events()
    result = answer(call("desktop.input", {"action": "focus_window", "processName": "AppTwo"}))
    assert result == {"foregroundVerified": True, "ok": True, "output": "Activated and focused AppTwo.",
                      "strategy": "ewmh_activate"}
    assert active_window(x11_display.name) == two.window
    assert any(e["event"] == "focus_in" for e in two.events())


def test_minimize_window_hides_every_window_of_the_application(call, x11_display, recorder):
    first = recorder(x11_display, "--class", "AppMin", "--title", "Min one")
    second = recorder(x11_display, "--class", "AppMin", "--title", "Min two")
    result = answer(call("desktop.input", {"action": "minimize_window", "app": "appmin"}))
    assert result == {"ok": True, "output": "Minimized Linux window."}
    for rec in (first, second):
        eventually(lambda rec=rec: "_NET_WM_STATE_HIDDEN" in window_state(x11_display.name, rec.window))


def test_close_window_asks_the_window_to_close(call, x11_display, recorder):
    rec = recorder(x11_display, "--class", "AppClose", "--title", "Closing", "--quit-on-delete")
    eventually(lambda: rec.window in wmctrl_ids(x11_display.name))
    result = answer(call("desktop.input", {"action": "close_window", "windowId": x11_id(rec.window)}))
    assert result == {"ok": True, "output": "Requested window close on Linux."}
    assert rec.next_event("client_message")["delete_window"] is True
    assert rec.proc.wait(30) == 0
    eventually(lambda: rec.window not in wmctrl_ids(x11_display.name))


def test_close_of_the_hosts_own_application_minimises_it(call, x11_display, recorder):
    rec = recorder(x11_display, "--class", "Velkor", "--title", "Velkor Desktop", "--quit-on-delete")
    result = answer(call("desktop.input", {"action": "close_window", "processName": "Velkor"}))
    assert result == {"ok": True, "output": PROTECTED}
    eventually(lambda: "_NET_WM_STATE_HIDDEN" in window_state(x11_display.name, rec.window))
    assert all(e["event"] != "client_message" for e in rec.events())
    assert rec.proc.poll() is None


def test_window_requests_without_a_window_or_a_key(call):
    assert answer(call("desktop.input", {"action": "close_window", "app": "NoSuchApp"})) == \
        {"ok": False, "output": "No window of NoSuchApp is open."}
    assert answer(call("desktop.input", {"action": "minimize_window"})) == \
        {"ok": False, "output": "desktop.input minimize_window requires windowId, processName, title, or app."}
    assert call("desktop.input", {"action": "focus_window", "processName": " ", "app": "x"})["error"] == \
        "desktop.input focus_window requires windowId, processName, title, or app."


def test_the_policy_guards_window_requests(call, host_client, x11_display, recorder):
    recorder(x11_display, "--class", "AppDenied", "--title", "Denied")
    host_client.invoke("desktop_input_policy_set", {"allow": [], "deny": ["appdenied"]})
    assert call("desktop.input", {"action": "focus_window", "app": "AppDenied"})["error"] == (
        "Desktop input to 'appdenied' is blocked by the per-app input policy. Review the deny list in "
        "Settings > Permissions.")


def test_launch_app_starts_xterm_and_resolves_its_window(call, x11_display):
    result = answer(call("desktop.input", {"action": "launch_app", "app": "xterm"}))
    assert result["ok"] is True and result["app"] == "xterm", result
    window_id = result["windowId"]
    assert window_id is not None and window_id.startswith("x11:0x"), result
    assert result["output"] == f"Launched xterm on Linux and resolved window {window_id}."
    xid = int(window_id[len("x11:0x"):], 16)
    eventually(lambda: xid in wmctrl_ids(x11_display.name))
    pid = window_pid(x11_display.name, xid)
    assert pid is not None and os.path.exists(f"/proc/{pid}")
    os.kill(pid, signal.SIGTERM)
    eventually(lambda: xid not in wmctrl_ids(x11_display.name))


def test_launch_app_of_programs_that_cannot_run(call, tmp_path):
    assert call("desktop.input", {"action": "launch_app", "app": "velkor-no-such-program"})["error"] == \
        "Failed to launch velkor-no-such-program on Linux."
    assert call("desktop.input", {"action": "launch_app", "path": "/bin/false"})["error"] == \
        "Failed to launch /bin/false on Linux."
    marker = tmp_path / "x"
    for name in (f"it's \"odd\"; $(touch {marker})", f"true; touch {marker}", "$(touch x)"):
        assert call("desktop.input", {"action": "launch_app", "name": name})["error"] == \
            f"Failed to launch {name} on Linux."
    assert not marker.exists()
    assert call("desktop.input", {"action": "launch_app", "app": " "})["error"] == \
        "desktop.input launch_app requires app, name, or path."


def test_capture_answers_a_png_with_the_older_keys_pointer_and_observation(call, x11_display, recorder):
    rec = recorder(x11_display, "--class", "AppSeen", "--title", "Seen")
    xtool(x11_display.name, "xdotool", "mousemove", "321", "123")
    eventually(lambda: pointer(x11_display.name) == (321, 123))
    result = answer(call("desktop.capture", {}))
    assert NORMALISED_KEYS <= set(result), result.keys()
    assert result["contentType"] == "image/png" and result["captureWindowSupported"] is True
    assert base64.b64decode(result["screenshotBase64"]).startswith(b"\x89PNG\r\n\x1a\n")
    assert result["base64"] == result["screenshotBase64"]
    assert result["screenWidth"] == result["screenshotWidth"] == result["width"]
    assert result["physicalSize"] == {"width": result["screenWidth"], "height": result["screenHeight"]}
    assert result["cursorPosition"] == {"x": 321, "y": 123} == dict(zip("xy", pointer(x11_display.name)))
    ids = [w["id"] for w in result["observation"]["delta"]["changedWindows"]]
    assert x11_id(rec.window) in ids, ids

    vision = answer(call("computer.vision", {"maxWidth": 320}))
    assert vision["contentType"] == "image/jpeg" and vision["screenWidth"] <= 320
    assert base64.b64decode(vision["base64"]).startswith(b"\xff\xd8")

    bare = answer(call("desktop.capture", {"includeObservation": False}))
    assert "observation" not in bare and "cursorPosition" not in bare
    assert call("desktop.capture", {"rect": None})["error"].startswith("Invalid window capture rect: ")


def test_scroll_and_the_action_failures(call, x11_display, recorder):
    rec = recorder(x11_display, "--class", "AppScroll", "--title", "Scroll", "--geometry", "400x300+600+300")
    xtool(x11_display.name, "xdotool", "mousemove", "800", "450")
    eventually(lambda: pointer(x11_display.name) == (800, 450))
    rec.events()

    def presses():
        return [e["button"] for e in rec.events() if e["event"] == "button_press"]

    assert answer(call("desktop.input", {"action": "scroll"}))["ok"] is True
    assert presses() == [5, 5, 5]
    assert answer(call("desktop.input", {"action": "scroll", "direction": "up", "amount": -20}))["ok"] is True
    assert presses() == [4] * 8

    unknown = answer(call("desktop.input", {"action": "swipe"}))
    assert unknown["ok"] is False and unknown["error"]["code"] == "not_supported"
    assert unknown["output"] == "desktop.input action swipe is not represented in the PR 1 ZizuDI compatibility adapter."
    missing = answer(call("desktop.input", {}))
    assert missing["ok"] is False and missing["error"]["code"] == "invalid_request"
    assert missing["output"] == "desktop.input requires action."
