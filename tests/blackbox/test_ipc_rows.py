"""The IPC rows of browser automation and desktop control, and the router's desktop and system
permission commands: argument reading, gates, and their answers on a host without a display."""
import json
import os
import time

import pytest

from conftest import connected, running_host, runtime_dir, write_text

NO_SAVED_DATA = "This browser profile has no saved data yet. Open it and sign in first."
NO_IMPORT_SOURCE = "Choose a profile backup folder to import."
NO_DISPLAY = "no X11 display: DISPLAY is not set"
WINDOW_LISTING = (f"Enumerating Linux windows through the X11 display failed: {NO_DISPLAY}. Desktop control needs an "
                  "X11 display: run the host in an X11 session, or set DISPLAY for XWayland.")
SCREEN_CAPTURE = f"Failed to enumerate monitors: {NO_DISPLAY}"
CURSOR = "The native cursor position is unavailable."

DENIED = "Browser automation is denied in desktop permissions."
ASK_FIRST = "Browser automation is set to Ask first. Grant the permission in Settings before retrying."
NOT_CONFIGURED = "Browser automation is not configured with a valid desktop permission state."

ZIZUDI_NAMES = ["desktop.act", "desktop.capabilities", "desktop.crop", "desktop.inspect", "desktop.live.health",
                "desktop.observe", "desktop.query", "desktop.transaction", "desktop.watch"]
SYSTEM_PERMISSIONS = ["permissions.system.status", "permissions.system.requestAccessibility",
                      "permissions.system.requestScreenRecording", "permissions.system.openAccessibilitySettings",
                      "permissions.system.openScreenRecordingSettings"]


NO_DISPLAY_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY")


@pytest.fixture
def host_env(host_env):
    """No display at all, whatever the test run's own session has."""
    return {k: v for k, v in host_env.items() if k not in NO_DISPLAY_VARIABLES}


@pytest.fixture(scope="module")
def shared_host():
    """One host for the rows that only ask: they change nothing it holds. A test that changes a
    permission, a setting or the input policy takes a host of its own (`own_client`)."""
    with running_host(without=NO_DISPLAY_VARIABLES) as host:
        yield host


@pytest.fixture
def client(shared_host):
    yield from connected(shared_host)


@pytest.fixture
def own_client(host):
    yield from connected(host)


def invalid(command, key, reason):
    return f"invalid args `{key}` for command `{command}`: {reason}"


def missing(command, key):
    return invalid(command, key, f"command {command} missing required key {key}")


def not_started(session):
    return f"Camoufox browser session {session} is not started."


def set_browser_permission(client, state):
    reply = client.desktop({"command": "permissions.update", "payload": {"permissions": {"browserAutomation": state}}})
    assert reply["ok"]["browserAutomation"] == state


def capture_lines(host, monitor):
    return sum(1 for line in list(host.stderr_lines) if line == f"[Desktop] Capturing screen monitor {monitor}")


def expect_capture_line(host, monitor, before):
    deadline = time.monotonic() + 10
    while capture_lines(host, monitor) <= before and time.monotonic() < deadline:
        time.sleep(0.02)
    assert capture_lines(host, monitor) == before + 1


# Input policy

EMPTY_POLICY = {"allow": [], "deny": []}


def test_input_policy_is_normalised_and_replaced_whole(own_client):
    assert own_client.invoke("desktop_input_policy_get", {})["ok"] == EMPTY_POLICY
    steps = [
        ({"allow": [" Safari ", "safari", "", "Zed"]}, {"allow": ["safari", "zed"], "deny": []}),
        ({"allow": ["\u00c9DIT", "\u00a0b\u3000"], "deny": ["Terminal", "terminal "]},
         {"allow": ["b", "\u00e9dit"], "deny": ["terminal"]}),
        # A list that is not given, or given as null, empties its set.
        ({"deny": ["Code"]}, {"allow": [], "deny": ["code"]}),
        ({"allow": ["x"], "deny": None}, {"allow": ["x"], "deny": []}),
        ({}, EMPTY_POLICY),
    ]
    for args, policy in steps:
        assert own_client.invoke("desktop_input_policy_set", args)["ok"] == dict(policy, ok=True), args
        assert own_client.invoke("desktop_input_policy_get")["ok"] == policy


@pytest.mark.parametrize("args, key, reason", [
    ({"allow": "x"}, "allow", 'invalid type: string "x", expected a sequence'),
    ({"allow": ["a", 1]}, "allow", "invalid type: integer `1`, expected a string"),
    ({"allow": ["a"], "deny": {"b": 1}}, "deny", "invalid type: map, expected a sequence"),
])
def test_rejected_input_policy_leaves_it_unchanged(own_client, args, key, reason):
    stored = {"allow": ["kept"], "deny": ["also kept"]}
    assert own_client.invoke("desktop_input_policy_set", stored)["ok"] == dict(stored, ok=True)
    assert own_client.invoke("desktop_input_policy_set", args)["error"] == invalid("desktop_input_policy_set", key, reason)
    assert own_client.invoke("desktop_input_policy_get")["ok"] == stored


def test_input_policy_is_empty_after_a_restart(start_host, host_env):
    host = start_host(host_env)
    c = host.client()
    try:
        assert c.invoke("desktop_input_policy_set", {"allow": ["safari"]})["ok"]["allow"] == ["safari"]
    finally:
        c.close()
    host.stop()
    again = start_host(host_env)
    c = again.client()
    try:
        assert c.invoke("desktop_input_policy_get")["ok"] == EMPTY_POLICY
    finally:
        c.close()


# browser_mcp_call

@pytest.mark.parametrize("args, error", [
    ({"args": {}}, missing("browser_mcp_call", "toolName")),
    ({"toolName": None, "args": {}}, invalid("browser_mcp_call", "toolName", "invalid type: null, expected a string")),
    ({"sessionId": "s", "toolName": "browser.snapshot"}, missing("browser_mcp_call", "args")),
    # The first argument read is the first one reported.
    ({"sessionId": 5}, invalid("browser_mcp_call", "sessionId", "invalid type: integer `5`, expected a string")),
])
def test_browser_call_arguments_are_read_in_order(client, args, error):
    assert client.invoke("browser_mcp_call", args)["error"] == error


def test_browser_call_runs_against_the_trimmed_session(client):
    # Without a runtime the answer names the id a front-end start would have put the bridge under.
    sessions = [(" s ", "s"), ("work::w1", "work::w1"), (None, "velkor-managed"), ("", "velkor-managed"),
                ("  \t", "velkor-managed"), ("default", "velkor-managed")]
    for session, expected in sessions:
        args = {"sessionId": session, "toolName": "browser.navigate", "args": {"url": "about:blank"}}
        assert client.invoke("browser_mcp_call", args)["error"] == not_started(expected), session
    assert client.invoke("browser_mcp_call", {"toolName": "browser.navigate", "args": {}})["error"] == not_started(
        "velkor-managed")


def test_browser_call_takes_null_args_as_a_value(client):
    assert client.invoke("browser_mcp_call", {"toolName": "browser.snapshot", "args": None})["error"] == not_started(
        "velkor-managed")
    # The test build's echo tool answers what it received: null arrives as null.
    assert client.invoke("browser_mcp_call", {"toolName": "test.echo", "args": None})["ok"] is None
    assert client.invoke("browser_mcp_call", {"toolName": "test.echo", "args": {"output": "o"}})["ok"] == {
        "ok": True, "output": "o"}
    assert client.invoke("browser_mcp_call", {"toolName": "test.echo", "args": {"ok": False}})["ok"] == {"ok": False}


@pytest.mark.parametrize("state, text", [("denied", DENIED), ("prompt", ASK_FIRST)])
def test_browser_call_passes_the_permission_gate_first(own_client, state, text):
    set_browser_permission(own_client, state)
    assert own_client.invoke("browser_mcp_call", {"toolName": "test.panic", "args": {}})["error"] == text
    # Global auto-approve passes the gate without looking at the permissions.
    assert "ok" in own_client.desktop({"command": "settings.write", "payload": {"settings": {"globalAutoApprove": True}}})
    assert own_client.invoke("browser_mcp_call", {"toolName": "x", "args": {}})["error"] == not_started("velkor-managed")


@pytest.mark.parametrize("stored", [{"shell": "granted"}, {"browserAutomation": "maybe"}, {"browserAutomation": True}])
def test_browser_call_with_an_unknown_permission_state(own_client, host_root, stored):
    assert own_client.desktop({"command": "permissions.list"})["ok"]
    write_text(os.path.join(runtime_dir(host_root), "permissions.json"), json.dumps(stored))
    assert own_client.invoke("browser_mcp_call", {"toolName": "x", "args": {}})["error"] == NOT_CONFIGURED


def test_panicking_browser_tool_answers_its_own_call_only(client):
    error = client.invoke("browser_mcp_call", {"toolName": "test.panic", "args": {}})["error"]
    assert error.startswith("Panicked: ") and "browser tool panic requested" in error
    assert client.invoke("browser_mcp_call", {"sessionId": " s ", "toolName": "x", "args": 1})["error"] == not_started(
        "s")
    assert client.desktop(["system.arch"])["ok"] == "x86_64"


# Browser profiles

PROFILE_CALLS = [
    ("browser_profile_export", {}, NO_SAVED_DATA),
    ("browser_profile_export", {"sessionId": "p", "profileName": "Work"}, NO_SAVED_DATA),
    ("browser_profile_import", {"sourcePath": "  "}, NO_IMPORT_SOURCE),
    ("browser_profile_reset", {"sessionId": "p"}, None),
]


@pytest.mark.parametrize("command, args, error", PROFILE_CALLS)
def test_profile_commands_gate_then_answer(own_client, command, args, error):
    reply = own_client.invoke(command, args)
    assert reply.get("error") == error
    set_browser_permission(own_client, "denied")
    assert own_client.invoke(command, args)["error"] == DENIED


@pytest.mark.parametrize("command, args, error", [
    ("browser_profile_import", {"sessionId": "p"}, missing("browser_profile_import", "sourcePath")),
    ("browser_profile_import", {"sourcePath": 1}, invalid("browser_profile_import", "sourcePath",
                                                          "invalid type: integer `1`, expected a string")),
    ("browser_profile_export", {"profileName": ["x"]}, invalid("browser_profile_export", "profileName",
                                                               "invalid type: sequence, expected a string")),
    ("browser_profile_reset", {"sessionId": False}, invalid("browser_profile_reset", "sessionId",
                                                            "invalid type: boolean `false`, expected a string")),
])
def test_profile_arguments_are_rejected_before_any_work(own_client, command, args, error):
    set_browser_permission(own_client, "denied")
    assert own_client.invoke(command, args)["error"] == error


# Main-thread rows

MAIN_THREAD_ROWS = [
    ("browser_mcp_start", {"autoConnect": True}, missing("browser_mcp_start", "mode")),
    ("browser_mcp_start", {"sessionId": 1, "mode": "x"},
     invalid("browser_mcp_start", "sessionId", "invalid type: integer `1`, expected a string")),
    ("browser_mcp_start", {"mode": "x", "cdpEndpoint": 2},
     invalid("browser_mcp_start", "cdpEndpoint", "invalid type: integer `2`, expected a string")),
    ("browser_mcp_start", {"mode": "x", "profileDirectory": None, "autoConnect": "yes"},
     invalid("browser_mcp_start", "autoConnect", 'invalid type: string "yes", expected a boolean')),
    ("browser_mcp_start", {"mode": "x", "visible": 1},
     invalid("browser_mcp_start", "visible", "invalid type: integer `1`, expected a boolean")),
    ("browser_mcp_stop", {"sessionId": []}, invalid("browser_mcp_stop", "sessionId",
                                                     "invalid type: sequence, expected a string")),
    ("desktop_list_windows", {}, WINDOW_LISTING),
    ("desktop_capture_screen", {}, missing("desktop_capture_screen", "monitorIndex")),
    ("desktop_capture_screen", {"monitorIndex": "0"},
     invalid("desktop_capture_screen", "monitorIndex", 'invalid type: string "0", expected u32')),
    ("desktop_capture_screen", {"monitorIndex": -1},
     invalid("desktop_capture_screen", "monitorIndex", "invalid value: integer `-1`, expected u32")),
    ("desktop_capture_screen", {"monitorIndex": 1.5},
     invalid("desktop_capture_screen", "monitorIndex", "invalid type: floating point `1.5`, expected u32")),
    ("desktop_capture_screen", {"monitorIndex": 4294967296},
     invalid("desktop_capture_screen", "monitorIndex", "invalid value: integer `4294967296`, expected u32")),
    ("desktop_get_focus_window", {"anything": 1}, "desktop_get_focus_window is not yet implemented on Linux."),
    ("screen_control_cursor_set_active", {"active": True}, CURSOR),
    ("screen_control_cursor_set_active", {"active": "true"},
     invalid("screen_control_cursor_set_active", "active", 'invalid type: string "true", expected a boolean')),
    ("screen_control_cursor_set_active", {}, missing("screen_control_cursor_set_active", "active")),
    ("desktop_restart_as_administrator", {}, "Administrator relaunch is only available on Windows."),
    ("Desktop_list_windows", {}, "Command Desktop_list_windows not found"),
    ("Browser_mcp_call", {"toolName": "x", "args": {}}, "Command Browser_mcp_call not found"),
]


def test_main_thread_rows(client):
    for command, args, error in MAIN_THREAD_ROWS:
        assert client.invoke(command, args)["error"] == error, (command, args)


def test_the_cursor_switches_off_without_a_display(client):
    assert client.invoke("screen_control_cursor_set_active", {"active": False})["ok"] == {"active": False}


def test_browser_start_gate_comes_after_its_arguments(own_client):
    set_browser_permission(own_client, "prompt")
    assert own_client.invoke("browser_mcp_start", {"autoConnect": True})["error"] == missing("browser_mcp_start", "mode")
    assert own_client.invoke("browser_mcp_start", {"mode": "user-chrome", "autoConnect": True})["error"] == ASK_FIRST
    # Stop and status are not gated.
    assert own_client.invoke("browser_mcp_stop", {"sessionId": "s"})["ok"] == {
        "invalidatedWorkerSessions": 0, "ok": True, "profileUpdated": True}
    assert own_client.invoke("browser_mcp_status")["ok"]["status"] == "stopped"


def test_ipc_capture_names_its_monitor_on_standard_error(shared_host, client):
    for monitor in [0, 70000, 4294967295]:
        before = capture_lines(shared_host, monitor)
        assert client.invoke("desktop_capture_screen", {"monitorIndex": monitor})["error"] == SCREEN_CAPTURE
        expect_capture_line(shared_host, monitor, before)


def test_rejected_capture_prints_nothing(shared_host, client):
    def captures():
        return [line for line in list(shared_host.stderr_lines) if line.startswith("[Desktop] Capturing")]

    # The host is the module's: earlier tests' captures are already there.
    before = captures()
    client.invoke("desktop_capture_screen", {"monitorIndex": -1})
    client.invoke("desktop_capture_screen", {"monitorIndex": "3"})
    assert client.desktop(["system.arch"])["ok"] == "x86_64"
    assert captures() == before


# Router rows

def test_router_capture_reads_the_monitor_leniently(shared_host, client):
    cases = [({"monitorIndex": -1}, 0), ({"monitorIndex": 1.5}, 0), ({"monitorIndex": "2"}, 0), (None, 0),
             ({"monitorIndex": 3}, 3), ({"monitorIndex": 4294967297}, 1)]
    for payload, monitor in cases:
        before = capture_lines(shared_host, monitor)
        assert client.desktop({"command": "desktop.captureScreen", "payload": payload})["error"] == SCREEN_CAPTURE
        expect_capture_line(shared_host, monitor, before)


def test_zizudi_commands_reach_the_desktop_runtime(client):
    for name in ZIZUDI_NAMES:
        for request in ({"command": name, "payload": {"action": "click", "x": 1}}, [name]):
            answer = client.desktop(request)["ok"]
            if name == "desktop.capabilities":
                assert answer["platform"] == "linux"
            elif name == "desktop.live.health":
                assert answer["running"] is True
            else:
                assert answer["ok"] is False and answer["error"]["code"] in (
                    "invalid_request", "backend_unavailable", "not_supported"), (name, answer)


def test_router_desktop_and_system_permission_rows(client):
    answers = [
        ("permissions.system.status",
         {"ok": {"accessibility": False, "allGranted": False, "platform": "linux", "screenRecording": False}}),
        ("permissions.system.requestAccessibility", {"ok": {"granted": False, "prompted": False}}),
        ("permissions.system.requestScreenRecording", {"ok": {"granted": False, "requested": False}}),
        ("permissions.system.openAccessibilitySettings", {"ok": {"ok": True}}),
        ("permissions.system.openScreenRecordingSettings", {"ok": {"ok": True}}),
        ("desktop.getFocusWindow", {"ok": {"processName": "", "title": ""}}),
        ("desktop.listWindows", {"error": WINDOW_LISTING}),
        ("desktop.Act", {"error": "Unsupported desktop command: desktop.Act"}),
        ("permissions.system", {"error": "Unsupported desktop command: permissions.system"}),
    ]
    assert sorted(name for name, _ in answers[:5]) == sorted(SYSTEM_PERMISSIONS)
    for name, answer in answers:
        reply = client.desktop({"command": name, "payload": {"monitorIndex": 1}})
        assert {k: reply[k] for k in ("ok", "error") if k in reply} == answer, name
