"""The host on a real X11 display: the desktop runtime still answers its capability set and
health, and a crop reaches the X11 platform (which answers) while the host stays alive, also
while the display's server goes away and a new one takes its place."""
import pytest

from x11_rig import XServer, release_display_number

CAPTURE_PREFIX = "Linux screen capture failed: "
X11_TEXT = "Desktop control needs an X11 display: run the host in an X11 session, or set DISPLAY for XWayland."


def answer(reply):
    assert "ok" in reply, reply
    return reply["ok"]


def test_capabilities_and_health_answer_with_a_display(start_host, x11_host_env):
    client = start_host(x11_host_env).client()
    caps = answer(client.desktop({"command": "desktop.capabilities", "payload": None}))
    assert caps["platform"] == "linux" and caps["captureMonitor"] is True
    health = answer(client.desktop({"command": "desktop.live.health"}))
    assert health["running"] is True and health["activeBackend"] == "zizudi"
    client.close()


def test_crop_reaches_the_display_and_the_host_stays(start_host, x11_host_env, x11_display, recorder):
    host = start_host(x11_host_env)
    client = host.client()
    rec = recorder(x11_display, "--geometry", "300x200+100+100")
    rec.command("quadrants")
    for _ in range(3):
        result = answer(client.desktop({"command": "desktop.crop", "payload": {}}))
        if result.get("ok") is False:
            message = result["error"]["message"]
            # Whatever the capture side answers, it is not the missing display's cause.
            assert "DISPLAY is not set" not in message and "cannot open X11 display" not in message, message
    assert host.proc.poll() is None
    assert answer(client.desktop({"command": "desktop.live.health"}))["running"] is True
    client.close()


def test_a_lost_server_fails_the_crop_and_a_new_one_serves(start_host, host_env):
    # A server of its own, on a number no other test's server takes while it is free.
    server = XServer.on_reserved_number()
    env = dict(host_env, DISPLAY=server.name)
    env.pop("WAYLAND_DISPLAY", None)
    host = start_host(env)
    client = host.client()
    try:
        answer(client.desktop({"command": "desktop.crop", "payload": {}}))
        server.stop(keep_number=True)
        lost = answer(client.desktop({"command": "desktop.crop", "payload": {}}))
        assert lost["ok"] is False and lost["error"]["code"] == "backend_unavailable", lost
        assert lost["error"]["message"].startswith(CAPTURE_PREFIX) and server.name in lost["error"]["message"]
        assert lost["error"]["message"].endswith(X11_TEXT)
        assert host.proc.poll() is None
        server = XServer(server.number)
        again = answer(client.desktop({"command": "desktop.crop", "payload": {}}))
        if again.get("ok") is False:
            assert server.name not in again["error"]["message"], again
        assert host.proc.poll() is None
    finally:
        server.stop()
        release_display_number(server.number)
        client.close()


@pytest.mark.parametrize("wayland, cause", [
    ("wayland-0", "unsupported display server: WAYLAND_DISPLAY is set but DISPLAY is not"),
    (None, "no X11 display: DISPLAY is not set"),
])
def test_without_display_the_crop_names_the_cause(start_host, host_env, wayland, cause):
    host_env.pop("DISPLAY", None)
    host_env.pop("WAYLAND_DISPLAY", None)
    if wayland:
        host_env["WAYLAND_DISPLAY"] = wayland
    client = start_host(host_env).client()
    result = answer(client.desktop({"command": "desktop.crop", "payload": {}}, timeout=10))
    assert result["ok"] is False and result["error"]["code"] == "backend_unavailable"
    assert result["error"]["message"] == CAPTURE_PREFIX + cause + ". " + X11_TEXT
    client.close()


def test_without_a_window_manager_the_host_answers_too(start_host, host_env, x11_display_no_wm, recorder):
    rec = recorder(x11_display_no_wm, "--title", "bare", "--geometry", "200x100+10+10")
    rec.command("fill 336699")
    env = dict(host_env, DISPLAY=x11_display_no_wm.name)
    env.pop("WAYLAND_DISPLAY", None)
    host = start_host(env)
    client = host.client()
    for name in ("desktop.crop", "desktop.observe"):
        result = answer(client.desktop({"command": name, "payload": {}}))
        if result.get("ok") is False:
            assert "cannot open X11 display" not in result["error"]["message"], result
    assert host.proc.poll() is None
    client.close()
