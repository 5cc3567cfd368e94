"""Acts and transactions over the host's socket without a display: each answers a structured
failure instead of crashing, the transaction's shape is refused before any input is tried, and the
per-application input policy is checked (and its IPC commands normalise their lists)."""

import pytest

X11_TEXT = "Desktop control needs an X11 display: run the host in an X11 session, or set DISPLAY for XWayland."
INIT_PREFIX = "Could not initialize Linux input simulation: "


@pytest.fixture
def client(host_env, start_host):
    host_env.pop("DISPLAY", None)
    host_env.pop("WAYLAND_DISPLAY", None)
    connection = start_host(host_env).client()
    yield connection
    connection.close()


def failure(reply):
    answer = reply["ok"]
    assert answer["ok"] is False and answer["output"] == answer["error"]["message"], answer
    return answer["error"]


def transaction(steps, timeout_ms=1000):
    return {"id": "t1", "ownerWorkerId": "front", "scope": {}, "readSet": [], "steps": steps,
            "timeoutMs": timeout_ms, "onMismatch": "abort",
            "observedClock": {"eventSeq": 0, "semanticRevision": 1, "frameId": 0}}


TYPE = {"kind": "action", "action": {"kind": "typeText", "text": "hi"}}


@pytest.mark.parametrize("action", [
    {"kind": "typeText", "text": "hi"},
    {"kind": "keyChord", "keys": ["ctrl", "t"]},
    {"kind": "relativePointer", "dx": 10, "dy": 0},
    # Even an action with nothing to inject prepares the input session first.
    {"kind": "invoke", "target": {"nodeId": "n1"}},
])
def test_act_without_a_display_answers_the_input_initialisation_error(client, action):
    error = failure(client.desktop({"command": "desktop.act", "payload": {"ownerWorkerId": "front",
                                                                          "action": action}}))
    assert error["code"] == "backend_unavailable" and error["retryable"] is True
    assert error["requiresElevation"] is False
    assert error["message"].startswith(INIT_PREFIX) and error["message"].endswith(X11_TEXT)
    assert "DISPLAY is not set" in error["message"]


def test_transaction_without_a_display_stops_at_its_first_action(client):
    answer = client.desktop({"command": "desktop.transaction", "payload": transaction([TYPE, TYPE])})["ok"]
    assert answer["ok"] is False and answer["completedStepCount"] == 0
    assert answer["error"]["code"] == "backend_unavailable"
    assert answer["output"] == answer["error"]["message"] and answer["output"].startswith(INIT_PREFIX)


@pytest.mark.parametrize("steps,timeout_ms,message", [
    ([], 1000, "desktop.transaction requires at least one step."),
    ([TYPE] * 25, 1000, "desktop.transaction supports at most 24 steps."),
    ([TYPE], 30001, "desktop.transaction timeoutMs must be between 1 and 30000."),
    ([{"kind": "await", "timeoutMs": 0,
       "predicate": {"kind": "visualChanged", "monitorId": "0", "afterFrameId": 0}}], 1000,
     "desktop.transaction await timeoutMs must be between 1 and 30000."),
])
def test_transaction_shape_is_refused_first(client, steps, timeout_ms, message):
    error = failure(client.desktop({"command": "desktop.transaction",
                                    "payload": transaction(steps, timeout_ms)}))
    assert error == {"code": "invalid_request", "message": message, "retryable": False,
                     "requiresElevation": False}


def test_policy_commands_normalise_and_a_rule_needs_the_window_list(client):
    stored = client.invoke("desktop_input_policy_set", {"allow": [" Safari ", "safari", ""], "deny": None})["ok"]
    assert stored == {"ok": True, "allow": ["safari"], "deny": []}
    assert client.invoke("desktop_input_policy_get", {})["ok"] == {"allow": ["safari"], "deny": []}
    # With a rule set, the act lists windows first, and without a display that fails.
    error = failure(client.desktop({"command": "desktop.act", "payload": {
        "ownerWorkerId": "front", "action": {"kind": "typeText", "text": "hi"}}}))
    assert error["code"] == "backend_unavailable" and error["retryable"] is True
    assert error["message"].startswith("Enumerating Linux windows through the X11 display failed: ")
    assert client.invoke("desktop_input_policy_set", {})["ok"] == {"ok": True, "allow": [], "deny": []}
    assert client.invoke("desktop_input_policy_get", {})["ok"] == {"allow": [], "deny": []}
