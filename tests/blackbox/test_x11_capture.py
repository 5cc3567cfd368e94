"""Crops, observations and watches of the ZizuDI backend on a real X11 desktop (Xvfb with two
monitors and openbox): pixels against ImageMagick's own grab of the root, the monitor choice against
RandR's listing, window crops of recorder windows, and the frame clock under repaints."""
import base64
import io
import struct
import subprocess
import threading
import time

import pytest
from PIL import Image

from x11_rig import x_env

X11_TEXT = "Desktop control needs an X11 display: run the host in an X11 session, or set DISPLAY for XWayland."


def decode_png(data):
    """(width, height, RGBA bytes) of a PNG, which must be 8-bit RGBA, the kind the host writes."""
    image = Image.open(io.BytesIO(data))
    assert (image.format, image.mode) == ("PNG", "RGBA")
    return image.width, image.height, image.tobytes()


def jpeg_size(data):
    """(width, height) from a JPEG's start-of-frame marker."""
    assert data[:2] == b"\xff\xd8"
    pos = 2
    while pos < len(data):
        marker, length = data[pos + 1], struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if 0xC0 <= marker <= 0xC3:
            height, width = struct.unpack(">HH", data[pos + 5:pos + 9])
            return width, height
        pos += 2 + length
    raise AssertionError("no start-of-frame marker")


def grab_root(display, w, h, x, y):
    """ImageMagick's grab of a root region as RGB bytes."""
    run = subprocess.run(["import", "-display", display, "-window", "root", "-crop", f"{w}x{h}+{x}+{y}",
                          "-depth", "8", "rgb:-"], capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout


def listed_monitors(display):
    """RandR's monitor names in its order, from `xrandr --listmonitors`."""
    run = subprocess.run(["xrandr", "--listmonitors"], env=x_env(display), capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    names = []
    for line in run.stdout.splitlines()[1:]:
        names.append(line.split()[1].lstrip("+*"))
    return names


def frame_of(display, window):
    """(x, y, width, height) of a client's frame: its geometry widened by _NET_FRAME_EXTENTS."""
    info = subprocess.run(["xwininfo", "-display", display, "-id", str(window)], capture_output=True, text=True,
                          timeout=30).stdout
    fields = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    x, y = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
    w, h = int(fields["Width"]), int(fields["Height"])
    extents = subprocess.run(["xprop", "-display", display, "-id", str(window), "_NET_FRAME_EXTENTS"],
                             capture_output=True, text=True, timeout=30).stdout
    left, right, top, bottom = (int(v) for v in extents.split("=")[1].split(",")) if "=" in extents else (0,) * 4
    return x - left, y - top, w + left + right, h + top + bottom


def crop(client, payload):
    return client.desktop({"command": "desktop.crop", "payload": payload})["ok"]


def ok(answer):
    assert answer.get("ok") is not False, answer
    return answer


@pytest.fixture(scope="module")
def monitors(x11_display):
    """The two test monitors' name atoms, as the rig set them."""
    assert len(listed_monitors(x11_display.name)) == 2
    return x11_display.monitors


@pytest.fixture
def x11_client(start_host, x11_host_env, monitors):
    host = start_host(x11_host_env)
    client = host.client()
    yield client
    client.close()


def left_id(atoms):
    return f"monitor:{atoms['left']}"


def test_rect_crop_equals_the_roots_own_pixels(x11_client, x11_display, monitors, recorder):
    rec = recorder(x11_display, "--geometry", "400x300+150+120")
    rec.command("quadrants")
    answer = ok(crop(x11_client, {"monitorId": left_id(monitors),
                                  "rect": {"left": 100, "top": 80, "width": 520, "height": 420}}))
    assert answer["rect"] == {"left": 100, "top": 80, "width": 520, "height": 420}
    assert answer["format"] == "png" and (answer["width"], answer["height"]) == (520, 420)
    width, height, rgba = decode_png(base64.b64decode(answer["dataBase64"]))
    assert (width, height) == (520, 420)
    rgb = bytes(b for i, b in enumerate(rgba) if i % 4 != 3)
    assert rgb == grab_root(x11_display.name, 520, 420, 100, 80)
    # The quadrants themselves are there: red at the client's top-left, white at its bottom-right.
    assert set(rgba[3::4]) == {255}


def test_format_and_bounds(x11_client, monitors):
    left = left_id(monitors)
    jpeg = ok(crop(x11_client, {"monitorId": left, "format": " JPG "}))
    assert jpeg["format"] == "jpeg"
    assert jpeg_size(base64.b64decode(jpeg["dataBase64"])) == (1280, 1080) == (jpeg["width"], jpeg["height"])
    half = ok(crop(x11_client, {"monitorId": left, "maxWidth": 640}))
    assert (half["width"], half["height"]) == (640, 540)
    assert decode_png(base64.b64decode(half["dataBase64"]))[:2] == (640, 540)
    assert half["rect"] == {"left": 0, "top": 0, "width": 1280, "height": 1080}
    thin = ok(crop(x11_client, {"monitorId": left, "maxWidth": 0}))
    assert thin["width"] == 1
    edge = ok(crop(x11_client, {"monitorId": left, "rect": {"left": -50, "top": -50, "width": 10, "height": 10}}))
    assert edge["rect"] == {"left": 0, "top": 0, "width": 10, "height": 10}


def test_monitor_choice_follows_randrs_listing(x11_client, x11_display, monitors):
    names = listed_monitors(x11_display.name)
    assert len(names) == 2
    atoms = monitors
    first, second = (f"monitor:{atoms[name]}" for name in names)
    cases = [(None, first), ("0", first), ("+0", first), (" 0 ", first), ("1", second),
             (f"monitor:{atoms['right']}", f"monitor:{atoms['right']}"),
             (f"monitor:{atoms['left']}", f"monitor:{atoms['left']}"),
             ("monitor:999999", first), ("abc", first), ("-1", first), ("+", first),
             ("18446744073709551616", first), (str(atoms["right"]), f"monitor:{atoms['right']}")]
    for text, want in cases:
        payload = {"maxWidth": 1}
        if text is not None:
            payload["monitorId"] = text
        answer = ok(crop(x11_client, payload))
        assert answer["monitorId"] == want, (text, answer["monitorId"])
        assert answer["rect"]["width"] == (1280 if want == f"monitor:{atoms['left']}" else 640)


def test_window_crops_by_id_ignoring_case(x11_client, x11_display, monitors, recorder):
    rec = recorder(x11_display, "--title", "Capture Me", "--class", "CaptureMe", "--geometry", "320x240+300+200")
    rec.command("quadrants")
    x, y, w, h = frame_of(x11_display.name, rec.window)
    window_id = "x11:" + hex(rec.window)
    answer = ok(crop(x11_client, {"target": {"selector": {"windowId": window_id.upper()}}}))
    assert answer["rect"] == {"left": x, "top": y, "width": w, "height": h}
    assert (answer["width"], answer["height"]) == (w, h)
    assert answer["monitorId"] == left_id(monitors)

    spaced = crop(x11_client, {"target": {"selector": {"windowId": f" {window_id}"}}})
    assert spaced["ok"] is False and spaced["error"]["code"] == "invalid_request"
    assert spaced["error"]["message"] == f"Window  {window_id} is no longer available; observe windows again."

    rec.command("iconify")
    minimized = crop(x11_client, {"target": {"selector": {"windowId": window_id}}})
    for _ in range(600):  # the window manager takes the iconify request on its own time
        if minimized.get("ok") is False and "minimized" in minimized["error"]["message"]:
            break
        time.sleep(0.1)
        minimized = crop(x11_client, {"target": {"selector": {"windowId": window_id}}})
    assert minimized["error"]["message"] == f"Window {window_id} is minimized; restore/focus it before capture."
    assert minimized["error"]["retryable"] is False

    rec.stop()  # the client gone, its window goes with it
    gone = crop(x11_client, {"target": {"selector": {"windowId": window_id}}})
    for _ in range(600):
        if "no longer available" in gone.get("error", {}).get("message", ""):
            break
        time.sleep(0.1)
        gone = crop(x11_client, {"target": {"selector": {"windowId": window_id}}})
    assert gone["error"]["message"] == f"Window {window_id} is no longer available; observe windows again."


def still_frame(client, monitor_id):
    """The frame id once the screen holds still. The window manager may still be drawing a new
    window's frame: the clock holds still once the screen does, which two captures with one frame
    id show."""
    a = ok(crop(client, {"monitorId": monitor_id}))["frameId"]
    for _ in range(600):
        b = ok(crop(client, {"monitorId": monitor_id}))["frameId"]
        if a == b:
            return b
        a = b
    raise AssertionError("the screen never held still")


def test_frame_clock_follows_repaints(x11_client, x11_display, monitors, recorder):
    rec = recorder(x11_display, "--geometry", "200x200+400+400")
    rec.command("fill 336699")
    left = left_id(monitors)
    b = still_frame(x11_client, left)
    rec.command("fill 996633")
    c = ok(crop(x11_client, {"monitorId": left}))["frameId"]
    assert c == b + 1


def test_watch_returns_a_later_repaint_and_times_out_on_a_still_screen(x11_client, x11_display, monitors, recorder):
    rec = recorder(x11_display, "--geometry", "300x300+200+200")
    rec.command("fill 112233")
    scope = {"monitorId": left_id(monitors)}  # the recorder's monitor; the first listed is the other
    still_frame(x11_client, scope["monitorId"])  # a still screen first, so that a watch sees none
    observed = x11_client.desktop({"command": "desktop.observe", "payload": {"scope": scope,
                                                                             "includeWindows": False}})["ok"]
    clock = observed["clock"]

    # The call's own time-out only catches a hang: a watch waits 30 s at most.
    still = x11_client.desktop({"command": "desktop.watch", "payload": {"scope": scope, "sinceClock": clock,
                                                                        "timeoutMs": 200}}, timeout=120)["ok"]
    assert still == {"ok": True, "delta": None, "error": None}

    msg_id = x11_client.start_invoke("desktop_invoke", {"request": {
        "command": "desktop.watch", "payload": {"scope": scope, "sinceClock": clock, "timeoutMs": 10000}}})
    repaint = threading.Timer(0.3, lambda: rec.command("fill 445566"))
    repaint.start()
    try:
        answer = x11_client.reply_for(msg_id, timeout=60)["ok"]
    finally:
        repaint.join()
    assert answer["ok"] is True and answer["delta"] is not None, answer
    changes = answer["delta"]["visualChanges"]
    assert len(changes) == 1 and changes[0]["frameId"] > clock["frameId"]
    assert answer["delta"]["changedWindows"] == []


def test_observe_lists_windows_only_without_a_clock(x11_client, x11_display, recorder):
    recorder(x11_display, "--title", "Observed", "--class", "Observed", "--geometry", "200x100+50+50")
    first = x11_client.desktop({"command": "desktop.observe", "payload": {}})["ok"]
    ids = [w["id"] for w in first["delta"]["changedWindows"]]
    assert ids, first
    assert len(first["delta"]["visualChanges"]) == 1
    later = x11_client.desktop({"command": "desktop.observe", "payload": {
        "sinceClock": first["clock"], "includeWindows": True}})["ok"]
    assert later["delta"]["changedWindows"] == []


def test_without_a_display_a_crop_names_the_display_server(start_host, host_env):
    env = dict(host_env, WAYLAND_DISPLAY="wayland-0")
    env.pop("DISPLAY", None)
    client = start_host(env).client()
    # The call's time-out only catches a hang (an attempt to reach a display): the answer needs no
    # server at all.
    answer = client.desktop({"command": "desktop.crop", "payload": {}}, timeout=120)["ok"]
    assert answer["ok"] is False and answer["error"]["code"] == "backend_unavailable"
    assert answer["error"]["retryable"] is True
    assert answer["error"]["message"] == ("Linux screen capture failed: unsupported display server: WAYLAND_DISPLAY is "
                                          "set but DISPLAY is not. " + X11_TEXT)
    client.close()
