"""One host per user: a later launch hands its arguments to the running host and ends; "velkor:"
links reach the windows as "desktop:deep-link"; the desktop opens such links with the host."""
import os
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import BINARY, Host, eventually, read_text, write_text

LINK = "velkor://auth/callback?state=s&token=SECRET"
HANDED_OVER = "Velkor is already running; this launch was handed over to it."
DEEP_LINK = "desktop:deep-link"
HANG = 120  # only catches a launch that never ends
# What a later launch waits here for the host to answer, where a user's waits 5 s.
HAND_OVER_MS = 60000


@pytest.fixture
def env(host_root, host_env):
    """The host's environment with every XDG folder inside the test root, and no desktop session,
    so xdg-mime and xdg-open use their generic mode on these folders alone."""
    env = {k: v for k, v in host_env.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION",
                        "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
                        "LXQT_SESSION_CONFIG", "DESKTOP", "BROWSER")}
    for name, folder in (("XDG_CONFIG_HOME", "config"), ("XDG_CONFIG_DIRS", "system-config"),
                         ("XDG_DATA_DIRS", "system-data")):
        env[name] = os.path.join(host_root, folder)
        os.makedirs(env[name], exist_ok=True)
    # A later launch waits as long as a test does for the host to answer (or to start, when two
    # launch at once): on a busy machine a sanitizer-built host takes longer than the few seconds
    # a user's launch waits.
    env["VELKOR_TEST_HAND_OVER_MS"] = str(HAND_OVER_MS)
    return env


def launch(env, *args):
    started = time.monotonic()
    done = subprocess.run([BINARY, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG)
    return done, time.monotonic() - started


def next_event(client, name, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        for i, message in enumerate(client.events):
            if message.get("event") == name:
                return client.events.pop(i)
        message = client._read_message(max(0.01, deadline - time.monotonic()))
        if message.get("type") == "event":
            client.events.append(message)
        elif message.get("id") is None:
            client.orphans.append(message)
        else:
            client.pending[message["id"]] = message


def window(client, label):
    return next(w for w in client.shell("state")["ok"]["windows"] if w["label"] == label)


def xdg_mime_default(env):
    done = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/velkor"], env=env, capture_output=True,
                          text=True, timeout=HANG)
    return done.stdout.strip()


def test_second_launch_brings_the_main_window_forward_and_hands_over_its_link(start_host, env):
    host = start_host(env)
    c = host.client()
    try:
        c.shell("close-window", label="main")
        assert window(c, "main")["visible"] is False

        done, _ = launch(env, "--hidden", LINK)
        assert done.returncode == 0, done.stderr
        # The hand-over is answered once the host has done it.
        main = window(c, "main")
        assert main["visible"] is True and main["focused"] is True
        assert next_event(c, DEEP_LINK)["payload"] == {"urls": [LINK]}
        expected = f'single-instance: new instance opened with ["{BINARY}", "--hidden", "velkor://auth/callback?[redacted]"]'
        eventually(lambda: host.stdout_lines)
        assert host.stdout_lines == [expected]
        assert done.stdout == b""
        # The later launch says where its arguments went, in one line.
        assert done.stderr.decode().splitlines() == [HANDED_OVER]
        for text in (done.stderr.decode(), "\n".join(host.stdout_lines), "\n".join(host.stderr_lines)):
            assert "SECRET" not in text
    finally:
        c.close()


def test_first_launch_link_waits_for_the_first_client(start_host, env):
    first_link = "velkor-dev://open/board?id=b1"
    host = start_host(env, args=[first_link, "--x", "https://example.com/?a=b"])
    first = host.client()
    second = None
    try:
        assert next_event(first, DEEP_LINK)["payload"] == {"urls": [first_link]}
        second = host.client()
        second.shell("state")
        assert not [e for e in second.events if e.get("event") == DEEP_LINK]
        assert host.stdout_lines == []
    finally:
        first.close()
        if second:
            second.close()


def test_links_held_for_the_first_window_survive_a_later_launch_connecting_first(start_host, env):
    first_link = "velkor://open/board?id=first"
    host = start_host(env, args=[first_link])
    # The later launch is the first connection the host sees; it is no window and keeps nothing.
    done, _ = launch(env, "velkor://open/board?id=second")
    assert done.returncode == 0, done.stderr
    c = host.client()
    try:
        assert next_event(c, DEEP_LINK)["payload"] == {"urls": [first_link]}
        assert next_event(c, DEEP_LINK)["payload"] == {"urls": ["velkor://open/board?id=second"]}
    finally:
        c.close()


def test_deep_link_action_emits_the_links(host, client):
    reply = client.shell("deep-link", urls=["https://example.com/?a", "VELKOR://x?y#z"])
    assert reply.get("ok", "absent") is None
    assert next_event(client, DEEP_LINK)["payload"] == {"urls": ["VELKOR://x?y#z"]}


@pytest.mark.parametrize("action, fields, error", [
    ("second-instance", {"argv": "/v --hidden"}, 'Shell action second-instance needs "argv" as a list of texts.'),
    ("second-instance", {"argv": ["/v", 1]}, 'Shell action second-instance needs "argv" as a list of texts.'),
    ("second-instance", {}, 'Shell action second-instance needs "argv" as a list of texts.'),
    ("second-instance", {"argv": ["/v"], "cwd": 5}, 'Shell action second-instance needs "cwd" as a text.'),
    ("deep-link", {"urls": "velkor://x"}, 'Shell action deep-link needs "urls" as a list of texts.'),
    ("deep-link", {"urls": ["velkor://x", None]}, 'Shell action deep-link needs "urls" as a list of texts.'),
])
def test_malformed_hand_overs_are_refused_and_change_nothing(host, client, action, fields, error):
    client.shell("close-window", label="main")
    reply = client.shell(action, **fields)
    assert reply["error"] == error
    assert window(client, "main")["visible"] is False
    client.shell("state")
    assert not [e for e in client.events if e.get("event") == DEEP_LINK]
    assert host.stdout_lines == []


def test_two_launches_at_once_make_one_host(host_root, env):
    procs = [subprocess.Popen([BINARY, f"--launch-{n}"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) for n in range(2)]
    try:
        deadline = time.monotonic() + HANG
        while all(p.poll() is None for p in procs) and time.monotonic() < deadline:
            time.sleep(0.05)
        ended = [p for p in procs if p.poll() is not None]
        assert len(ended) == 1, "one launch must hand over and end"
        assert ended[0].returncode == 0, ended[0].stderr.read()
        assert ended[0].stderr.read().decode().splitlines() == [HANDED_OVER]
        running = next(p for p in procs if p is not ended[0])
        c = Host.__new__(Host)
        c.socket_path = env["VELKOR_IPC_SOCKET"]
        client = c.client()
        try:
            # The host on the socket, answering after the other launch ended, is the other process
            # and still runs.
            peer, _, _ = struct.unpack("3i", client.sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                                    struct.calcsize("3i")))
            assert peer == running.pid
            assert client.desktop(["system.arch"])["ok"] == "x86_64"
            assert running.poll() is None
        finally:
            client.close()
        running.terminate()
        out, _ = running.communicate(timeout=HANG)
        which = procs.index(ended[0])
        assert out.decode() == f'single-instance: new instance opened with ["{BINARY}", "--launch-{which}"]\n'
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()


def test_a_killed_hosts_socket_is_taken_over(start_host, env):
    host = start_host(env)
    host.proc.kill()
    host.proc.wait(HANG)
    assert os.path.exists(host.socket_path)  # left behind
    again = start_host(env)
    c = again.client()
    try:
        assert c.desktop(["system.arch"])["ok"] == "x86_64"
    finally:
        c.close()


def test_a_host_that_does_not_answer_is_left_alone(start_host, env):
    host = start_host(env)
    os.kill(host.proc.pid, signal.SIGSTOP)
    try:
        # The wait a user's launch has.
        done, elapsed = launch({k: v for k, v in env.items() if k != "VELKOR_TEST_HAND_OVER_MS"}, LINK)
    finally:
        os.kill(host.proc.pid, signal.SIGCONT)
    assert done.returncode != 0
    # The launcher gives up after its own wait rather than hanging on a stopped host;
    # the upper bound only catches a hang, since a loaded machine stretches the wait.
    assert 4.5 <= elapsed < HANG
    lines = done.stderr.decode().splitlines()
    assert lines == ["Velkor is already running but did not answer within 5 seconds; not starting a second copy."]
    assert done.stdout == b""
    # The running host is still the one on the socket, and takes the hand-over once it runs again.
    c = host.client()
    try:
        assert c.desktop(["system.arch"])["ok"] == "x86_64"
    finally:
        c.close()
    eventually(lambda: host.stdout_lines)
    assert host.stdout_lines == [f'single-instance: new instance opened with ["{BINARY}", "velkor://auth/callback?[redacted]"]']


def test_the_desktop_opens_velkor_links_with_the_host(start_host, env, host_root):
    host = start_host(env)
    eventually(lambda: xdg_mime_default(env) == "com.velkor.desktop.desktop")
    entry = read_text(os.path.join(env["XDG_DATA_HOME"], "applications", "com.velkor.desktop.desktop"))
    assert f"\nExec={os.path.realpath(BINARY)} %u\n" in entry
    assert "\nMimeType=x-scheme-handler/velkor;\n" in entry
    c = host.client()
    try:
        # xdg-open's generic mode looks up scheme handlers only when it believes a display is there.
        opener_env = dict(env, WAYLAND_DISPLAY="velkor-test-no-display")
        link = "velkor://auth/callback?state=s"
        done = subprocess.run(["/usr/bin/xdg-open", link], env=opener_env, capture_output=True, timeout=HANG)
        assert done.returncode == 0, done.stderr
        assert next_event(c, DEEP_LINK)["payload"] == {"urls": [link]}
    finally:
        c.close()


def test_the_registration_says_what_it_wrote_and_then_that_nothing_needed_writing(start_host, env):
    program = os.path.realpath(BINARY)
    icon = os.path.join(env["XDG_DATA_HOME"], "icons", "hicolor", "64x64", "apps", "com.velkor.desktop.png")
    entry = os.path.join(env["XDG_DATA_HOME"], "applications", "com.velkor.desktop.desktop")
    defaults = os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list")
    wrote = (f"[shell] velkor: links open {program}: wrote {icon}, {entry} and {defaults} "
             "(x-scheme-handler/velkor=com.velkor.desktop.desktop, through xdg-mime)")
    host = start_host(env)
    assert host.saw_stderr(lambda line: line == wrote, timeout=60), host.stderr_lines
    assert "x-scheme-handler/velkor=com.velkor.desktop.desktop" in read_text(defaults)
    host.stop()

    again = start_host(env)
    assert again.saw_stderr(
        lambda line: line == f"[shell] velkor: links open {program}: already registered, nothing written",
        timeout=60), again.stderr_lines
    assert not any(line.startswith("[shell] velkor: links open") and "wrote" in line for line in again.stderr_lines)


def test_another_applications_handler_is_kept(start_host, env):
    other = os.path.join(env["XDG_DATA_HOME"], "applications", "other-app.desktop")
    write_text(other, "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
                      "MimeType=x-scheme-handler/velkor;\n")
    subprocess.run(["xdg-mime", "default", "other-app.desktop", "x-scheme-handler/velkor"], env=env, check=True,
                   timeout=HANG)
    host = start_host(env)
    assert host.saw_stderr(lambda line: line == "[shell] Velkor was not set as the handler of velkor: links: "
                                               "other-app.desktop is the default for them.", timeout=30)
    assert xdg_mime_default(env) == "other-app.desktop"
    entry = os.path.join(env["XDG_DATA_HOME"], "applications", "com.velkor.desktop.desktop")
    assert os.path.exists(entry)
    icon = os.path.join(env["XDG_DATA_HOME"], "icons", "hicolor", "64x64", "apps", "com.velkor.desktop.png")
    assert host.saw_stderr(lambda line: line == f"[shell] velkor: links stay with their handler: wrote {icon} and {entry}",
                           timeout=30), host.stderr_lines
