"""The Screen Control overlays under a compositor that draws shadows (`xcompmgr -c`) on Xvfb with
openbox, the host started as on a user's desktop (no WEBKIT_* variables) with the compositor
already there or coming after it. The overlays are clear windows: where they draw nothing the main
window's page must show as it was, with no shadow under them and none left behind."""
import subprocess

import pytest

from conftest import eventually
from needs import need_tools
from test_gtk_shell import OVERLAYS, desktop_ok, state
from test_gtk_surfaces import (ACCENT, PANEL, SCALE, VEIL_FRAME, check_unchanged, drawn_main_window, near,
                               save_screenshot, surfaces_desktop)

need_tools("xcompmgr", "xdotool", module=True)

# Where the drawn cursor's arrow lies in its box, in points, with a margin: its tip is 11 points
# from the box's left and 8 from its top, and it runs some 35 points right and 55 down from there.
ARROW = (6, 4, 50, 66)


def start_compositor(desktop):
    compositor = subprocess.Popen(["xcompmgr", "-c"], env=desktop.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
    # It composites once it owns the screen's compositing selection.
    eventually(lambda: compositor.poll() is not None or owner(desktop), timeout=60)
    assert compositor.poll() is None, f"xcompmgr ended with status {compositor.returncode}"
    return compositor


def owner(desktop):
    """Whether the screen's compositing selection has an owner."""
    from Xlib import display as xdisplay

    x = xdisplay.Display(desktop.display)
    try:
        return x.get_selection_owner(x.intern_atom("_NET_WM_CM_S0")) != 0
    finally:
        x.close()


@pytest.fixture(scope="module", params=["compositor-first", "compositor-later"])
def shadowing(request):
    """A desktop under `xcompmgr -c` and a GTK host on it; the compositor starts before the host or
    once the host has drawn its main window."""
    first = request.param == "compositor-first"
    compositors = []

    def before_host(desktop):
        if first:
            compositors.append(start_compositor(desktop))

    surfaces = surfaces_desktop(webkit_defaults=True, before_host=before_host)
    desktop, host, client, screen = next(surfaces)
    try:
        if not first:
            drawn_main_window(desktop, client, screen)
            compositors.append(start_compositor(desktop))
            # The host has heard the compositor come once its overlays lose the shapes it gives
            # them without one.
            windows = state(client)
            whole = {label: [(0, 0, *screen.box(windows[label]["xid"])[2:])] for label in OVERLAYS}
            eventually(lambda: all(screen.bounding_shape(windows[label]["xid"]) == whole[label] for label in OVERLAYS),
                       timeout=60)
        yield desktop, host, client, screen, request.param
    finally:
        for compositor in compositors:
            compositor.terminate()
            compositor.wait(10)
        surfaces.close()


def no_toolkit_complaints(host):
    """The host's standard error holds no GTK or GDK critical: the overlays' showing to the
    compositor goes through GDK's own calls, which complain where its idea of a window goes wrong."""
    complaints = [line for line in list(host.stderr_lines) if "Gdk-CRITICAL" in line or "Gtk-CRITICAL" in line]
    assert not complaints, complaints


def drawn(screen, box, spots):
    """Whether each (x, y, colour) of spots on the root shows near its colour."""
    x, y, width, height = box
    pixel = screen.grab(x, y, width, height)
    return all(near(pixel(px - x, py - y), colour) for px, py, colour in spots)


def test_the_veil_and_the_hud_leave_the_main_window_as_it_was(shadowing):
    desktop, host, client, screen, case = shadowing
    box, before = drawn_main_window(desktop, client, screen)
    try:
        for label in ("screen-control-veil", "screen-control-hud"):
            assert desktop_ok(client, "test.showWindow", {"label": label}) is True
        windows = eventually(lambda: (w := state(client)) and w["screen-control-veil"]["visible"] and
                             w["screen-control-hud"]["visible"] and w)
        vx, vy, vw, vh = eventually(
            lambda: (b := screen.box(windows["screen-control-veil"]["xid"])) and b[:2] == (0, 0) and b)
        hx, hy, hw, hh = screen.box(windows["screen-control-hud"]["xid"])
        strip = VEIL_FRAME * SCALE
        # The compositor has painted both once the veil's frame and the HUD's panel show: a shadow
        # it drew them would be on the screen by then.
        edge = strip // 2
        eventually(lambda: drawn(screen, (0, 0, vx + vw, vy + vh),
                                 [(vx + edge, vy + vh // 2, ACCENT), (vx + vw // 3, vy + edge, ACCENT),
                                  (vx + vw - 1 - edge, vy + vh // 2, ACCENT), (vx + vw // 3, vy + vh - 1 - edge, ACCENT),
                                  (hx + hw - 10 * SCALE, hy + hh // 2, PANEL)]), timeout=60, every=0.5)
        frame = [(vx, vy, vw, strip), (vx, vy + vh - strip, vw, strip), (vx, vy, strip, vh),
                 (vx + vw - strip, vy, strip, vh)]
        check_unchanged(screen, box, before, "under the veil and the HUD", [*frame, (hx, hy, hw, hh)])
    finally:
        save_screenshot(desktop, f"veil-and-hud-under-shadows-{case}")
        for label in ("screen-control-veil", "screen-control-hud"):
            client.shell("close-window", label=label)
    eventually(lambda: not any(state(client)[label]["visible"] for label in OVERLAYS))
    no_toolkit_complaints(host)


def test_twenty_moves_of_the_drawn_cursor_leave_no_trace(shadowing):
    desktop, host, client, screen, case = shadowing
    box, before = drawn_main_window(desktop, client, screen)
    x, y, width, height = box
    cursor = state(client)["screen-control-cursor"]["xid"]

    def spot(step):
        """Where the pointer goes at a step: across the page and back, up and down, in whole points
        (GTK places windows in points)."""
        px = x + 80 + (width - 400) * step // 20
        py = y + 80 + (height - 400) * (step % 5) // 4
        return px // SCALE * SCALE, py // SCALE * SCALE

    def arrow(tip):
        left, top = tip[0] - 11 * SCALE, tip[1] - 8 * SCALE
        return (left + ARROW[0] * SCALE, top + ARROW[1] * SCALE, (ARROW[2] - ARROW[0]) * SCALE,
                (ARROW[3] - ARROW[1]) * SCALE)

    desktop.run("xdotool", "mousemove", *map(str, spot(0)))
    reply = client.invoke("screen_control_cursor_set_active", {"active": True})
    assert reply.get("ok", {}).get("active") is True, reply
    try:
        for step in range(21):
            tip = spot(step)
            desktop.run("xdotool", "mousemove", *map(str, tip))
            eventually(lambda: screen.box(cursor)[:2] == (tip[0] - 11 * SCALE, tip[1] - 8 * SCALE))
            # The page shows as it was but under the arrow: its box's corners too, and where the
            # arrow was before. Until the compositor has painted the move, the arrow still shows
            # where it was, so this holds only once the move is on the screen.
            check_unchanged(screen, box, before, f"with the drawn cursor at move {step}", [arrow(tip)])
    finally:
        reply = client.invoke("screen_control_cursor_set_active", {"active": False})
        save_screenshot(desktop, f"cursor-under-shadows-{case}")
    assert reply.get("ok") == {"active": False}, reply
    eventually(lambda: not state(client)["screen-control-cursor"]["visible"])
    check_unchanged(screen, box, before, "after the drawn cursor went")
    no_toolkit_complaints(host)
