"""Listing the configured MCP servers and opening their file, driven over the host's socket."""
import json
import os
import stat
import time

import pytest


from conftest import runtime_dir


def write_store(host_root, document):
    folder = runtime_dir(host_root)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "mcp.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(document if isinstance(document, str) else json.dumps(document))
    return path


def read_store(host_root):
    with open(os.path.join(runtime_dir(host_root), "mcp.json"), encoding="utf-8") as f:
        return json.load(f)


NULL_AUTH = {"mode": "none", "token": None, "headerName": None, "provider": None, "oauthAuthorizeUrl": None}

ENTRIES = {
    "fs": {"command": " npx ", "args": ["-y", 1, ""], "env": {"A": "1", "B": 2}, "timeoutMs": 1},
    "mail": {
        "name": " Mail ", "url": "https://mail.example/mcp", "presetId": "outlook", "providerFamily": "microsoft",
        "requiredScopes": [" Mail.Read ", ""], "notes": {"kept": True},
        "auth": {"mode": "clerk_oauth", "provider": "oauth_microsoft", "token": "t", "refreshToken": "secret-r",
                 "expiresAt": 123, "clientId": "c", "clientSecret": "secret-s"},
    },
    "legacy": {"auth": {"mode": "oauth", "oauthAuthorizeUrl": "https://legacy.example/v2/MCP"}, "transport": "bogus"},
    "skipped": "not an entry",
}

LISTED = {
    "fs": {
        "id": "fs", "name": "fs", "enabled": True, "transport": "stdio", "command": "npx", "args": ["-y", ""],
        "cwd": None, "env": {"A": "1"}, "url": None, "headers": {}, "timeoutMs": 2000, "auth": NULL_AUTH,
    },
    "mail": {
        "id": "mail", "name": "Mail", "enabled": True, "transport": "streamable-http", "command": "", "args": [],
        "cwd": None, "env": {}, "url": "https://mail.example/mcp", "headers": {}, "timeoutMs": 20000,
        "auth": {"mode": "clerk_oauth", "token": "t", "headerName": None, "provider": "microsoft",
                 "oauthAuthorizeUrl": None},
        "presetId": "outlook", "providerFamily": "microsoft", "requiredScopes": [" Mail.Read ", ""],
        "notes": {"kept": True},
    },
    "legacy": {
        "id": "legacy", "name": "legacy", "enabled": True, "transport": "streamable-http", "command": "", "args": [],
        "cwd": None, "env": {}, "url": "https://legacy.example/v2/MCP", "headers": {}, "timeoutMs": 20000,
        "auth": {"mode": "oauth", "token": None, "headerName": None, "provider": None, "oauthAuthorizeUrl": None},
    },
}


def test_fresh_folder_lists_nothing_and_creates_the_store(client, host_root):
    reply = client.desktop({"command": "mcp.servers.list"})
    assert reply["ok"] == {}
    assert read_store(host_root) == {"mcpServers": {}}


@pytest.mark.parametrize("wrapped", [False, True], ids=["bare-map", "wrapped"])
def test_hand_written_store_is_listed_normalised(client, host_root, wrapped):
    document = {"mcpServers": ENTRIES} if wrapped else ENTRIES
    write_store(host_root, document)
    reply = client.desktop({"command": "mcp.servers.list"})
    assert reply.get("ok") == LISTED, reply
    assert "secret" not in json.dumps(reply)
    # Listing never rewrites the file.
    assert read_store(host_root) == document


def test_broken_store_fails_and_is_kept(client, host_root):
    path = write_store(host_root, '{"mcpServers": ')
    for command in ("mcp.servers.list", "mcp.config.open"):
        reply = client.desktop({"command": command})
        assert reply["error"].startswith(f"Failed to parse {path}: "), reply
    with open(path, encoding="utf-8") as f:
        assert f.read() == '{"mcpServers": '


@pytest.fixture
def opener_log(host_root):
    return os.path.join(host_root, "opened")


@pytest.fixture
def opener_host(start_host, host_env, host_root, opener_log):
    """A host whose PATH starts with a fake xdg-open that records its arguments, one per line."""
    bin_dir = os.path.join(host_root, "bin")
    os.makedirs(bin_dir)
    script = os.path.join(bin_dir, "xdg-open")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{opener_log}.tmp" && mv "{opener_log}.tmp" "{opener_log}"\n')
    os.chmod(script, stat.S_IRWXU)
    # Every standard folder is named after the fake one, so the host's PATH rebuild finds nothing
    # new to put in front of it.
    standard = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    host_env["PATH"] = ":".join(p for p in (bin_dir, host_env.get("PATH", ""), standard) if p)
    return start_host(host_env)


def wait_for_file(path, deadline_seconds=30):
    deadline = time.monotonic() + deadline_seconds
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    with open(path, encoding="utf-8") as f:
        return f.read()


def test_config_open_opens_the_store_file(opener_host, host_root, opener_log):
    client = opener_host.client()
    try:
        reply = client.desktop({"command": "mcp.config.open"})
    finally:
        client.close()
    path = os.path.join(runtime_dir(host_root), "mcp.json")
    assert reply["ok"] == {"ok": True, "path": path}
    assert read_store(host_root) == {"mcpServers": {}}
    assert wait_for_file(opener_log) == path + "\n"


@pytest.mark.parametrize("servers", [{"a": {"command": "npx"}}, {"mcpServers": {"a": {"command": "npx"}}}])
def test_update_with_a_bare_or_wrapped_map_stores_the_same(client, host_root, servers):
    runtime = runtime_dir(host_root)
    reply = client.desktop({"command": "mcp.servers.update", "payload": {"servers": servers}})
    assert reply["ok"] == {"a": {"command": "npx"}}
    with open(os.path.join(runtime, "mcp.json"), encoding="utf-8") as f:
        assert json.load(f) == {"mcpServers": {"a": {"command": "npx"}}}
    with open(os.path.join(runtime, "settings.json"), encoding="utf-8") as f:
        assert json.load(f)["mcpServers"] == {"a": {"command": "npx"}}
    listed = client.desktop({"command": "mcp.servers.list"})["ok"]
    assert listed["a"]["transport"] == "stdio" and listed["a"]["command"] == "npx"


@pytest.mark.parametrize("payload", [{"servers": [1]}, {"servers": "x"}])
def test_update_refuses_a_map_that_is_not_an_object(client, host_root, payload):
    reply = client.desktop({"command": "mcp.servers.update", "payload": payload})
    assert reply["error"] == "mcp.servers.update expects an object or an object with mcpServers."
    assert not os.path.exists(os.path.join(runtime_dir(host_root), "settings.json"))


def test_update_without_servers_empties_the_map(client):
    client.desktop({"command": "mcp.servers.update", "payload": {"servers": {"a": {}}}})
    assert client.desktop({"command": "mcp.servers.update", "payload": {}})["ok"] == {}
    assert client.desktop({"command": "mcp.servers.list"})["ok"] == {}
