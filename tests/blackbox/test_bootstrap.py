"""desktop_bootstrap over the socket: the payload, its event, and the documents it creates."""
import json
import os

import pytest


from conftest import runtime_dir
from conftest import write_text as write


DEFAULT_PLUGINS = [
    {"id": "plugin-shell", "name": "Shell access", "description": "Run local commands through the supervised runtime.",
     "scope": "local", "enabledByDefault": True, "permissions": ["shell", "workspace"]},
    {"id": "plugin-git", "name": "Git lane", "description": "Branch, diff, and review artifacts inside the board.",
     "scope": "local", "enabledByDefault": True, "permissions": ["git"]},
    {"id": "plugin-remote", "name": "Remote worker", "description": "Handoff bounded jobs to the cloud worker queue.",
     "scope": "cloud", "enabledByDefault": False, "permissions": ["network"]},
]
DEFAULT_AUTOMATIONS = [
    {"id": "automation-release-digest", "name": "Release digest", "scheduleLabel": "Weekdays at 9:00 AM",
     "workspaceId": "workspace-core", "status": "ACTIVE", "target": "board-command-launch"},
    {"id": "automation-approval-sweep", "name": "Approval sweep", "scheduleLabel": "Every 4 hours",
     "workspaceId": "workspace-core", "status": "PAUSED", "target": "board-release-ops"},
]
GROUPS = ["browserAutomation", "clipboard", "desktopInput", "filesystem", "git", "mcpServers", "processControl",
          "screenStream", "screenshot", "shell"]


def test_fresh_folder_payload_event_and_documents(client, host_root):
    reply = client.invoke("desktop_bootstrap")
    payload = reply["ok"]
    assert sorted(payload) == ["automations", "boards", "events", "fatalError", "permissions", "plugins", "session",
                               "settings", "snapshot", "state", "workspaces"]
    assert payload["state"] == "needs_auth" and payload["session"] is None
    assert payload["permissions"] == {g: "granted" for g in GROUPS}
    assert payload["workspaces"] == [] and payload["boards"] == []
    assert payload["snapshot"] is None and payload["events"] == []
    assert payload["plugins"] == DEFAULT_PLUGINS and payload["automations"] == DEFAULT_AUTOMATIONS
    assert payload["fatalError"] is None
    assert len(payload["settings"]) == 40
    # The event carries the same payload and was sent before the reply.
    bootstrapped = [e for e in client.events if e["event"] == "desktop.app.bootstrapped"]
    assert len(bootstrapped) == 1 and bootstrapped[0]["payload"] == payload

    rt = runtime_dir(host_root)
    assert sorted(os.listdir(rt)) == ["automations.json", "boards.json", "mcp.json", "permissions.json",
                                      "plugins.json", "workspaces.json"]
    for name, value in [("permissions.json", payload["permissions"]), ("boards.json", []),
                        ("plugins.json", DEFAULT_PLUGINS), ("automations.json", DEFAULT_AUTOMATIONS)]:
        with open(os.path.join(rt, name), encoding="utf-8") as f:
            assert f.read() == json.dumps(value, indent=2, sort_keys=True), name
    with open(os.path.join(rt, "mcp.json"), encoding="utf-8") as f:
        assert json.load(f) == {"mcpServers": {}}


@pytest.mark.parametrize("text, state, session", [
    ("null", "ready", None),
    ("{}", "ready", {}),
    ('{"token":"t"}', "ready", {"token": "t"}),
    ("  \n", "needs_auth", None),
])
def test_session_document_decides_the_state(client, host_root, text, state, session):
    write(os.path.join(runtime_dir(host_root), "session.json"), text)
    payload = client.invoke("desktop_bootstrap")["ok"]
    assert payload["state"] == state and payload["session"] == session


def test_damaged_session_fails_the_bootstrap_without_an_event(client, host_root):
    path = os.path.join(runtime_dir(host_root), "session.json")
    write(path, "{")
    error = client.invoke("desktop_bootstrap")["error"]
    assert error.startswith(f"Failed to parse {path}: ")
    assert not [e for e in client.events if e["event"] == "desktop.app.bootstrapped"]
    with open(path, encoding="utf-8") as f:
        assert f.read() == "{"


def test_last_opened_board_is_trimmed(client, host_root):
    rt = runtime_dir(host_root)
    write(os.path.join(rt, "settings.json"), json.dumps({"lastOpenedBoardId": "  board-7 "}))
    write(os.path.join(rt, "snapshots", "board-7.json"), '{"nodes":[1]}')
    write(os.path.join(rt, "events", "board-7.json"), '[{"e":1}]')
    payload = client.invoke("desktop_bootstrap")["ok"]
    assert payload["snapshot"] == {"nodes": [1]} and payload["events"] == [{"e": 1}]


@pytest.mark.parametrize("board", ['"   "', "5", '"../outside"'])
def test_values_that_name_no_board(client, host_root, board):
    rt = runtime_dir(host_root)
    write(os.path.join(rt, "settings.json"), '{"lastOpenedBoardId": %s}' % board)
    write(os.path.join(host_root, "data", "com.velkor.desktop", "outside.json"), '{"secret":1}')
    payload = client.invoke("desktop_bootstrap")["ok"]
    assert payload["snapshot"] is None and payload["events"] == []


def test_catalogues_are_returned_as_stored_or_reset_when_damaged(client, host_root):
    rt = runtime_dir(host_root)
    write(os.path.join(rt, "plugins.json"), '{"not": "an array"}')
    write(os.path.join(rt, "automations.json"), "[1,")
    payload = client.invoke("desktop_bootstrap")["ok"]
    assert payload["plugins"] == {"not": "an array"}
    assert payload["automations"] == DEFAULT_AUTOMATIONS
    assert any(n.startswith("automations.corrupt.") and n.endswith(".bak") for n in os.listdir(rt))
