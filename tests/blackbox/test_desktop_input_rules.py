"""The per-application input policy and transactions under the input lease, on a real X11 desktop
(Xvfb with two monitors and openbox) as recorder windows receive their input. Every act and
transaction goes through the router and through the worker tool, on one host shared by the
module's tests (desktop_desk.py)."""
import pytest

from conftest import eventually
from desktop_desk import (COMPLETED, DENIED, NOT_ALLOWED, NOT_SATISFIED, STOPPED, UNIDENTIFIED,  # noqa: F401
                          activate, centre, client_rect, desk, done, keys, no_keys_yet_keys_reach_it, presses, refused,
                          shared_host, target, transaction_payload, typed)
from x11_rig import move_pointer


# --- the per-application policy --------------------------------------------------------------------

def test_policy_rules_are_trimmed_lowered_and_sorted_over_ipc(shared_host):
    client = shared_host
    answer = client.invoke("desktop_input_policy_set", {"allow": ["  Safari ", "safari", "", "\u00a0ÉDITEUR\u2003"],
                                                        "deny": ["Code", "  "]})["ok"]
    assert answer == {"ok": True, "allow": ["safari", "éditeur"], "deny": ["code"]}
    assert client.invoke("desktop_input_policy_get", {})["ok"] == {"allow": ["safari", "éditeur"], "deny": ["code"]}
    # Both lists are replaced every time; a missing or null list is empty.
    assert client.invoke("desktop_input_policy_set", {"deny": ["x"], "allow": None})["ok"] == \
        {"ok": True, "allow": [], "deny": ["x"]}
    assert client.invoke("desktop_input_policy_set", {})["ok"] == {"ok": True, "allow": [], "deny": []}
    assert client.invoke("desktop_input_policy_get", {})["ok"] == {"allow": [], "deny": []}


@pytest.mark.parametrize("allow, deny, message", [
    pytest.param([], ["policyapp"], DENIED, id="denied"),
    pytest.param([], ["licya"], DENIED, id="denied-by-substring"),
    pytest.param(["policyapp"], [], None, id="allowed"),
    pytest.param(["other"], [], NOT_ALLOWED, id="not-allowed"),
    pytest.param(["policyapp"], ["policy"], DENIED, id="deny-wins"),
    pytest.param([], ["other"], None, id="other-denied"),
])
def test_policy_decides_for_the_app_in_front(desk, x11_display, recorder, allow, deny, message):
    rec = recorder(x11_display, "--class", "PolicyApp", "--geometry", "300x200+150+150")
    activate(desk.display, rec.window)
    rec.events()
    desk.set_policy(allow, deny)
    answer = desk.act({"kind": "typeText", "text": "ok"})
    if message is None:
        done(answer)
        assert typed(rec.events()) == "ok"
    else:
        refused(answer, "permission_denied", message)
        no_keys_yet_keys_reach_it(desk, rec)


@pytest.mark.parametrize("allow, deny, message", [
    pytest.param(["policyapp"], [], UNIDENTIFIED.format("allow"), id="allow-list"),
    pytest.param([], ["policyapp"], UNIDENTIFIED.format("deny"), id="deny-list"),
])
def test_an_unidentified_app_in_front_is_refused_under_either_list(desk, x11_display, recorder, allow, deny, message):
    rec = recorder(x11_display, "--no-class", "--no-pid", "--geometry", "300x200+150+150")
    activate(desk.display, rec.window)
    rec.events()
    desk.set_policy(allow, deny)
    refused(desk.act({"kind": "typeText", "text": "no"}), "permission_denied", message)
    no_keys_yet_keys_reach_it(desk, rec)


@pytest.mark.parametrize("over, action, message", [
    pytest.param("back", "click", DENIED, id="click-over-denied-background"),
    pytest.param("back", "scroll", DENIED, id="scroll-over-denied-background"),
    pytest.param("front", "click", None, id="click-over-allowed-front"),
])
def test_a_pointer_action_is_judged_by_the_window_under_it(desk, x11_display, recorder, over, action, message):
    windows = {"back": recorder(x11_display, "--class", "PolicyApp", "--geometry", "300x200+100+150"),
               "front": recorder(x11_display, "--class", "FrontApp", "--geometry", "300x200+650+150")}
    activate(desk.display, windows["front"].window)
    x, y = centre(desk.display, windows[over])
    if action == "scroll":
        move_pointer(desk.display, x, y)
        step = {"kind": "scroll", "vertical": 1}
    else:
        step = {"kind": "click", "point": {"x": x, "y": y}}
    for rec in windows.values():
        rec.events()
    desk.set_policy(deny=["policyapp"])
    answer = desk.act(step)
    if message is None:
        done(answer)
        assert len(presses(windows[over].events())) == 1
    else:
        refused(answer, "permission_denied", message)
        assert presses(windows[over].events()) == []
        desk.set_policy()
        done(desk.act(step))
        assert len(presses(windows[over].events())) == 1


def test_a_transaction_is_authorised_before_every_action_step(desk, x11_display, recorder):
    back = recorder(x11_display, "--class", "PolicyApp", "--geometry", "300x200+100+150")
    # A click on the front window asks the window manager to bring the denied one forward.
    front = recorder(x11_display, "--class", "FrontApp", "--activate-on-click", back.id_text, "--geometry",
                     "300x200+650+150")
    activate(desk.display, front.window)
    x, y = centre(desk.display, front)
    back.events()
    front.events()
    desk.set_policy(deny=["policyapp"])
    answer = desk.transaction([
        {"kind": "action", "action": {"kind": "click", "point": {"x": x, "y": y}, "count": 3}},
        {"kind": "action", "action": {"kind": "typeText", "text": "never"}},
    ])
    assert answer["ok"] is False and answer["completedStepCount"] == 1 and answer["output"] == DENIED, answer
    assert answer["error"]["code"] == "permission_denied" and answer["error"]["message"] == DENIED
    assert len(presses(front.events())) == 3
    assert keys(back.events()) == []


# --- transactions ----------------------------------------------------------------------------------

VERIFY_FOREGROUND = {"kind": "verify", "predicate": {"kind": "windowForeground", "windowId": "x11:0x1"}}


def left_monitor(x11_display):
    return f"monitor:{x11_display.monitors['left']}"


def region(display, rec):
    x, y, w, h = client_rect(display, rec.window)
    return {"left": x, "top": y, "width": w, "height": h}


# Each malformed transaction, with its timeout and the refusal it gets.
MALFORMED_TRANSACTIONS = [
    ([], 1000, "desktop.transaction requires at least one step."),
    ([VERIFY_FOREGROUND] * 25, 1000, "desktop.transaction supports at most 24 steps."),
    ([VERIFY_FOREGROUND], 0, "desktop.transaction timeoutMs must be between 1 and 30000."),
    ([VERIFY_FOREGROUND], 30001, "desktop.transaction timeoutMs must be between 1 and 30000."),
    ([VERIFY_FOREGROUND, {"kind": "await", "predicate": VERIFY_FOREGROUND["predicate"], "timeoutMs": 0}], 1000,
     "desktop.transaction await timeoutMs must be between 1 and 30000."),
]


def test_malformed_transactions_are_refused_before_the_lease(desk, x11_display, recorder):
    # The other worker holds the lease while it waits for a window to change, which it does only
    # once the whole table is refused; every refusal comes while it still holds the lease. Its
    # bounds only catch a hang.
    rec = recorder(x11_display, "--geometry", "240x160+300+200")
    rec.command("fill 336699")
    monitor, rect = left_monitor(x11_display), region(desk.display, rec)
    frame = desk.crop({"monitorId": monitor, "rect": rect})["frameId"]
    holder = desk.start("desktop.transaction", transaction_payload([
        {"kind": "await", "timeoutMs": 30000, "predicate": {"kind": "visualChanged", "monitorId": monitor,
                                                            "rect": rect, "afterFrameId": frame}}], 30000), "w2")
    eventually(lambda: desk.lease_owners() == ["w2"])
    for steps, timeout_ms, message in MALFORMED_TRANSACTIONS:
        refused(desk.transaction(steps, timeout_ms=timeout_ms), "invalid_request", message)
        assert holder not in desk.client.pending, f"the refusal waited for the lease: {message}"
    rec.command("fill 996633")
    assert done(desk.finish(holder))["completedStepCount"] == 1


def test_the_largest_transaction_is_accepted(desk):
    answer = desk.transaction([VERIFY_FOREGROUND] * 24, timeout_ms=30000)
    assert answer["ok"] is False and answer["completedStepCount"] == 0 and answer["conflictReason"] == NOT_SATISFIED


def test_click_then_await_a_repaint_completes(desk, x11_display, recorder):
    rec = recorder(x11_display, "--repaint-on-click", "--geometry", "240x160+300+200")
    monitor, rect = left_monitor(x11_display), region(desk.display, rec)
    frame = desk.crop({"monitorId": monitor, "rect": rect})["frameId"]
    x, y = centre(desk.display, rec)
    answer = done(desk.transaction([
        {"kind": "action", "action": {"kind": "click", "point": {"x": x, "y": y}}},
        {"kind": "await", "timeoutMs": 30000,
         "predicate": {"kind": "visualChanged", "monitorId": monitor, "rect": rect, "afterFrameId": frame}},
    ], timeout_ms=30000))
    assert answer["completedStepCount"] == 2 and answer["output"] == COMPLETED
    assert answer["conflictReason"] is None and answer["clock"] is not None
    assert len(presses(rec.events())) == 1


def test_a_failed_first_verify_injects_nothing(desk, target):
    x, y = centre(desk.display, target)
    answer = desk.transaction([
        {"kind": "verify", "predicate": {"kind": "windowForeground", "windowId": "x11:" + target.id_text}},
        {"kind": "action", "action": {"kind": "click", "point": {"x": x, "y": y}}},
    ])
    assert answer["ok"] is False and answer["output"] == STOPPED, answer
    assert answer["completedStepCount"] == 0 and answer["conflictReason"] == NOT_SATISFIED
    assert answer["delta"]["clock"] == answer["clock"]
    assert presses(target.events()) == []


def test_a_visual_change_is_judged_on_the_same_region(desk, x11_display, recorder):
    rec = recorder(x11_display, "--geometry", "240x160+300+200")
    other = recorder(x11_display, "--geometry", "240x160+700+200")
    rec.command("fill 336699")
    other.command("quadrants")
    monitor, rect = left_monitor(x11_display), region(desk.display, rec)
    frame = desk.crop({"monitorId": monitor, "rect": rect})["frameId"]
    # A crop of another region moves the frame clock on, but R itself is as it was.
    assert desk.crop({"monitorId": monitor, "rect": region(desk.display, other)})["frameId"] > frame
    verify = {"kind": "verify",
              "predicate": {"kind": "visualChanged", "monitorId": monitor, "rect": rect, "afterFrameId": frame}}
    answer = desk.transaction([verify])
    assert answer["ok"] is False and answer["completedStepCount"] == 0, answer
    assert answer["conflictReason"] == NOT_SATISFIED
    # Once R changes, the same check holds.
    rec.command("fill 996633")
    answer = done(desk.transaction([verify]))
    assert answer["completedStepCount"] == 1


@pytest.mark.parametrize("other", ["w2", "w1"], ids=["two-workers", "same-worker-twice"])
def test_transactions_sent_together_never_interleave(desk, target, other):
    x, y = centre(desk.display, target)

    def clicks(button, dy):
        return [{"kind": "action", "action": {"kind": "click", "button": button,
                                              "point": {"x": x + 20 * i, "y": y + dy}}} for i in range(3)]

    for _ in range(2):
        first = desk.start("desktop.transaction", transaction_payload(clicks("left", -30), 30000), "w1")
        second = desk.start("desktop.transaction", transaction_payload(clicks("right", 30), 30000), other)
        assert done(desk.finish(first))["completedStepCount"] == 3
        assert done(desk.finish(second))["completedStepCount"] == 3
        buttons = [button for button, _, _ in presses(target.events())]
        assert buttons in ([1, 1, 1, 3, 3, 3], [3, 3, 3, 1, 1, 1]), buttons
