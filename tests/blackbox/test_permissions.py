"""Permission commands over the host's socket: the stored document and the update event."""
import json
import os

GROUPS = ["browserAutomation", "clipboard", "desktopInput", "filesystem", "git",
          "mcpServers", "processControl", "screenStream", "screenshot", "shell"]
ALL_GRANTED = {key: "granted" for key in GROUPS}


from conftest import read_text, runtime_dir


def permissions_file(host_root):
    return os.path.join(runtime_dir(host_root), "permissions.json")


def test_list_on_a_fresh_folder_creates_the_default(client, host_root):
    path = permissions_file(host_root)
    assert not os.path.exists(path)
    assert client.desktop({"command": "permissions.list"})["ok"] == ALL_GRANTED
    assert read_text(path) == json.dumps(ALL_GRANTED, indent=2, sort_keys=True)


def test_update_sanitises_stores_and_tells_every_window(client, host, host_root):
    other = host.client()
    try:
        payload = {"permissions": {"shell": "denied", "git": "DENIED", "mcpServers": "prompt",
                                   "filesystem": " denied", "extra": "prompt"}}
        reply = client.desktop({"command": "permissions.update", "payload": payload})
        expected = dict(ALL_GRANTED, shell="denied", mcpServers="prompt")
        assert reply["ok"] == expected
        assert json.loads(read_text(permissions_file(host_root))) == expected

        updates = [e for e in client.events if e["event"] == "desktop.permissions.updated"]
        assert [e["payload"] for e in updates] == [expected]

        # A window that did not ask hears about it too.
        assert other.desktop(["system.arch"])["ok"] == "x86_64"
        assert [e["payload"] for e in other.events if e["event"] == "desktop.permissions.updated"] == [expected]

        assert client.desktop({"command": "permissions.list"})["ok"] == expected
    finally:
        other.close()


def test_update_without_permissions_restores_every_group(client, host_root):
    client.desktop({"command": "permissions.update", "payload": {"permissions": {"git": "denied"}}})
    reply = client.desktop(["permissions.update"])
    assert reply["ok"] == ALL_GRANTED
    assert json.loads(read_text(permissions_file(host_root))) == ALL_GRANTED
    assert client.events[-1]["payload"] == ALL_GRANTED


def test_list_answers_a_hand_edited_document_as_stored(client, host_root):
    assert client.desktop({"command": "permissions.list"})["ok"] == ALL_GRANTED
    stored = {"shell": "prompt", "extra": 1}
    with open(permissions_file(host_root), "w", encoding="utf-8") as f:
        json.dump(stored, f)
    assert client.desktop({"command": "permissions.list"})["ok"] == stored


def test_a_damaged_document_is_set_aside_and_replaced_by_all_denied(client, host, host_root):
    path = permissions_file(host_root)
    os.makedirs(os.path.dirname(path))
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"shell": "denied",')
    all_denied = {key: "denied" for key in GROUPS}
    assert client.desktop({"command": "permissions.list"})["ok"] == all_denied
    assert json.loads(read_text(path)) == all_denied
    backups = [n for n in os.listdir(os.path.dirname(path)) if n.startswith("permissions.corrupt.")]
    assert len(backups) == 1 and backups[0].endswith(".bak")
    assert read_text(os.path.join(os.path.dirname(path), backups[0])) == '{"shell": "denied",'
    assert host.saw_stderr(lambda line: line.startswith(f"[desktop] Corrupted state file {path}: Failed to parse ")
                           and line.endswith(". Preserving backup and resetting to default."))
