"""Desktop input of the ZizuDI backend on a real X11 desktop (Xvfb with two monitors and openbox):
clicks, typed text, key chords and key states, pointer moves and wheel scrolls as recorder windows
and an xterm receive them. Every act goes through the router and through the worker tool, on one
host shared by the module's tests (desktop_desk.py); the input policy and transactions are in
test_desktop_input_rules.py."""
import os
import subprocess
import time

import pytest

from conftest import eventually
from desktop_desk import (TYPED, UNSUPPORTED_CHORD, centre, desk, done, keymap, keys, no_keys_yet_keys_reach_it,  # noqa: F401
                          of_kind, presses, refused, shared_host, target, typed, activate)
from x11_rig import move_pointer, pointer, x_env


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
