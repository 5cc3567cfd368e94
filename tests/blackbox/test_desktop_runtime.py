"""The desktop runtime over the host's socket: the capability set and health of the ZizuDI backend,
the router's act without an owner, the worker tool read with the worker's id, the live-input switch
in front of the acting tools, and the administrator relaunch."""
import os
import time

import pytest

CAPABILITIES = {
    "platform": "linux", "captureMonitor": True, "captureWindow": True, "captureDirtyRegions": False,
    "semanticTree": False, "semanticEvents": False, "semanticActions": False, "physicalPointer": True,
    "physicalKeyboard": True, "relativePointer": True, "secureDesktop": False,
}
HEALTH_MESSAGE = ("Screen Control for Linux is beta and guarded behind X11/runtime validation. "
                  "It does not claim Windows parity.")
X11_TEXT = "Desktop control needs an X11 display: run the host in an X11 session, or set DISPLAY for XWayland."
LIVE_INPUT_OFF = "Desktop input is not enabled for this worker. Call worker.input.takeover first."
CLICK = {"kind": "click", "point": {"x": 10, "y": 20}}


@pytest.fixture
def launch(host_env, start_host):
    """A host without a display, started inside a measured window of Unix milliseconds."""
    host_env.pop("DISPLAY", None)
    host_env.pop("WAYLAND_DISPLAY", None)
    before = int(time.time() * 1000)
    host = start_host(host_env)
    after = int(time.time() * 1000)
    client = host.client()
    yield client, before, after
    client.close()


def start_worker(client, host_root, **flags):
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    payload = {"workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}
    assert "ok" in client.desktop({"command": "worker.start", "payload": payload})
    assert "ok" in client.desktop({"command": "permissions.update", "payload": {
        "permissions": {"desktopInput": "granted", "screenshot": "granted"}}})
    # Live input as asked, whatever the settings' default for new workers.
    assert "ok" in client.desktop({"command": "worker.input.takeover", "payload": {
        "workerId": "w1", "enabled": bool(flags.get("live"))}})


def tool_call(client, tool, args):
    return client.desktop({"command": "worker.tool.call", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": tool, "args": args}})


def failure(reply):
    """The structured failure of a desktop operation: a successful answer with ok false."""
    answer = reply["ok"]
    assert answer["ok"] is False and answer["output"] == answer["error"]["message"], answer
    return answer["error"]


def test_capabilities_answer_the_linux_table(launch):
    client, _, _ = launch
    assert client.desktop({"command": "desktop.capabilities", "payload": None})["ok"] == CAPABILITIES
    # Written with sorted keys, like every answer.
    assert list(client.desktop(["desktop.capabilities"])["ok"]) == sorted(CAPABILITIES)


def test_health_reports_the_started_zizudi_backend(launch):
    client, before, after = launch
    health = client.desktop({"command": "desktop.live.health"})["ok"]
    assert health["running"] is True and health["activeBackend"] == "zizudi"
    assert health["message"] == HEALTH_MESSAGE
    assert before <= health["startedAt"] <= after
    # The start time is that of the one start; a later look reads the same.
    assert client.desktop({"command": "desktop.live.health"})["ok"]["startedAt"] == health["startedAt"]


def test_router_act_without_an_owner_is_an_invalid_request(launch):
    client, _, _ = launch
    error = failure(client.desktop({"command": "desktop.act", "payload": {"action": CLICK}}))
    assert error["code"] == "invalid_request" and error["retryable"] is False
    assert error["message"].startswith("Invalid ZizuDI request: ") and "ownerWorkerId" in error["message"]


def test_router_commands_without_a_display_fail_as_backend_unavailable(launch):
    client, _, _ = launch
    for name, payload in [("desktop.act", {"ownerWorkerId": "front", "action": CLICK}), ("desktop.crop", {}),
                          ("desktop.observe", {}), ("desktop.watch", {"timeoutMs": 1})]:
        error = failure(client.desktop({"command": name, "payload": payload}))
        assert error["code"] == "backend_unavailable" and error["retryable"] is True, name
        assert "no X11 display: DISPLAY is not set" in error["message"] and error["message"].endswith(X11_TEXT), name


def test_query_and_inspect_are_refused_and_case_matters(launch):
    client, _, _ = launch
    query = failure(client.desktop({"command": "desktop.query", "payload": {"selector": {}}}))
    assert query["code"] == "not_supported"
    assert query["message"] == "Linux semantic queries require Accessibility API integration; use visual grounding."
    inspect = failure(client.desktop({"command": "desktop.inspect", "payload": {"target": {"nodeId": "n1"}}}))
    assert inspect["message"] == ("Linux semantic inspection requires Accessibility API integration; "
                                  "use visual grounding.")
    assert client.desktop({"command": "desktop.Observe", "payload": {}})["error"] == \
        "Unsupported desktop command: desktop.Observe"


def test_worker_act_is_read_with_the_worker_id_and_fails_later(launch, host_root):
    client, _, _ = launch
    start_worker(client, host_root, live=True)
    error = failure(tool_call(client, "desktop.act", {"action": CLICK}))
    assert error["code"] == "backend_unavailable", error
    assert error["message"].startswith("Could not initialize Linux input simulation: ")
    # The same arguments through the router lack the owner.
    assert failure(client.desktop({"command": "desktop.act", "payload": {"action": CLICK}}))["code"] == \
        "invalid_request"


def test_acting_worker_tools_need_live_input(launch, host_root):
    client, _, _ = launch
    start_worker(client, host_root)
    for tool in ("desktop.act", "desktop.transaction"):
        assert tool_call(client, tool, {"action": CLICK})["error"] == LIVE_INPUT_OFF, tool
    # Looking needs no live input.
    assert tool_call(client, "desktop.capabilities", {})["ok"] == CAPABILITIES


def test_restart_as_administrator_is_rejected(launch):
    client, _, _ = launch
    assert client.invoke("desktop_restart_as_administrator", {})["error"] == \
        "Administrator relaunch is only available on Windows."
