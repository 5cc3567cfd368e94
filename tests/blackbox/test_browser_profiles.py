"""Saved browser profiles over the host's socket: reset, export, import and the folder picker
(a stand-in zenity first on PATH, and the real one once on Xvfb), their refusals and the gate."""
import json
import os
import stat
import subprocess

import pytest
from needs import need_tools

from conftest import runtime_dir, write_text

DENIED = "Browser automation is denied in desktop permissions."
ASK_FIRST = "Browser automation is set to Ask first. Grant the permission in Settings before retrying."
NOT_CONFIGURED = "Browser automation is not configured with a valid desktop permission state."
RESERVED = ("That browser profile is reserved for the legacy managed profile. Create or choose a different profile "
            "name.")
UNNAMED = "Create a named browser profile first."
NO_DATA = "This browser profile has no saved data yet. Open it and sign in first."
NO_SOURCE = "Choose a profile backup folder to import."
SAME = "Import source and target profile are the same folder."
NESTED = "Import source and target profile folders contain one another."
TITLE = "Select a Velkor browser profile backup"
CANCELLED = {"cancelled": True, "ok": True}


def profiles(host_root):
    return os.path.join(runtime_dir(host_root), "camoufox-profiles")


def backups(host_root):
    return os.path.join(runtime_dir(host_root), "browser-profile-backups")


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def tree(root):
    """{relative path: content} of the regular files under root."""
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


def ok(reply):
    assert "error" not in reply, reply
    return reply["ok"]


@pytest.fixture
def stub_bin(host_root):
    """A folder put first on the host's PATH holding a stand-in zenity: it records its arguments
    and answers what answer.txt holds, with the exit status in status.txt."""
    bin_dir = os.path.join(host_root, "bin")
    script = os.path.join(bin_dir, "zenity")
    write_text(script, "#!/bin/sh\n"
                       f"printf '%s\\n' \"$@\" > '{bin_dir}/args.txt'\n"
                       f"cat '{bin_dir}/answer.txt'\n"
                       f"exit \"$(cat '{bin_dir}/status.txt')\"\n")
    os.chmod(script, 0o755)
    return bin_dir


def stub_answers(bin_dir, answer, status=0):
    write_text(os.path.join(bin_dir, "answer.txt"), answer)
    write_text(os.path.join(bin_dir, "status.txt"), str(status))


@pytest.fixture
def phost(start_host, host_env, stub_bin):
    env = dict(host_env, PATH=stub_bin + ":" + host_env.get("PATH", "/usr/bin:/bin"))
    return start_host(env)


@pytest.fixture
def pclient(phost):
    c = phost.client()
    yield c
    c.close()


def set_permission(client, host_root, stored):
    assert client.desktop({"command": "permissions.list"})["ok"]
    write_text(os.path.join(runtime_dir(host_root), "permissions.json"), json.dumps(stored))


def test_reset_refuses_reserved_ids_and_makes_an_empty_folder(pclient, host_root):
    for session in ["Default", " default ", "velkor-managed", "VELKOR-MANAGED"]:
        assert pclient.invoke("browser_profile_reset", {"sessionId": session})["error"] == RESERVED
    for args in [{}, {"sessionId": "  "}, {"sessionId": "::"}]:
        assert pclient.invoke("browser_profile_reset", args)["error"] == UNNAMED
    folder = os.path.join(profiles(host_root), "work")
    write_text(os.path.join(folder, "Default", "Cookies"), "x")
    assert ok(pclient.invoke("browser_profile_reset", {"sessionId": " Work "})) == {
        "ok": True, "path": folder, "sessionId": "work"}
    assert os.listdir(folder) == []
    assert mode(folder) == 0o700
    fresh = ok(pclient.invoke("browser_profile_reset", {"sessionId": "fresh"}))
    assert os.path.isdir(fresh["path"]) and os.listdir(fresh["path"]) == []


def test_export_writes_the_profile_and_its_manifest(pclient, host_root):
    assert pclient.invoke("browser_profile_export", {"sessionId": "work"})["error"] == NO_DATA
    folder = os.path.join(profiles(host_root), "work")
    write_text(os.path.join(folder, "Default", "Cookies"), "cookies")
    write_text(os.path.join(folder, "Default", "Cache", "blob"), "cache")
    write_text(os.path.join(folder, "SingletonLock"), "")
    os.chmod(os.path.join(folder, "Default", "Cookies"), 0o640)

    replies = [ok(pclient.invoke("browser_profile_export", {"sessionId": "work", "profileName": " My Work "}))
               for _ in range(2)]
    # Two exports within the same second still get folders of their own.
    assert replies[0]["path"] != replies[1]["path"]
    for reply in replies:
        backup = reply["path"]
        assert os.path.dirname(backup) == backups(host_root)
        assert os.path.basename(backup).startswith("my-work-")
        assert reply == {"ok": True, "path": backup, "profilePath": os.path.join(backup, "profile")}
        assert tree(reply["profilePath"]) == {"Default/Cookies": "cookies"}
        assert mode(os.path.join(backup, "profile", "Default", "Cookies")) == 0o640
        assert (mode(backup), mode(reply["profilePath"]), mode(os.path.join(backup, "manifest.json"))) == (
            0o700, 0o700, 0o600)
        with open(os.path.join(backup, "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        assert sorted(manifest) == ["exportedAt", "name", "sessionId", "version"]
        assert (manifest["name"], manifest["sessionId"], manifest["version"]) == (" My Work ", "work", 1)
        assert manifest["exportedAt"].isdigit()
    assert sorted(os.listdir(backups(host_root))) == sorted(os.path.basename(r["path"]) for r in replies)


def test_export_without_an_id_takes_the_managed_profile(pclient, host_root):
    write_text(os.path.join(profiles(host_root), "velkor-managed", "Local State"), "{}")
    reply = ok(pclient.invoke("browser_profile_export", {}))
    assert os.path.basename(reply["path"]).startswith("velkor-managed-")
    with open(os.path.join(reply["path"], "manifest.json"), encoding="utf-8") as f:
        assert json.load(f)["name"] == "Agent browser profile"


def test_import_from_a_backup_and_from_a_profile_folder(pclient, host_root):
    target = os.path.join(profiles(host_root), "work")
    write_text(os.path.join(target, "old"), "old")
    write_text(os.path.join(profiles(host_root), "other", "Cookies"), "from other")
    write_text(os.path.join(profiles(host_root), "mine", "Cookies"), "exported")
    backup = ok(pclient.invoke("browser_profile_export", {"sessionId": "mine"}))["path"]

    for source, content in [(backup, "exported"), (f' "{backup}" ', "exported"),
                            (os.path.join(profiles(host_root), "other"), "from other")]:
        reply = ok(pclient.invoke("browser_profile_import", {"sourcePath": source, "sessionId": "Work"}))
        assert reply == {"ok": True, "path": target, "sessionId": "work"}
        assert tree(target) == {"Cookies": content}
        assert mode(target) == 0o700
    assert sorted(os.listdir(profiles(host_root))) == ["mine", "other", "work"]


def test_import_refusals(pclient, host_root):
    target = os.path.join(profiles(host_root), "work")
    write_text(os.path.join(target, "Cookies"), "kept")
    missing = os.path.join(host_root, "missing")
    cases = [
        ({"sourcePath": ""}, NO_SOURCE),
        ({"sourcePath": " \"\" ", "sessionId": "work"}, NO_SOURCE),
        ({"sourcePath": missing, "sessionId": "work"}, f"Profile backup folder was not found: {missing}"),
        ({"sourcePath": target, "sessionId": "velkor-managed"}, RESERVED),
        ({"sourcePath": target}, UNNAMED),
        ({"sourcePath": target, "sessionId": "work"}, SAME),
        ({"sourcePath": profiles(host_root), "sessionId": "work"}, NESTED),
        ({"sourcePath": runtime_dir(host_root), "sessionId": "work"}, NESTED),
    ]
    for args, error in cases:
        assert pclient.invoke("browser_profile_import", args)["error"] == error, args
    assert tree(target) == {"Cookies": "kept"}
    assert os.listdir(profiles(host_root)) == ["work"]


def test_a_copy_failing_midway_keeps_the_old_profile(start_host, host_env, host_root):
    client = start_host(dict(host_env, VELKOR_TEST_PROFILE_COPY_FAIL_AFTER="2")).client()
    target = os.path.join(profiles(host_root), "work")
    write_text(os.path.join(target, "Cookies"), "old")
    source = os.path.join(host_root, "backup")
    for i in range(4):
        write_text(os.path.join(source, "profile", f"f{i}"), "new")
    error = client.invoke("browser_profile_import", {"sourcePath": source, "sessionId": "work"})["error"]
    assert error.startswith("Failed to copy profile file " + os.path.join(source, "profile") + "/f")
    assert error.endswith(": the copy was stopped by a test hook")
    assert tree(target) == {"Cookies": "old"}
    assert os.listdir(profiles(host_root)) == ["work"]
    write_text(os.path.join(target, "more"), "x")
    write_text(os.path.join(target, "still more"), "x")
    assert client.invoke("browser_profile_export", {"sessionId": "work"})["error"].startswith(
        "Failed to copy profile file ")
    assert os.listdir(backups(host_root)) == []
    client.close()


@pytest.mark.parametrize("stored, text", [
    ({"browserAutomation": "denied"}, DENIED),
    ({"browserAutomation": "prompt"}, ASK_FIRST),
    ({"browserAutomation": "perhaps"}, NOT_CONFIGURED),
])
def test_the_gate_refuses_before_any_change(pclient, host_root, stub_bin, stored, text):
    folder = os.path.join(profiles(host_root), "work")
    write_text(os.path.join(folder, "Cookies"), "kept")
    set_permission(pclient, host_root, stored)
    for command, args in [("browser_profile_reset", {"sessionId": "work"}),
                          ("browser_profile_export", {"sessionId": "work"}),
                          ("browser_profile_import", {"sourcePath": folder, "sessionId": "other"})]:
        assert pclient.invoke(command, args)["error"] == text, command
    assert tree(folder) == {"Cookies": "kept"}
    assert os.listdir(profiles(host_root)) == ["work"]
    assert not os.path.exists(backups(host_root))
    # The picker has no gate.
    stub_answers(stub_bin, "", 1)
    assert ok(pclient.invoke("browser_profile_pick_import", {"ignored": 1})) == CANCELLED


def test_pick_describes_the_chosen_folder(pclient, host_root, stub_bin):
    backup = os.path.join(host_root, "work-1700000000")
    write_text(os.path.join(backup, "profile", "Cookies"), "x")
    write_text(os.path.join(backup, "manifest.json"), json.dumps({"name": " \"my_work-profile\" ", "version": 1}))
    plain = os.path.join(host_root, "old_backup")
    os.makedirs(plain)
    described = {"name": "my work profile", "ok": True, "path": backup,
                 "profilePath": os.path.join(backup, "profile"), "purpose": "Imported browser profile"}
    cases = [
        (backup + "\n", 0, described),
        ("  " + os.path.join(backup, "Profile") + "  \n", 0, dict(described)),
        (plain + "\n", 0, {"name": "old backup", "ok": True, "path": plain, "profilePath": plain,
                           "purpose": "Imported browser profile"}),
        (backup + "\n", 1, CANCELLED),
        ("", 0, CANCELLED),
        ("  \n", 0, CANCELLED),
        ("", 5, CANCELLED),
    ]
    for answer, status, expected in cases:
        stub_answers(stub_bin, answer, status)
        assert ok(pclient.invoke("browser_profile_pick_import")) == expected, answer
    with open(os.path.join(stub_bin, "args.txt"), encoding="utf-8") as f:
        assert f.read().splitlines() == ["--file-selection", "--directory", "--title=" + TITLE]


def test_a_picker_that_cannot_start(pclient, stub_bin):
    # Not a program: the start fails instead of going on to another zenity further down PATH.
    write_text(os.path.join(stub_bin, "zenity"), "not a program\n")
    assert pclient.invoke("browser_profile_pick_import")["error"] == "Failed to open folder picker: Exec format error"


def test_the_real_dialog_closed_by_escape(start_host, host_env):
    need_tools("Xvfb", "zenity", "xdotool")
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    try:
        with os.fdopen(read_fd) as f:
            display = ":" + f.readline().strip()
        env = dict(host_env, DISPLAY=display, NO_AT_BRIDGE="1")
        client = start_host(env).client()
        msg_id = client.start_invoke("browser_profile_pick_import")
        x_env = dict(os.environ, DISPLAY=display)
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", TITLE], env=x_env,
                               capture_output=True, text=True, timeout=60)
        assert found.returncode == 0, found.stderr
        window = found.stdout.split()[0]
        # The dialog is up and the call still open: the picker waits for the user. A later answer on
        # the same connection would have come after the picker's, had the picker not waited.
        assert client.desktop(["system.arch"])["ok"] == "x86_64"
        assert msg_id not in client.pending
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=x_env, check=True, timeout=30)
        subprocess.run(["xdotool", "key", "Escape"], env=x_env, check=True, timeout=30)
        assert ok(client.reply_for(msg_id, timeout=60)) == CANCELLED
        client.close()
    finally:
        xvfb.kill()
        xvfb.wait()
