"""Board and agent state commands over the host's socket, checked against the files they leave."""
import json
import os
import threading

import pytest

from conftest import read_text, runtime_dir, write_text


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def ok(client, command, payload=None):
    request = {"command": command}
    if payload is not None:
        request["payload"] = payload
    reply = client.desktop(request)
    assert "ok" in reply, (command, reply)
    return reply["ok"]


def files_under(folder):
    """Every file below the folder, as paths relative to it."""
    found = set()
    for root, _, names in os.walk(folder):
        for name in names:
            found.add(os.path.relpath(os.path.join(root, name), folder))
    return found


def test_a_boards_life_leaves_exactly_its_files(client, host, host_root):
    rt = runtime_dir(host_root)
    record = ok(client, "board.create", {"workspaceId": "ws-1", "name": "  Launch  ", "mission": " Ship "})
    board_id = record["id"]
    assert board_id.startswith("board-") and board_id[6:].isdigit()
    assert record == {"id": board_id, "workspaceId": "ws-1", "name": "Launch", "mission": "Ship",
                      "lastActivityAt": "Just now", "runState": "idle", "nodeCount": 0, "archived": False,
                      "createdAt": record["createdAt"], "updatedAt": record["createdAt"]}
    initial = {"boardId": board_id, "consoleLog": "", "edges": [], "id": board_id, "nodes": [], "notes": [],
               "revision": 1, "runStartMs": None, "terminalSessions": [], "terminalTranscripts": {}, "todos": [],
               "updatedAt": record["createdAt"], "workspaceId": "ws-1"}
    assert read_text(os.path.join(rt, "boards.json")) == compact([record])
    assert read_text(os.path.join(rt, "snapshots", board_id + ".json")) == compact(initial)
    assert not os.path.exists(os.path.join(rt, "events"))

    loaded = ok(client, "board.load", {"boardId": board_id})
    assert loaded["snapshot"] == initial and loaded["events"] == []
    assert loaded["settings"]["lastOpenedBoardId"] == board_id

    # Saving the layout tells every window, this one and any other.
    other = host.client()
    try:
        snapshot = dict(initial, nodes=[{"id": "n1", "label": "Plan ✓"}], revision=2)
        events = [{"type": "node.added", "id": "n1"}]
        assert ok(client, "board.saveLayout", {"snapshot": snapshot, "events": events}) == {"ok": True}
        assert [e["payload"] for e in client.events if e["event"] == "desktop.board.updated"] == [snapshot]
        ok(other, "system.arch")
        assert [e["payload"] for e in other.events if e["event"] == "desktop.board.updated"] == [snapshot]
    finally:
        other.close()
    assert read_text(os.path.join(rt, "snapshots", board_id + ".json")) == compact(snapshot)
    assert read_text(os.path.join(rt, "events", board_id + ".json")) == compact(events)

    assert ok(client, "board.list", {"workspaceId": "ws-1"}) == [record]
    assert ok(client, "board.rename", {"boardId": board_id, "name": " Relaunch "}) == {"ok": True}
    assert ok(client, "board.updateRunState", {"boardId": board_id, "runState": "running"}) == {"ok": True}
    assert ok(client, "board.archive", {"boardId": board_id}) == {"ok": True}
    assert ok(client, "board.list") == []
    [stored] = ok(client, "board.list", {"includeArchived": True})
    assert (stored["name"], stored["runState"], stored["archived"]) == ("Relaunch", "running", True)
    assert stored["updatedAt"] >= stored["createdAt"]
    assert json.loads(read_text(os.path.join(rt, "boards.json"))) == [stored]

    ok(client, "agent.saveState", {"agentId": board_id, "state": {"status": "idle"}})
    assert files_under(os.path.join(rt, "snapshots")) | files_under(os.path.join(rt, "events")) | \
        files_under(os.path.join(rt, "agents")) == {board_id + ".json"}

    assert ok(client, "board.delete", {"boardId": f"  {board_id} "}) == {"ok": True}
    assert read_text(os.path.join(rt, "boards.json")) == "[]"
    for folder in ("snapshots", "events", "agents"):
        assert files_under(os.path.join(rt, folder)) == set(), folder
    assert ok(client, "settings.read")["lastOpenedBoardId"] is None


def test_load_marks_the_board_that_bootstrap_then_carries(client):
    board_id = ok(client, "board.create", {"workspaceId": "w", "name": "b"})["id"]
    snapshot = {"boardId": board_id, "nodes": [1, 2]}
    ok(client, "board.saveLayout", {"snapshot": snapshot, "events": ["e1"]})
    assert client.invoke("desktop_bootstrap")["ok"]["snapshot"] is None

    ok(client, "board.load", {"boardId": board_id})
    payload = client.invoke("desktop_bootstrap")["ok"]
    assert payload["settings"]["lastOpenedBoardId"] == board_id
    assert payload["snapshot"] == snapshot and payload["events"] == ["e1"]
    assert [b["id"] for b in payload["boards"]] == [board_id]


@pytest.mark.parametrize("command, payload, error", [
    ("board.create", {"name": "n"}, "Missing workspaceId"),
    ("board.create", {"workspaceId": "w"}, "Missing board name"),
    ("board.create", {"workspaceId": "w", "name": "   "}, "Session name cannot be empty"),
    ("board.delete", {"boardId": " "}, "Missing board ID."),
    ("board.deleteLocal", {"boardId": "../boards"}, "Invalid boardId."),
    ("board.delete", {"boardId": "b", "agentId": "x/y"}, "Invalid agentId."),
    ("board.load", {}, "Missing board ID."),
    ("board.load", {"boardId": "../settings"}, "Invalid boardId."),
    ("board.rename", {"boardId": "b", "name": ""}, "Session name cannot be empty"),
    ("board.rename", {"boardId": "b"}, "Missing name"),
    ("board.updateRunState", {"boardId": "b"}, "Missing runState"),
    ("board.archive", {}, "Missing boardId"),
    ("board.saveLayout", {"events": []}, "Missing board snapshot."),
    ("board.saveLayout", {"snapshot": {"id": "b"}}, "Board snapshot missing boardId."),
    ("board.saveLayout", {"snapshot": {"boardId": ".."}}, "Invalid boardId."),
])
def test_refusals_leave_no_file(client, host_root, command, payload, error):
    assert client.desktop({"command": command, "payload": payload})["error"] == error
    assert not os.path.exists(runtime_dir(host_root))


def test_concurrent_creates_keep_every_board(host, host_root):
    clients = [host.client() for _ in range(10)]
    ids = []
    lock = threading.Lock()

    def make(c, n):
        for i in range(5):
            record = ok(c, "board.create", {"workspaceId": "w", "name": f"b{n}-{i}"})
            with lock:
                ids.append(record["id"])

    threads = [threading.Thread(target=make, args=(c, n)) for n, c in enumerate(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c in clients:
        c.close()
    assert len(ids) == 50 and len(set(ids)) == 50
    stored = json.loads(read_text(os.path.join(runtime_dir(host_root), "boards.json")))
    assert sorted(b["id"] for b in stored) == sorted(ids)


def test_agent_state_round_trip_and_active_listing(client, host_root):
    states = {
        "leader": {"status": "active", "history": [{"role": "user", "content": "go"}], "memories": []},
        "worker-1": {"status": "thinking"},
        "worker-2": {"status": "waiting"},
        "manager": {"status": "idle", "history": "plain text log"},
        "done": {"status": "done", "history": [1]},
        "shouty": {"status": "Active"},
        "nothing": None,
    }
    for agent_id, state in states.items():
        assert ok(client, "agent.saveState", {"agentId": agent_id, "state": state}) == {"ok": True}
        assert ok(client, "agent.loadState", {"agentId": agent_id}) == state
    agents = os.path.join(runtime_dir(host_root), "agents")
    assert read_text(os.path.join(agents, "leader.json")) == compact(states["leader"])
    write_text(os.path.join(agents, "caps.JSON"), '{"status":"active"}')

    assert ok(client, "agent.getLogs", {"agentId": "leader"}) == states["leader"]["history"]
    assert ok(client, "agent.getLogs", {"agentId": "manager"}) == "plain text log"
    assert ok(client, "agent.getLogs", {"agentId": "nothing"}) == []
    assert ok(client, "agent.getLogs", {"agentId": "never-saved"}) == []
    assert ok(client, "agent.loadState", {"agentId": "never-saved"}) is None

    active = ok(client, "agent.listActive")
    assert sorted(map(compact, active)) == sorted(
        compact(states[a]) for a in ("leader", "worker-1", "worker-2", "manager"))

    assert client.desktop(["agent.saveState", {"agentId": "x"}])["error"] == "Missing agent state."
    assert client.desktop(["agent.loadState", {"agentId": "../boards"}])["error"] == "Invalid agentId."
