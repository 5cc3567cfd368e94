"""Windows that send without ever ending a line cannot take the host's memory: one window's
unfinished line is bounded, and so are all windows' buffers together. An empty line is answered like
any other line that is not a message."""
import json
import socket
import threading
import time

import pytest

MIB = 1 << 20
LINE_LIMIT = 64 * MIB  # one window's unfinished line
TOTAL_LIMIT = 512 * MIB  # all windows' unsent output and unfinished lines together
# Beyond the buffers the limits count: the copy made while a buffer grows, and AddressSanitizer's
# shadow memory (an eighth of what the host touches) in the sanitizer build. Ten lines held with no
# bound on all of them together took the host past this.
SLACK = 128 * MIB
WINDOWS = 10


def status_bytes(pid, field):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} in /proc/{pid}/status")


@pytest.fixture
def lean_host(start_host, host_env):
    # AddressSanitizer keeps freed blocks in a quarantine (256 MiB by default) that would stand in
    # for memory the host still held; a small one keeps the figures the host's own.
    host_env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=8"
    host = start_host(host_env)
    c = host.client()
    assert c.desktop(["system.arch"])["ok"] == "x86_64"
    c.close()
    return host


def connect(host):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(host.socket_path)
    sock.settimeout(60)
    return sock


def send_ignoring_drop(sock, data):
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the host dropped this window on the way


def read_to_end(sock):
    """Every line the host sent before it ended the connection; raises if it does not end it."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return [json.loads(line) for line in data.split(b"\n") if line]


def read_until_first_line_or_end(sock):
    """The first line the host sends, as a one-item list; empty when it ends the connection first."""
    data = b""
    while b"\n" not in data:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return []
        if not chunk:
            return []
        data += chunk
    return [json.loads(data.split(b"\n", 1)[0])]


def drop_lines(host):
    return [line for line in list(host.stderr_lines) if line.startswith("[shell] Dropped an IPC connection: ")]


def wait_for_drop_lines(host, count, timeout=30):
    deadline = time.monotonic() + timeout
    while len(drop_lines(host)) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return drop_lines(host)


def test_windows_sending_past_the_line_limit_are_each_dropped(lean_host):
    baseline = status_bytes(lean_host.proc.pid, "VmRSS")
    payload = memoryview(b"x" * (LINE_LIMIT + MIB))
    socks = [connect(lean_host) for _ in range(WINDOWS)]
    senders = [threading.Thread(target=send_ignoring_drop, args=(s, payload)) for s in socks]
    for t in senders:
        t.start()
    for t in senders:
        t.join(120)
        assert not t.is_alive()

    too_large = {"type": "reply", "id": None, "error": "IPC message is larger than the host accepts."}
    for sock in socks:
        # Dropped for its own line (answered first) or, while all were growing together, for the
        # total of all windows' lines.
        assert read_to_end(sock) in ([too_large], [])
        sock.close()
    lines = wait_for_drop_lines(lean_host, WINDOWS)
    assert len(lines) == WINDOWS, lines
    assert status_bytes(lean_host.proc.pid, "VmHWM") - baseline < TOTAL_LIMIT + SLACK

    c = lean_host.client()
    assert c.desktop(["system.arch"])["ok"] == "x86_64"
    c.close()


def test_unfinished_lines_held_by_many_windows_are_bounded_together(lean_host):
    baseline = status_bytes(lean_host.proc.pid, "VmRSS")
    line = 60 * MIB  # below one window's limit; ten of them pass the total
    payload = memoryview(b"x" * line)
    socks = [connect(lean_host) for _ in range(WINDOWS)]
    for sock in socks:
        send_ignoring_drop(sock, payload)

    # A window still connected ends its line and is answered; a dropped one sees the end.
    kept = 0
    for sock in socks:
        send_ignoring_drop(sock, b"\n")
        answers = read_until_first_line_or_end(sock)
        if answers:
            assert answers[0]["id"] is None and answers[0]["error"].startswith("IPC message is not valid JSON: ")
            kept += 1
        sock.close()
    assert 1 <= kept <= TOTAL_LIMIT // line
    lines = wait_for_drop_lines(lean_host, WINDOWS - kept)
    assert len(lines) == WINDOWS - kept, lines
    assert all("bytes together, and this one held the most" in text for text in lines), lines
    assert status_bytes(lean_host.proc.pid, "VmHWM") - baseline < TOTAL_LIMIT + SLACK


def test_an_empty_line_is_answered_as_not_a_message(client):
    for line in ["\n", "\r\n"]:
        client.send_raw(line)
        orphan = client.next_orphan()
        assert orphan["id"] is None
        assert orphan["error"].startswith("IPC message is not valid JSON: "), orphan
    assert client.desktop(["system.arch"])["ok"] == "x86_64"
