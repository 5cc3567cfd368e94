"""Terminal sessions over the IPC socket: console_start, console_write, console_resize, console_stop,
console_list and the "console:data" / "console:session" events they cause."""
import base64
import time

import pytest

from conftest import with_empty_zsh_startup


@pytest.fixture
def host_env(host_env, host_root):
    return with_empty_zsh_startup(host_env, host_root)


def ok(reply):
    assert "error" not in reply, reply
    return reply["ok"]


def data_events(client, session_id, stream=None):
    return [e["payload"] for e in client.events
            if e["event"] == "console:data" and e["payload"].get("sessionId") == session_id
            and (stream is None or e["payload"]["stream"] == stream)]


def text_of(client, session_id, stream=None):
    return b"".join(base64.b64decode(p["data"]) for p in data_events(client, session_id, stream)).decode("utf-8", "replace")


def session_events(client, session_id):
    return [e["payload"] for e in client.events if e["event"] == "console:session" and e["payload"]["id"] == session_id]


def pump_until(client, condition, limit=20):
    """Keeps the connection reading (events arrive between replies) until the condition holds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        client.invoke("console_list", {})
        time.sleep(0.05)
    return condition()


@pytest.mark.parametrize("shell", ["zsh", "bash", "sh"])
def test_start_write_resize_stop(client, shell):
    value = ok(client.invoke("console_start", {"boardId": "b1", "shell": shell}))
    sid = value["id"]
    assert value["status"] == "running" and value["shell"] == shell and value["title"] == "Terminal"
    assert pump_until(client, lambda: session_events(client, sid))

    assert ok(client.invoke("console_write", {"boardId": "b1", "data": "echo h''i\n"})) is None
    assert pump_until(client, lambda: "hi" in text_of(client, sid).replace("h''i", "")), text_of(client, sid)

    assert ok(client.invoke("console_resize", {"boardId": "b1", "sessionId": sid, "cols": 100, "rows": 40})) is None
    ok(client.invoke("console_write", {"boardId": "b1", "sessionId": sid, "data": "echo size=$(stty size)\n"}))
    assert pump_until(client, lambda: "size=40 100" in text_of(client, sid)), text_of(client, sid)

    seqs = [p["seq"] for p in data_events(client, sid)]
    assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs)

    listed = ok(client.invoke("console_list", {"boardId": "b1"}))
    assert [s["id"] for s in listed] == [sid]

    assert ok(client.invoke("console_stop", {"boardId": "b1", "signal": "SIGTERM"})) is None
    assert pump_until(client, lambda: session_events(client, sid)[-1]["status"] == "killed")
    assert text_of(client, sid, "system") == f"\r\n[terminal:{sid}] killed\r\n"
    assert session_events(client, sid)[-1]["endedAt"] is not None
    assert ok(client.invoke("console_list", {})) == []
    assert client.invoke("console_stop", {"boardId": "b1", "sessionId": sid})["error"] == \
        "Console session not found for board b1"


def test_exit_emits_closing_line_and_final_value(client):
    value = ok(client.invoke("console_start", {"boardId": "b2", "shell": "sh", "command": "exit 3"}))
    sid = value["id"]
    assert value["title"] == "exit 3"
    assert pump_until(client, lambda: session_events(client, sid) and session_events(client, sid)[-1]["status"] == "failed")
    final = session_events(client, sid)[-1]
    assert final["exitCode"] == 3
    assert text_of(client, sid, "system") == f"\r\n[terminal:{sid}] exited code=3\r\n"
    assert ok(client.invoke("console_list", {"boardId": "b2"})) == []


def test_argument_and_lookup_errors(client):
    resize = client.invoke("console_resize", {"boardId": "b1", "sessionId": "x", "cols": 70000, "rows": 1})
    assert "cols" in resize["error"]
    assert client.invoke("console_resize", {"boardId": "b1", "sessionId": "x", "cols": 1, "rows": 1})["error"] == \
        "Console session x not found for board b1"
    assert client.invoke("console_write", {"boardId": "b1", "data": "x"})["error"] == "Console session not found for board b1"
    assert "boardId" in client.invoke("console_start", {"board_id": "b1"})["error"]
    refused = client.invoke("console_start", {"boardId": "b1", "command": "rm -rf /"})
    assert refused["error"].startswith("Command blocked by security policy (")
