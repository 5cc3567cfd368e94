"""Windows that send without ever ending a line cannot take the host's memory: one window's
unfinished line is bounded, and so are all windows' buffers together. An empty line is answered like
any other line that is not a message, and a line refused for what it is or what it costs is answered
under the id it carries. Clients beyond the host's open-file limit wait without costing it a core,
and are served once descriptors are free; meanwhile the host keeps descriptors for its own files."""
import errno
import json
import os
import resource
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import status_bytes

MIB = 1 << 20
LINE_LIMIT = 64 * MIB  # one window's unfinished line
TOTAL_LIMIT = 512 * MIB  # all windows' unsent output and unfinished lines together
# Beyond the buffers the limits count: the copy made while a buffer grows, and AddressSanitizer's
# shadow memory (an eighth of what the host touches) in the sanitizer build. Ten lines held with no
# bound on all of them together took the host past this.
SLACK = 128 * MIB
WINDOWS = 10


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


def exchange(sock, line):
    """Sends one line and answers the first reply, its id read as the host wrote it."""
    sock.sendall(line)
    data = b""
    while b"\n" not in data:
        chunk = sock.recv(1 << 20)
        assert chunk, "the host closed the connection"
        data += chunk
    return json.loads(data.split(b"\n", 1)[0])


BIG_ID = 123456789012345678901234567890
ARCH_ARGS = b'"cmd":"desktop_invoke","args":{"request":["system.arch"]}'


@pytest.mark.parametrize("line", [
    b'{"type":"invoke","id":7,' + ARCH_ARGS + b'}xyz',
    b'{"type":"invoke","id":7,' + ARCH_ARGS + b'}{"type":"invoke","id":8}',
    b'{"type":"invoke","id":7,"cmd":"desktop_invoke","args":{"request":["system.arch"],"n":1e400}}',
    b'{"type":"invoke","id":7,"cmd":"desktop_invoke","args":{"request":["system.arch\xff"]}}',
    b'{"type":"invoke","id":7,"cmd":"desktop_invoke","args":{"request":["system.arch\x00"]}}',
    b'\xef\xbb\xbf{"type":"invoke","id":7,' + ARCH_ARGS + b'}',
    b'\xc2\xa0{"type":"invoke","id":7,' + ARCH_ARGS + b'}',
])
def test_a_line_that_goes_wrong_after_its_id_is_answered_under_it(client, line):
    reply = exchange(client.sock, line + b"\n")
    assert reply["id"] == 7, reply
    if line.startswith(b"\xef\xbb\xbf"):
        # A byte-order mark is read as JSON's own leading mark: the message is served.
        assert reply.get("ok") == "x86_64", reply
    else:
        assert reply["error"].startswith("IPC message is not valid JSON: "), reply
    assert client.desktop(["system.arch"])["ok"] == "x86_64"


def test_ids_past_64_bits_come_back_as_written(client):
    for line in [b'{"type":"invoke","id":%d,' % BIG_ID + ARCH_ARGS + b'}',
                 b'{"type":"invoke","id":%d,' % BIG_ID + ARCH_ARGS + b'} trailing']:
        client.sock.sendall(line + b"\n")
        data = b""
        while b"\n" not in data:
            data += client.sock.recv(65536)
        raw = data.split(b"\n", 1)[0]
        assert b'"id":%d,' % BIG_ID in raw, raw
        assert json.loads(raw)["id"] == BIG_ID


def test_lines_refused_by_a_limit_are_answered_under_their_id(lean_host):
    sock = connect(lean_host)
    try:
        # Past the parsed size a message may take: millions of empty objects, within the count of
        # values.
        objects = b'{"type":"invoke","id":"many","cmd":"desktop_invoke","args":{"request":[' + \
            b"{}," * 3_900_000 + b"{}]}}\n"
        reply = exchange(sock, objects)
        assert reply["id"] == "many" and "the most the host accepts" in reply["error"], reply
    finally:
        sock.close()
    # Past one line's limit, without an end: answered under the id the line began with, then dropped.
    sock = connect(lean_host)
    try:
        send_ignoring_drop(sock, b'{"type":"invoke","id":%d,"cmd":"desktop_invoke","args":{"s":"' % BIG_ID +
                           b"x" * (LINE_LIMIT + MIB))
        assert read_to_end(sock) == [
            {"type": "reply", "id": BIG_ID, "error": "IPC message is larger than the host accepts."}]
    finally:
        sock.close()


def test_an_empty_line_is_answered_as_not_a_message(client):
    for line in ["\n", "\r\n"]:
        client.send_raw(line)
        orphan = client.next_orphan()
        assert orphan["id"] is None
        assert orphan["error"].startswith("IPC message is not valid JSON: "), orphan
    assert client.desktop(["system.arch"])["ok"] == "x86_64"


FD_LIMIT = 1024  # the host's hard open-file limit in the test below
CLIENTS = 1100  # more than that limit lets it hold
CLOSED = 300  # connections given up, after which the rest fit
ARCH = b'{"type":"invoke","id":1,"cmd":"desktop_invoke","args":{"request":["system.arch"]}}\n'


def wanted_cpu(pid):
    """Per thread of the process, the nanoseconds it ran plus those it waited runnable for a CPU
    (/proc/{pid}/task/*/schedstat). A thread that keeps asking for work adds the whole time it is
    watched, however busy the machine is: what it did not run it waited."""
    wanted = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat", encoding="ascii") as f:
                ran, waited = f.read().split()[:2]
        except OSError:
            continue  # the thread ended meanwhile
        wanted[tid] = int(ran) + int(waited)
    return wanted


def wanted_cpu_seconds_over(pid, seconds):
    """The CPU time the process's threads ran or waited for over that many seconds, the busiest
    thread's alone."""
    before = wanted_cpu(pid)
    time.sleep(seconds)
    after = wanted_cpu(pid)
    return max([(ns - before.get(tid, 0)) / 1e9 for tid, ns in after.items()], default=0.0)


class Waiting:
    """One client that connects (again and again while the host's queue is full), sends one call and
    waits for its answer."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.connected = False
        self.buf = b""
        self.answer = None

    def step(self):
        """Connects and sends when it can, then reads what came; true once answered."""
        if not self.connected:
            code = self.sock.connect_ex(self.path)
            if code in (errno.EAGAIN, errno.EINPROGRESS):
                return False
            assert code == 0, os.strerror(code)
            self.connected = True
            self.sock.sendall(ARCH)
        if self.answer is None:
            try:
                chunk = self.sock.recv(65536)
            except BlockingIOError:
                return False
            assert chunk, "the host closed a waiting connection"
            self.buf += chunk
            if b"\n" in self.buf:
                self.answer = json.loads(self.buf.split(b"\n", 1)[0])
        return self.answer is not None


def step_all(clients, timeout, settled=None):
    """Steps every client that is not answered yet until all are answered, or (with `settled`) no
    more were for that many seconds, or the time-out (which only catches hangs) passes; answers
    how many are answered."""
    deadline = time.monotonic() + timeout
    done, since = -1, time.monotonic()
    while True:
        for c in clients:
            if c.answer is None:
                c.step()
        now = sum(c.answer is not None for c in clients)
        if now != done:
            done, since = now, time.monotonic()
        if done == len(clients) or time.monotonic() >= deadline:
            return done
        if settled is not None and time.monotonic() - since >= settled:
            return done
        time.sleep(0.05)


def may_raise_open_file_limit(hard):
    """Whether a child of this process may set its hard open-file limit to `hard`."""
    probe = subprocess.run([sys.executable, "-c", "import resource, sys; "
                            f"resource.setrlimit(resource.RLIMIT_NOFILE, (256, {hard}))"], capture_output=True)
    return probe.returncode == 0


MOST_OPEN_FILES = 65536  # what the host raises its soft limit to at most; its children inherit it


@pytest.mark.parametrize("hard, soft_after", [(FD_LIMIT, FD_LIMIT), (4 * MOST_OPEN_FILES, MOST_OPEN_FILES)])
def test_the_host_raises_its_open_file_limit_to_the_hard_one_within_a_bound(start_host, host_env, hard, soft_after):
    own_hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if own_hard != resource.RLIM_INFINITY and own_hard < hard and not may_raise_open_file_limit(hard):
        pytest.skip(f"the test starts the host with a hard open-file limit of {hard}; this one's is {own_hard} "
                    "and this process may not raise it")
    host = start_host(host_env, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard)))
    with open(f"/proc/{host.proc.pid}/limits", encoding="ascii") as f:
        row = next(line for line in f if line.startswith("Max open files"))
    assert row.split()[3:5] == [str(soft_after), str(hard)], row


def test_clients_past_the_open_file_limit_wait_idle_and_are_served_once_descriptors_free(start_host, host_env):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = CLIENTS + 256
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"the test needs {need} open files of its own; the hard limit is {hard}")
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))

    def limit_host():
        resource.setrlimit(resource.RLIMIT_NOFILE, (FD_LIMIT, FD_LIMIT))

    host = start_host(host_env, preexec_fn=limit_host)
    pid = host.proc.pid
    clients = []
    try:
        first = host.client()
        assert first.desktop(["system.arch"])["ok"] == "x86_64"
        first.close()
        clients = [Waiting(host.socket_path) for _ in range(CLIENTS)]
        # The host takes what its descriptors allow; while the others wait, it is idle: no loop asks
        # the listening socket again and again.
        answered = step_all(clients, 60, settled=2)
        assert FD_LIMIT // 2 < answered < CLIENTS, answered
        # A loop that asked again and again would have run or waited for a CPU all along.
        busiest = wanted_cpu_seconds_over(pid, 4)
        assert busiest < 2, f"a thread of the host ran or waited to run {busiest:.2f} s of 4 s while clients waited"
        assert host.saw_stderr(lambda line: line == (
            "[shell] New IPC connections wait: the host cannot accept them now (Too many open files)"))

        # Connections given up free descriptors: every client still there is answered.
        gone = [c for c in clients if c.answer is not None][:CLOSED]
        for c in gone:
            c.sock.close()
        rest = [c for c in clients if all(c is not g for g in gone)]
        assert step_all(rest, 120) == len(rest)
        assert all(c.answer == {"type": "reply", "id": 1, "ok": "x86_64"} for c in rest)
        assert host.proc.poll() is None
    finally:
        for c in clients:
            c.sock.close()


RESERVE_LIMIT = 160  # the host's open-file limit in the test below


def test_clients_never_take_the_descriptors_the_host_needs_for_its_own_files(start_host, host_env):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 2 * RESERVE_LIMIT + 64
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"the test needs {need} open files of its own; the hard limit is {hard}")
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
    host = start_host(host_env, preexec_fn=lambda: resource.setrlimit(
        resource.RLIMIT_NOFILE, (RESERVE_LIMIT, RESERVE_LIMIT)))
    first = host.client()
    flood = []
    try:
        assert first.desktop(["system.arch"])["ok"] == "x86_64"
        # More clients than the host has descriptors: it takes what it can, then waits, and the
        # queue behind it fills.
        # connects that find the listening queue full are tried again once the host has accepted.
        deadline = time.monotonic() + 60
        while len(flood) < 2 * RESERVE_LIMIT and time.monotonic() < deadline:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.setblocking(False)
            if sock.connect_ex(host.socket_path) != 0:
                sock.close()
                time.sleep(0.05)
                continue
            sock.sendall(ARCH)
            flood.append(sock)
        assert len(flood) > RESERVE_LIMIT // 2, len(flood)
        assert host.saw_stderr(lambda line: line == (
            "[shell] New IPC connections wait: the host cannot accept them now (Too many open files)"), timeout=30)
        time.sleep(0.5)
        # The host's own file work still finds descriptors.
        written = first.desktop({"command": "settings.write", "payload": {"settings": {"theme": "light"}}})
        assert written.get("ok", {}).get("theme") == "light", written
        read = first.desktop({"command": "settings.read"})
        assert read.get("ok", {}).get("theme") == "light", read
        # Clients given up free descriptors: the others are taken and answered.
        half = len(flood) // 2
        for sock in flood[:half]:
            sock.close()
        for sock in flood[half:]:
            sock.settimeout(60)
            assert json.loads(sock.recv(65536).split(b"\n", 1)[0]) == {"type": "reply", "id": 1, "ok": "x86_64"}
    finally:
        first.close()
        for sock in flood:
            sock.close()
