"""Worker tool calls over the host's socket: unknown and crashing tools, the permission gate, and a
stop that lands while a tool runs."""
import json
import os
import time

import pytest

from conftest import read_text, runtime_dir, write_text

CRASH = "Worker tool test.throw crashed unexpectedly and was aborted to keep the desktop app stable."


def session_file(host_root, worker_id="w1"):
    return os.path.join(runtime_dir(host_root), "worker-sessions", f"{worker_id}.json")


def log_file(host_root, worker_id="w1"):
    return os.path.join(runtime_dir(host_root), "worker-logs", f"{worker_id}.json")


def start_worker(client, host_root):
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    reply = client.desktop({"command": "worker.start", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}})
    assert "ok" in reply, reply
    return workspace


def tool_call(client, tool, args=None, timeout=30):
    payload = {"workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": tool}
    if args is not None:
        payload["args"] = args
    return client.desktop({"command": "worker.tool.call", "payload": payload}, timeout)


def test_unknown_tool_is_unsupported_and_logged(client, host_root):
    start_worker(client, host_root)
    assert tool_call(client, "no.such.tool")["error"] == "Unsupported worker tool: no.such.tool"
    messages = [entry["message"] for entry in json.loads(read_text(log_file(host_root)))]
    assert messages[-1] == "Worker requested no.such.tool"


def test_crashing_tool_is_contained_and_the_next_call_runs(client, host_root):
    start_worker(client, host_root)
    assert tool_call(client, "test.throw")["error"] == CRASH
    assert tool_call(client, "test.echo", {"n": 1})["ok"] == {"data": {"n": 1}, "ok": True, "output": '{"n":1}'}


@pytest.mark.parametrize("state, text", [
    ("prompt", "Filesystem access is set to Ask first. Grant the permission in Settings before retrying."),
    ("denied", "Filesystem access is denied in desktop permissions."),
])
def test_filesystem_permission_gates_fs_read(client, host_root, state, text):
    workspace = start_worker(client, host_root)
    write_text(os.path.join(workspace, "a.txt"), "x")
    reply = client.desktop({"command": "permissions.update", "payload": {"permissions": {"filesystem": state}}})
    assert reply["ok"]["filesystem"] == state
    assert tool_call(client, "fs.read", {"path": "a.txt"})["error"] == text


def test_stop_during_a_tool_discards_its_result(host, client, host_root):
    start_worker(client, host_root)
    stopper = host.client()
    try:
        # The tool wakes as soon as it sees the session stopped (bounded by its own minute).
        call_id = client.start_invoke("desktop_invoke", {"request": {"command": "worker.tool.call", "payload": {
            "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "test.sleep",
            "args": {"ms": 60000, "untilStopped": True}}}})
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            log = json.loads(read_text(log_file(host_root))) if os.path.exists(log_file(host_root)) else []
            if any(entry["message"] == "Worker requested test.sleep" for entry in log):
                break
            time.sleep(0.01)
        stopped = stopper.desktop({"command": "worker.stop", "payload": {"workerId": "w1", "managerId": "m1", "boardId": "b1"}})
        assert "ok" in stopped, stopped

        reply = client.reply_for(call_id, 60)
        assert reply["ok"] == {"cancelled": True, "ok": False,
                               "output": "Worker session stopped before the tool result could be applied."}
        assert json.loads(read_text(session_file(host_root)))["status"] == "stopped"
        log = json.loads(read_text(log_file(host_root)))
        discarded = [e for e in log if e["message"] == "Discarded test.sleep result because worker session was stopped"]
        assert [(e["level"], e["category"]) for e in discarded] == [("warn", "tool")]
        # Further calls are refused while the worker stays stopped.
        assert tool_call(client, "test.echo")["ok"] == {
            "cancelled": True, "ok": False,
            "output": "Worker session is stopped. Start or resume the worker before calling tools."}
    finally:
        stopper.close()
