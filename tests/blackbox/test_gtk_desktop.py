"""The GTK host as a window manager and a desktop see it, on Xvfb with openbox and a private session
bus: the Screen Control overlays are windows no window manager manages, the main window keeps its
place when hidden and shown again, the Screen Control cursor shows where the pointer is while the
system pointer is hidden, closing the main window hides it to the tray only where a tray host shows
the tray (and minimizes it elsewhere), and the windows, the desktop entry and the icon theme carry
the application's own icon."""
import os
import shutil
import tempfile

import pytest
from PIL import Image

from conftest import REPO, Host, eventually, poll
from needs import need_tools
from test_gtk_shell import (OVERLAYS, Desktop, desktop_ok, gtk_env, page_report, state, tray_claimed,
                            wait_for_tray_host)

need_tools("xwininfo", module=True)

SCALE = 2  # the hosts' GDK_SCALE
ICON = os.path.join(REPO, "resources", "velkor-tray.png")


def start_gtk_host(desktop, root, args=()):
    env = gtk_env(desktop, root)
    host = Host(env, env["VELKOR_IPC_SOCKET"], args=args)
    host.wait_ready()
    return host, host.client(), env


@pytest.fixture(scope="module")
def tray_desktop():
    """A desktop with a tray host, and one GTK host on it."""
    root = tempfile.mkdtemp(prefix="vk-gtkdt-")
    desktop = Desktop(root)
    host = None
    try:
        host, client, env = start_gtk_host(desktop, os.path.join(root, "host"))
        # The main window's page has reported before any test hides it or shows an overlay.
        page_report(client)
        yield desktop, host, client, env
        client.close()
    finally:
        if host is not None:
            host.stop()
        desktop.stop()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)


def wm_titles(desktop):
    """The windows the window manager lists, by title."""
    return [line.split(None, 3)[3] for line in desktop.run("wmctrl", "-l").splitlines() if len(line.split(None, 3)) > 3]


def xwininfo(desktop, xid):
    """What xwininfo says of a window, as {field: text}."""
    fields = {}
    for line in desktop.run("xwininfo", "-id", str(xid)).splitlines():
        name, sep, value = line.strip().partition(": ")
        if sep:
            fields[name] = value.strip()
    return fields


def on_screen(desktop, xid):
    """A window's top-left corner on the root, in X pixels, and whether it is viewable."""
    info = xwininfo(desktop, xid)
    return int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]), info["Map State"] == "IsViewable"


def comes_to(desktop, xid, want, why="", slack=0):
    """Waits for a window to be at want ((x, y, viewable)), each coordinate within slack X pixels;
    a failure says where it was instead."""
    at = None

    def there():
        nonlocal at
        at = on_screen(desktop, xid)
        return at[2] == want[2] and abs(at[0] - want[0]) <= slack and abs(at[1] - want[1]) <= slack

    if not poll(there):
        raise AssertionError(f"window {xid} {why}at {at}, not at {want}")


def pointer_hidden(client):
    return desktop_ok(client, "test.desktop.cursorTrackers")["pointerHidden"]


@pytest.mark.parametrize("veil_up, where", [(False, "261,190"), (True, "301,222")])
def test_the_main_window_comes_back_where_it_was_left(tray_desktop, veil_up, where):
    # The veil stays up from here on (no command hides it): the tests after this one do not mind.
    desktop, host, client, _env = tray_desktop
    if veil_up:
        assert desktop_ok(client, "test.showWindow", {"label": "screen-control-veil"}) is True
        eventually(lambda: state(client)["screen-control-veil"]["visible"])
    main = eventually(lambda: (m := state(client)["main"]) and m["visible"] and m)
    wait_for_tray_host(client)
    # Moved as a person moves it, through the window manager.
    desktop.run("wmctrl", "-r", "Velkor", "-e", f"0,{where},-1,-1")
    moved = eventually(lambda: (p := state(client)["main"]["position"]) != main["position"] and p)
    placed = eventually(lambda: (at := on_screen(desktop, main["xid"])) and at[2] and at)
    for hide, show in (("hide", "show"), ("close-window", "show")):
        if hide == "hide":
            assert "ok" in client.shell("tray-click", item="hide")
        else:
            assert "ok" in client.shell("close-window", label="main")
        eventually(lambda: not state(client)["main"]["visible"])
        assert "ok" in client.shell("tray-click", item=show)
        eventually(lambda: state(client)["main"]["visible"])
        # GTK places a window in points, two X pixels each here: a window the window manager left
        # at an odd pixel comes back at most one pixel from it.
        comes_to(desktop, main["xid"], placed, f"shown after {hide} ", slack=SCALE - 1)
        assert state(client)["main"]["position"] == moved


def test_the_screen_control_cursor_shows_at_the_pointer_while_the_pointer_is_hidden(tray_desktop):
    desktop, host, client, _env = tray_desktop
    cursor = state(client)["screen-control-cursor"]
    desktop.run("xdotool", "mousemove", "1000", "700")
    assert pointer_hidden(client) is False
    reply = client.invoke("screen_control_cursor_set_active", {"active": True})
    assert reply.get("ok") == {"active": True, "x": 1000, "y": 700}, reply
    # The arrow's tip (11 points from the window's left, 8 from its top) on the pointer.
    comes_to(desktop, cursor["xid"], (1000 - 11 * SCALE, 700 - 8 * SCALE, True))
    assert state(client)["screen-control-cursor"]["visible"] is True
    assert pointer_hidden(client) is True
    # It follows the pointer.
    desktop.run("xdotool", "mousemove", "1400", "900")
    comes_to(desktop, cursor["xid"], (1400 - 11 * SCALE, 900 - 8 * SCALE, True))

    reply = client.invoke("screen_control_cursor_set_active", {"active": False})
    assert reply.get("ok") == {"active": False}, reply
    assert pointer_hidden(client) is False
    eventually(lambda: not on_screen(desktop, cursor["xid"])[2])
    assert state(client)["screen-control-cursor"]["visible"] is False


def png_pixels(path):
    """An 8-bit RGBA PNG as (width, height, rows of (r, g, b, a))."""
    image = Image.open(path)
    assert (image.format, image.mode) == ("PNG", "RGBA")
    pixels = list(image.getdata())
    return image.width, image.height, [pixels[y * image.width:(y + 1) * image.width] for y in range(image.height)]


def net_wm_icons(display, xid):
    """The images of a window's _NET_WM_ICON, as {(width, height): rows of (r, g, b, a)}."""
    from Xlib import Xatom
    from Xlib import display as xdisplay

    x = xdisplay.Display(display)
    try:
        window = x.create_resource_object("window", xid)
        prop = window.get_full_property(x.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
        values = list(prop.value) if prop is not None else []
        wm_class = window.get_wm_class()
    finally:
        x.close()
    icons, at = {}, 0
    while at + 2 <= len(values):
        width, height = values[at], values[at + 1]
        argb = values[at + 2:at + 2 + width * height]
        icons[(width, height)] = [[((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF, (p >> 24) & 0xFF)
                                   for p in argb[y * width:(y + 1) * width]] for y in range(height)]
        at += 2 + width * height
    return icons, wm_class


def desktop_entry(env):
    path = os.path.join(env["XDG_DATA_HOME"], "applications", "com.velkor.desktop.desktop")
    if not os.path.exists(path):
        return None
    entry = {}
    for line in open(path, encoding="utf-8").read().splitlines():
        name, sep, value = line.partition("=")
        if sep:
            entry[name] = value
    return entry


def test_the_windows_and_the_desktop_entry_carry_the_application_icon(tray_desktop):
    desktop, host, client, env = tray_desktop
    width, height, image = png_pixels(ICON)
    main = eventually(lambda: (m := state(client)["main"]) and m["xid"] and m)
    icons, wm_class = net_wm_icons(desktop.display, main["xid"])
    # The application's own image, pixel for pixel, among the sizes offered: not the toolkit's.
    assert icons.get((width, height)) == image, sorted(icons)
    assert wm_class == ("velkor", "Velkor")

    # The desktop entry names the icon and the windows' class; the icon theme finds the icon.
    entry = eventually(lambda: (e := desktop_entry(env)) and "Icon" in e and e)
    assert entry["StartupWMClass"] == wm_class[1]
    installed = os.path.join(env["XDG_DATA_HOME"], "icons", "hicolor", f"{width}x{height}", "apps",
                             entry["Icon"] + ".png")
    eventually(lambda: os.path.exists(installed))
    assert open(installed, "rb").read() == open(ICON, "rb").read()


def test_overlays_are_windows_no_window_manager_manages(tray_desktop):
    desktop, host, client, _env = tray_desktop
    for label in OVERLAYS:
        assert desktop_ok(client, "test.showWindow", {"label": label}) is True
    windows = eventually(lambda: (w := state(client)) and all(w[label]["visible"] for label in OVERLAYS) and w)
    for label in OVERLAYS:
        # The X server maps a window a moment after the shell reports it shown.
        xid = windows[label]["xid"]
        info = eventually(lambda: (i := xwininfo(desktop, xid)) and i["Map State"] == "IsViewable" and i)
        assert info["Override Redirect State"] == "yes", (label, info)
    # Listed: the main window alone, the overlays up or not.
    eventually(lambda: wm_titles(desktop) == ["Velkor"])
    # Where the shell put them, not where a window manager would: the veil over the whole monitor.
    comes_to(desktop, windows["screen-control-veil"]["xid"], (0, 0, True))
    hud = windows["screen-control-hud"]["position"]
    comes_to(desktop, windows["screen-control-hud"]["xid"], (hud["x"] * SCALE, hud["y"] * SCALE, True))


def wm_state(desktop, xid):
    """The window's ICCCM state ("Normal", "Iconic", or "" when it has none: withdrawn)."""
    said = desktop.run("xprop", "-id", str(xid), "WM_STATE")
    for line in said.splitlines():
        if "window state:" in line:
            return line.split(":", 1)[1].strip()
    return ""


def test_without_a_tray_host_closing_minimizes_and_a_tray_host_takes_over():
    root = tempfile.mkdtemp(prefix="vk-gtkdn-")
    desktop = Desktop(root, watcher=False)
    host = None
    try:
        host, client, _env = start_gtk_host(desktop, os.path.join(root, "host"))
        main = eventually(lambda: (m := state(client)["main"]) and m["visible"] and m)
        eventually(lambda: wm_state(desktop, main["xid"]) == "Normal")
        assert tray_claimed(client) is None

        # The window manager's close: the window goes to the window list, minimized.
        desktop.run("wmctrl", "-c", "Velkor")
        eventually(lambda: wm_state(desktop, main["xid"]) == "Iconic")
        assert state(client)["main"]["visible"] is True
        assert "Velkor" in wm_titles(desktop)
        assert host.proc.poll() is None
        desktop.run("wmctrl", "-a", "Velkor")
        eventually(lambda: wm_state(desktop, main["xid"]) == "Normal")

        # A tray host comes: the close hides the window to the tray again.
        desktop.start_watcher()
        wait_for_tray_host(client)
        desktop.run("wmctrl", "-c", "Velkor")
        eventually(lambda: not state(client)["main"]["visible"])
        assert wm_state(desktop, main["xid"]) == ""

        # And goes, with the window hidden in it: the window comes back minimized.
        desktop.stop_watcher()
        eventually(lambda: wm_state(desktop, main["xid"]) == "Iconic")
        assert tray_claimed(client) is None
        client.close()
    finally:
        if host is not None:
            host.stop()
        desktop.stop()
        shutil.rmtree(root, ignore_errors=True)
