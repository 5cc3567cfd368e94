"""The older pointer and keyboard worker tools ("move_mouse", "mouse_click", "drag", "type_text",
"press_keys") on a real X11 desktop (Xvfb with openbox) with a recorder window: what arrives, the
"desktop:agent:cursor" announcements, the argument texts and the live-input switch. Steps of all
workers run one at a time on the host's input thread while the IPC loop stays free, and a worker
stop lets a running step finish. One host serves the module."""
import time

import pytest

from conftest import WorkerToolReplies, desktop_host, start_desktop_worker
from x11_rig import move_pointer, pointer, xtool

CURSOR = "desktop:agent:cursor"
BUTTON1_MASK = 1 << 8
TAKEOVER = "Desktop input is not enabled for this worker. Call worker.input.takeover first."
LIVE = ("w1", "w2")
OFF = "w-off"


class Desk(WorkerToolReplies):
    """The module's host: tool calls of its workers, the events they announce, the display."""

    def __init__(self, client, root, display):
        self.client = client
        self.root = root
        self.display = display

    def start_tool(self, tool, args, worker="w1"):
        return self.client.start_invoke("desktop_invoke", {"request": {"command": "worker.tool.call", "payload": {
            "workerId": worker, "managerId": "m1", "boardId": "b1", "toolName": tool, "args": args}}})

    def finish(self, msg_id):
        reply = self.client.reply_for(msg_id, timeout=60)
        assert "ok" in reply or "error" in reply, reply
        return reply

    def call(self, tool, args, worker="w1"):
        return self.finish(self.start_tool(tool, args, worker))

    def opened(self):
        return self.client.desktop({"command": "test.desktop.inputSessionsOpened"})["ok"]["opened"]


@pytest.fixture(scope="module")
def desk(x11_display):
    workers = dict({worker: True for worker in LIVE}, **{OFF: False})
    with desktop_host(x11_display.name, workers) as (client, root):
        yield Desk(client, root, x11_display.name)


def client_origin(display, window):
    fields = {}
    for line in xtool(display, "xwininfo", "-id", str(window)).splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    return int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])


def of_kind(events, *kinds):
    return [e for e in events if e["event"] in kinds]


def motions(events):
    """The positions the pointer passed, repeats of the same place counted once."""
    points = []
    for e in of_kind(events, "motion"):
        if not points or points[-1] != (e["x"], e["y"]):
            points.append((e["x"], e["y"]))
    return points


def buttons(events):
    return [(e["event"], e["button"]) for e in of_kind(events, "button_press", "button_release")]


@pytest.fixture
def target(x11_display, recorder):
    """A wide recorder window with the keyboard focus; `origin` is its client area's top-left."""
    rec = recorder(x11_display, "--title", "target", "--geometry", "1200x400+20+300")
    xtool(x11_display.name, "xdotool", "windowactivate", "--sync", str(rec.window))
    rec.origin = client_origin(x11_display.name, rec.window)
    rec.events()
    return rec


def test_move_follows_a_curve_to_the_exact_target(desk, target):
    ox, oy = target.origin
    start, end = (ox + 50, oy + 200), (ox + 1050, oy + 200)
    move_pointer(desk.display, *start)
    target.events()
    desk.cursor_events()
    answer = desk.ok("move_mouse", {"x": end[0], "y": end[1]})
    assert answer == {"ok": True, "output": f"Moved mouse to {end[0]},{end[1]}"}
    passed = motions(target.events())
    assert 4 <= len(passed) <= 48, passed
    assert passed[-1] == end
    assert pointer(desk.display) == end
    moves = desk.cursor_events()
    assert moves and moves[0] == {"action": "move", "workerId": "w1", "x": end[0], "y": end[1]}
    assert all(e["workerId"] == "w1" and e["action"] == "move" for e in moves)


def test_click_three_times_at_a_point(desk, target):
    ox, oy = target.origin
    x, y = ox + 300, oy + 100
    desk.cursor_events()
    answer = desk.ok("mouse_click", {"x": x, "y": y, "count": 3})
    assert answer == {"ok": True, "output": "Triple-clicked left mouse button"}
    events = target.events()
    assert [(e["button"], e["x"], e["y"]) for e in of_kind(events, "button_press")] == [(1, x, y)] * 3
    assert buttons(events) == [("button_press", 1), ("button_release", 1)] * 3
    announced = desk.cursor_events()
    assert announced[0] == {"action": "move", "workerId": "w1", "x": x, "y": y}
    assert announced[-1] == {"action": "click", "button": "left", "count": 3, "workerId": "w1", "x": x, "y": y}
    # Between them only the worker's own pointer steps, as the cursor overlay reports them.
    assert all(e["action"] == "move" and e["workerId"] == "w1" for e in announced[1:-1])


def test_x_alone_clicks_in_place_and_reports_the_pointers_y(desk, target):
    ox, oy = target.origin
    move_pointer(desk.display, ox + 400, oy + 150)
    target.events()
    desk.cursor_events()
    answer = desk.ok("mouse_click", {"x": 5, "button": "right"})
    assert answer == {"ok": True, "output": "Clicked right mouse button"}
    events = target.events()
    assert [(e["button"], e["x"], e["y"]) for e in of_kind(events, "button_press")] == [(3, ox + 400, oy + 150)]
    assert motions(events) == []
    assert desk.cursor_events() == [
        {"action": "click", "button": "right", "count": 1, "workerId": "w1", "x": 5, "y": oy + 150}]


def test_drag_presses_moves_and_releases(desk, target):
    ox, oy = target.origin
    desk.cursor_events()
    args = {"startX": ox + 100, "startY": oy + 100, "end_x": ox + 700, "end_y": oy + 250}
    answer = desk.ok("drag", args)
    assert answer == {"ok": True, "output": "Dragged with left mouse button"}
    events = target.events()
    kinds = [e["event"] for e in of_kind(events, "button_press", "button_release", "motion")]
    pressed, released = kinds.index("button_press"), kinds.index("button_release")
    assert pressed < released == len(kinds) - 1
    assert kinds[pressed + 1:released].count("motion") >= 4
    release = of_kind(events, "button_release")[0]
    assert (release["x"], release["y"]) == (ox + 700, oy + 250)
    assert desk.cursor_events()[0] == {"action": "drag", "workerId": "w1", "startX": ox + 100, "startY": oy + 100,
                                       "endX": ox + 700, "endY": oy + 250}


def test_typing_at_a_point_clicks_then_types_and_keeps_the_text_out_of_the_event(desk, target):
    ox, oy = target.origin
    desk.cursor_events()
    answer = desk.ok("type_text", {"text": "hi there", "x": ox + 200, "y": oy + 200})
    assert answer == {"ok": True, "output": "Typed text into active window"}
    events = target.events()
    # The click reaches the window whole before the first key, even where the window manager's
    # click-to-focus grab holds it back for a moment; no key sees the button still down.
    kinds = [e["event"] for e in of_kind(events, "button_press", "button_release", "key_press")]
    assert kinds[:3] == ["button_press", "button_release", "key_press"], kinds
    assert buttons(events) == [("button_press", 1), ("button_release", 1)]
    press = of_kind(events, "button_press")[0]
    assert (press["x"], press["y"]) == (ox + 200, oy + 200)
    keys = of_kind(events, "key_press")
    assert "".join(e["text"] for e in keys) == "hi there"
    assert all(e["state"] & BUTTON1_MASK == 0 for e in keys), keys
    announced = desk.cursor_events()[0]
    assert announced == {"action": "type", "workerId": "w1", "x": ox + 200, "y": oy + 200}
    assert "text" not in announced


def test_keys_go_down_in_order_and_up_in_reverse(desk, target):
    desk.cursor_events()
    answer = desk.ok("press_keys", {"keys": ["cmd", "shift", "4"]})
    assert answer == {"ok": True, "output": "Pressed keys cmd+shift+4"}
    # With Shift down the 4 key reads as the dollar sign of its second level.
    got = [(e["event"], "4" if e["keysym"] == "dollar" else e["keysym"])
           for e in of_kind(target.events(), "key_press", "key_release")]
    assert got == [("key_press", "Super_L"), ("key_press", "Shift_L"), ("key_press", "4"),
                   ("key_release", "4"), ("key_release", "Shift_L"), ("key_release", "Super_L")]
    assert desk.cursor_events() == []


def test_a_whole_number_written_with_a_fraction_is_that_place(desk, target):
    """A front end passes window positions as the window list gives them: 310.0."""
    ox, oy = target.origin
    x, y = 310, oy + 210
    desk.cursor_events()
    assert desk.ok("move_mouse", {"x": 310.0, "y": float(y)}) == {"ok": True, "output": f"Moved mouse to 310,{y}"}
    assert pointer(desk.display) == (310, y)
    assert motions(target.events())[-1] == (310, y)
    assert desk.cursor_events()[0] == {"action": "move", "workerId": "w1", "x": 310, "y": y}

    move_pointer(desk.display, ox + 900, oy + 50)
    target.events()
    desk.cursor_events()
    assert desk.ok("mouse_click", {"x": 310.0, "y": float(y - 100)}) == {
        "ok": True, "output": "Clicked left mouse button"}
    events = target.events()
    assert [(e["button"], e["x"], e["y"]) for e in of_kind(events, "button_press")] == [(1, 310, y - 100)]
    assert pointer(desk.display) == (310, y - 100)
    announced = desk.cursor_events()
    assert announced[-1] == {"action": "click", "button": "left", "count": 1, "workerId": "w1", "x": 310, "y": y - 100}
    assert all(isinstance(e["x"], int) and isinstance(e["y"], int) for e in announced)


@pytest.mark.parametrize("tool, args, error", [
    ("move_mouse", {"x": 10.5, "y": 1}, "Missing x"),
    ("mouse_click", {"x": 10.5, "y": 1}, "Missing x"),
    ("mouse_click", {"x": 10.5}, "Missing x"),
    ("mouse_click", {"x": 310, "y": "210"}, "Missing y"),
    ("type_text", {"text": "t", "x": 10.5, "y": 1}, "Missing x"),
    ("move_mouse", {"x": 1}, "Missing y"),
    ("type_text", {}, "Missing text"),
    ("press_keys", {"keys": "cmd"}, "Missing keys"),
    ("press_keys", {"keys": ["cmd", "nosuchkey"]}, "Unknown key name: nosuchkey"),
    ("press_keys", {"keys": [1, ""]}, "No valid keys provided"),
    ("drag", {"startX": "10", "start_x": 5, "startY": 1, "endX": 2, "endY": 3}, "Missing drag startX"),
    ("drag", {"startX": 1, "startY": 1, "endX": 2}, "Missing drag endY"),
])
def test_argument_texts(desk, target, tool, args, error):
    ox, oy = target.origin
    move_pointer(desk.display, ox + 600, oy + 120)
    target.events()
    desk.cursor_events()
    assert desk.error(tool, args) == error
    assert desk.cursor_events() == []
    assert of_kind(target.events(), "motion", "button_press", "key_press") == []
    # Nothing went to the pointer's place instead of the place named.
    assert pointer(desk.display) == (ox + 600, oy + 120)


@pytest.mark.parametrize("tool, args", [
    ("move_mouse", {"x": 1, "y": 1}), ("mouse_click", {}), ("type_text", {"text": "t"}),
    ("press_keys", {"keys": ["a"]}), ("drag", {"startX": 1, "startY": 1, "endX": 2, "endY": 2})])
def test_without_takeover_each_tool_answers_the_takeover_text(desk, target, tool, args):
    assert desk.error(tool, args, worker=OFF) == TAKEOVER
    assert of_kind(target.events(), "motion", "button_press", "key_press") == []


def test_two_workers_steps_never_interleave_and_the_ipc_loop_stays_free(desk, target):
    ox, oy = target.origin
    drags = [desk.start_tool("drag", {"startX": ox + 100 + 50 * i, "startY": oy + 80, "endX": ox + 1100,
                                      "endY": oy + 320 - 50 * i}, worker=worker)
             for i, worker in enumerate(LIVE)]
    listed = desk.client.start_invoke("console_list", {})
    reply = desk.client.reply_for(listed, timeout=20)
    assert reply["ok"] == [], reply
    # The IPC loop answered while the drags were still under way.
    assert not any(d in desk.client.pending for d in drags)
    for d in drags:
        assert "ok" in desk.finish(d)
    assert buttons(target.events()) == [("button_press", 1), ("button_release", 1)] * 2


def test_a_stop_lets_the_running_step_finish_and_the_next_step_opens_a_new_session(desk, target):
    ox, oy = target.origin
    assert "ok" in desk.call("move_mouse", {"x": ox + 10, "y": oy + 10}, worker="w2")  # w2 has a session
    before = desk.opened()
    running = desk.start_tool("mouse_click", {"x": ox + 500, "y": oy + 200, "count": 3}, worker="w2")
    time.sleep(0.05)  # let the step begin; its move and pauses take a few hundred milliseconds
    stopper = desk.client.start_invoke("desktop_invoke", {"request": {"command": "worker.stop", "payload": {
        "workerId": "w2", "managerId": "m1", "boardId": "b1"}}})
    clicked = desk.finish(running)
    assert "ok" in desk.finish(stopper)
    # The step ran to its end with its session; the router then tells the caller the worker stopped.
    assert clicked["ok"]["output"] in ("Triple-clicked left mouse button",
                                       "Worker session stopped before the tool result could be applied."), clicked
    assert buttons(target.events()) == [("button_press", 1), ("button_release", 1)] * 3
    assert desk.opened() == before

    start_desktop_worker(desk.client, desk.root, "w2")
    assert "ok" in desk.call("move_mouse", {"x": ox + 20, "y": oy + 20}, worker="w2")
    assert desk.opened() == before + 1
    # Another step of the same worker reuses that session.
    assert "ok" in desk.call("move_mouse", {"x": ox + 40, "y": oy + 40}, worker="w2")
    assert desk.opened() == before + 1
