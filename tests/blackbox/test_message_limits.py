"""What one message may cost the host once parsed, not only its bytes: an MCP server's reply, an IPC
line and a document request that hold too much are refused in words naming the limit, a long text
still passes, the host's peak memory stays within a few times the message, and the host keeps
answering meanwhile. One host serves the whole module; each test measures its own peak."""
import contextlib
import json
import os
import socket
import threading

import pytest

from conftest import REPO, host_measured_with_mcp, status_bytes

MIB = 1 << 20
FIXTURE = os.path.join(REPO, "tests", "mcp", "fixture_server.py")
VALUES = "has more than 4000000 JSON values, the most the host accepts."


@pytest.fixture(scope="module")
def host():
    big = {"big": {"name": "Big", "command": "/usr/bin/python3", "args": [FIXTURE, "--mode", "large-replies"]}}
    with host_measured_with_mcp(lambda root: big) as started:
        c = started.client()
        assert c.desktop({"command": "system.arch"})["ok"] == "x86_64"
        workspace = os.path.join(started.root, "ws")
        os.makedirs(workspace)
        assert "ok" in c.desktop({"command": "worker.start", "payload": {
            "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}})
        c.close()
        yield started


@contextlib.contextmanager
def bounded_peak(host, limit):
    """Fails unless the host's peak memory while the block runs rises less than `limit` bytes above
    what it held when the block began."""
    with open(f"/proc/{host.proc.pid}/clear_refs", "w", encoding="ascii") as f:
        f.write("5")  # the peak starts again from what the host holds now
    before = status_bytes(host.proc.pid, "VmRSS")
    yield
    rise = status_bytes(host.proc.pid, "VmHWM") - before
    assert rise < limit, f"the peak rose {rise / MIB:.0f} MiB, more than {limit / MIB:.0f} MiB"


@contextlib.contextmanager
def still_answering(host):
    """Asks "system.arch" over a connection of its own again and again while the block runs; fails
    unless every call was answered (each within the client's time-out) and at least one was."""
    answers = []
    failures = []
    done = threading.Event()

    def ask():
        c = host.client()
        try:
            while not done.is_set():
                answers.append(c.desktop({"command": "system.arch"}, timeout=30)["ok"])
                done.wait(0.2)
        except Exception as e:  # noqa: BLE001 - any failure is the test's to report
            failures.append(repr(e))
        finally:
            c.close()

    asker = threading.Thread(target=ask)
    asker.start()
    try:
        yield
    finally:
        done.set()
        asker.join(60)
    assert not failures, failures
    assert answers and set(answers) == {"x86_64"}, answers


def call_line(call_id, request):
    return json.dumps({"type": "invoke", "id": call_id, "cmd": "desktop_invoke",
                       "args": {"request": request}}).encode() + b"\n"


def numbers_line(total_bytes):
    """An invoke line of about that many bytes whose payload is an array of zeros."""
    head = b'{"type":"invoke","id":7,"cmd":"desktop_invoke","args":{"request":{"command":"system.arch","payload":['
    count = (total_bytes - len(head)) // 2
    return head + b"0," * (count - 1) + b"0]}}}\n"


def exchange(host, line, timeout=120):
    """Sends one line over a new connection and answers the first reply, however long; events that
    come first are passed over."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(host.socket_path)
    sock.settimeout(timeout)
    try:
        sock.sendall(line)
        data = bytearray()
        while True:
            while (end := data.find(b"\n")) < 0:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    raise ConnectionError("the host closed the connection")
                data += chunk
            message = json.loads(bytes(data[:end]))
            if message.get("type") == "reply":
                return message
            del data[:end + 1]
    finally:
        sock.close()


def tool_call(host, tool, arguments):
    return exchange(host, call_line(1, {"command": "mcp.tool.call", "payload": {
        "serverId": "big", "toolName": tool, "args": arguments}}))


def test_a_server_reply_of_31_million_values_is_refused_in_words(host):
    with bounded_peak(host, 6 * 62 * MIB), still_answering(host):
        reply = tool_call(host, "array", {"count": 31_000_000})
    assert reply["error"] == "MCP message " + VALUES, reply


def test_a_60_mb_text_reply_still_passes(host):
    with bounded_peak(host, 6 * 60 * MIB), still_answering(host):
        reply = tool_call(host, "text", {"bytes": 60_000_000})
    assert "ok" in reply, str(reply)[:300]
    assert reply["ok"]["output"] == "x" * 60_000_000


def test_an_ipc_line_of_60_mib_of_numbers_is_refused_in_words(host):
    with bounded_peak(host, 6 * 60 * MIB), still_answering(host):
        reply = exchange(host, numbers_line(60 * MIB))
    assert reply == {"type": "reply", "id": 7, "error": "IPC message " + VALUES}


def test_eight_ipc_lines_of_30_mib_of_numbers_at_once_are_each_refused(host):
    line = numbers_line(30 * MIB)
    replies = [None] * 8

    def send(i):
        replies[i] = exchange(host, line)

    senders = [threading.Thread(target=send, args=(i,)) for i in range(8)]
    # The eight lines themselves are held at once (the socket's limits on unfinished lines allow
    # that); counting their values costs nothing more, so the peak stays within six times the
    # largest message of this module.
    with bounded_peak(host, 6 * 60 * MIB), still_answering(host):
        for t in senders:
            t.start()
        for t in senders:
            t.join(180)
    assert replies == [{"type": "reply", "id": 7, "error": "IPC message " + VALUES}] * 8


NOT_JSON = "IPC message is not valid JSON: "
TOO_LARGE = "IPC message would take more than 128 MiB once parsed, the most the host accepts."
BUDGET_HELD = ("IPC message was not parsed: large messages being parsed at the same time hold the 512 MiB the "
               "host allows for them; try again.")
PARSE_BUDGET = 512 * MIB


def payload_line(payload):
    """An invoke line of "system.arch" whose payload is the bytes given, as they are."""
    return (b'{"type":"invoke","id":7,"cmd":"desktop_invoke","args":{"request":{"command":"system.arch",'
            b'"payload":' + payload + b"}}}\n")


@pytest.mark.parametrize("payload", [
    b'"' + b"a" * (60 * MIB) + b'\x01"',  # a string with a control byte at its end
    b"1" * (60 * MIB),  # a number too large for a double
    b"[" + b" " * (60 * MIB) + b"x]",  # white space, all quoted as last read, then a fault
], ids=["string-then-control-byte", "digits", "space-then-garbage"])
def test_a_60_mib_line_that_is_not_json_is_answered_in_a_few_hundred_bytes(host, payload):
    line = payload_line(payload)
    # The line itself and at most one buffer of its token: no copies of it in the error.
    with bounded_peak(host, 4 * len(line)), still_answering(host):
        reply = exchange(host, line)
    assert reply["error"].startswith(NOT_JSON), str(reply)[:300]
    assert len(json.dumps(reply)) < 64 * 1024, str(reply)[:300]


def keys_payload(count):
    return b"{" + b",".join(b'"k%07d":1' % i for i in range(count)) + b"}"


def strings_payload(count):
    return b"[" + b",".join([b'"\\u0041\\u0042"'] * count) + b"]"


@pytest.mark.parametrize("payload", [keys_payload(2_000_000), strings_payload(3_000_000)],
                         ids=["two-million-keys", "three-million-escaped-strings"])
def test_a_line_of_many_small_values_is_refused_or_costs_a_few_times_its_bytes(host, payload):
    line = payload_line(payload)
    with bounded_peak(host, 6 * len(line)), still_answering(host):
        reply = exchange(host, line)
    assert reply.get("error") == TOO_LARGE or reply.get("ok") == "x86_64", str(reply)[:300]


def test_eight_lines_of_small_values_at_once_stay_within_the_parse_budget(host):
    # Each about 30 MiB of 40-character strings, well within one message's limits (some 100 MiB once
    # parsed): together twice what the budget allows, so some are built and some refused at once.
    line = payload_line(b"[" + b",".join([b'"' + b"s" * 40 + b'"'] * 720_000) + b"]")
    replies = [None] * 8

    def send(i):
        replies[i] = exchange(host, line)

    senders = [threading.Thread(target=send, args=(i,)) for i in range(8)]
    # The budget and the lines themselves as the host holds them (each in a buffer of about its own
    # size, not the old and the new allocation of a buffer that doubles); the value a call reads its
    # request from is moved, not copied, so a parsed line is held once.
    with bounded_peak(host, PARSE_BUDGET + 8 * len(line)), still_answering(host):
        for t in senders:
            t.start()
        for t in senders:
            t.join(180)
    for reply in replies:
        assert reply is not None and reply.get("id") == 7, str(reply)[:300]
        assert reply.get("ok") == "x86_64" or reply.get("error") == BUDGET_HELD, str(reply)[:300]


def document_line(markdown):
    return call_line(2, {"command": "worker.tool.call", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "artifact.create_document",
        "args": {"path": "big.docx", "markdown": markdown}}})


def test_a_40_mb_document_is_refused_in_words(host):
    line = document_line("A line of the document's text, as long as most.\n" * 820_000)
    assert len(line) > 40_000_000
    with bounded_peak(host, 6 * len(line)), still_answering(host):
        reply = exchange(host, line)
    assert reply["error"] == "Document text is larger than 16 MiB, the most the host accepts in one document.", reply


def test_a_document_within_the_limits_is_written_within_a_few_times_its_size(host):
    # 99,000 blocks, 13 MB: near the most blocks a document may have.
    line = document_line(("Some words of a paragraph. " * 5 + "\n") * 99_000)
    with bounded_peak(host, 6 * len(line)), still_answering(host):
        reply = exchange(host, line)
    path = os.path.join(host.root, "ws", "big.docx")
    assert reply["ok"]["data"] == {"bytes": os.path.getsize(path), "format": "docx", "path": path,
                                   "renderer": "ooxml-docx"}, reply

