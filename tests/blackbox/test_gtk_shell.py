"""The GTK window shell on a real X server: Xvfb with openbox, a private session bus, the host
started without VELKOR_SHELL=headless and a test page served in place of the front end."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

from conftest import REPO, Host, base_env, eventually, send_concurrent_tray_updates

sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from sni_watcher import click, get_layout, get_property  # noqa: E402

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gtk_pages")
SUPPRESSIONS = os.path.join(REPO, "tests", "lsan-gtk.supp")
OVERLAYS = ("screen-control-hud", "screen-control-veil", "screen-control-cursor")

from needs import need_tools  # noqa: E402

need_tools("Xvfb", "openbox", "dbus-daemon", "wmctrl", "xprop", "xdotool", module=True)


class Desktop:
    """Xvfb (2880x1800, GDK_SCALE=2 for the host), openbox, a private session bus and a
    StatusNotifierWatcher whose registrations are collected as they come (without `watcher`, none
    until start_watcher: a desktop with no tray host)."""

    def __init__(self, root, watcher=True):
        self.procs = []
        self.watcher = None
        self.registrations = []
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "2880x1800x24", "-nolisten", "tcp"],
                                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.procs.append(xvfb)
        with os.fdopen(read_fd) as f:
            self.display = ":" + f.readline().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        # openbox keeps its settings and state under a home of its own, so that desktops started
        # side by side by other tests never share them.
        wm_home = os.path.join(root, "openbox-home")
        os.makedirs(wm_home, exist_ok=True)
        wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(self.env, HOME=wm_home, XDG_CONFIG_HOME=os.path.join(wm_home, "config")))
        self.procs.append(wm)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(bus)
        self.bus_address = bus.stdout.readline().decode().strip()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        if watcher:
            self.start_watcher()
        # A loaded machine may take long to start it; the bound only catches one that never comes.
        eventually(lambda: wm.poll() is not None or subprocess.run(["wmctrl", "-m"], env=self.env,
                                                                   capture_output=True).returncode == 0, timeout=120)
        assert wm.poll() is None, f"openbox ended with status {wm.returncode}"

    def start_watcher(self):
        """A tray host comes: the watcher takes its name on the bus."""
        watcher = subprocess.Popen([sys.executable, os.path.join(REPO, "tests", "support", "sni_watcher.py"), "watch",
                                    "--address", self.bus_address], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.procs.append(watcher)
        assert json.loads(watcher.stdout.readline())["event"] == "ready"
        self.watcher = watcher
        threading.Thread(target=self._collect, args=(watcher.stdout,), daemon=True).start()

    def stop_watcher(self):
        """The tray host goes, and its name with it."""
        self.watcher.terminate()
        self.watcher.wait(10)
        self.procs.remove(self.watcher)
        self.watcher = None

    def _collect(self, stream):
        for line in stream:
            self.registrations.append(json.loads(line))

    def tray_item(self, exclude=()):
        """The first registered tray item whose sender is not excluded: (sender, path, menu path)."""
        # A GTK host under a sanitizer on a machine running the whole suite can take well over
        # half a minute to register; the bound only catches an item that never comes.
        item = eventually(lambda: next((r for r in self.registrations if r["sender"] not in exclude), None),
                          timeout=120)
        menu = get_property(self.bus_address, item["sender"], item["path"], "org.kde.StatusNotifierItem", "Menu")
        return item["sender"], item["path"], menu

    def run(self, *argv):
        return subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=30).stdout

    def stop(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()


def gtk_env(desktop, root):
    env = base_env(root)
    env.pop("VELKOR_SHELL", None)
    env.update(DISPLAY=desktop.display, DBUS_SESSION_BUS_ADDRESS=desktop.bus_address, GDK_SCALE="2",
               VELKOR_IPC_SOCKET=os.path.join(root, "ipc.sock"), VELKOR_TEST_DIST_DIR=PAGES,
               WEBKIT_DISABLE_DMABUF_RENDERER="1", WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1",
               ASAN_OPTIONS="detect_leaks=1", LSAN_OPTIONS=f"suppressions={SUPPRESSIONS}:print_suppressions=0")
    return env


@pytest.fixture(scope="module")
def desktop():
    root = tempfile.mkdtemp(prefix="vk-gtkd-")
    d = Desktop(root)
    try:
        yield d
    finally:
        d.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def gtk(desktop):
    """One host for the module, started as a person starts it."""
    root = tempfile.mkdtemp(prefix="vk-gtk-")
    env = gtk_env(desktop, root)
    host = Host(env, env["VELKOR_IPC_SOCKET"])
    try:
        host.wait_ready()
        client = host.client()
        yield desktop, host, client
        client.close()
    finally:
        host.stop()
        shutil.rmtree(root, ignore_errors=True)


def state(client):
    reply = client.shell("state")
    assert "ok" in reply, reply
    return {w["label"]: w for w in reply["ok"]["windows"]}


def tray_claimed(client):
    """The tray the host's state claims: null while no tray host shows it."""
    reply = client.shell("state")
    assert "ok" in reply, reply
    return reply["ok"]["tray"]


def wait_for_tray_host(client):
    """Until a tray host shows the host's tray, so a close hides the main window to it."""
    # A GTK host under a sanitizer on a loaded machine may take half a minute and more.
    eventually(lambda: tray_claimed(client) is not None, timeout=120)


def desktop_ok(client, command, payload=None):
    reply = client.desktop({"command": command, "payload": payload})
    assert "ok" in reply, reply
    return reply["ok"]


def page_report(client):
    return eventually(lambda: desktop_ok(client, "agent.loadState", {"agentId": "bridge-report"}), timeout=60)


def test_start_shows_only_the_main_window_active(gtk):
    desktop, host, client = gtk
    main = eventually(lambda: (s := state(client)["main"]) and s["visible"] and s["focused"] and s)
    assert main["xid"] > 0
    titles = eventually(lambda: [line.split(None, 3)[3] for line in desktop.run("wmctrl", "-l").splitlines()])
    assert titles == ["Velkor"]
    active = desktop.run("xprop", "-root", "_NET_ACTIVE_WINDOW").split()[-1]
    assert int(active, 16) != 0
    windows = state(client)
    for label in OVERLAYS:
        assert windows[label]["visible"] is False
        assert windows[label]["focusable"] is False


def test_overlays_refuse_focus_and_pass_the_pointer_through(gtk):
    from Xlib import display as xdisplay
    from Xlib.ext import shape

    desktop, host, client = gtk
    page_report(client)  # the main window's page is done before the overlays' pages show
    for label in OVERLAYS:
        assert desktop_ok(client, "test.showWindow", {"label": label}) is True
    windows = eventually(lambda: (w := state(client)) and all(w[label]["visible"] for label in OVERLAYS) and w)
    assert windows["screen-control-cursor"]["ignoreCursorEvents"] is True
    assert windows["screen-control-veil"]["ignoreCursorEvents"] is True
    for label in OVERLAYS:
        hints = desktop.run("xprop", "-id", str(windows[label]["xid"]), "WM_HINTS")
        assert "Client accepts input or input focus: False" in hints, (label, hints)
    x = xdisplay.Display(desktop.display)
    for label in ("screen-control-cursor", "screen-control-veil"):
        window = x.create_resource_object("window", windows[label]["xid"])
        rects = window.shape_get_rectangles(shape.SK.Input).rectangles
        assert rects == [], (label, rects)
    hud = x.create_resource_object("window", windows["screen-control-hud"]["xid"])
    assert hud.shape_get_rectangles(shape.SK.Input).rectangles != []
    x.close()


def test_overlays_are_placed_on_the_scaled_monitor(gtk):
    desktop, host, client = gtk
    windows = eventually(lambda: (w := state(client)) and w["screen-control-veil"]["size"]["width"] == 1440 and w)
    assert windows["screen-control-hud"]["position"] == {"x": 1122, "y": 18}
    assert windows["screen-control-veil"]["position"] == {"x": 0, "y": 0}
    assert windows["screen-control-veil"]["size"] == {"width": 1440, "height": 900}


def test_the_page_reaches_the_host_through_the_bridge(gtk):
    desktop, host, client = gtk
    report = page_report(client)
    assert report["created"]["ok"]["name"] == "from-bridge"
    assert report["unknown"] == {"error": "Command no_such_command not found"}
    assert "request" in report["badArgs"]["error"]
    assert report["saved"] == {"ok": {"ok": True}}
    assert report["tooMany"] == {"error": "IPC message has more than 4000000 JSON values, the most the host accepts."}
    assert [e["payload"]["marker"] for e in report["heard"]] == ["bridge"]
    assert report["heard"][0]["event"] == "desktop.board.updated"
    boards = desktop_ok(client, "board.list")
    names = sorted(b["name"] for b in boards)
    assert names == ["from-bridge"]


def test_frames_and_other_pages_get_nothing_from_the_bridge(gtk):
    desktop, host, client = gtk
    report = page_report(client)
    widget = report["widget"]
    assert widget["hasIpc"] is False
    assert widget["parentIpc"] is False
    # The frame could post to the handler, but without the page's secret nothing ran.
    names = [b["name"] for b in desktop_ok(client, "board.list")]
    assert "from-widget" not in names and "from-widget-parent" not in names
    # Nor could a frame of another origin, posting with a guessed secret.
    assert report["other"] == {"type": "other-done", "hasIpc": False}
    assert not any(name.startswith("from-other-origin") for name in names)
    # A top-level page of another scheme was refused: the page stayed.
    assert report["stayed"].startswith("velkor-app://localhost/index.html")
    assert host.saw_stderr(lambda line: "Refused a top-level page outside the application in window main" in line)
    stayed = eventually(lambda: desktop_ok(client, "agent.loadState", {"agentId": "bridge-stayed"}), timeout=60)
    assert len(stayed["stays"]) == 3
    assert all(href.startswith("velkor-app://localhost/index.html") for href in stayed["stays"]), stayed


def test_the_widget_page_renders_once_and_only_for_its_parent(gtk):
    desktop, host, client = gtk
    report = page_report(client)
    assert report["readyOne"] and report["readyTwo"] and report["sentHijack"]
    widget = report["widget"]
    assert widget["inline"] is True and widget["stillHere"] is True
    assert "hijacked" not in widget and "second" not in widget
    # One report only: the second render and the other frame's render were not heard.
    assert report["widgetMessages"] == 1


def test_the_widget_policy_blocks_network_forms_and_frames(gtk):
    desktop, host, client = gtk
    widget = page_report(client)["widget"]
    assert widget["dataImage"] == "loaded"
    assert widget["fetch"] == "blocked"
    assert widget["nestedLoaded"] is False
    assert widget["stillHere"] is True  # the form's submission did not replace the page


def test_scheme_request_answers_like_headless(gtk):
    desktop, host, client = gtk
    reply = client.shell("scheme-request", url="tarn-widget://localhost/any?x=1")
    assert "ok" in reply, reply
    assert reply["ok"]["status"] == 200
    assert [h[0] for h in reply["ok"]["headers"]] == ["Content-Type", "Content-Security-Policy", "Cache-Control"]


def test_closing_main_hides_it_and_the_host_lives_on(gtk):
    desktop, host, client = gtk
    eventually(lambda: state(client)["main"]["visible"])
    sender, _path, _menu = desktop.tray_item()
    wait_for_tray_host(client)
    client.events.clear()
    desktop.run("wmctrl", "-c", "Velkor")
    eventually(lambda: not state(client)["main"]["visible"])
    assert host.proc.poll() is None
    assert desktop_ok(client, "system.arch") is not None
    assert client.events == []
    # Back, then closed over the socket: the same path.
    assert "ok" in client.shell("tray-click", item="show")
    eventually(lambda: state(client)["main"]["visible"])
    reply = client.shell("close-window", label="main")
    assert "ok" in reply, reply
    eventually(lambda: not state(client)["main"]["visible"])
    assert host.proc.poll() is None
    assert client.events == []
    # The tray item is still on the bus.
    assert desktop.tray_item()[0] == sender
    assert any(r["sender"] == sender for r in desktop.registrations)


def dbus_menu(desktop, sender, menu_path):
    """The tray's menu as a tray host reads it, in the shape of the "state" menu rows."""
    rows = []
    for item in get_layout(desktop.bus_address, sender, menu_path):
        if item["type"] == "separator":
            rows.append({"separator": True})
        else:
            rows.append({"text": item["label"], "enabled": item["enabled"]})
    return rows


def state_menu(client):
    return [{"separator": True} if row.get("separator") else {"text": row["text"], "enabled": row["enabled"]}
            for row in client.shell("state")["ok"]["tray"]["menu"]]


def dbus_id(desktop, sender, menu_path, label):
    return next(i["id"] for i in get_layout(desktop.bus_address, sender, menu_path) if i["label"] == label)


def test_tray_menu_clicks_show_and_hide_the_main_window(gtk):
    desktop, host, client = gtk
    sender, path, menu_path = desktop.tray_item()
    assert get_property(desktop.bus_address, sender, path, "org.kde.StatusNotifierItem", "Title") == "Velkor"
    assert get_property(desktop.bus_address, sender, path, "org.kde.StatusNotifierItem", "ToolTip") == \
        ["velkor-tray", [], "Velkor", ""]
    click(desktop.bus_address, sender, menu_path, dbus_id(desktop, sender, menu_path, "Hide Window"))
    eventually(lambda: not state(client)["main"]["visible"])
    click(desktop.bus_address, sender, menu_path, dbus_id(desktop, sender, menu_path, "Show Velkor"))
    main = eventually(lambda: (m := state(client)["main"]) and m["visible"] and m)
    # The window manager lists it once it has handled the map, which a loaded machine may delay.
    eventually(lambda: "Velkor" in [line.split(None, 3)[3] for line in desktop.run("wmctrl", "-l").splitlines()])
    # A disabled row clicked over the socket does nothing; an enabled one runs the same path.
    assert "ok" in client.shell("tray-click", item="tray-running-empty")
    assert "ok" in client.shell("tray-click", item="hide")
    eventually(lambda: not state(client)["main"]["visible"])
    assert "ok" in client.shell("tray-click", item="show")
    eventually(lambda: state(client)["main"]["visible"])
    assert main["xid"] == state(client)["main"]["xid"]


def test_status_update_reaches_the_tray_menu_on_the_bus(gtk):
    desktop, host, client = gtk
    sender, _path, menu_path = desktop.tray_item()
    sessions = [f"session {n}" for n in range(7)]
    reply = client.desktop({"command": "tray.updateStatus",
                            "payload": {"runningSessions": sessions, "todaySchedules": ["standup at 10"]}})
    assert reply.get("ok") == {"ok": True}, reply
    expected = state_menu(client)
    assert {"text": "Running sessions (7)", "enabled": False} in expected
    eventually(lambda: dbus_menu(desktop, sender, menu_path) == expected)


def test_concurrent_status_updates_leave_one_menu_on_the_bus(gtk):
    desktop, host, client = gtk
    sender, _path, menu_path = desktop.tray_item()
    sent, failures = send_concurrent_tray_updates(host)
    assert failures == [] and len(sent) == 200
    assert host.proc.poll() is None
    final = state_menu(client)
    headers = {f"Running sessions ({len(p['runningSessions'])})" for p in sent}
    assert any(row.get("text") in headers for row in final), final
    eventually(lambda: dbus_menu(desktop, sender, menu_path) == final)


def test_hidden_start_keeps_main_hidden_with_the_tray_up(desktop, gtk):
    _desktop, _host, first_client = gtk
    first = desktop.tray_item()[0]
    root = tempfile.mkdtemp(prefix="vk-gtkh-")
    env = gtk_env(desktop, root)
    host = Host(env, env["VELKOR_IPC_SOCKET"], args=("--hidden",))
    try:
        host.wait_ready()
        client = host.client()
        sender, path, menu_path = desktop.tray_item(exclude=(first,))
        assert get_property(desktop.bus_address, sender, path, "org.kde.StatusNotifierItem", "Status") == "Active"
        windows = state(client)
        assert windows["main"]["visible"] is False
        assert all(windows[label]["visible"] is False for label in OVERLAYS)
        click(desktop.bus_address, sender, menu_path, dbus_id(desktop, sender, menu_path, "Show Velkor"))
        eventually(lambda: state(client)["main"]["visible"])
        client.close()
    finally:
        host.stop()
        shutil.rmtree(root, ignore_errors=True)

