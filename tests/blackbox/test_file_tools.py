"""The file tools over the host's socket: a worker started on a workspace in a temporary folder
writes, reads, edits, lists, moves and deletes files there, and cannot delete its workspace."""
import os

from conftest import read_text, write_text


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def start_worker(client, host_root):
    workspace = os.path.realpath(os.path.join(host_root, "ws"))
    os.makedirs(workspace, exist_ok=True)
    reply = client.desktop({"command": "worker.start", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}})
    assert "ok" in reply, reply
    return workspace


def tool(client, name, args):
    payload = {"workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": name, "args": args}
    return client.desktop({"command": "worker.tool.call", "payload": payload})


def ok(client, name, args):
    reply = tool(client, name, args)
    assert "ok" in reply, reply
    return reply["ok"]


def test_write_read_edit_list_move_delete(client, host_root):
    ws = start_worker(client, host_root)
    notes = os.path.join(ws, "docs", "notes.md")

    assert ok(client, "fs.write", {"path": "docs/notes.md", "content": "alpha\r\nbeta\ngamma beta\n"}) == {
        "ok": True, "output": f"Wrote {notes}"}
    assert read_bytes(notes) == b"alpha\r\nbeta\ngamma beta\n"

    assert ok(client, "fs.read", {"path": "docs/notes.md", "line_start": 2, "limit": 1}) == {
        "data": {"endLine": 2, "path": notes, "startLine": 2, "totalLines": 3, "truncated": False},
        "ok": True, "output": "     2 | beta\n"}
    assert ok(client, "read_file", {"path": "docs/notes.md"})["output"] == "alpha\r\nbeta\ngamma beta\n"

    assert tool(client, "edit_file", {"path": "docs/notes.md", "old_string": "beta", "new_string": "B"})["error"] == (
        "edit_file requires exactly 1 match, found 2. Use replace_all=true to replace all matches.")
    assert ok(client, "fs.edit", {"path": "docs/notes.md", "old_string": "beta", "new_string": "B",
                                  "expected_replacements": 2}) == {
        "data": {"replaceAll": False, "replacements": 2}, "ok": True, "output": f"Edited {notes} (2 replacements)"}
    assert read_bytes(notes) == b"alpha\r\nB\ngamma B\n"

    write_text(os.path.join(ws, "node_modules", "dep", "index.js"), "x")
    listed = ok(client, "fs.list", {"recursive": True})
    assert sorted(listed["output"].split("\n")) == sorted([
        os.path.join(ws, "docs"), notes, os.path.join(ws, "node_modules")])
    assert listed["data"] == {"truncated": False}

    moved = os.path.join(ws, "archive.md")
    assert ok(client, "move_path", {"from": "docs/notes.md", "to": "archive.md"})["output"] == f"Moved {notes} -> {moved}"
    assert not os.path.exists(notes) and os.path.exists(moved)

    assert ok(client, "delete_path", {"path": "docs"})["output"] == f"Deleted {os.path.join(ws, 'docs')}"
    assert not os.path.exists(os.path.join(ws, "docs"))


def test_the_workspace_itself_cannot_be_deleted(client, host_root):
    ws = start_worker(client, host_root)
    write_text(os.path.join(ws, "keep.txt"), "k")
    assert tool(client, "delete_path", {"path": "."})["error"] == f"Refusing to delete {ws}: it is the workspace folder."
    assert read_text(os.path.join(ws, "keep.txt")) == "k"


def test_a_named_pipe_is_refused_at_once(client, host_root):
    ws = start_worker(client, host_root)
    os.mkfifo(os.path.join(ws, "pipe"))
    reply = client.desktop({"command": "worker.tool.call", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "read_file", "args": {"path": "pipe"}}},
        timeout=20)
    assert reply["error"] == f"Failed to read {os.path.join(ws, 'pipe')}: it is a named pipe, not a regular file or folder"
