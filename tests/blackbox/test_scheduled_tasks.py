"""Scheduled tasks commands over the host's socket: round trip and the shape given on reading."""
import json
import os

import pytest

EMPTY = {"version": 1, "tasks": []}


from conftest import read_text, runtime_dir


def tasks_file(host_root):
    return os.path.join(runtime_dir(host_root), "scheduled_tasks.json")


def test_list_without_a_document_answers_empty_and_creates_nothing(client, host_root):
    assert client.desktop({"command": "scheduledTasks.list"})["ok"] == EMPTY
    assert not os.path.exists(tasks_file(host_root))


def test_save_all_round_trip(client, host_root):
    tasks = [{"id": "t1", "cron": "0 9 * * *", "prompt": "Ünïcode ✓"}, {"id": "t2", "enabled": False}]
    document = {"version": 1, "tasks": tasks, "frontEndState": {"lastRun": 5}}
    reply = client.desktop({"command": "scheduledTasks.saveAll", "payload": {"document": document}})
    assert reply["ok"] == {"ok": True}
    assert client.desktop({"command": "scheduledTasks.list"})["ok"] == document
    # Compact, keys sorted.
    assert read_text(tasks_file(host_root)) == json.dumps(document, sort_keys=True, separators=(",", ":"),
                                                          ensure_ascii=False)


def test_save_all_wraps_a_bare_array(client, host_root):
    tasks = [{"id": "a"}, {"id": "b"}]
    assert client.desktop(["scheduledTasks.saveAll", {"document": tasks}])["ok"] == {"ok": True}
    assert read_text(tasks_file(host_root)) == '{"tasks":[{"id":"a"},{"id":"b"}],"version":1}'
    assert client.desktop(["scheduledTasks.list"])["ok"] == {"version": 1, "tasks": tasks}


def test_list_normalises_what_is_stored_without_rewriting_it(client, host_root):
    stored = '{"version":7,"tasks":"not a list","owner":"me"}'
    client.desktop(["scheduledTasks.saveAll", {"document": json.loads(stored)}])
    assert read_text(tasks_file(host_root)) == '{"owner":"me","tasks":"not a list","version":7}'
    assert client.desktop(["scheduledTasks.list"])["ok"] == {"version": 1, "tasks": [], "owner": "me"}
    assert read_text(tasks_file(host_root)) == '{"owner":"me","tasks":"not a list","version":7}'


@pytest.mark.parametrize("payload, error", [
    ({}, "Missing scheduled tasks document."),
    ({"documents": []}, "Missing scheduled tasks document."),
    ({"document": "[]"}, "Scheduled tasks document must be an object or array."),
    ({"document": 3}, "Scheduled tasks document must be an object or array."),
])
def test_save_all_refusals(client, host_root, payload, error):
    assert client.desktop({"command": "scheduledTasks.saveAll", "payload": payload})["error"] == error
    assert not os.path.exists(tasks_file(host_root))


def test_an_unparsable_document_fails_list_until_replaced(client, host_root):
    path = tasks_file(host_root)
    client.desktop(["scheduledTasks.list"])  # makes the runtime folder
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"tasks": [')
    error = client.desktop(["scheduledTasks.list"])["error"]
    assert error.startswith(f"Failed to parse {path}: ")
    assert read_text(path) == '{"tasks": ['
    assert client.desktop(["scheduledTasks.saveAll", {"document": []}])["ok"] == {"ok": True}
    assert client.desktop(["scheduledTasks.list"])["ok"] == EMPTY
