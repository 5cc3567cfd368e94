"""Workspace commands over the host's socket: records, live board counts, the cascade of a delete,
slugs, and the two documents a working folder keeps."""
import json
import os

import pytest

from conftest import read_text, runtime_dir, write_text


def ok(client, command, payload=None):
    request = {"command": command}
    if payload is not None:
        request["payload"] = payload
    reply = client.desktop(request)
    assert "ok" in reply, (command, reply)
    return reply["ok"]


def load(path):
    return json.loads(read_text(path))


def test_create_writes_one_record(client, host_root):
    record = ok(client, "workspace.create", {"name": " Research Lab ", "localRoot": "  "})
    assert record["id"].startswith("ws-") and record["id"][3:].isdigit()
    assert record == {"id": record["id"], "name": "Research Lab", "slug": "research-lab", "localRoot": None,
                      "boardCount": 0, "synced": False, "archived": False, "createdAt": record["createdAt"],
                      "updatedAt": record["createdAt"], "lastActivityAt": record["createdAt"]}
    assert record["createdAt"].isdigit()
    rt = runtime_dir(host_root)
    assert read_text(os.path.join(rt, "workspaces.json")) == json.dumps([record], sort_keys=True,
                                                                         separators=(",", ":"))
    assert not os.path.exists(os.path.join(rt, "boards.json"))


@pytest.mark.parametrize("name, slug", [
    ("Alpha Beta", "alpha-beta"),
    ("Alpha  Beta", "alpha--beta"),
    ("Ship it!", "ship-it"),
    ("Crème Brûlée 2", "crème-brûlée-2"),
    ("ÀÉÎ Øre", "àéî-øre"),
    ("Équipe ٣", "équipe-٣"),     # Arabic-Indic digit
    ("Sprint ५", "sprint-५"),     # Devanagari digit
    ("Σχέδιο ΟΔΟΣ", "σχέδιο-οδος"),
    ("_hidden_", "hidden"),
    ("!!!", ""),
    ("✨ → ✨", ""),
])
def test_slug_from_the_name(client, name, slug):
    assert ok(client, "workspace.create", {"name": name})["slug"] == slug


def test_given_slug_is_kept_trimmed(client):
    assert ok(client, "workspace.create", {"name": "x", "slug": "  My  Slug  "})["slug"] == "My  Slug"


def test_list_counts_live_boards_only(client, host_root):
    busy = ok(client, "workspace.create", {"name": "Busy"})["id"]
    idle = ok(client, "workspace.create", {"name": "Idle"})["id"]
    boards = [ok(client, "board.create", {"workspaceId": busy, "name": f"b{i}"})["id"] for i in range(3)]
    ok(client, "board.archive", {"boardId": boards[2]})
    listed = ok(client, "workspace.list")
    assert [(w["id"], w["boardCount"]) for w in listed] == [(busy, 2), (idle, 0)]
    assert [w["boardCount"] for w in load(os.path.join(runtime_dir(host_root), "workspaces.json"))] == [0, 0]
    assert [b["id"] for b in ok(client, "workspace.open", {"workspaceId": busy})] == boards


def test_delete_cascades_to_boards_and_agent_states(client, host_root):
    rt = runtime_dir(host_root)
    doomed = ok(client, "workspace.create", {"name": "Doomed"})["id"]
    kept = ok(client, "workspace.create", {"name": "Kept"})["id"]
    gone = ok(client, "board.create", {"workspaceId": doomed, "name": "gone"})["id"]
    stays = ok(client, "board.create", {"workspaceId": kept, "name": "stays"})["id"]
    for board_id in (gone, stays):
        ok(client, "board.saveLayout", {"snapshot": {"boardId": board_id}, "events": [board_id]})
        ok(client, "agent.saveState", {"agentId": board_id, "state": {"status": "active"}})
    ok(client, "board.load", {"boardId": gone})

    assert ok(client, "workspace.delete", {"workspaceId": doomed}) == {"ok": True}
    assert [w["id"] for w in load(os.path.join(rt, "workspaces.json"))] == [kept]
    assert [b["id"] for b in load(os.path.join(rt, "boards.json"))] == [stays]
    for folder in ("snapshots", "events", "agents"):
        assert os.listdir(os.path.join(rt, folder)) == [stays + ".json"], folder

    # The last opened board still names the deleted board, which now reads as nothing.
    payload = client.invoke("desktop_bootstrap")["ok"]
    assert payload["settings"]["lastOpenedBoardId"] == gone
    assert payload["snapshot"] is None and payload["events"] == []

    assert ok(client, "workspace.remove", {"workspaceId": kept}) == {"ok": True}
    assert load(os.path.join(rt, "workspaces.json")) == [] and load(os.path.join(rt, "boards.json")) == []


def test_rename_and_archive(client, host_root):
    ws = ok(client, "workspace.create", {"name": "Old"})
    assert ok(client, "workspace.rename", {"workspaceId": ws["id"], "name": "  New  "}) == {"ok": True}
    assert ok(client, "workspace.archive", {"workspaceId": ws["id"]}) == {"ok": True}
    [stored] = ok(client, "workspace.list")
    assert (stored["name"], stored["slug"], stored["archived"]) == ("New", "old", True)
    assert client.desktop(["workspace.rename", {"workspaceId": ws["id"], "name": " "}])["error"] == \
        "Workspace name cannot be empty"


@pytest.mark.parametrize("save, load_command, key, value", [
    ("workspace.saveState", "workspace.loadState", "state", {"open": ["a.md"], "zoom": 1.5, "title": "Ünï"}),
    ("workspace.saveState", "workspace.loadState", "state", None),
    ("workspace.saveSkills", "workspace.loadSkills", "skills", [{"name": "lint", "enabled": True}]),
])
def test_folder_documents_round_trip(client, host_root, save, load_command, key, value):
    cwd = os.path.join(host_root, "project")
    assert ok(client, load_command, {"cwd": cwd}) is None
    assert not os.path.exists(cwd)
    assert ok(client, save, {"cwd": cwd, key: value}) == {"ok": True}
    file_name = "state.json" if key == "state" else "skills.json"
    assert read_text(os.path.join(cwd, ".velkor", file_name)) == json.dumps(
        value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert ok(client, load_command, {"cwd": cwd}) == value


def test_folder_document_failures(client, host_root):
    write_text(os.path.join(host_root, "plain"), "x")
    reply = client.desktop(["workspace.saveState", {"cwd": os.path.join(host_root, "plain"), "state": 1}])
    assert reply["error"] == "Failed to create .velkor: Not a directory"
    assert client.desktop(["workspace.saveSkills", {"cwd": host_root}])["error"] == "Missing skills."
    assert client.desktop(["workspace.loadState", {}])["error"] == "Missing cwd."


def test_save_scheduled_task_upserts(client, host_root):
    ok(client, "workspace.saveScheduledTask", {"task": {"id": "t1", "cron": "* * * * *"}})
    ok(client, "workspace.saveScheduledTask", {"task": {"id": "t1", "cron": "0 9 * * *"}})
    assert ok(client, "scheduledTasks.list") == {"version": 1, "tasks": [{"id": "t1", "cron": "0 9 * * *"}]}
    assert client.desktop(["workspace.saveScheduledTask", {}])["error"] == "Missing task."
