"""Worker lifecycle over the host's socket: the session document, its event, stop and id refusals."""
import json
import os

from conftest import read_text, runtime_dir

MEMBERS = {
    "workerId", "managerId", "boardId", "workspaceRoot", "status", "toolProfile", "routerProfile",
    "convexSiteUrl", "browserMode", "browserProfileId", "browserCdpEndpoint", "browserMcp", "approvalState",
    "lastHeartbeatAt", "spendUsd", "allowLiveDesktopInput", "allowUnrestrictedTerminal", "allowUnrestrictedGit",
    "computerUseMode", "computerUseBackend", "desktopCaptureBackend", "desktopSemanticReconcileMs",
    "desktopVisualFps", "computerUseTargetFps", "oculonMaxIterations", "oculonActionDelayMs",
}


def session_file(host_root, worker_id):
    return os.path.join(runtime_dir(host_root), "worker-sessions", worker_id + ".json")


def call(client, command, payload=None):
    """The reply's outcome alone: {"ok": value} or {"error": text}."""
    reply = client.desktop({"command": command, "payload": payload})
    return {k: v for k, v in reply.items() if k in ("ok", "error")}


def worker_updates(client):
    # A second round trip makes sure every event sent before its reply has been read.
    assert client.desktop(["system.arch"])["ok"]
    return [e["payload"] for e in client.events if e["event"] == "desktop.worker.updated"]


def start(client, worker_id, **extra):
    payload = dict({"workerId": worker_id, "managerId": "m1", "boardId": "b1"}, **extra)
    return call(client, "worker.start", payload)


def test_start_stores_the_session_and_announces_it(client, host_env, host_root):
    reply = start(client, "w1", workspaceRoot="  /srv/project  ", browserMode=" Personal ", browserProfileId="Work!")
    session = reply["ok"]
    assert set(session) == MEMBERS
    assert session["workerId"] == "w1" and session["managerId"] == "m1" and session["boardId"] == "b1"
    assert session["workspaceRoot"] == "/srv/project"
    assert session["status"] == "active" and session["approvalState"] == "clear"
    assert session["browserMode"] == "user-chrome" and session["browserProfileId"] == "work"
    assert session["toolProfile"] == "general" and session["routerProfile"] == "coding"
    assert session["computerUseBackend"] == "zizudi" and session["desktopVisualFps"] == 15
    assert session["lastHeartbeatAt"].isdigit()

    text = read_text(session_file(host_root, "w1"))
    assert "\n" not in text and '"spendUsd":0.0' in text
    assert json.loads(text) == session
    assert worker_updates(client) == [session]

    log = json.loads(read_text(os.path.join(runtime_dir(host_root), "worker-logs", "w1.json")))
    assert [(e["level"], e["category"], e["message"], e["detail"]) for e in log] == [
        ("info", "lifecycle", "Worker session started", None)]


def test_start_without_a_workspace_root_uses_home(client, host_env):
    assert start(client, "w2")["ok"]["workspaceRoot"] == host_env["HOME"]


def test_stop_marks_the_session_stopped(client, host_root):
    started = start(client, "w3", browserProfileId="work")["ok"]
    assert call(client, "worker.stop", {"workerId": "w3", "managerId": "m1", "boardId": "b1"}) == {"ok": {"ok": True}}
    stored = json.loads(read_text(session_file(host_root, "w3")))
    assert stored["status"] == "stopped"
    for key in ("browserMode", "browserProfileId", "browserMcp", "browserCdpEndpoint"):
        assert stored[key] is None
    assert {k: v for k, v in stored.items() if k not in ("status", "browserMode", "browserProfileId",
                                                          "lastHeartbeatAt")} == \
        {k: v for k, v in started.items() if k not in ("status", "browserMode", "browserProfileId",
                                                       "lastHeartbeatAt")}
    assert worker_updates(client) == [started, stored]

    refused = call(client, "worker.stop", {"workerId": "w3", "managerId": "m2", "boardId": "b1"})
    assert refused == {"error": "Worker session managerId mismatch: caller supplied managerId for a session owned by m1."}
    assert call(client, "worker.stop", {"workerId": "nobody"}) == \
        {"error": "Worker session nobody not found"}


def test_ids_with_a_path_separator_are_refused(client, host_root):
    for command in ("worker.start", "worker.stop", "worker.guardrails.update", "worker.input.takeover",
                    "worker.screen.subscribe"):
        reply = call(client, command, {"workerId": "../escape", "managerId": "m1", "boardId": "b1"})
        assert reply == {"error": "Invalid workerId."}, command
        assert call(client, command, {"workerId": "a/b"}) == {"error": "Invalid workerId."}, command
    assert not os.path.exists(os.path.join(runtime_dir(host_root), "escape.json"))
    assert not os.path.exists(os.path.join(runtime_dir(host_root), "worker-sessions"))
    assert worker_updates(client) == []


def test_guardrails_and_takeover_change_the_stored_session(client, host_root):
    start(client, "w4")
    updated = call(client, "worker.guardrails.update", {"workerId": "w4", "computerUseBackend": "legacy", "desktopVisualFps": 500})
    assert updated["ok"]["computerUseBackend"] == "legacy" and updated["ok"]["desktopVisualFps"] == 60
    assert call(client, "worker.input.takeover", {"workerId": "w4", "enabled": "true"}) == {"ok": {"ok": True}}
    stored = json.loads(read_text(session_file(host_root, "w4")))
    assert stored["allowLiveDesktopInput"] is False and stored["computerUseBackend"] == "legacy"
    assert worker_updates(client)[-1] == stored


def test_screen_frame_without_a_display_names_the_cause(start_host, host_env):
    env = {k: v for k, v in host_env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    client = start_host(env).client()
    reply = call(client, "worker.screen.subscribe", {"workerId": "w5"})
    assert reply == {"error": "Failed to enumerate monitors: no X11 display: DISPLAY is not set"}
    client.close()
