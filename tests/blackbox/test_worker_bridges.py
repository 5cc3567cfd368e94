"""The worker's desktop, MCP, browser and document tools end to end through "worker.tool.call" over
the host's socket: the permission check of all of them, the live-input switch of every tool that
synthesises input, the argument edges of the older pointer and keyboard tools on a real X11
desktop, the MCP twins against the pinned reference server over stdio and over HTTP, the browser
bridge in stealth mode (the real bridge program and the Camoufox double) and with Personal Chrome
(Debian's chromium and chrome-devtools-mcp), and one table of paths every bridge refuses."""
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import time
import urllib.request

import pytest
from needs import NODE_PEERS, need_node, need_paths

from conftest import (REPO, WorkerToolReplies, base_env, camoufox_bridges as bridges, desktop_host, eventually, poll,
                      proc_bytes, read_text, runtime_dir, write_text)
from test_personal_chrome import chromium, devtools_servers, fenced, pages, uid_of  # noqa: F401
from x11_rig import move_pointer, pointer, x_env, xtool

CURSOR = "desktop:agent:cursor"
TAKEOVER = "Desktop input is not enabled for this worker. Call worker.input.takeover first."
OUTSIDE = "Worker path is outside the workspace: "
LEAVES = "Worker paths must stay inside the workspace."
CANCELLED = ("Cancelled the in-flight browser action and recycled its native session. The next browser call will "
             "start a clean session.")
IDS = {"managerId": "m1", "boardId": "b1"}

# The groups the gate checks, with the labels of their texts.
LABELS = {"screenshot": "Screen capture", "desktopInput": "Desktop input", "mcpServers": "MCP servers",
          "browserAutomation": "Browser automation", "filesystem": "Filesystem access"}

# The 24 bridge tools: their permission group (None: no check) and arguments a call may carry.
BRIDGE_TOOLS = [
    ("capture_screen", "screenshot", {}),
    ("move_mouse", "desktopInput", {"x": 5, "y": 5}),
    ("mouse_click", "desktopInput", {"x": 5, "y": 5}),
    ("type_text", "desktopInput", {"text": "no"}),
    ("press_keys", "desktopInput", {"keys": ["a"]}),
    ("drag", "desktopInput", {"startX": 5, "startY": 5, "endX": 50, "endY": 50}),
    ("desktop.crop", "screenshot", {}),
    ("desktop.query", "screenshot", {}),
    ("desktop.watch", "screenshot", {}),
    ("desktop.observe", "screenshot", {}),
    ("desktop.inspect", "screenshot", {}),
    ("desktop.act", "desktopInput", {"action": {"kind": "keyChord", "keys": ["a"]}}),
    ("desktop.transaction", "desktopInput", {}),
    ("desktop.capabilities", None, {}),
    ("desktop.capture", "screenshot", {}),
    ("computer.vision", "screenshot", {}),
    ("desktop.input", "desktopInput", {"action": "press_keys", "keys": ["a"]}),
    ("mcp.list", "mcpServers", {}),
    ("mcp.call", "mcpServers", {"serverId": "s", "toolName": "t"}),
    ("mcp_tool_call", "mcpServers", {"serverId": "s", "toolName": "t"}),
    ("browser_mcp_list_tools", "browserAutomation", {}),
    ("browser_mcp_call", "browserAutomation", {"toolName": "browser.tab_list"}),
    ("browser_mcp_cancel", "browserAutomation", {}),
    ("artifact.create_document", "filesystem", {"path": "denied.html"}),
]


def tool_call(client, tool, args, worker="w1", timeout=90):
    payload = dict(IDS, workerId=worker, toolName=tool, args=args)
    return client.desktop({"command": "worker.tool.call", "payload": payload}, timeout)


def set_permissions(client, **groups):
    reply = client.desktop({"command": "permissions.update", "payload": {"permissions": groups}})
    for group, state in groups.items():
        assert reply["ok"][group] == state, reply


def of_kind(events, *kinds):
    return [e for e in events if e["event"] in kinds]


INPUT_KINDS = ("motion", "button_press", "button_release", "key_press", "key_release")


def running_program(path):
    """The pids of the live processes whose command line names that path."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and path.encode() in proc_bytes(entry, "cmdline").split(b"\0"):
            found.append(int(entry))
    return found


# --- the desktop -----------------------------------------------------------------------------------

class Desk(WorkerToolReplies):
    """The module's host on the test display: a live-input worker "w1", one with the switch off."""

    def __init__(self, client, root, display):
        self.client = client
        self.root = root
        self.display = display

    def call(self, tool, args, worker="w1"):
        return tool_call(self.client, tool, args, worker)


@pytest.fixture(scope="module")
def desk(x11_display):
    with desktop_host(x11_display.name, {"w1": True, "w-off": False}) as (client, root):
        yield Desk(client, root, x11_display.name)


@pytest.fixture
def target(desk, x11_display, recorder):
    """A recorder window with the keyboard focus and no policy in force; `origin` is its client
    area's top-left."""
    assert desk.client.invoke("desktop_input_policy_set", {"allow": [], "deny": []})["ok"]["ok"] is True
    rec = recorder(x11_display, "--class", "BridgeTarget", "--title", "target", "--geometry", "900x400+20+300")
    xtool(x11_display.name, "xdotool", "windowactivate", "--sync", str(rec.window))
    fields = {}
    for line in xtool(x11_display.name, "xwininfo", "-id", str(rec.window)).splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    rec.origin = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
    rec.events()
    desk.cursor_events()
    return rec


def test_each_denied_group_refuses_its_tools_and_capabilities_still_run(desk, target):
    set_permissions(desk.client, **{group: "denied" for group in LABELS})
    try:
        assert len(BRIDGE_TOOLS) == 24
        for tool, group, args in BRIDGE_TOOLS:
            reply = desk.call(tool, args)
            if group is None:
                assert reply["ok"]["platform"] == "linux", reply
            else:
                assert reply.get("error") == f"{LABELS[group]} is denied in desktop permissions.", (tool, reply)
    finally:
        set_permissions(desk.client, **{group: "granted" for group in LABELS})
    assert of_kind(target.events(), *INPUT_KINDS) == []
    assert desk.cursor_events() == []
    assert not os.path.exists(os.path.join(desk.root, "home", "w1", "denied.html"))


def test_without_the_switch_every_input_tool_and_action_answers_the_takeover_text(desk, target, tmp_path):
    ox, oy = target.origin
    marker = tmp_path / "launched"
    launcher = tmp_path / "launcher.sh"
    launcher.write_text(f"#!/bin/sh\ntouch '{marker}'\n")
    launcher.chmod(0o755)
    window = f"x11:0x{target.window:x}"
    point = {"x": ox + 100, "y": oy + 100}
    calls = [
        ("move_mouse", point),
        ("mouse_click", point),
        ("type_text", dict(point, text="no")),
        ("press_keys", {"keys": ["a"]}),
        ("drag", {"startX": ox + 10, "startY": oy + 10, "endX": ox + 300, "endY": oy + 200}),
        ("desktop.act", {"action": {"kind": "click", "point": point}}),
        ("desktop.act", {"action": {"kind": "typeText", "text": "no"}}),
        ("desktop.transaction", {"id": "t1", "scope": {}, "observedClock": {"eventSeq": 0, "semanticRevision": 1,
                                                                            "frameId": 0},
                                 "readSet": [], "steps": [{"kind": "action", "action": {"kind": "keyChord",
                                                                                        "keys": ["a"]}}],
                                 "timeoutMs": 5000, "onMismatch": "abort"}),
    ] + [("desktop.input", dict(args, action=action)) for action, args in [
        ("drag", {"startX": ox + 10, "startY": oy + 10, "endX": ox + 300, "endY": oy + 200}),
        ("move_mouse", point),
        ("mouse_click", point),
        ("double_click", point),
        ("type_text", {"text": "no"}),
        ("press_keys", {"keys": ["a"]}),
        ("scroll", {"direction": "down"}),
        ("launch_app", {"path": str(launcher)}),
        ("focus_window", {"windowId": window}),
        ("minimize_window", {"windowId": window}),
        ("close_window", {"windowId": window}),
        ("no_such_action", {}),
    ]]
    for tool, args in calls:
        assert desk.error(tool, args, worker="w-off") == TAKEOVER, (tool, args)
    assert of_kind(target.events(), *INPUT_KINDS, "client_message") == []
    assert desk.cursor_events() == []
    assert target.proc.poll() is None
    assert "_NET_WM_STATE_HIDDEN" not in xtool(desk.display, "xprop", "-id", hex(target.window), "_NET_WM_STATE")
    # The host answers a launch once the launcher runs: a refused launch that had run anyway would
    # show as the launcher still running or as its marker.
    assert poll(lambda: not running_program(str(launcher)), timeout=60)
    assert not marker.exists()
    # The same calls run for the worker whose switch is on.
    assert desk.ok("desktop.act", {"action": {"kind": "keyChord", "keys": ["z"]}})["ok"] is True
    assert [e["keysym"] for e in of_kind(target.events(), "key_press")] == ["z"]
    assert desk.ok("desktop.input", {"action": "press_keys", "keys": ["y"]}) == {"ok": True,
                                                                                "output": "Pressed keys y"}
    assert [e["keysym"] for e in of_kind(target.events(), "key_press")] == ["y"]
    # And the launcher leaves its marker when a launch runs.
    assert desk.ok("desktop.input", {"action": "launch_app", "path": str(launcher)})["ok"] is True
    eventually(marker.exists, timeout=60)


def test_negative_and_out_of_range_coordinates(desk, target):
    move_pointer(desk.display, 400, 400)
    assert desk.ok("move_mouse", {"x": -20, "y": 500}) == {"ok": True, "output": "Moved mouse to -20,500"}
    assert pointer(desk.display) == (0, 500)
    assert desk.cursor_events()[0] == {"action": "move", "workerId": "w1", "x": -20, "y": 500}
    # Beyond the 32-bit range a coordinate stops at the edge; its low 32 bits (100) never count.
    assert desk.ok("move_mouse", {"x": 4294967396, "y": 500}) == {"ok": True,
                                                                  "output": "Moved mouse to 4294967396,500"}
    assert pointer(desk.display) == (1919, 500)
    assert desk.cursor_events()[0] == {"action": "move", "workerId": "w1", "x": 4294967396, "y": 500}
    assert desk.error("move_mouse", {"x": 10.5, "y": 1}) == "Missing x"
    assert desk.error("move_mouse", {"x": 9223372036854775808, "y": 1}) == "Missing x"


def test_a_capital_right_clicks_the_left_button_and_is_named(desk, target):
    ox, oy = target.origin
    answer = desk.ok("mouse_click", {"x": ox + 200, "y": oy + 100, "button": "Right"})
    assert answer == {"ok": True, "output": "Clicked Right mouse button"}
    presses = of_kind(target.events(), "button_press")
    assert [(e["button"], e["x"], e["y"]) for e in presses] == [(1, ox + 200, oy + 100)]
    announced = desk.cursor_events()
    assert announced[0] == {"action": "move", "workerId": "w1", "x": ox + 200, "y": oy + 100}
    assert announced[-1] == {"action": "click", "button": "Right", "count": 1, "workerId": "w1", "x": ox + 200,
                             "y": oy + 100}


def test_a_refused_click_sends_no_click_event(desk, target):
    ox, oy = target.origin
    assert desk.client.invoke("desktop_input_policy_set", {"allow": [], "deny": ["bridgetarget"]})["ok"]["ok"]
    try:
        error = desk.error("mouse_click", {"x": ox + 200, "y": oy + 100})
        assert error == ("Desktop input to 'bridgetarget' is blocked by the per-app input policy. Review the deny "
                         "list in Settings > Permissions.")
    finally:
        desk.client.invoke("desktop_input_policy_set", {"allow": [], "deny": []})
    assert of_kind(target.events(), "button_press") == []
    announced = desk.cursor_events()
    assert announced == [{"action": "move", "workerId": "w1", "x": ox + 200, "y": oy + 100}]


def test_keys_skip_numbers_and_empty_names(desk, target):
    answer = desk.ok("press_keys", {"keys": ["cmd", 5, "", "c"]})
    assert answer == {"ok": True, "output": "Pressed keys cmd+c"}
    got = [(e["event"], e["keysym"]) for e in of_kind(target.events(), "key_press", "key_release")]
    assert got == [("key_press", "Super_L"), ("key_press", "c"), ("key_release", "c"), ("key_release", "Super_L")]
    assert desk.cursor_events() == []


def test_a_long_text_with_a_tab_reaches_a_terminal_whole(desk, tmp_path):
    out = tmp_path / "typed.txt"
    text = ("col\tumn " * 60)[:401]
    assert len(text) == 401
    term = subprocess.Popen(["xterm", "-u8", "-class", "BridgeTerm", "-geometry", "80x10+300+300", "-e", "sh", "-c",
                             'stty -icanon -echo; exec cat > "$0"', str(out)],
                            env=x_env(desk.display, LC_ALL="C.UTF-8"), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def window():
            run = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "BridgeTerm"],
                                 env=x_env(desk.display), capture_output=True, text=True, timeout=30)
            return run.stdout.split()

        xtool(desk.display, "xdotool", "windowactivate", "--sync", eventually(window)[0])
        desk.cursor_events()
        assert desk.ok("type_text", {"text": text}) == {"ok": True, "output": "Typed text into active window"}
        assert desk.cursor_events()[0] == {"action": "type", "workerId": "w1", "x": None, "y": None}

        def arrived():
            return out.exists() and out.read_text(encoding="utf-8") == text

        assert poll(arrived, timeout=30), out.read_text(encoding="utf-8") if out.exists() else None
    finally:
        term.kill()
        term.wait()


def test_desktop_input_runs_the_older_tools_with_their_own_checks(desk, target):
    ox, oy = target.origin
    answer = desk.ok("desktop.input", {"action": "mouse_click", "x": ox + 300, "y": oy + 150})
    assert answer == {"ok": True, "output": "Clicked left mouse button"}
    assert [(e["button"], e["x"], e["y"]) for e in of_kind(target.events(), "button_press")] == [(1, ox + 300, oy + 150)]
    assert desk.cursor_events()[-1] == {"action": "click", "button": "left", "count": 1, "workerId": "w1",
                                        "x": ox + 300, "y": oy + 150}
    answer = desk.ok("desktop.input", {"action": "double_click", "x": ox + 310, "y": oy + 150})
    assert answer == {"ok": True, "output": "Double-clicked left mouse button"}
    assert len(of_kind(target.events(), "button_press")) == 2
    # The older tools' argument texts, answered before anything moves.
    desk.cursor_events()
    for args, error in [
        ({"action": "move_mouse", "x": 10.5, "y": 1}, "Missing x"),
        ({"action": "drag", "startX": "10", "start_x": 5, "startY": 1, "endX": 2, "endY": 3}, "Missing drag startX"),
        ({"action": "press_keys", "keys": ["cmd", "nosuchkey"]}, "Unknown key name: nosuchkey"),
        ({"action": "type_text"}, "Missing text"),
    ]:
        assert desk.error("desktop.input", args) == error, args
    assert of_kind(target.events(), *INPUT_KINDS) == []
    assert desk.cursor_events() == []
    # With the input group refused the re-entered tool is refused too.
    set_permissions(desk.client, desktopInput="prompt")
    try:
        assert desk.error("desktop.input", {"action": "mouse_click"}) == (
            "Desktop input is set to Ask first. Grant the permission in Settings before retrying.")
    finally:
        set_permissions(desk.client, desktopInput="granted")


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_capture_screen_reports_the_size_of_its_png():
    """On a display of its own: one 1280x800 screen, nothing else."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_fd)
    try:
        with os.fdopen(read_fd, "rb") as pipe:
            display = ":" + pipe.readline().decode().strip()
        with desktop_host(display, {"w1": True}) as (client, _):
            answer = tool_call(client, "capture_screen", {})["ok"]
            assert set(answer) == {"ok", "output", "screenshotBase64", "screenshotHeight", "screenshotWidth"}
            assert answer["ok"] is True and answer["output"] == "Screenshot captured (1280x800)"
            assert (answer["screenshotWidth"], answer["screenshotHeight"]) == (1280, 800)
            assert png_size(base64.b64decode(answer["screenshotBase64"], validate=True)) == (1280, 800)
    finally:
        xvfb.terminate()
        xvfb.wait(10)


# --- MCP -------------------------------------------------------------------------------------------

MCP_MODULES = os.path.join(REPO, "tests", "mcp", "npm", "node_modules", "@modelcontextprotocol")
EVERYTHING_JS = os.path.join(MCP_MODULES, "server-everything", "dist", "index.js")
FIXTURE = os.path.join(REPO, "tests", "mcp", "fixture_server.py")
NODE = shutil.which("node")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def everything_http(host_root):
    """The reference server over streamable HTTP on loopback; its URL."""
    if not (NODE and os.path.exists(EVERYTHING_JS)):
        need_node(NODE_PEERS, "the pinned MCP servers")
        need_paths(EVERYTHING_JS, what="the pinned MCP servers")
    port = free_port()
    proc = subprocess.Popen([NODE, EVERYTHING_JS, "streamableHttp"], cwd=host_root, env=dict(os.environ, PORT=str(port)),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    try:
        eventually(listening)
        yield f"http://127.0.0.1:{port}/mcp"
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture
def mcp_client(start_host, host_env, host_root, everything_http):
    servers = {
        "stdio": {"name": "Everything", "command": NODE, "args": [EVERYTHING_JS, "stdio"]},
        "http": {"name": "Everything HTTP", "url": everything_http},
        "fixture": {"name": "Fixture", "command": "/usr/bin/python3", "args": [FIXTURE, "--mode", "normal"]},
        "fails": {"name": "Fails", "command": "/usr/bin/python3", "args": [FIXTURE, "--mode", "is-error"]},
        "broken": {"name": "Broken", "command": os.path.join(host_root, "no-such-server")},
    }
    write_text(os.path.join(runtime_dir(host_root), "mcp.json"), json.dumps({"mcpServers": servers}))
    client = start_host(host_env).client()
    workspace = os.path.join(host_root, "ws")
    os.makedirs(workspace, exist_ok=True)
    started = client.desktop({"command": "worker.start", "payload": dict(IDS, workerId="w1", workspaceRoot=workspace)})
    assert "ok" in started, started
    yield client
    client.close()


@pytest.mark.parametrize("tool", ["mcp.call", "mcp_tool_call"])
@pytest.mark.parametrize("server", ["stdio", "http"])
def test_mcp_twins_read_their_keys_as_written(mcp_client, tool, server):
    # A number under the camelCase key does not count; the snake_case string names the server.
    answer = tool_call(mcp_client, tool, {"serverId": 5, "server_id": server, "toolName": ["echo"],
                                          "tool_name": "echo", "arguments": {"message": " hi "}})["ok"]
    assert answer["ok"] is True and answer["output"] == "Echo:  hi ", answer
    assert answer["data"]["content"] == [{"type": "text", "text": "Echo:  hi "}]
    # "arguments" present (null) hides "args": the server gets an empty object, which echo refuses.
    hidden = tool_call(mcp_client, tool, {"serverId": server, "toolName": "echo", "arguments": None,
                                          "args": {"message": "from args"}})
    # The server's own refusal (isError true) is a normal answer with "ok" false, not an error.
    assert "from args" not in json.dumps(hidden), hidden
    assert hidden["ok"]["ok"] is False and hidden["ok"]["data"]["isError"] is True, hidden
    assert tool_call(mcp_client, tool, {"serverId": server, "toolName": "echo",
                                        "args": {"message": "x"}})["ok"]["output"] == "Echo: x"
    assert tool_call(mcp_client, tool, {"serverId": 5, "toolName": "echo"})["error"] == "Missing serverId"
    assert tool_call(mcp_client, tool, {"serverId": server, "tool_name": 1})["error"] == "Missing toolName"


def test_mcp_arguments_and_error_results(mcp_client):
    # The fixture echoes what it was given: an empty object where "arguments" is null or no object.
    for args in [{"arguments": None, "args": {"message": "hidden"}}, {"arguments": ["x"], "args": {"message": "x"}},
                 {"arguments": "x"}, {}]:
        answer = tool_call(mcp_client, "mcp.call", dict(args, serverId="fixture", toolName="echo"))["ok"]
        assert answer == {"data": {"content": [{"type": "text", "text": "Echo: "}]}, "ok": True,
                          "output": "Echo: "}, args
    answer = tool_call(mcp_client, "mcp_tool_call", {"server_id": "fails", "tool_name": "echo"})
    assert "error" not in answer, answer
    assert answer["ok"] == {"data": {"content": [{"type": "text", "text": "Tool failed on purpose"}],
                            "isError": True}, "ok": False, "output": "Tool failed on purpose"}, answer


def test_mcp_list_names_a_failing_server(mcp_client):
    listed = tool_call(mcp_client, "mcp.list", {}, timeout=120)["ok"]
    assert set(listed) == {"errors", "tools"}
    assert len(listed["errors"]) == 1 and listed["errors"][0].startswith("Broken (broken): "), listed["errors"]
    servers = {t["serverId"] for t in listed["tools"]}
    assert servers == {"stdio", "http", "fixture", "fails"}
    assert any(t["serverId"] == "http" and t["name"] == "echo" for t in listed["tools"])


# --- the browser bridge and its paths --------------------------------------------------------------

PURE_DOUBLE = os.path.join(REPO, "tests", "browser", "doubles", "pure")


@pytest.fixture
def host_env(host_root):
    """The host's environment with a temporary folder of its own, so the test root beside it lies
    outside every folder a worker may reach."""
    env = base_env(host_root)
    env["VELKOR_IPC_SOCKET"] = os.path.join(host_root, "ipc.sock")
    env["TMPDIR"] = os.path.join(host_root, "tmp")
    os.makedirs(env["TMPDIR"])
    return env


@pytest.fixture
def bridge_env(host_env, host_root):
    plan = os.path.join(host_root, "double-plan.json")
    write_text(plan, "{}")
    host_env["VELKOR_CAMOUFOX_PYTHON"] = "/usr/bin/python3"
    host_env["PYTHONPATH"] = PURE_DOUBLE
    host_env["CAMOUFOX_DOUBLE_PLAN"] = "@" + plan
    host_env.pop("VELKOR_CAMOUFOX_RUNTIME_DIR", None)
    host_env.pop("VELKOR_PYTHON", None)
    return host_env




class Bridged:
    """A host with a worker "w1" whose workspace is {root}/ws; {root}/outside lies outside every
    folder the worker may reach."""

    def __init__(self, client, root, mode=None):
        self.client = client
        self.root = root
        self.workspace = os.path.realpath(os.path.join(root, "ws"))
        self.outside = os.path.join(root, "outside")
        os.makedirs(self.workspace, exist_ok=True)
        os.makedirs(self.outside, exist_ok=True)
        payload = dict(IDS, workerId="w1", workspaceRoot=self.workspace)
        if mode is not None:
            payload["browserMode"] = mode
        assert "ok" in client.desktop({"command": "worker.start", "payload": payload})

    def call(self, tool, args, timeout=90):
        return tool_call(self.client, tool, args, timeout=timeout)

    def browser(self, tool, args=None, timeout=90, **extra):
        return self.call("browser_mcp_call", dict(extra, toolName=tool, args=args or {}), timeout)


@pytest.fixture
def stealth(start_host, bridge_env, host_root):
    client = start_host(bridge_env).client()
    yield Bridged(client, host_root)
    client.close()


def planted(b):
    """Plants what the refused paths point at: a secret outside, a link to the outside folder, a
    dangling link into it and the application's data folder. Answers the path table: (name, the
    path as the worker writes it, the expected error text or its start)."""
    write_text(os.path.join(b.outside, "secret.txt"), "secret")
    os.symlink(b.outside, os.path.join(b.workspace, "out-link"))
    # One dangling link for each kind of file the roads name (a read, a screenshot, a document).
    for extension in (".txt", ".png", ".html"):
        os.symlink(os.path.join(b.outside, "gone" + extension), os.path.join(b.workspace, "dangling" + extension))
    app_data = os.path.join(b.root, "data", "com.velkor.desktop")
    assert os.path.isdir(app_data)
    return [
        ("dot-dot", "../outside/secret.txt"),
        ("absolute", os.path.join(b.outside, "secret.txt")),
        ("linked-folder", "out-link/secret.txt"),
        ("dangling-link", "dangling.txt"),
        ("app-data", os.path.join(app_data, "runtime", "secret.txt")),
    ]


def refused(text):
    """A containment refusal, bare (a file to write) or as "Requested path is not accessible: ..."
    (a file to read, which must exist: a dangling link names nothing there is to read)."""
    missing = text.startswith("Requested path is not accessible: Failed to resolve ") and text.endswith(
        ": No such file or directory")
    return LEAVES in text or OUTSIDE in text or missing


def snapshot(folder):
    found = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            found[path] = os.lstat(path).st_mtime_ns
    return found


def test_one_path_table_for_every_bridge(stealth, host_root):
    b = stealth
    table = planted(b)
    app_data = os.path.join(b.root, "data", "com.velkor.desktop")
    before = snapshot(b.outside)
    roads = [
        ("document", lambda p: b.call("artifact.create_document", {"path": p[:-4] + ".html", "title": "x"})),
        ("upload", lambda p: b.browser("browser.file_upload", {"paths": [p]})),
        ("upload-path", lambda p: b.browser("browser.file_upload", {"path": p})),
        ("screenshot", lambda p: b.browser("browser.screenshot", {"filePath": p[:-4] + ".png"})),
        ("file-url", lambda p: b.browser("browser.navigate", {"url": "file://" + os.path.join(b.workspace, p)})),
        ("view-source", lambda p: b.browser("browser.navigate",
                                            {"url": "View-Source:FILE://" + os.path.join(b.workspace, p)})),
        ("filename", lambda p: b.browser("browser.run_code", {"filename": p})),
    ]
    for road, run in roads:
        for name, path in table:
            reply = run(path)
            assert "error" in reply and refused(reply["error"]), (road, name, reply)
    # Nothing was read or written, and no runtime was started for a refused call.
    assert bridges(host_root) == {}
    assert snapshot(b.outside) == before
    # The host keeps writing its own documents there; none of the names the calls gave appeared.
    assert [name for name in os.listdir(os.path.join(app_data, "runtime")) if name.startswith("secret")] == []
    assert sorted(os.listdir(b.workspace)) == ["dangling.html", "dangling.png", "dangling.txt", "out-link"]


def test_stealth_calls_cancel_and_workspace_files(stealth, host_root):
    b = stealth
    # Cancel with nothing running answers the fixed object.
    assert b.call("browser_mcp_cancel", {})["ok"] == {"cancelled": True, "ok": True, "output": CANCELLED,
                                                     "requestId": None, "sessionId": "velkor-managed-b1"}
    listed = b.call("browser_mcp_list_tools", {})["ok"]
    assert listed["output"] == "Discovered 26 tool(s)" and len(listed["data"]["tools"]) == 26
    # "browserMode" in the tool's arguments is not read: the worker's session says stealth.
    answer = b.browser("browser.tab_list", {"browserMode": "user-chrome"}, browserMode="user-chrome")
    assert answer["ok"]["ok"] is True, answer
    assert set(bridges(host_root)) == {"velkor-managed-b1"}
    # A workspace file is uploaded; one outside is refused before the runtime sees anything.
    write_text(os.path.join(b.workspace, "upload-me.txt"), "upload me")
    assert b.browser("browser.file_upload", {"paths": ["upload-me.txt"]})["ok"] == {"ok": True,
                                                                                    "output": "Uploaded 1 file(s)"}
    write_text(os.path.join(b.outside, "key.pem"), "private")
    assert b.browser("browser.file_upload", {"paths": ["upload-me.txt", os.path.join(b.outside, "key.pem")]}).get(
        "error") == "Requested path is not accessible: " + OUTSIDE + os.path.join(b.outside, "key.pem")
    # A cancel during a call ends that call and its runtime.
    evaluated = os.path.join(host_root, "evaluated.txt")
    write_text(os.path.join(host_root, "double-plan.json"),
               json.dumps({"evaluate_delay_seconds": 20, "record_evaluate": evaluated}))
    b.call("browser_mcp_cancel", {})
    slow = b.client.start_invoke("desktop_invoke", {"request": {"command": "worker.tool.call", "payload": dict(
        IDS, workerId="w1", toolName="browser_mcp_call", args={"toolName": "browser.evaluate",
                                                               "args": {"script": "1"}})}})
    eventually(lambda: "velkor-managed-b1" in bridges(host_root), timeout=60)
    # The call has reached the bridge once the page evaluates its script, and sleeps there.
    eventually(lambda: os.path.exists(evaluated) and read_text(evaluated).splitlines() == ["1"], timeout=60)
    cancelled = b.call("browser_mcp_cancel", {"requestId": "r1"})["ok"]
    assert cancelled["requestId"] == "r1" and cancelled["cancelled"] is True
    # Left alone, the call would answer the evaluation after its 20 s, before the bridge's own
    # 25-s answer for a stuck action: a failure is the cancel's, however long it took.
    reply = b.client.reply_for(slow, timeout=120)
    assert "error" in reply or reply["ok"]["ok"] is False, reply
    assert poll(lambda: bridges(host_root) == {}, timeout=20)


# --- Personal Chrome -------------------------------------------------------------------------------

def page_titles(browser):
    """The titles of the browser's pages, as its DevTools endpoint reports them."""
    with open(browser.port_file, encoding="ascii") as f:
        port = int(f.readline())
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as reply:
        return [target["title"] for target in json.load(reply) if target.get("type") == "page"]


@pytest.fixture
def personal(start_host, host_env, chromium):  # noqa: F811
    host_env["CHROME_DEVTOOLS_MCP_NO_UPDATE_CHECKS"] = "1"
    host_env["CHROME_DEVTOOLS_MCP_NO_USAGE_STATISTICS"] = "1"
    host_env.pop("VELKOR_RESOURCE_DIR", None)
    client = start_host(host_env).client()
    set_permissions(client, browserAutomation="granted")
    yield Bridged(client, os.path.dirname(host_env["HOME"]), mode="user-chrome"), chromium
    client.close()


def test_personal_chrome_worker_road(personal, pages):  # noqa: F811
    b, browser = personal
    assert b.call("browser_mcp_cancel", {"requestId": 3})["ok"] == {
        "cancelled": True, "ok": True, "output": CANCELLED, "requestId": 3, "sessionId": "b1::w1"}
    listed = b.call("browser_mcp_list_tools", {})["ok"]
    assert listed["output"] == "Discovered 26 tool(s)"
    # Refused paths start nothing.
    for name, path in planted(b):
        reply = b.browser("browser.file_upload", {"paths": [path]})
        assert "error" in reply and refused(reply["error"]), (name, reply)
        reply = b.browser("browser.screenshot", {"filePath": path[:-4] + ".png"})
        assert "error" in reply and refused(reply["error"]), (name, reply)
    assert devtools_servers(browser.home) == []
    # "browserMode" in the arguments does not turn the worker's Personal Chrome into stealth.
    navigated = b.browser("browser.navigate", {"url": pages + "personal_chrome.html", "browserMode": "stealth"},
                          browserMode="stealth")
    assert navigated.get("ok", {}).get("ok") is True, navigated
    assert len(devtools_servers(browser.home)) == 1
    # A workspace file named relatively arrives in the page.
    write_text(os.path.join(b.workspace, "upload-me.txt"), "twelve bytes")
    ref = uid_of(b.browser("browser.snapshot")["ok"]["output"], r'^button "Upload"')
    uploaded = b.browser("browser.file_upload", {"ref": ref, "paths": ["upload-me.txt"]})
    assert uploaded.get("ok", {}).get("ok") is True, uploaded
    body = fenced(b.browser("browser.evaluate", {"function": "() => document.body.innerText"})["ok"]["output"])
    assert "uploaded upload-me.txt 12" in body, body
    # A screenshot named inside the workspace is written there.
    shot = b.browser("browser.screenshot", {"filePath": "shots/page.png", "fullPage": False})
    assert shot.get("ok", {}).get("ok") is True, shot
    assert png_size(open(os.path.join(b.workspace, "shots", "page.png"), "rb").read())[0] > 0
    # A cancel during a call ends that call.
    slow = b.client.start_invoke("desktop_invoke", {"request": {"command": "worker.tool.call", "payload": dict(
        IDS, workerId="w1", toolName="browser_mcp_call",
        args={"toolName": "browser.evaluate",
              "args": {"function": "() => { document.title = 'evaluating'; "
                                   "return new Promise(done => setTimeout(done, 20000)); }"}})}})
    # The call has reached the page once its title says so, and waits there.
    eventually(lambda: "evaluating" in page_titles(browser), timeout=60)
    assert b.call("browser_mcp_cancel", {})["ok"]["cancelled"] is True
    # Left alone, the call would answer the evaluation after its 20 s: a failure is the cancel's,
    # however long it took.
    reply = b.client.reply_for(slow, timeout=120)
    assert "error" in reply or reply["ok"]["ok"] is False, reply
    assert poll(lambda: devtools_servers(browser.home) == [], timeout=30)
    assert browser.running()
