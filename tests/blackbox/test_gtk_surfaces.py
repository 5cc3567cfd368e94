"""How the GTK shell's windows look on an X desktop, without and with a compositor: Xvfb (2880x1800,
GDK_SCALE=2) with openbox and a root of a known colour, the host showing its embedded placeholder
page. Pixels are read back from the root window, which holds what the screen shows (the X server's
own, or what xcompmgr paints there). Without a compositor X shows a window's clear pixels as black:
the main window must be opaque and readable, and each overlay must keep only what it draws."""
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import Host, eventually, poll
from needs import need_tools
from test_gtk_shell import OVERLAYS, Desktop, desktop_ok, gtk_env, state, wait_for_tray_host

need_tools("xdotool", module=True)

SCALE = 2  # GDK_SCALE of the host: a point is two pixels
ROOT = (0x2E, 0x8B, 0x57)  # the desktop behind every window
PAGE = (0xF6, 0xF7, 0xF9)  # the placeholder page's light background
ACCENT = (0xE8, 0x59, 0x0C)  # the veil's frame and the cursor's arrow
PANEL = (0xFF, 0xFF, 0xFF)  # the HUD's panel
WINDOW = (0xF6, 0xF5, 0xF4)  # the light theme's window background, which no page here draws
VEIL_FRAME = 6  # points, as the host keeps of the veil without a compositor


def near(colour, wanted, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, wanted))


class Screen:
    """The root window's pixels through python3-xlib, in X pixels."""

    def __init__(self, display):
        from Xlib import display as xdisplay

        self.x = xdisplay.Display(display)
        self.root = self.x.screen().root

    def close(self):
        self.x.close()

    def paint_root(self, colour):
        """The root's background a tile of one colour, named in _XROOTPMAP_ID as well, where a
        compositor (xcompmgr) reads the desktop's background from. The tile lives as long as this
        connection."""
        from Xlib import Xatom

        red, green, blue = colour
        tile = self.root.create_pixmap(1, 1, self.x.screen().root_depth)
        gc = tile.create_gc(foreground=(red << 16) | (green << 8) | blue)
        tile.fill_rectangle(gc, 0, 0, 1, 1)
        self.root.change_attributes(background_pixmap=tile)
        self.root.change_property(self.x.intern_atom("_XROOTPMAP_ID"), Xatom.PIXMAP, 32, [tile.id])
        self.root.clear_area(0, 0, 0, 0)
        self.x.sync()

    def grab(self, x, y, width, height):
        from Xlib import X

        image = self.root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
        data = image.data if isinstance(image.data, bytes) else image.data.encode("latin-1")
        stride = len(data) // height

        def pixel(px, py):
            at = py * stride + px * 4
            return data[at + 2], data[at + 1], data[at]  # BGRX

        return pixel

    def pixel(self, x, y):
        return self.grab(x, y, 1, 1)(0, 0)

    def box(self, xid):
        """A window's (x, y, width, height) on the root."""
        window = self.x.create_resource_object("window", xid)
        geometry = window.get_geometry()
        origin = self.root.translate_coords(window, 0, 0)
        return origin.x, origin.y, geometry.width, geometry.height

    def depth(self, xid):
        return self.x.create_resource_object("window", xid).get_geometry().depth

    def bounding_shape(self, xid):
        """The rectangles of a window's bounding shape, as (x, y, width, height)."""
        from Xlib.ext import shape

        window = self.x.create_resource_object("window", xid)
        rects = window.shape_get_rectangles(shape.SK.Bounding).rectangles
        return sorted((r.x, r.y, r.width, r.height) for r in rects)


def surfaces_desktop(webkit_defaults, before_host=None):
    """The desktop and a host on it; before_host(desktop), when given, runs before the host starts."""
    root = tempfile.mkdtemp(prefix="vk-gtks-")
    desktop = Desktop(root)
    host = None
    screen = None
    try:
        screen = Screen(desktop.display)
        screen.paint_root(ROOT)
        env = gtk_env(desktop, root)
        env.pop("VELKOR_TEST_DIST_DIR")  # the embedded placeholder page, as a build without a front end shows
        if webkit_defaults:
            # WebKit's own choice of renderer, as a user's machine runs it.
            for name in [name for name in env if name.startswith("WEBKIT_")]:
                env.pop(name)
        if before_host is not None:
            before_host(desktop)
        host = Host(env, env["VELKOR_IPC_SOCKET"])
        host.wait_ready()
        client = host.client()
        yield desktop, host, client, screen
        client.close()
    finally:
        if screen is not None:
            screen.close()
        if host is not None:
            host.stop()
        desktop.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def surfaces():
    yield from surfaces_desktop(webkit_defaults=False)


@pytest.fixture(scope="module")
def default_surfaces():
    """The same desktop with no WEBKIT_* variable in the host's environment: WebKit's own choice of
    renderer, as a user's machine runs it."""
    yield from surfaces_desktop(webkit_defaults=True)


def save_screenshot(desktop, name):
    """The whole screen as a PNG in $VELKOR_SCREENSHOT_DIR when it is set, for a person to look at."""
    folder = os.environ.get("VELKOR_SCREENSHOT_DIR")
    if folder and shutil.which("import"):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(folder, name + ".png")], env=desktop.env,
                       timeout=60, check=False)


def page_measure(image):
    """An image of the main window as drawn: its background near the bottom-right corner and how
    many pixels of its text block (the heading and the line under it, at the top left), taken every
    other pixel, differ from it."""
    from PIL import Image

    width, height = image.size
    background = image.getpixel((width - 20 * SCALE, height - 20 * SCALE))
    block = image.crop((30 * SCALE, 30 * SCALE, 590 * SCALE, 130 * SCALE))
    sampled = block.resize((block.width // 2, block.height // 2), Image.NEAREST)
    return background, sum(1 for colour in sampled.getdata() if not near(colour, background, 60))


def readable_main_window(screen, client):
    """The main window's page as drawn: its background and how many pixels of its text block differ
    from it; None until the page has drawn its text."""
    background, ink = page_measure(region_image(screen, *screen.box(state(client)["main"]["xid"])))
    return (background, ink) if ink > 200 else None


def check_main_window(screen, client):
    background, ink = eventually(lambda: readable_main_window(screen, client), timeout=120)
    assert near(background, PAGE, 12), background
    assert ink > 200


def show_overlays(desktop, client, screen):
    """The main window hidden, so the desktop itself is behind the overlays; the three overlays
    shown, the cursor moved into open desktop. Answers their boxes on the root and their states."""
    wait_for_tray_host(client)
    assert "ok" in client.shell("close-window", label="main")
    eventually(lambda: not state(client)["main"]["visible"])
    for label in OVERLAYS:
        assert desktop_ok(client, "test.showWindow", {"label": label}) is True
    windows = eventually(lambda: (w := state(client)) and all(w[label]["visible"] for label in OVERLAYS) and w)
    cursor = windows["screen-control-cursor"]["xid"]
    desktop.run("xdotool", "windowmove", str(cursor), "1200", "1000")
    eventually(lambda: screen.box(cursor)[:2] == (1200, 1000))
    return {label: screen.box(windows[label]["xid"]) for label in OVERLAYS}, windows


def overlay_looks(screen, boxes):
    """What differs from the wanted look of the overlays, as a list of (what, pixel); empty once
    right. The veil's frame is drawn and all inside it is the desktop, save the HUD's panel and the
    cursor's arrow; the cursor's box outside its arrow is the desktop too."""
    wrong = []
    vx, vy, vw, vh = boxes["screen-control-veil"]
    hx, hy, hw, hh = boxes["screen-control-hud"]
    cx, cy, cw, ch = boxes["screen-control-cursor"]
    pixel = screen.grab(vx, vy, vw, vh)
    edge = VEIL_FRAME * SCALE // 2
    for what, px, py in (("veil frame left", edge, vh // 2), ("veil frame top", vw // 3, edge),
                         ("veil frame right", vw - 1 - edge, vh // 2), ("veil frame bottom", vw // 3, vh - 1 - edge)):
        if not near(pixel(px, py), ACCENT):
            wrong.append((what, pixel(px, py)))

    def covered(px, py):
        return (hx <= px < hx + hw and hy <= py < hy + hh) or (cx <= px < cx + cw and cy <= py < cy + ch)

    inset = VEIL_FRAME * SCALE + 2
    for px in range(vx + inset, vx + vw - inset, 37):
        for py in range(vy + inset, vy + vh - inset, 41):
            if not covered(px, py) and not near(pixel(px - vx, py - vy), ROOT, 8):
                wrong.append(("inside the veil", (px, py), pixel(px - vx, py - vy)))
    panel = pixel(hx + hw - 10 * SCALE - vx, hy + hh // 2 - vy)
    if not near(panel, PANEL, 12):
        wrong.append(("HUD panel", panel))
    # The arrow's tip is 11 points from the cursor box's left, 8 from its top; (16, 30) is well
    # inside the arrow, (60, 15) and the bottom-right corner well outside it.
    for what, (px, py), wanted in (("cursor arrow", (16, 30), ACCENT), ("cursor box right of the arrow", (60, 15), ROOT),
                                   ("cursor box corner", (70, 78), ROOT), ("cursor box below the arrow", (8, 72), ROOT)):
        seen = pixel(cx + px * SCALE - vx, cy + py * SCALE - vy)
        if not near(seen, wanted, 8 if wanted == ROOT else 40):
            wrong.append((what, seen))
    return wrong


def check_overlays(screen, boxes):
    # A grab of the whole screen takes a while: looked at twice a second.
    last = []

    def right():
        last[:] = overlay_looks(screen, boxes)
        return not last

    assert poll(right, timeout=60, every=0.5), last


def test_main_window_is_opaque_and_readable_without_a_compositor(surfaces):
    desktop, host, client, screen = surfaces
    main = eventually(lambda: (m := state(client)["main"]) and m["visible"] and m)
    # A window of the screen's own depth, without an alpha channel X could show as black.
    assert screen.depth(main["xid"]) == 24
    check_main_window(screen, client)
    save_screenshot(desktop, "main-without-compositor")


def test_overlays_keep_only_what_they_draw_without_a_compositor(surfaces):
    desktop, host, client, screen = surfaces
    boxes, windows = show_overlays(desktop, client, screen)
    try:
        check_overlays(screen, boxes)
    finally:
        save_screenshot(desktop, "overlays-without-compositor")
    veil = screen.bounding_shape(windows["screen-control-veil"]["xid"])
    _, _, vw, vh = boxes["screen-control-veil"]
    strip = VEIL_FRAME * SCALE
    assert sum(w * h for _, _, w, h in veil) == vw * vh - (vw - 2 * strip) * (vh - 2 * strip), veil
    cursor = screen.bounding_shape(windows["screen-control-cursor"]["xid"])
    assert 0 < sum(w * h for _, _, w, h in cursor) < 72 * 80 * SCALE * SCALE // 2, cursor
    hud = screen.bounding_shape(windows["screen-control-hud"]["xid"])
    assert hud == [(0, 0, boxes["screen-control-hud"][2], boxes["screen-control-hud"][3])]


def test_with_a_compositor_the_overlays_are_clear_and_unshaped(surfaces):
    desktop, host, client, screen = surfaces
    need_tools("xcompmgr")
    boxes, windows = show_overlays(desktop, client, screen)
    whole = {label: [(0, 0, boxes[label][2], boxes[label][3])] for label in OVERLAYS}
    compositor = subprocess.Popen(["xcompmgr", "-n"], env=desktop.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
    try:
        # The host hears the compositor come and drops the overlays' shapes.
        eventually(lambda: all(screen.bounding_shape(windows[label]["xid"]) == whole[label] for label in OVERLAYS),
                   timeout=60)
        try:
            check_overlays(screen, boxes)
        finally:
            save_screenshot(desktop, "overlays-with-compositor")
        assert "ok" in client.shell("tray-click", item="show")
        eventually(lambda: state(client)["main"]["visible"])
        check_main_window(screen, client)
        save_screenshot(desktop, "main-with-compositor")
    finally:
        compositor.terminate()
        compositor.wait(10)
    # And shapes them again once it has gone.
    assert "ok" in client.shell("close-window", label="main")
    eventually(lambda: not state(client)["main"]["visible"])
    eventually(lambda: screen.bounding_shape(windows["screen-control-veil"]["xid"]) != whole["screen-control-veil"],
               timeout=60)
    check_overlays(screen, boxes)
    save_screenshot(desktop, "overlays-after-compositor")


def region_image(screen, x, y, width, height):
    """A box of the root's pixels as a PIL image."""
    from PIL import Image
    from Xlib import X

    image = screen.root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
    data = image.data if isinstance(image.data, bytes) else image.data.encode("latin-1")
    return Image.frombytes("RGB", (width, height), data, "raw", "BGRX")


def channel_distance(first, second):
    """Per pixel, the largest difference of two images' channels, as a grey image."""
    from PIL import ImageChops

    red, green, blue = ImageChops.difference(first, second).split()
    return ImageChops.lighter(ImageChops.lighter(red, green), blue)


def changed_mask(before, after, tolerance=2):
    """White where two images of one box differ by more than the tolerance in a channel."""
    return channel_distance(before, after).point(lambda v: 255 if v > tolerance else 0)


def changed_pixels(before, after, tolerance=2):
    """How many pixels of two images of one box differ by more than the tolerance in a channel."""
    return changed_mask(before, after, tolerance).histogram()[255]


def wiped_to_window_colour(before, after):
    """How many pixels changed into the theme's window background away from white: an overlay's own
    background shows in the points along its X shape's edge, next to the arrow's white outline, and
    nowhere else."""
    from PIL import Image, ImageChops, ImageFilter

    window = channel_distance(after, Image.new("RGB", after.size, WINDOW)).point(lambda v: 255 if v <= 1 else 0)
    white = channel_distance(after, Image.new("RGB", after.size, (0xFF, 0xFF, 0xFF))).point(
        lambda v: 255 if v <= 3 else 0)
    away = ImageChops.invert(white.filter(ImageFilter.MaxFilter(5)))
    return ImageChops.multiply(ImageChops.multiply(window, away), changed_mask(before, after)).histogram()[255]


def drawn_main_window(desktop, client, screen):
    """The main window freshly shown (through the tray, drawn whole again whatever an earlier test
    left on it) with its page drawn and still: its box on the root and its pixels."""
    wait_for_tray_host(client)
    if state(client)["main"]["visible"]:
        assert "ok" in client.shell("tray-click", item="hide")
        eventually(lambda: not state(client)["main"]["visible"])
    assert "ok" in client.shell("tray-click", item="show")
    eventually(lambda: state(client)["main"]["visible"])
    check_main_window(screen, client)
    box = screen.box(state(client)["main"]["xid"])
    last = [region_image(screen, *box)]

    def still():
        # The reference is the page as drawn, not a frame caught between: unchanged over half a
        # second, and its own background showing at the window's corners, its text in its block.
        now = region_image(screen, *box)
        same = changed_pixels(last[0], now, 0) == 0 and shows_page(now)
        last[0] = now
        return same

    eventually(still, timeout=60, every=0.5)
    return box, last[0]


def shows_page(image):
    """Whether an image of the main window shows the placeholder page: its light background near
    each corner but the top left, and text in the block at its top left."""
    width, height = image.size
    inset = 20 * SCALE
    background, ink = page_measure(image)
    corners = [(inset, height - inset), (width - inset, inset)]
    return near(background, PAGE, 12) and all(near(image.getpixel(spot), PAGE, 12) for spot in corners) and ink > 200


def outside(box, covered):
    """A mask of a box on the root: white but where it meets the covered boxes."""
    from PIL import Image, ImageDraw

    x, y, width, height = box
    mask = Image.new("L", (width, height), 255)
    for cx, cy, cw, ch in covered:
        ImageDraw.Draw(mask).rectangle((cx - x, cy - y, cx - x + cw - 1, cy - y + ch - 1), fill=0)
    return mask


def check_unchanged(screen, box, before, what, covered=()):
    """The box's pixels come back to `before`, but where the covered boxes (overlays) lie on it. A
    correct renderer repaints at once; the time-out only catches one that never does."""
    from PIL import Image

    mask = outside(box, covered)
    black = Image.new("RGB", mask.size)
    kept = Image.composite(before, black, mask)
    changed = []

    def same():
        changed[:] = [changed_pixels(kept, Image.composite(region_image(screen, *box), black, mask))]
        return changed[0] == 0

    if not poll(same, timeout=20, every=0.5):
        save_images(what, before=before, after=region_image(screen, *box))
        raise AssertionError(f"{changed[0]} pixels of the main window changed {what}")


def save_images(what, **images):
    """Images behind a failed comparison, as PNGs in $VELKOR_SCREENSHOT_DIR when it is set."""
    folder = os.environ.get("VELKOR_SCREENSHOT_DIR")
    if folder:
        os.makedirs(folder, exist_ok=True)
        stem = "".join(c if c.isalnum() else "-" for c in what)
        for name, image in images.items():
            image.save(os.path.join(folder, f"{stem}-{name}.png"))


def test_under_webkits_default_renderer_the_cursor_leaves_no_trail_on_the_main_window(default_surfaces):
    desktop, host, client, screen = default_surfaces
    (x, y, width, height), before = drawn_main_window(desktop, client, screen)
    cursor = state(client)["screen-control-cursor"]["xid"]

    def spot(step):
        """Where the pointer goes at a step: twenty of them across the page and back, in whole points
        (GTK places windows in points)."""
        px = x + 40 + (width - 200) * step // 20
        py = y + 40 + (height - 200) * (step % 5) // 4
        return px // SCALE * SCALE, py // SCALE * SCALE

    desktop.run("xdotool", "mousemove", *map(str, spot(0)))
    reply = client.invoke("screen_control_cursor_set_active", {"active": True})
    assert reply.get("ok", {}).get("active") is True, reply
    try:
        # Each move waited for until the drawn cursor is there (its arrow's tip, 11 points from its
        # left and 8 from its top, on the pointer).
        for step in range(1, 21):
            px, py = spot(step)
            desktop.run("xdotool", "mousemove", str(px), str(py))
            wanted = (px - 11 * SCALE, py - 8 * SCALE)
            eventually(lambda: screen.box(cursor)[:2] == wanted)
    finally:
        reply = client.invoke("screen_control_cursor_set_active", {"active": False})
    assert reply.get("ok") == {"active": False}, reply
    eventually(lambda: not state(client)["screen-control-cursor"]["visible"])
    try:
        check_unchanged(screen, (x, y, width, height), before, "after the drawn cursor crossed it")
    finally:
        save_screenshot(desktop, "main-after-cursor-webkit-defaults")


def test_under_webkits_default_renderer_screen_controls_overlays_leave_the_main_window_as_it_was(default_surfaces):
    # Screen control over the main window as a user meets it: the veil and the HUD shown, then the
    # drawn cursor switched on over the page. Of the main window only what the overlays cover
    # changes: the veil's frame, the HUD's panel and, inside the cursor's box, its arrow, with
    # none of the window's background colour but along the arrow's outline.
    desktop, host, client, screen = default_surfaces
    box, before = drawn_main_window(desktop, client, screen)
    x, y, width, height = box
    for label in ("screen-control-veil", "screen-control-hud"):
        assert desktop_ok(client, "test.showWindow", {"label": label}) is True
    windows = eventually(lambda: (w := state(client)) and w["screen-control-veil"]["visible"] and
                         w["screen-control-hud"]["visible"] and w)
    vx, vy, vw, vh = eventually(lambda: (b := screen.box(windows["screen-control-veil"]["xid"])) and b[:2] == (0, 0) and b)
    strip = VEIL_FRAME * SCALE
    frame = [(vx, vy, vw, strip), (vx, vy + vh - strip, vw, strip), (vx, vy, strip, vh), (vx + vw - strip, vy, strip, vh)]
    hud = screen.box(windows["screen-control-hud"]["xid"])
    check_unchanged(screen, box, before, "when the veil and the HUD showed", [*frame, hud])

    cursor = windows["screen-control-cursor"]["xid"]
    tip = ((x + width // 2) // SCALE * SCALE, (y + height // 2) // SCALE * SCALE)
    desktop.run("xdotool", "mousemove", *map(str, tip))
    reply = client.invoke("screen_control_cursor_set_active", {"active": True})
    assert reply.get("ok", {}).get("active") is True, reply
    try:
        eventually(lambda: screen.box(cursor)[:2] == (tip[0] - 11 * SCALE, tip[1] - 8 * SCALE))
        arrow_box = screen.box(cursor)
        try:
            check_unchanged(screen, box, before, "around the drawn cursor", [*frame, hud, arrow_box])
            ax, ay, aw, ah = arrow_box
            under = before.crop((ax - x, ay - y, ax - x + aw, ay - y + ah))
            wiped = []

            def arrow_only():
                wiped[:] = [wiped_to_window_colour(under, region_image(screen, *arrow_box))]
                return wiped[0] == 0

            assert poll(arrow_only, timeout=20, every=0.5), \
                f"{wiped[0]} pixels of the page under the drawn cursor turned to the window's background"
        finally:
            save_screenshot(desktop, "main-under-screen-control-webkit-defaults")
    finally:
        reply = client.invoke("screen_control_cursor_set_active", {"active": False})
        for label in ("screen-control-veil", "screen-control-hud"):
            client.shell("close-window", label=label)
    assert reply.get("ok") == {"active": False}, reply
    eventually(lambda: not any(state(client)[label]["visible"] for label in OVERLAYS))


def test_under_webkits_default_renderer_the_overlays_keep_only_what_they_draw(default_surfaces):
    # A user's machine lets WebKit pick its renderer; the other tests pin the simplest one.
    desktop, host, client, screen = default_surfaces
    boxes, _ = show_overlays(desktop, client, screen)
    try:
        check_overlays(screen, boxes)
    finally:
        save_screenshot(desktop, "overlays-webkit-defaults")


def arrow_rows(screen, box):
    """The rows of the cursor's box (in points from its top) that hold the arrow's colour."""
    cx, cy, cw, ch = box
    pixel = screen.grab(cx, cy, cw, ch)
    return [row for row in range(ch // SCALE)
            if any(near(pixel(px, row * SCALE + SCALE // 2), ACCENT) for px in range(0, cw, SCALE))]


@pytest.mark.parametrize("renderer", ["surfaces", "default_surfaces"])
def test_the_cursor_arrow_is_filled_from_its_tip(request, renderer):
    desktop, host, client, screen = request.getfixturevalue(renderer)
    boxes, _ = show_overlays(desktop, client, screen)
    box = boxes["screen-control-cursor"]
    # The tip is 8 points from the box's top; the arrow runs some 20 points down from it, in one
    # piece.
    rows = []

    def filled():
        rows[:] = arrow_rows(screen, box)
        return rows and rows[0] <= 12 and rows == list(range(rows[0], rows[-1] + 1)) and rows[-1] - rows[0] >= 20

    try:
        assert poll(filled, timeout=60, every=0.5), rows
    finally:
        save_screenshot(desktop, f"cursor-arrow-{renderer}")
