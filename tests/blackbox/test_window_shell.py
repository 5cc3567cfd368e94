"""Windows, tray and widget page of the running host, driven through the socket's shell actions."""
import json
import subprocess

import pytest
from needs import NODE_PEERS, need_node
from conftest import BINARY, send_concurrent_tray_updates

HUD, VEIL, CURSOR = "screen-control-hud", "screen-control-veil", "screen-control-cursor"
OVERLAYS = (HUD, VEIL, CURSOR)
SEP = {"separator": True}


def windows(client):
    return {w["label"]: w for w in client.shell("state")["ok"]["windows"]}


def tray(client):
    return client.shell("state")["ok"]["tray"]


def label(text):
    text = text.strip()
    return text[:71] + "..." if len(text) > 72 else text


def menu(running, schedules):
    """The whole tray menu the host should show for this status."""
    def section(entries, header_id, header, entry_id, empty_id, empty):
        rows = [{"id": header_id, "text": f"{header} ({len(entries)})", "enabled": False}]
        rows += [{"id": f"{entry_id}{i}", "text": label(t), "enabled": False} for i, t in enumerate(entries[:5])]
        return rows if entries else rows + [{"id": empty_id, "text": empty, "enabled": False}]

    return ([{"id": "show", "text": "Show Velkor", "enabled": True},
             {"id": "hide", "text": "Hide Window", "enabled": True}, SEP]
            + section(running, "tray-running-header", "Running sessions", "tray-running-", "tray-running-empty",
                      "No running sessions")
            + [SEP]
            + section(schedules, "tray-schedules-header", "Scheduled today", "tray-schedule-", "tray-schedules-empty",
                      "No more schedules today")
            + [SEP, {"id": "quit", "text": "Quit Velkor", "enabled": True}])


def update(client, payload):
    return client.desktop({"command": "tray.updateStatus", "payload": payload})


def test_after_start_the_overlays_are_parked_and_the_tray_shows(client):
    state = windows(client)
    assert state["main"]["visible"] is True and state["main"]["focused"] is True
    for overlay in OVERLAYS:
        assert state[overlay]["visible"] is False and state[overlay]["focusable"] is False
        assert state[overlay]["focused"] is False
    assert state[CURSOR]["ignoreCursorEvents"] is True and state[VEIL]["ignoreCursorEvents"] is True
    assert state[HUD]["ignoreCursorEvents"] is False
    # The default primary monitor, 1920 x 1080 at scale 1.
    assert state[HUD]["position"] == {"x": 1602, "y": 18}
    assert state[VEIL]["position"] == {"x": 0, "y": 0} and state[VEIL]["size"] == {"width": 1920, "height": 1080}
    assert tray(client) == {"id": "main", "tooltip": "Velkor", "menu": menu([], [])}


@pytest.mark.parametrize("monitor, hud, veil_position, veil_size", [
    ("2880x1800@2", {"x": 1122, "y": 18}, {"x": 0, "y": 0}, {"width": 1440, "height": 900}),
    ("600x800@2+200+100", {"x": 100, "y": 68}, {"x": 100, "y": 50}, {"width": 300, "height": 400}),
    ("none", {"x": 0, "y": 800}, {"x": 0, "y": 0}, {"width": 1280, "height": 800}),
])
def test_overlays_are_placed_on_the_primary_monitor(start_host, host_env, monitor, hud, veil_position, veil_size):
    host_env["VELKOR_HEADLESS_MONITOR"] = monitor
    c = start_host(host_env).client()
    try:
        state = windows(c)
        assert state[HUD]["position"] == hud and state[HUD]["size"] == {"width": 300, "height": 52}
        assert state[VEIL]["position"] == veil_position and state[VEIL]["size"] == veil_size
    finally:
        c.close()


def test_a_malformed_monitor_stops_the_start(host_env):
    host_env["VELKOR_HEADLESS_MONITOR"] = "big"
    done = subprocess.run([BINARY], env=host_env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert done.returncode != 0
    assert b"VELKOR_HEADLESS_MONITOR: A headless monitor is WIDTHxHEIGHT[@SCALE][+X+Y] or none, not: big" in done.stderr


def test_hidden_start_then_show_and_hide_from_the_tray(start_host, host_env):
    c = start_host(host_env, ["--hidden"]).client()
    try:
        assert windows(c)["main"]["visible"] is False
        assert tray(c)["id"] == "main"
        assert c.shell("tray-click", item="show")["ok"] is None
        main = windows(c)["main"]
        assert main["visible"] is True and main["focused"] is True
        c.shell("tray-click", item="hide")
        assert windows(c)["main"]["visible"] is False
        c.shell("tray-click", item="hide")  # already hidden: nothing changes
        assert windows(c)["main"]["visible"] is False
        # Disabled rows and unknown ids do nothing.
        for item in ("tray-running-header", "tray-running-empty", "nope"):
            assert c.shell("tray-click", item=item)["ok"] is None
        assert windows(c)["main"]["visible"] is False
    finally:
        c.close()


@pytest.mark.parametrize("label_", ["main", HUD, CURSOR])
def test_closing_a_window_hides_it_and_the_host_lives_on(host, client, label_):
    if label_ == "main":
        assert windows(client)["main"]["visible"] is True
    assert client.shell("close-window", label=label_)["ok"] is None
    state = windows(client)
    assert set(state) == {"main", *OVERLAYS}
    assert state[label_]["visible"] is False
    assert tray(client)["id"] == "main"
    assert client.desktop(["system.arch"])["ok"] == "x86_64"
    assert host.proc.poll() is None
    assert client.events == []
    client.shell("tray-click", item="show")
    assert windows(client)["main"]["visible"] is True


def test_status_lines_replace_the_menu(client):
    sessions = [f"session {i}" for i in range(7)]
    assert update(client, {"runningSessions": sessions, "todaySchedules": []})["ok"] == {"ok": True}
    rows = tray(client)["menu"]
    assert rows[3] == {"id": "tray-running-header", "text": "Running sessions (7)", "enabled": False}
    assert [r["id"] for r in rows[4:9]] == [f"tray-running-{i}" for i in range(5)]
    assert rows == menu(sessions, [])

    long72, long73 = "x" * 72, "y" * 73
    entries = ["  " + long72 + "  ", long73, "   ", "\u00e9" * 73]
    assert update(client, {"runningSessions": [], "todaySchedules": entries, "other": 1})["ok"] == {"ok": True}
    rows = tray(client)["menu"]
    assert [r["text"] for r in rows[7:11]] == [long72, "y" * 71 + "...", "", "\u00e9" * 71 + "..."]
    assert rows == menu([], entries)

    assert update(client, [["a"], ["b"]])["ok"] == {"ok": True}
    assert tray(client)["menu"] == menu(["a"], ["b"])


@pytest.mark.parametrize("payload, reason", [
    ({"runningSessions": ["a"]}, "missing field `todaySchedules`"),
    ({"todaySchedules": []}, "missing field `runningSessions`"),
    ([["a"]], "invalid length 1, expected struct TrayStatusPayload with 2 elements"),
    ([["a"], ["b"], ["c"]], "invalid length 3, expected fewer elements in array"),
    ({"runningSessions": [1], "todaySchedules": []}, "invalid type: integer `1`, expected a string"),
    ({"runningSessions": "a", "todaySchedules": []}, 'invalid type: string "a", expected a sequence'),
    (None, "invalid type: null, expected struct TrayStatusPayload"),
    ("x", 'invalid type: string "x", expected struct TrayStatusPayload'),
])
def test_unreadable_status_is_refused_and_the_menu_stays(client, payload, reason):
    assert update(client, [["kept"], []])["ok"] == {"ok": True}
    assert update(client, payload)["error"] == "Invalid tray status payload: " + reason
    assert tray(client)["menu"] == menu(["kept"], [])


def test_concurrent_updates_leave_one_of_the_menus_sent(host, client):
    sent, failures = send_concurrent_tray_updates(host)
    assert failures == [] and len(sent) == 200
    final = tray(client)["menu"]
    assert any(final == menu(p["runningSessions"], p["todaySchedules"]) for p in sent)
    assert host.proc.poll() is None


def test_widget_scheme_answers_every_address_alike(client):
    first = client.shell("scheme-request", url="tarn-widget://x")["ok"]
    second = client.shell("scheme-request", url="tarn-widget://a/b?c")["ok"]
    assert first == second
    assert first["status"] == 200
    policy = ("default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline' data:; "
              "img-src data: blob:; font-src data:; connect-src 'none'; base-uri 'none'; form-action 'none'; "
              "frame-src 'none'; object-src 'none'")
    assert first["headers"] == [["Content-Type", "text/html; charset=utf-8"],
                                ["Content-Security-Policy", "sandbox allow-scripts; " + policy],
                                ["Cache-Control", "no-store"]]
    body = first["body"]
    assert body.startswith("<!doctype html>\n<html lang=\"en\">")
    assert f'<meta http-equiv="Content-Security-Policy" content="{policy}">' in body
    assert "<title>Velkor Widget</title>" in body
    assert client.shell("scheme-request", url="other://x")["error"] == "No handler is registered for the scheme of other://x"


# Runs the page's script against a stand-in window: `framed` says whether it has a parent.
WIDGET_HARNESS = r"""
const [script, mode] = process.argv.slice(-2);
const framed = mode === "framed";
const log = [];
const listeners = [];
const win = {
  addEventListener: (type, fn) => { if (type === "message") listeners.push(fn); },
  removeEventListener: (type, fn) => { const i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); },
};
const parent = framed ? { postMessage: (m, o) => log.push(["parent", m, o]) } : win;
win.parent = parent;
if (!framed) win.postMessage = (m, o) => log.push(["self", m, o]);
const doc = { open: () => log.push(["open"]), write: (h) => log.push(["write", h]), close: () => log.push(["close"]) };
new Function("window", "document", script)(win, doc);
const stranger = {};
const send = (source, data) => { for (const fn of [...listeners]) fn({ source, data }); };
send(stranger, { type: "tarn-widget-render", html: "<p>from a child</p>" });
send(parent, { type: "tarn-widget-render", html: 5 });
send(parent, null);
send(parent, { type: "other", html: "<p>x</p>" });
send(parent, { type: "tarn-widget-render", html: "<p>first</p>" });
send(parent, { type: "tarn-widget-render", html: "<p>second</p>" });
log.push(["listeners", listeners.length]);
console.log(JSON.stringify(log));
"""


@pytest.mark.parametrize("framed, expected", [
    ("framed", [["parent", {"type": "tarn-widget-ready"}, "*"], ["open"], ["write", "<p>first</p>"], ["close"],
                ["listeners", 0]]),
    ("top", [["self", {"type": "tarn-widget-ready"}, "*"], ["listeners", 1]]),
])
def test_widget_page_renders_once_what_its_parent_sends(client, framed, expected):
    need_node(NODE_PEERS, "the page's script")
    body = client.shell("scheme-request", url="tarn-widget://w")["ok"]["body"]
    script = body.split("<script>", 1)[1].split("</script>", 1)[0]
    assert script.lstrip().startswith("// Only the embedding window may initialize this opaque, script-only sandbox.")
    out = subprocess.run(["node", "-e", WIDGET_HARNESS, script, framed], capture_output=True, timeout=30, check=True)
    assert json.loads(out.stdout) == expected


def test_quit_from_the_tray_ends_the_host(host, client):
    assert client.shell("tray-click", item="quit")["ok"] is None
    assert host.proc.wait(30) == 0
