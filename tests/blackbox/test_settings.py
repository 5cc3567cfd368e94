"""The settings commands over the host's socket, checked against the files they leave behind."""
import json
import os

import pytest

from conftest import runtime_dir

SETTINGS_KEY_COUNT = 40


@pytest.fixture
def runtime(host, host_root):
    return runtime_dir(host_root)


def read(client):
    reply = client.desktop({"command": "settings.read"})
    assert "ok" in reply, reply
    return reply["ok"]


def write(client, payload):
    request = {"command": "settings.write"}
    if payload is not None:
        request["payload"] = payload
    reply = client.desktop(request)
    assert "ok" in reply, reply
    return reply["ok"]


def snapshot(path):
    """Content and identity of a file, to tell whether it was replaced."""
    with open(path, "rb") as f:
        content = f.read()
    st = os.stat(path)
    return content, st.st_mtime_ns, st.st_ino


def load(path):
    with open(path, "rb") as f:
        return json.load(f)


def test_write_then_read_round_trips_and_completes(client, runtime):
    defaults = read(client)
    assert len(defaults) == SETTINGS_KEY_COUNT
    assert not os.path.exists(os.path.join(runtime, "settings.json"))
    assert load(os.path.join(runtime, "mcp.json")) == {"mcpServers": {}}

    sent = {"theme": "light", "canvasDotsBrightness": 70, "zExtra": [1, "two"], "openrouterApiKey": "sk-or"}
    stored = write(client, {"settings": sent})
    assert stored == {"theme": "light", "canvasDotsBrightness": 70, "zExtra": [1, "two"]}
    assert load(os.path.join(runtime, "settings.json")) == stored

    answer = read(client)
    assert len(answer) == SETTINGS_KEY_COUNT + 1
    assert answer == dict(defaults, **stored)
    assert load(os.path.join(runtime, "settings.json")) == answer


def test_server_changes_rewrite_mcp_json_and_theme_changes_do_not(client, runtime):
    settings_path = os.path.join(runtime, "settings.json")
    mcp_path = os.path.join(runtime, "mcp.json")
    current = read(client)

    servers = {"fs": {"command": "npx", "args": ["-y", "server-fs"]}}
    current["mcpServers"] = servers
    write(client, {"settings": current})
    assert load(mcp_path) == {"mcpServers": servers}
    assert load(settings_path)["mcpServers"] == servers

    before = snapshot(mcp_path)
    current["theme"] = "light"
    assert write(client, {"settings": current}) == current
    assert load(settings_path)["theme"] == "light"
    assert snapshot(mcp_path) == before

    # Saving the same document again replaces neither file.
    settings_before = snapshot(settings_path)
    write(client, {"settings": current})
    assert snapshot(settings_path) == settings_before
    assert snapshot(mcp_path) == before


@pytest.mark.parametrize("payload", [None, {}, {"other": 1}, ["settings", {"theme": "light"}]])
def test_write_without_settings_stores_the_defaults(client, runtime, payload):
    defaults = read(client)
    write(client, {"settings": {"theme": "light", "mcpServers": {"a": {}}}})

    assert write(client, payload) == defaults
    assert load(os.path.join(runtime, "settings.json")) == defaults
    assert load(os.path.join(runtime, "mcp.json")) == {"mcpServers": {}}
    assert read(client) == defaults


def test_null_settings_are_stored_as_sent_and_read_as_defaults(client, runtime):
    defaults = read(client)
    assert write(client, {"settings": None}) is None
    assert load(os.path.join(runtime, "settings.json")) is None
    assert read(client) == defaults


def test_damaged_settings_fail_reads_until_a_write_replaces_them(client, runtime):
    settings_path = os.path.join(runtime, "settings.json")
    os.makedirs(runtime, exist_ok=True)
    with open(settings_path, "w") as f:
        f.write('{"theme": ')
    reply = client.desktop({"command": "settings.read"})
    assert reply["error"].startswith(f"Failed to parse {settings_path}: ")

    assert write(client, {"settings": {"theme": "light"}}) == {"theme": "light"}
    backups = [n for n in os.listdir(runtime) if n.startswith("settings.corrupt.") and n.endswith(".bak")]
    assert len(backups) == 1
    with open(os.path.join(runtime, backups[0])) as f:
        assert f.read() == '{"theme": '
    assert read(client)["theme"] == "light"
