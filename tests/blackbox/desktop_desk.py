"""The desk the desktop input modules share: one host on the X11 test desktop with two live-input
workers, acts and transactions through the router ("desktop.act", "desktop.transaction" with an
owner) or through the worker tools of the same names (the worker's id as the owner), and reading
what the recorder windows received. Each module imports the fixtures it uses."""
import pytest

from conftest import desktop_host
from x11_rig import xtool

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
