"""Desktop input of the ZizuDI backend on a real X11 desktop (Xvfb with two monitors and openbox):
clicks, typed text, key chords and key states, pointer moves and wheel scrolls as recorder windows
and an xterm receive them; the per-application input policy; transactions under the input lease.
Every act and transaction goes through the router ("desktop.act", "desktop.transaction" with an
owner) and through the worker tools of the same names (the worker's id as the owner), on one host
shared by the module's tests."""
import os
import subprocess
import time

import pytest

from conftest import desktop_host, eventually
from x11_rig import move_pointer, pointer, x_env, xtool

WORKERS = ("w1", "w2")
TYPED = "Hello, wörld € \t!"
STOPPED = "Linux desktop transaction stopped before unverified input."
COMPLETED = "Linux visual desktop transaction completed."
NOT_SATISFIED = "Linux visual transaction predicate was not satisfied."
UNSUPPORTED_CHORD = "Linux key chord contains an unsupported key name."
DENIED = ("Desktop input to 'policyapp' is blocked by the per-app input policy. Review the deny list in "
          "Settings > Permissions.")
NOT_ALLOWED = ("Desktop input to 'policyapp' is not on the per-app allow policy. Add it in Settings > Permissions "
               "to allow input there.")
UNIDENTIFIED = ("Desktop input was blocked because the foreground app could not be identified while a per-app {} "
                "policy is active.")
CLOCK = {"eventSeq": 0, "semanticRevision": 1, "frameId": 0}
NEVER = 10 ** 12  # a frame id no clock reaches in a test


def transaction_payload(steps, timeout_ms):
    return {"id": "t1", "scope": {}, "observedClock": CLOCK, "readSet": [], "steps": steps, "timeoutMs": timeout_ms,
            "onMismatch": "abort"}


class Desk:
    """One host on the test display with two live-input workers; acts and transactions through the
    router or through the worker tools."""

    def __init__(self, client, channel, display):
        self.client = client
        self.channel = channel
        self.display = display

    def start(self, name, payload, worker):
        if self.channel == "router":
            request = {"command": name, "payload": dict(payload, ownerWorkerId=worker)}
        else:
            request = {"command": "worker.tool.call", "payload": {
                "workerId": worker, "managerId": "m1", "boardId": "b1", "toolName": name, "args": payload}}
        return self.client.start_invoke("desktop_invoke", {"request": request})

    def finish(self, msg_id):
        reply = self.client.reply_for(msg_id, timeout=90)
        assert "ok" in reply, reply
        return reply["ok"]

    def act(self, action, worker="w1"):
        return self.finish(self.start("desktop.act", {"action": action}, worker))

    def transaction(self, steps, worker="w1", timeout_ms=10000):
        return self.finish(self.start("desktop.transaction", transaction_payload(steps, timeout_ms), worker))

    def set_policy(self, allow=(), deny=()):
        reply = self.client.invoke("desktop_input_policy_set", {"allow": list(allow), "deny": list(deny)})
        assert reply["ok"]["ok"] is True, reply

    def lease_owners(self):
        """The owners holding the desktop input lease now."""
        return self.client.desktop({"command": "test.desktop.leaseOwners"})["ok"]["owners"]

    def crop(self, payload):
        answer = self.client.desktop({"command": "desktop.crop", "payload": payload})["ok"]
        assert answer.get("ok") is not False, answer
        return answer


@pytest.fixture(scope="module")
def shared_host(x11_display):
    """A client of one host on the test display for the whole module (each test resets the
    policy), with the input permission granted and two live-input workers."""
    with desktop_host(x11_display.name, {worker: True for worker in WORKERS}) as (client, _):
        yield client


@pytest.fixture(params=["router", "worker"])
def desk(request, shared_host, x11_display):
    desk = Desk(shared_host, request.param, x11_display.name)
    desk.set_policy()
    return desk


def done(answer):
    """A successful act or transaction answer."""
    assert answer.get("ok") is True and answer.get("error") is None, answer
    return answer


def refused(answer, code, message):
    """A failed act: the structured failure, not retryable."""
    assert answer.get("ok") is False and answer["output"] == message, answer
    assert answer["error"]["code"] == code and answer["error"]["message"] == message, answer
    assert answer["error"]["retryable"] is False
    return answer


def activate(display, window):
    xtool(display, "xdotool", "windowactivate", "--sync", str(window))


def keymap(display):
    return xtool(display, "xmodmap", "-pke")


def client_rect(display, window):
    """(x, y, width, height) of a client window on the root."""
    fields = {}
    for line in xtool(display, "xwininfo", "-id", str(window)).splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]), int(fields["Width"]),
            int(fields["Height"]))


def centre(display, rec):
    x, y, w, h = client_rect(display, rec.window)
    return x + w // 2, y + h // 2


def of_kind(events, *kinds):
    return [e for e in events if e["event"] in kinds]


def keys(events):
    return [(e["event"], e["keysym"]) for e in of_kind(events, "key_press", "key_release")]


def typed(events):
    return "".join(e["text"] for e in of_kind(events, "key_press"))


def presses(events):
    return [(e["button"], e["x"], e["y"]) for e in of_kind(events, "button_press")]


def no_keys_yet_keys_reach_it(desk, rec):
    """The window got no key, though one sent now (with the policy cleared) reaches it."""
    assert keys(rec.events()) == []
    desk.set_policy()
    done(desk.act({"kind": "keyChord", "keys": ["z"]}))
    assert keys(rec.events()) == [("key_press", "z"), ("key_release", "z")]


@pytest.fixture
def target(x11_display, recorder):
    """A recorder window with the keyboard focus, its events so far read."""
    rec = recorder(x11_display, "--title", "target", "--geometry", "400x300+200+150")
    activate(x11_display.name, rec.window)
    rec.events()
    return rec


# --- clicks ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("fields, offset, lands, want", [
    pytest.param({"button": "right", "count": 2}, (0, 0), (0, 0), [3, 3], id="right-twice"),
    pytest.param({"count": 0}, (0, 0), (0, 0), [1], id="count-0-once"),
    pytest.param({"count": 9}, (0, 0), (0, 0), [1, 1, 1], id="count-9-three-times"),
    pytest.param({"button": "Right"}, (0, 0), (0, 0), [1], id="Right-is-left"),
    # Halves round away from zero: x + 0.5 to x + 1, y - 0.5 to y.
    pytest.param({"button": "middle"}, (0.5, -0.5), (1, 0), [2], id="middle-halves-away-from-zero"),
])
def test_click_at_a_point(desk, target, fields, offset, lands, want):
    x, y = centre(desk.display, target)
    point = {"x": x + offset[0], "y": y + offset[1]}
    wx, wy = x + lands[0], y + lands[1]
    started = time.monotonic()
    answer = done(desk.act(dict(fields, kind="click", point=point)))
    elapsed = time.monotonic() - started
    assert answer["clock"] is not None and answer["delta"] is not None
    assert presses(target.events()) == [(button, wx, wy) for button in want]
    # Each click is followed by its pause before the answer.
    assert elapsed >= 0.065 * len(want)
    assert pointer(desk.display) == (wx, wy)


def test_click_without_a_point_clicks_where_the_pointer_is(desk, target):
    x, y = centre(desk.display, target)
    move_pointer(desk.display, x - 40, y + 30)
    target.events()
    done(desk.act({"kind": "click"}))
    events = target.events()
    assert presses(events) == [(1, x - 40, y + 30)]
    assert of_kind(events, "motion") == []
    assert pointer(desk.display) == (x - 40, y + 30)


# --- typed text ------------------------------------------------------------------------------------

def test_typed_text_arrives_exactly_and_the_keymap_stays(desk, target):
    before = keymap(desk.display)
    answer = done(desk.act({"kind": "typeText", "text": TYPED}))
    assert answer["output"] == "Text typed through Linux input backend."
    assert typed(target.events()) == TYPED
    assert keymap(desk.display) == before


def test_typed_text_reaches_a_terminal_program(desk, host_root):
    out = os.path.join(host_root, "out.txt")
    before = keymap(desk.display)
    term = subprocess.Popen(["xterm", "-u8", "-class", "TypeTarget", "-geometry", "80x10+300+300", "-e", "sh", "-c",
                             'exec cat > "$0"', out], env=x_env(desk.display, LC_ALL="C.UTF-8"),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def window():
            run = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "TypeTarget"],
                                 env=x_env(desk.display), capture_output=True, text=True, timeout=30)
            return run.stdout.split()

        activate(desk.display, eventually(window)[0])
        done(desk.act({"kind": "typeText", "text": TYPED}))
        # Enter hands the line to cat; Ctrl+D then ends its input, and with it the terminal.
        done(desk.act({"kind": "keyChord", "keys": ["enter"]}))
        done(desk.act({"kind": "keyChord", "keys": ["ctrl", "d"]}))
        term.wait(30)
        with open(out, encoding="utf-8") as f:
            assert f.read() == TYPED + "\n"
    finally:
        if term.poll() is None:
            term.kill()
            term.wait()
    assert keymap(desk.display) == before


# --- keys ------------------------------------------------------------------------------------------

def test_key_chord_presses_in_order_and_releases_in_reverse(desk, target):
    answer = done(desk.act({"kind": "keyChord", "keys": ["ctrl", "shift", "t"]}))
    assert answer["output"] == "Pressed Linux key chord ctrl+shift+t."
    got = [(kind, name if len(name) > 1 else name.lower()) for kind, name in keys(target.events())]
    assert got == [("key_press", "Control_L"), ("key_press", "Shift_L"), ("key_press", "t"),
                   ("key_release", "t"), ("key_release", "Shift_L"), ("key_release", "Control_L")]


@pytest.mark.parametrize("names", [["ctrl", "nosuchkey"], [], ["page up"], [" cmd"]],
                         ids=["unknown-name", "empty", "inner-space", "leading-space"])
def test_refused_chords_send_nothing(desk, target, names):
    refused(desk.act({"kind": "keyChord", "keys": names}), "invalid_request", UNSUPPORTED_CHORD)
    no_keys_yet_keys_reach_it(desk, target)


@pytest.mark.parametrize("name, keysym", [("f13", "F13"), ("F20", "F20"), ("volumeup", "XF86AudioRaiseVolume"),
                                          ("mute", "XF86AudioMute"), ("playpause", "XF86AudioPlay")])
def test_keys_beyond_the_keymap_arrive_as_named(desk, target, name, keysym):
    before = keymap(desk.display)
    done(desk.act({"kind": "keyChord", "keys": [name]}))
    assert keys(target.events()) == [("key_press", keysym), ("key_release", keysym)]
    assert keymap(desk.display) == before


def test_key_state_down_holds_until_up(desk, target):
    assert done(desk.act({"kind": "keyState", "key": "shift", "state": "down"}))["output"] == \
        "Linux key state injected."
    assert keys(target.events()) == [("key_press", "Shift_L")]
    try:
        done(desk.act({"kind": "keyChord", "keys": ["a"]}))
        assert typed(target.events()) == "A"
    finally:
        done(desk.act({"kind": "keyState", "key": "shift", "state": "up"}))
    assert keys(target.events()) == [("key_release", "Shift_L")]
    done(desk.act({"kind": "keyChord", "keys": ["a"]}))
    assert typed(target.events()) == "a"


@pytest.mark.parametrize("state", ["DOWN", "Up", "tap"])
def test_other_key_state_words_click_the_key(desk, target, state):
    done(desk.act({"kind": "keyState", "key": "x", "state": state}))
    assert keys(target.events()) == [("key_press", "x"), ("key_release", "x")]


# --- pointer and wheel -----------------------------------------------------------------------------

@pytest.mark.parametrize("dx, dy, want, text", [(10, 0, (110, 100), "10,0"), (2.5, -3, (103, 97), "2.5,-3")])
def test_relative_pointer_moves_by_the_offset(desk, dx, dy, want, text):
    move_pointer(desk.display, 100, 100)
    answer = done(desk.act({"kind": "relativePointer", "dx": dx, "dy": dy}))
    assert answer["output"] == f"Moved Linux pointer by {text}."
    assert pointer(desk.display) == want


@pytest.mark.parametrize("vertical, horizontal, want", [
    pytest.param(2.5, -0.4, [5, 5, 5], id="down-only"),
    pytest.param(-1, 1.5, [4, 7, 7], id="up-then-right"),
    pytest.param(0.4, -2, [6, 6], id="left-only"),
])
def test_scroll_sends_whole_lines_at_the_pointer(desk, target, vertical, horizontal, want):
    x, y = centre(desk.display, target)
    move_pointer(desk.display, x, y)
    target.events()
    answer = done(desk.act({"kind": "scroll", "vertical": vertical, "horizontal": horizontal}))
    assert answer["output"] == "Physical scroll injected through Linux input backend."
    events = target.events()
    assert presses(events) == [(button, x, y) for button in want]
    assert [e["button"] for e in of_kind(events, "button_release")] == want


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


# Each malformed transaction, with its timeout and the refusal it gets.
MALFORMED_TRANSACTIONS = [
    ([], 1000, "desktop.transaction requires at least one step."),
    ([VERIFY_FOREGROUND] * 25, 1000, "desktop.transaction supports at most 24 steps."),
    ([VERIFY_FOREGROUND], 0, "desktop.transaction timeoutMs must be between 1 and 30000."),
    ([VERIFY_FOREGROUND], 30001, "desktop.transaction timeoutMs must be between 1 and 30000."),
    ([VERIFY_FOREGROUND, {"kind": "await", "predicate": VERIFY_FOREGROUND["predicate"], "timeoutMs": 0}], 1000,
     "desktop.transaction await timeoutMs must be between 1 and 30000."),
]


def test_malformed_transactions_are_refused_before_the_lease(desk, x11_display):
    # The other worker holds the lease while it waits for a change that never comes; every
    # malformed transaction is refused while it still holds it. One holder serves the whole table:
    # its wait is what the test costs.
    holder = desk.start("desktop.transaction", transaction_payload([
        {"kind": "await", "timeoutMs": 4000, "predicate": {"kind": "visualChanged", "monitorId": "0",
                                                           "afterFrameId": NEVER}}], 6000), "w2")
    eventually(lambda: desk.lease_owners() == ["w2"])
    for steps, timeout_ms, message in MALFORMED_TRANSACTIONS:
        refused(desk.transaction(steps, timeout_ms=timeout_ms), "invalid_request", message)
        assert holder not in desk.client.pending, f"the refusal waited for the lease: {message}"
    assert desk.finish(holder)["conflictReason"] == NOT_SATISFIED


def test_the_largest_transaction_is_accepted(desk):
    answer = desk.transaction([VERIFY_FOREGROUND] * 24, timeout_ms=30000)
    assert answer["ok"] is False and answer["completedStepCount"] == 0 and answer["conflictReason"] == NOT_SATISFIED


def left_monitor(x11_display):
    return f"monitor:{x11_display.monitors['left']}"


def region(display, rec):
    x, y, w, h = client_rect(display, rec.window)
    return {"left": x, "top": y, "width": w, "height": h}


def test_click_then_await_a_repaint_completes(desk, x11_display, recorder):
    rec = recorder(x11_display, "--repaint-on-click", "--geometry", "240x160+300+200")
    monitor, rect = left_monitor(x11_display), region(desk.display, rec)
    frame = desk.crop({"monitorId": monitor, "rect": rect})["frameId"]
    x, y = centre(desk.display, rec)
    answer = done(desk.transaction([
        {"kind": "action", "action": {"kind": "click", "point": {"x": x, "y": y}}},
        {"kind": "await", "timeoutMs": 5000,
         "predicate": {"kind": "visualChanged", "monitorId": monitor, "rect": rect, "afterFrameId": frame}},
    ]))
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
        first = desk.start("desktop.transaction", transaction_payload(clicks("left", -30), 10000), "w1")
        second = desk.start("desktop.transaction", transaction_payload(clicks("right", 30), 10000), other)
        assert done(desk.finish(first))["completedStepCount"] == 3
        assert done(desk.finish(second))["completedStepCount"] == 3
        buttons = [button for button, _, _ in presses(target.events())]
        assert buttons in ([1, 1, 1, 3, 3, 3], [3, 3, 3, 1, 1, 1]), buttons
