"""Calls that wait: what the messages of calls a slow MCP server holds cost the host together. Every
message holds its share of the parse budget until it is answered, and a call's arguments are held
once on their way to the server, so calls that wait add up to no more than the budget; a call the
budget has no room for is refused at once under its id. Once they are answered, their memory goes
back to the system."""
import contextlib
import json
import os
import socket
import threading
import types

import pytest

from conftest import REPO, host_measured_with_mcp, poll, status_bytes, write_text

MIB = 1 << 20
FIXTURE = os.path.join(REPO, "tests", "mcp", "fixture_server.py")
PARSE_BUDGET = 512 * MIB
# What the host may still hold, above its size before a burst, once the burst's calls are answered.
HELD_AFTER = 96 * MIB
BUDGET_HELD = ("IPC message was not parsed: large messages being parsed at the same time hold the 512 MiB the "
               "host allows for them; try again.")


@pytest.fixture(scope="module")
def host():
    # The sanitizer heap's redzones and shadow are what the parse budget's figures count in such a
    # build.
    def servers_in(root):
        return {"slow": {"name": "Slow", "command": "/usr/bin/python3", "args": [
            FIXTURE, "--mode", "slow-call", "--gate", os.path.join(root, "answer-now"),
            "--log", os.path.join(root, "slow-calls.log")]}}

    with host_measured_with_mcp(servers_in) as started:
        yield started


def slow_call_line(call_id, objects):
    """An mcp.tool.call to the slow server whose arguments hold that many small objects: below the
    size from which a line is counted before it is built, yet some thirty times its bytes once
    parsed."""
    head = (b'{"type":"invoke","id":%d,"cmd":"desktop_invoke","args":{"request":{"command":"mcp.tool.call",'
            b'"payload":{"serverId":"slow","toolName":"echo","args":{"message":"call-%d","items":['
            % (call_id, call_id))
    return head + b",".join([b'{"a":1}'] * objects) + b"]}}}}}\n"


# AddressSanitizer's shadow of the application's memory on x86-64 (its low and high shadow and the
# gap between): one byte for every eight the heap has used, never given back in such a build, and
# none of it the host's own. A host built without the sanitizer maps nothing there.
SANITIZER_SHADOW = (0x7FFF8000 - 0x1000, 0x10007FFF8000)


def resident_beside_shadow(pid):
    """The host's resident bytes, less those of the sanitizer's shadow."""
    shadow = 0
    inside = False
    with open(f"/proc/{pid}/smaps", encoding="ascii", errors="replace") as f:
        for line in f:
            head = line.split(maxsplit=1)[0]
            if not head.endswith(":"):
                start, end = (int(x, 16) for x in head.split("-"))
                inside = SANITIZER_SHADOW[0] <= start and end <= SANITIZER_SHADOW[1]
            elif head == "Rss:" and inside:
                shadow += int(line.split()[1]) * 1024
    return status_bytes(pid, "VmRSS") - shadow


LATER_CALL = b'{"type":"invoke","id":"later","cmd":"desktop_invoke","args":{"request":["system.arch"]}}\n'


class Caller:
    """One connection that sends one line and collects every reply that comes on it."""

    def __init__(self, host, line):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(host.socket_path)
        self.line = line
        self.replies = []
        self.failure = None
        self.closed = False
        self.data = bytearray()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        try:
            self.sock.sendall(self.line)
            self.sock.settimeout(0.2)
            while not self.closed:
                try:
                    chunk = self.sock.recv(1 << 16)
                except socket.timeout:
                    continue
                if not chunk:
                    raise ConnectionError("the host closed the connection")
                self.data += chunk
                while (end := self.data.find(b"\n")) >= 0:
                    message = json.loads(bytes(self.data[:end]))
                    del self.data[:end + 1]
                    if message.get("type") == "reply":
                        self.replies.append(message)
        except Exception as e:  # noqa: BLE001 - any failure is the test's to report
            if not self.closed:
                self.failure = repr(e)

    def send(self, line):
        self.sock.sendall(line)

    def close(self):
        self.closed = True
        self.thread.join(10)
        self.sock.close()


def calls_waiting_together(host, lines):
    """Sends each line on a connection of its own, as calls of the slow server, which answers only
    once all of them have reached it or been answered; answers each caller's replies, the host's
    resident bytes before (beside the sanitizer's shadow) and its peak growth meanwhile, above what
    it held before."""
    gate = os.path.join(host.root, "answer-now")
    log = os.path.join(host.root, "slow-calls.log")
    for path in (gate, log):
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)

    def waiting():
        with contextlib.suppress(FileNotFoundError), open(log, encoding="utf-8") as f:
            return sum(json.loads(entry)["method"] == "tools/call" for entry in f if entry.strip())
        return 0

    with open(f"/proc/{host.proc.pid}/clear_refs", "w", encoding="ascii") as f:
        f.write("5")  # the peak starts again from what the host holds now
    before = status_bytes(host.proc.pid, "VmRSS")
    before_beside_shadow = resident_beside_shadow(host.proc.pid)
    callers = [Caller(host, line) for line in lines]
    try:
        for c in callers:
            c.thread.start()
        # Time bounds only catch a hang: a sanitizer-built host takes a while to start sixty servers.
        assert poll(lambda: waiting() + sum(len(c.replies) for c in callers) >= len(lines), timeout=400), \
            (waiting(), [c.replies for c in callers if c.replies][:3])
        write_text(gate, "")
        assert poll(lambda: all(c.replies or c.failure for c in callers), timeout=120)
        rise = status_bytes(host.proc.pid, "VmHWM") - before
        # A second answer to a call would be written before the answer to a call made after the
        # first came: each connection's later call, once answered, closes its count.
        for c in callers:
            c.send(LATER_CALL)

        def later_answered(c):
            return any(r.get("id") == "later" for r in c.replies)
        assert poll(lambda: all(later_answered(c) or c.failure for c in callers), timeout=120)
    finally:
        write_text(gate, "")  # no server is left waiting, whatever failed
        for c in callers:
            c.close()
    assert [c.failure for c in callers if c.failure] == []
    answers = []
    for i, c in enumerate(callers):
        replies = [r for r in c.replies if r.get("id") != "later"]
        assert len(replies) == 1, f"call {i}: {str(replies)[:300]}"
        assert replies[0].get("id") == i, str(replies[0])[:300]
        assert ["ok" in r for r in c.replies if r.get("id") == "later"] == [True], str(c.replies)[:300]
        answers.append(replies[0])
    # Every call the server took was answered from it, and a call refused under its id never
    # reached it as well.
    assert waiting() == sum("ok" in a for a in answers), (waiting(), [a for a in answers if "ok" not in a][:3])
    return answers, before_beside_shadow, rise


@pytest.fixture(scope="module")
def bursts(host):
    """Sixty calls of about 240 KiB each that wait together on a server that answers only once all
    of them have reached it (or been refused), after as many calls of a few bytes: the second
    burst's replies, the host's resident bytes before it (beside the sanitizer's shadow) and the rises of
    the two peaks."""
    calls = 60
    empty, _, bare_rise = calls_waiting_together(host, [slow_call_line(i, 1) for i in range(calls)])
    assert [reply.get("ok", {}).get("output") for reply in empty] == [f"Echo: call-{i}" for i in range(calls)]
    lines = [slow_call_line(i, 31_000) for i in range(calls)]
    assert all(200 * 1024 < len(line) < 256 * 1024 for line in lines)
    replies, before, rise = calls_waiting_together(host, lines)
    return types.SimpleNamespace(lines=lines, replies=replies, before=before, rise=rise, bare_rise=bare_rise)


def test_calls_waiting_on_a_slow_server_hold_no_more_than_the_parse_budget(bursts):
    # Each message holds its share of the parse budget until it is answered, and its arguments are
    # held once on the way to the server, so what their arguments cost the host is no more than
    # the budget and the lines themselves as they are read and written; a call the budget has no
    # room for is refused at once under its id with the budget's text. What sixty waiting calls
    # cost whatever they carry (a thread each, a server's pipes and the threads that watch it: some
    # 50 MiB in a sanitizer-built host) is measured first, with arguments of a few bytes, and
    # allowed for.
    limit = bursts.bare_rise + PARSE_BUDGET + 2 * sum(len(line) for line in bursts.lines)
    assert bursts.rise < limit, f"the peak rose {bursts.rise / MIB:.0f} MiB, more than {limit / MIB:.0f} MiB"
    for i, reply in enumerate(bursts.replies):
        assert reply.get("error") == BUDGET_HELD or reply.get("ok", {}).get("output") == f"Echo: call-{i}", \
            str(reply)[:300]
    assert any("ok" in reply for reply in bursts.replies)


def test_memory_of_a_burst_of_waiting_calls_goes_back_once_they_are_answered(host, bursts):
    # Once the budget's shares have come home, the memory of the messages goes back to the system:
    # the host returns near what it held before the burst rather than keeping its peak (which,
    # kept, is some 400 MiB above it). The time bound only catches a release that never comes.
    assert bursts.rise > 2 * HELD_AFTER, "the burst should have raised the host well past the slack"

    def resident():
        return resident_beside_shadow(host.proc.pid) - bursts.before
    assert poll(lambda: resident() < HELD_AFTER, timeout=120), \
        f"still {resident() / MIB:.0f} MiB above the {bursts.before / MIB:.0f} MiB before the burst"
