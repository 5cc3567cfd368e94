"""The search tools through the host's socket: content and name searches of a workspace, a search
text that looks like one of ripgrep's options, and a named pipe, which must not hold the call."""
import os
import stat

from conftest import write_text


def start_worker(client, host_root):
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    reply = client.desktop({"command": "worker.start", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}})
    assert "ok" in reply, reply
    return workspace


def tool_call(client, tool, args, timeout=30):
    payload = {"workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": tool, "args": args}
    return client.desktop({"command": "worker.tool.call", "payload": payload}, timeout)


def test_content_and_name_searches_of_a_workspace(client, host_root):
    workspace = start_worker(client, host_root)
    write_text(os.path.join(workspace, "src", "main.c"), "int needle = 1;\n")
    write_text(os.path.join(workspace, "node_modules", "dep", "needle.js"), "needle\n")
    marker = os.path.join(host_root, "preprocessor-ran")
    script = os.path.join(host_root, "pre.sh")
    with os.fdopen(os.open(script, os.O_WRONLY | os.O_CREAT, 0o755), "w") as f:
        f.write(f"#!/bin/sh\n: > '{marker}'\ncat \"$1\"\n")
    write_text(os.path.join(workspace, "notes.md"), f"never run --pre={script}\n")

    grep = tool_call(client, "grep_text", {"path": ".", "pattern": "needle"})["ok"]
    assert grep == {"data": {"engine": "ripgrep"}, "ok": True,
                    "output": os.path.join(workspace, "src", "main.c") + ":1:int needle = 1;"}
    option_like = tool_call(client, "fs.grep", {"path": workspace, "pattern": f"--pre={script}"})["ok"]
    assert option_like["output"] == os.path.join(workspace, "notes.md") + f":1:never run --pre={script}"
    assert not os.path.exists(marker)

    names = tool_call(client, "search_files", {"path": ".", "pattern": "NEEDLE"})["ok"]
    assert names == {"ok": True, "output": ""}
    names = tool_call(client, "fs.search", {"path": ".", "query": "main", "mode": "name"})["ok"]
    assert names == {"data": {"engine": "fallback"}, "ok": True, "output": os.path.join(workspace, "src", "main.c")}


def test_a_named_pipe_is_refused_at_once(client, host_root):
    workspace = start_worker(client, host_root)
    pipe = os.path.join(workspace, "pipe")
    os.mkfifo(pipe)
    assert stat.S_ISFIFO(os.stat(pipe).st_mode)
    reply = tool_call(client, "fs.grep", {"path": "pipe", "pattern": "x"}, timeout=20)
    assert reply["error"] == f"Cannot search {pipe}: it is not a regular file or folder"
    # The host goes on serving searches.
    write_text(os.path.join(workspace, "a.txt"), "x\n")
    assert tool_call(client, "fs.grep", {"path": ".", "pattern": "x"})["ok"]["output"] == \
        os.path.join(workspace, "a.txt") + ":1:x"
