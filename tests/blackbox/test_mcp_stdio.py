"""Local (stdio) MCP servers driven over the host's socket: discovery, tool calls, runtime status
and the start probe, against the pinned real servers (server-everything started by node and by
npx, server-filesystem) and the fixture server for what no real server does."""
import json
import os
import shutil
import time
import uuid

import pytest
from needs import NODE_PEERS, need_node, need_paths, need_tools

from conftest import REPO, base_env, poll, runtime_dir, write_text

NPM = os.path.join(REPO, "tests", "mcp", "npm")
MODULES = os.path.join(NPM, "node_modules", "@modelcontextprotocol")
EVERYTHING_JS = os.path.join(MODULES, "server-everything", "dist", "index.js")
FILESYSTEM_JS = os.path.join(MODULES, "server-filesystem", "dist", "index.js")
FIXTURE = os.path.join(REPO, "tests", "mcp", "fixture_server.py")
NODE = shutil.which("node")
NPX = shutil.which("npx")

needs_npm = pytest.mark.usefixtures("npm_peers")


@pytest.fixture
def npm_peers():
    need_node(NODE_PEERS, "the pinned MCP servers")
    need_tools("npx")
    need_paths(EVERYTHING_JS, FILESYSTEM_JS, what="the pinned MCP servers")

ASK_FIRST = "MCP servers is set to Ask first. Grant the permission in Settings before retrying."
DENIED_LISTING = {"errors": ["MCP servers permission is denied."], "tools": []}


def write_servers(host_root, servers):
    write_text(os.path.join(runtime_dir(host_root), "mcp.json"), json.dumps({"mcpServers": servers}))


def everything_node(**extra):
    return dict({"name": "Everything", "command": NODE, "args": [EVERYTHING_JS, "stdio"]}, **extra)


def everything_npx(marker, **extra):
    # The marker rides in the environment, which npx, its shell and node all inherit, so procfs
    # shows every process of the entry whoever started it.
    return dict({"name": "Everything npx", "command": "npx",
                 "args": ["--no-install", "@modelcontextprotocol/server-everything", "stdio"],
                 "cwd": NPM, "env": {"VELKOR_TEST_MARK": marker}}, **extra)


def fixture(name, mode, *options, log=None, marker=None, content_length=False, **extra):
    args = [FIXTURE, "--mode", mode, *options]
    if log is not None:
        args += ["--log", log]
    if content_length:
        args.append("--content-length")
        extra["framing"] = "content-length"
    entry = {"name": name, "command": "/usr/bin/python3", "args": args}
    if marker is not None:
        entry["env"] = {"VELKOR_TEST_MARK": marker}
    return dict(entry, **extra)


def processes_marked(marker):
    """Live processes (zombies have no environment left) whose environment holds the marker."""
    needle = f"VELKOR_TEST_MARK={marker}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def assert_none_left(marker):
    left = poll(lambda: not processes_marked(marker), timeout=10)
    assert left, f"processes of the entry still running: {processes_marked(marker)}"


def tools_call(client, server_id, tool, args=None, timeout=60):
    payload = {"serverId": server_id, "toolName": tool}
    if args is not None:
        payload["args"] = args
    return client.desktop({"command": "mcp.tool.call", "payload": payload}, timeout)


def worker_call(client, host_root, tool, args, timeout=60):
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    ids = {"workerId": "w1", "managerId": "m1", "boardId": "b1"}
    started = client.desktop({"command": "worker.start", "payload": dict(ids, workspaceRoot=workspace)})
    assert "ok" in started, started
    return client.desktop({"command": "worker.tool.call", "payload": dict(ids, toolName=tool, args=args)}, timeout)


def statuses(client):
    reply = client.desktop({"command": "mcp.servers.status"})
    assert "ok" in reply, reply
    return reply["ok"]


def log_methods(path):
    """The methods of every request the fixture logged, in order."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line).get("method") for line in f if line.strip()]


def set_permission(client, state):
    reply = client.desktop({"command": "permissions.update", "payload": {"permissions": {"mcpServers": state}}})
    assert reply["ok"]["mcpServers"] == state


# Real servers


@needs_npm
def test_real_servers_list_their_own_tools_and_answer_calls(start_host, host_env, host_root):
    folder = os.path.join(host_root, "files")
    write_text(os.path.join(folder, "note.txt"), "hello from a test file\n")
    marker = uuid.uuid4().hex
    write_servers(host_root, {
        "everything": everything_node(),
        "everything-npx": everything_npx(marker),
        "files": {"name": "Files", "command": NODE, "args": [FILESYSTEM_JS, folder]},
    })
    client = start_host(host_env).client()

    listed = client.desktop({"command": "mcp.tools.list"}, timeout=120)["ok"]
    assert listed["errors"] == []
    by_server = {}
    for tool in listed["tools"]:
        by_server.setdefault(tool["serverId"], []).append(tool["name"])
    assert set(by_server) == {"everything", "everything-npx", "files"}
    assert {"echo", "get-tiny-image"} <= set(by_server["everything"])
    assert by_server["everything-npx"] == by_server["everything"]
    assert "read_text_file" in by_server["files"] and "echo" not in by_server["files"]
    everything_tool = next(t for t in listed["tools"] if t["serverId"] == "everything" and t["name"] == "echo")
    assert everything_tool["serverName"] == "Everything" and everything_tool["inputSchema"]["type"] == "object"
    status = statuses(client)
    for server_id, names in by_server.items():
        assert status[server_id]["state"] == "active"
        assert status[server_id]["toolCount"] == len(names)
        assert status[server_id]["message"] == f"Reachable. Discovered {len(names)} tools."
    assert_none_left(marker)

    echo = tools_call(client, "everything", "echo", {"message": "hi"})["ok"]
    assert echo["ok"] is True and echo["output"] == "Echo: hi"
    assert echo["data"]["content"] == [{"type": "text", "text": "Echo: hi"}]
    image = tools_call(client, "everything", "get-tiny-image", {})["ok"]
    assert image["ok"] is True
    assert image["output"] == "Here's the image you requested:\nThe image above is the MCP logo."
    assert [item["type"] for item in image["data"]["content"]] == ["text", "image", "text"]
    read = tools_call(client, "files", "read_text_file", {"path": os.path.join(folder, "note.txt")})["ok"]
    assert read["ok"] is True and read["output"] == "hello from a test file\n"
    assert statuses(client)["files"]["message"] == "Tool call 'read_text_file' completed successfully."
    assert statuses(client)["files"]["toolCount"] == 1

    npx_echo = tools_call(client, "everything-npx", "echo", {"message": "hi"})["ok"]
    assert npx_echo["output"] == "Echo: hi"
    assert_none_left(marker)

    # The same through the worker tools, with each tool's argument keys.
    by_worker = worker_call(client, host_root, "mcp.call",
                            {"serverId": "everything-npx", "toolName": "echo", "arguments": {"message": "hi"}})
    assert by_worker["ok"]["output"] == "Echo: hi"
    assert_none_left(marker)
    twin = worker_call(client, host_root, "mcp_tool_call",
                       {"server_id": "files", "tool_name": "read_text_file",
                        "args": {"path": os.path.join(folder, "note.txt")}})
    assert twin["ok"]["ok"] is True and twin["ok"]["output"] == "hello from a test file\n"
    worker_listed = worker_call(client, host_root, "mcp.list", {}, timeout=120)["ok"]
    assert sorted(t["name"] for t in worker_listed["tools"]) == sorted(t["name"] for t in listed["tools"])


@needs_npm
def test_a_timed_out_npx_call_leaves_nothing_of_its_group(start_host, host_env, host_root):
    marker = uuid.uuid4().hex
    write_servers(host_root, {"slow": everything_npx(marker, name="Slow")})
    client = start_host(dict(host_env, VELKOR_TEST_MCP_CALL_TIMEOUT_S="6")).client()
    call = client.start_invoke("desktop_invoke", {"request": {"command": "mcp.tool.call", "payload": {
        "serverId": "slow", "toolName": "trigger-long-running-operation", "args": {"duration": 60, "steps": 2}}}})
    # While the call runs, the entry's processes are there to be seen.
    assert poll(lambda: processes_marked(marker), timeout=20)
    reply = client.reply_for(call, timeout=60)
    text = "MCP server 'Slow' tool 'trigger-long-running-operation' timed out after 6s"
    assert reply["error"] == text
    assert statuses(client)["slow"]["state"] == "error"
    assert statuses(client)["slow"]["message"] == text
    assert_none_left(marker)


# The fixture server


def test_discovery_hang_ends_at_the_fixed_bound_and_the_others_still_list(start_host, host_env, host_root):
    marker = uuid.uuid4().hex
    write_servers(host_root, {"hang": fixture("Hang", "hang-init", marker=marker),
                              "ok": fixture("Quick", "normal")})
    client = start_host(host_env).client()
    listed = client.desktop({"command": "mcp.tools.list"}, timeout=90)["ok"]
    text = "MCP server 'Hang' timed out during tool discovery after 22s"
    assert listed["errors"] == [f"Hang (hang): {text}"]
    assert [t["name"] for t in listed["tools"]] == ["echo", "add"]
    status = statuses(client)
    assert status["hang"]["state"] == "error" and status["hang"]["message"] == text
    assert status["ok"]["message"] == "Reachable. Discovered 2 tools."
    assert_none_left(marker)


@pytest.mark.parametrize("mode, error_part", [
    ("hang-call", "MCP server 'Fixture' tool 'echo' timed out after 2s"),
    ("rpc-error", "MCP tools/call failed: "),
    ("exit-mid-call", ""),
])
def test_a_failed_call_sent_its_tools_call_once(start_host, host_env, host_root, mode, error_part):
    log = os.path.join(host_root, "requests.log")
    marker = uuid.uuid4().hex
    write_servers(host_root, {"fx": fixture("Fixture", mode, log=log, marker=marker)})
    client = start_host(dict(host_env, VELKOR_TEST_MCP_CALL_TIMEOUT_S="2")).client()
    error = tools_call(client, "fx", "echo", {"message": "hi"})["error"]
    assert error_part in error
    if mode == "hang-call":
        assert error == error_part
    status = statuses(client)["fx"]
    assert (status["state"], status["active"], status["toolCount"], status["message"]) == ("error", False, 0, error)
    assert log_methods(log).count("tools/call") == 1
    assert_none_left(marker)


@pytest.mark.parametrize("count, succeeds", [(127, True), (200, False)])
def test_notifications_before_the_reply(start_host, host_env, host_root, count, succeeds):
    write_servers(host_root, {"chatty": fixture("Chatty", "notify", "--count", str(count))})
    client = start_host(host_env).client()
    reply = tools_call(client, "chatty", "echo", {"message": "hi"})
    if succeeds:
        assert reply["ok"]["output"] == "Echo: hi"
    else:
        assert "did not return a response" in reply["error"]


def test_a_stderr_flood_is_kept_as_head_marker_and_tail(start_host, host_env, host_root):
    write_servers(host_root, {"flood": fixture("Flood", "stderr-flood", "--count", "100000")})
    host = start_host(host_env)
    client = host.client()
    assert tools_call(client, "flood", "echo", {"message": "hi"})["ok"]["output"] == "Echo: hi"
    flood = bytes(97 + i % 26 for i in range(100000)).decode()
    block = (f"[mcp-stderr Flood] {flood[:16000]}\n\n[...76000 bytes truncated while reading process output...]"
             f"\n\n{flood[-8000:]}")
    assert poll(lambda: block in "\n".join(host.stderr_lines), timeout=10)


def test_is_error_is_a_result_with_ok_false_and_the_server_stays_active(start_host, host_env, host_root):
    write_servers(host_root, {"fails": fixture("Fails", "is-error")})
    client = start_host(host_env).client()
    result = tools_call(client, "fails", "echo", {"message": "hi"})["ok"]
    assert result["ok"] is False and result["output"] == "Tool failed on purpose"
    assert result["data"]["isError"] is True
    status = statuses(client)["fails"]
    assert (status["state"], status["active"], status["toolCount"]) == ("active", True, 1)
    assert status["message"] == "Tool call 'echo' completed successfully."


def test_content_length_entries_list_and_call(start_host, host_env, host_root):
    write_servers(host_root, {"cl": fixture("Framed", "normal", content_length=True)})
    client = start_host(host_env).client()
    listed = client.desktop({"command": "mcp.tools.list"}, timeout=60)["ok"]
    assert listed["errors"] == [] and [t["name"] for t in listed["tools"]] == ["echo", "add"]
    assert tools_call(client, "cl", "add", {"a": 2, "b": 3})["ok"]["output"] == "5"


def test_an_oversized_line_fails_the_listing_and_the_host_answers_on(start_host, host_env, host_root):
    write_servers(host_root, {"big": fixture("Big", "oversized-line")})
    client = start_host(host_env).client()
    listed = client.desktop({"command": "mcp.tools.list"}, timeout=60)["ok"]
    assert listed["tools"] == []
    [line] = listed["errors"]
    assert line.startswith("Big (big): Failed to read MCP message: ")
    assert client.desktop({"command": "system.arch"})["ok"] == "x86_64"


@pytest.mark.parametrize("mode", ["bad-line", "bad-number", "huge-error"])
def test_a_bad_message_gives_a_short_error_and_a_short_status(start_host, host_env, host_root, mode):
    """A 60 MiB string cut by a control byte, 60 MiB of digits cut by a letter, and an error object of
    a megabyte: the listing's error and the status kept for the server quote a short part of it."""
    write_servers(host_root, {"bad": fixture("Bad", mode)})
    client = start_host(host_env).client()
    listed = client.desktop({"command": "mcp.tools.list"}, timeout=120)["ok"]
    [line] = listed["errors"]
    assert line.startswith("Bad (bad): ") and len(line.encode()) < 64 << 10, line[:200]
    for _ in range(3):
        message = statuses(client)["bad"]["message"]
        assert len(message.encode()) < 64 << 10, message[:200]
    assert client.desktop({"command": "system.arch"})["ok"] == "x86_64"


def test_odd_tool_entries_and_the_approval_rule(start_host, host_env, host_root):
    write_servers(host_root, {"odd": fixture("Odd", "odd-tools", mutatingToolPrefixes=["spa"])})
    client = start_host(host_env).client()
    listed = client.desktop({"command": "mcp.tools.list"}, timeout=60)["ok"]
    assert listed["errors"] == []
    spaced, gmail = listed["tools"]
    # The tool says false, the user's prefix says true: approval stays.
    assert (spaced["name"], spaced["requiresApproval"], spaced["capabilityGroup"]) == ("spaced", True, "")
    assert (gmail["name"], gmail["requiresApproval"], gmail["capabilityGroup"]) == ("gmail.send", False, "mail-x")
    assert statuses(client)["odd"]["message"] == "Reachable. Discovered 3 tools."


@pytest.mark.parametrize("hang", [False, True], ids=["answered", "timed-out"])
def test_grandchildren_are_ended_and_one_outside_the_group_cannot_hold_the_call(
        start_host, host_env, host_root, hang):
    log = os.path.join(host_root, "requests.log")
    options = ["--count", "1"] if hang else []
    write_servers(host_root, {"gc": fixture("Kids", "grandchildren", *options, log=log)})
    client = start_host(dict(host_env, VELKOR_TEST_MCP_CALL_TIMEOUT_S="3")).client()
    pids = []
    try:
        reply = tools_call(client, "gc", "echo", {"message": "hi"}, timeout=30)
        with open(log + ".pids", encoding="utf-8") as f:
            pids = [int(p) for p in f.read().split()]
        if hang:
            assert reply["error"] == "MCP server 'Kids' tool 'echo' timed out after 3s"
        else:
            assert reply["ok"]["output"] == "Echo: hi"
        # Both are ended: the one in the server's group and the one that left it.
        for pid in pids:
            assert poll(lambda: _process_ended(pid), timeout=10), pid
    finally:
        for pid in pids:
            if not _process_ended(pid):  # only after a failure: no sleeper outlives the test
                os.kill(pid, 9)


def _process_ended(pid):
    """Gone, or a zombie waiting for a parent that is not the test's to reap."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return True
    return text[text.rindex(")") + 2:].split()[0] == "Z"


def test_args_win_over_arguments_in_the_router_command(start_host, host_env, host_root):
    write_servers(host_root, {"fx": fixture("Fixture", "normal")})
    client = start_host(host_env).client()
    cases = [
        ({"args": {"message": "a"}, "arguments": {"message": "b"}}, "Echo: a"),
        ({"args": 5, "arguments": {"message": "b"}}, "Echo: "),
        ({"arguments": {"message": "b"}}, "Echo: b"),
        ({"arguments": [1]}, "Echo: "),
    ]
    for extra, output in cases:
        reply = client.desktop({"command": "mcp.tool.call", "payload": dict(extra, serverId="fx", toolName="echo")})
        assert reply["ok"]["output"] == output, extra


# Permissions


def test_denied_lists_nothing_and_starts_nothing(start_host, host_env, host_root):
    log = os.path.join(host_root, "requests.log")
    write_servers(host_root, {"fx": fixture("Fixture", "normal", log=log)})
    client = start_host(host_env).client()
    set_permission(client, "denied")
    assert client.desktop({"command": "mcp.tools.list"})["ok"] == DENIED_LISTING
    assert tools_call(client, "fx", "echo", {"message": "hi"})["error"] == \
        "MCP servers is denied in desktop permissions."
    assert client.desktop({"command": "mcp.server.start", "payload": {"serverId": "fx"}})["error"] == \
        "MCP servers is denied in desktop permissions."
    assert worker_call(client, host_root, "mcp.list", {})["error"] == "MCP servers is denied in desktop permissions."
    assert not os.path.exists(log)
    assert statuses(client)["fx"]["message"] == "Server has not been started yet."


def test_prompt_lists_but_refuses_calls(start_host, host_env, host_root):
    log = os.path.join(host_root, "requests.log")
    write_servers(host_root, {"fx": fixture("Fixture", "normal", log=log)})
    client = start_host(host_env).client()
    set_permission(client, "prompt")
    listed = client.desktop({"command": "mcp.tools.list"}, timeout=60)["ok"]
    assert [t["name"] for t in listed["tools"]] == ["echo", "add"]
    before = statuses(client)["fx"]
    assert tools_call(client, "fx", "echo", {"message": "hi"})["error"] == ASK_FIRST
    assert worker_call(client, host_root, "mcp.call", {"serverId": "fx", "toolName": "echo"})["error"] == ASK_FIRST
    assert statuses(client)["fx"] == before
    assert log_methods(log).count("tools/call") == 0


def test_global_auto_approve_lets_listing_and_calls_through(start_host, host_env, host_root):
    write_servers(host_root, {"fx": fixture("Fixture", "normal")})
    write_text(os.path.join(runtime_dir(host_root), "settings.json"), json.dumps({"globalAutoApprove": True}))
    client = start_host(host_env).client()
    set_permission(client, "denied")
    listed = client.desktop({"command": "mcp.tools.list"}, timeout=60)["ok"]
    assert [t["name"] for t in listed["tools"]] == ["echo", "add"]
    assert tools_call(client, "fx", "echo", {"message": "hi"})["ok"]["output"] == "Echo: hi"
    by_worker = worker_call(client, host_root, "mcp_tool_call", {"serverId": "fx", "toolName": "echo",
                                                                 "arguments": {"message": "w"}})
    assert by_worker["ok"]["output"] == "Echo: w"


# Start and status


def test_server_start_outcomes(start_host, host_env, host_root):
    write_servers(host_root, {
        "off": fixture("Off", "normal", enabled=False),
        "blank": {"name": "Blank", "command": "  "},
        "missing": {"name": "Missing", "command": "/nonexistent/velkor-no-such-server"},
        "zero": fixture("Zero", "tools", "--count", "0"),
        "one": fixture("One", "tools", "--count", "1"),
        "three": fixture("Three", "tools", "--count", "3"),
    })
    client = start_host(host_env).client()

    def start(server_id):
        reply = client.desktop({"command": "mcp.server.start", "payload": {"serverId": server_id}}, timeout=60)
        assert "ok" in reply, reply
        return reply["ok"]

    expected = {
        "off": (False, "inactive", 0, "Server is disabled. Enable it before starting."),
        "blank": (False, "error", 0, "Local stdio server is missing command."),
        "zero": (True, "active", 0, "Reachable. Discovered 0 tools."),
        "one": (True, "active", 1, "Reachable. Discovered 1 tool."),
        "three": (True, "active", 3, "Reachable. Discovered 3 tools."),
    }
    for server_id, outcome in expected.items():
        status = start(server_id)
        assert (status["active"], status["state"], status["toolCount"], status["message"]) == outcome, server_id
        assert statuses(client)[server_id] == status
    missing = start("missing")
    assert (missing["active"], missing["state"], missing["toolCount"]) == (False, "error", 0)
    assert missing["message"].startswith("Failed to start MCP server 'Missing': ")
    assert client.desktop({"command": "mcp.server.start", "payload": {"serverId": "nope"}})["error"] == \
        "Unknown MCP server 'nope'"
    assert client.desktop({"command": "mcp.server.start", "payload": {}})["error"] == "Missing serverId."


def test_a_fresh_host_reports_every_server_not_started(start_host, host_env, host_root):
    write_servers(host_root, {
        "a": fixture("A", "normal"),
        "b": fixture("B", "normal", enabled=False, presetId="custom-one"),
        "r": {"name": "Remote", "url": "https://example.invalid/mcp"},
    })
    client = start_host(host_env).client()
    before = int(time.time())
    status = statuses(client)
    assert set(status) == {"a", "b", "r"}
    for server_id, entry in status.items():
        assert (entry["active"], entry["state"], entry["toolCount"]) == (False, "inactive", 0)
        assert entry["message"] == "Server has not been started yet."
        assert entry["serverId"] == server_id
        assert before - 5 <= int(entry["checkedAt"]) <= int(time.time()) + 1
    assert status["b"]["presetId"] == "custom-one" and status["a"]["presetId"] is None
