"""The IPC command surface and router frame, driven over the host's socket."""
import json
import os
import socket
import stat
import subprocess

import pytest

from conftest import BINARY, REPO, connected, running_host

INVALID = "invalid args `request` for command `desktop_invoke`: "


@pytest.fixture(scope="module")
def shared_host():
    """One host for the module's questions: none of them changes what the host holds. The tests
    that stop, replace or restart a host start their own."""
    with running_host() as host:
        yield host


@pytest.fixture
def client(shared_host):
    yield from connected(shared_host)


def test_unknown_ipc_command_is_not_found(client):
    assert client.invoke("foo")["error"] == "Command foo not found"


def test_desktop_invoke_without_request(client):
    reply = client.invoke("desktop_invoke", {})
    assert reply["error"] == INVALID + "command desktop_invoke missing required key request"


@pytest.mark.parametrize("request_value, reason", [
    (["worker.logs", {}, 3], "invalid length 3, expected fewer elements in array"),
    ([], "invalid length 0, expected struct DesktopInvokeRequest with 2 elements"),
    ({"payload": {}}, "missing field `command`"),
    ({"command": 5}, "invalid type: integer `5`, expected a string"),
    ([True], "invalid type: boolean `true`, expected a string"),
    ("system.arch", 'invalid type: string "system.arch", expected struct DesktopInvokeRequest'),
    (None, "invalid type: null, expected struct DesktopInvokeRequest"),
])
def test_unreadable_requests_are_rejected(client, request_value, reason):
    assert client.desktop(request_value)["error"] == INVALID + reason


@pytest.mark.parametrize("request_value", [["system.arch"], {"command": "system.arch", "extra": 1}, ["system.arch", None]])
def test_system_arch_in_every_request_form(client, request_value):
    assert client.desktop(request_value)["ok"] == "x86_64"


@pytest.mark.parametrize("name", ["Board.list", " board.list", "desktop.Watch", "nope", "x" * 80])
def test_unknown_or_unbuilt_router_commands(client, name):
    assert client.desktop({"command": name})["error"] == f"Unsupported desktop command: {name}"


def test_host_facts(client):
    assert client.desktop({"command": "system.getHostname"})["ok"] == {"hostname": socket.gethostname()}
    assert client.desktop({"command": "system.getPlatform"})["ok"] == {"platform": "linux"}


def test_reply_ids_come_back_unchanged(client):
    ids = ["abc", 7, {"nested": [1, 2]}, 1.5, None]
    for msg_id in ids:
        client.send({"type": "invoke", "id": msg_id, "cmd": "desktop_invoke", "args": {"request": ["system.arch"]}})
    seen = []
    while len(seen) < len(ids):
        msg = client._read_message(30)
        if msg["type"] == "reply":
            assert msg["ok"] == "x86_64"
            seen.append(msg["id"])
    # Replies may come in any order.
    assert sorted(map(json.dumps, seen)) == sorted(map(json.dumps, ids))


def test_slow_calls_run_side_by_side(client, shared_host):
    # Each call waits inside the router until the other one is there too.
    payload = {"name": "pair", "count": 2, "timeoutMs": 20000}
    first = client.start_invoke("desktop_invoke", {"request": {"command": "test.rendezvous", "payload": payload}})
    second = shared_host.client()
    try:
        second_id = second.start_invoke("desktop_invoke", {"request": {"command": "test.rendezvous", "payload": payload}})
        assert second.reply_for(second_id)["ok"] == {"met": True}
    finally:
        second.close()
    assert client.reply_for(first)["ok"] == {"met": True}


def test_panicking_command_answers_and_the_host_goes_on(client):
    reply = client.desktop(["test.panic"])
    assert reply["error"].startswith("desktop_invoke task panicked: ")
    assert "test panic requested" in reply["error"]
    assert client.desktop(["system.arch"])["ok"] == "x86_64"


def test_router_error_text_is_passed_unchanged(client):
    assert client.desktop(["test.fail"])["error"] == "test failure requested"


# Every IPC command of the product, in the host's table order.
IPC_COMMANDS = [
    "desktop_invoke", "desktop_bootstrap", "console_start", "console_write", "console_stop", "console_resize",
    "console_list", "byok_secret_set", "byok_secret_get", "byok_secret_delete", "browser_mcp_start",
    "browser_mcp_stop", "browser_mcp_status", "browser_mcp_call", "browser_profile_export", "browser_profile_import",
    "browser_profile_pick_import", "browser_profile_reset", "desktop_list_windows", "desktop_capture_screen",
    "desktop_get_focus_window", "desktop_input_policy_get", "desktop_input_policy_set",
    "screen_control_cursor_set_active", "desktop_restart_as_administrator", "updater_check", "updater_download",
    "updater_download_and_install",
]
ARGS_NOT_AN_OBJECT = 'IPC invoke message "args" must be a JSON object.'
NO_TYPE = 'IPC message must be a JSON object with a "type" of "invoke" or "shell".'
MALFORMED_LINES = [
    ("not json\n", None, "IPC message is not valid JSON: "),
    ("[1,2]\n", None, NO_TYPE),
    (b"\xff\xfe\n", None, "IPC message is not valid JSON: "),
    ('{"type":"invoke","cmd":"desktop_invoke","args":[1]}\n', None, ARGS_NOT_AN_OBJECT),
    # A message whose id can be read is answered under it, whatever else is wrong with it.
    ('{"type":"bogus","id":4}\n', 4, "Unknown IPC message type: bogus"),
    ('{"type":"invoke","id":5}\n', 5, 'IPC invoke message needs a string "cmd".'),
    ('{"type":"invoke","id":6,"cmd":"desktop_invoke","args":[1]}\n', 6, ARGS_NOT_AN_OBJECT),
    ('{"id":"seven"}\n', "seven", NO_TYPE),
    ('{"type":"shell","id":8}\n', 8, 'IPC shell message needs a string "action".'),
]


def test_malformed_lines_keep_the_connection_usable(client):
    for line, msg_id, error in MALFORMED_LINES:
        client.send_raw(line)
        reply = client.next_orphan() if msg_id is None else client.reply_for(msg_id)
        assert reply["id"] == msg_id and reply["error"].startswith(error), (line, reply)
        assert client.orphans == [], line
    assert client.desktop(["system.arch"])["ok"] == "x86_64"


def test_every_command_refuses_arguments_that_are_no_object_under_the_calls_id(client):
    calls = {}
    for command in IPC_COMMANDS:
        for args in ([], "text", 7):
            calls[client.start_invoke(command, args)] = (command, args)
    for msg_id, call in calls.items():
        assert client.reply_for(msg_id) == {"type": "reply", "id": msg_id, "error": ARGS_NOT_AN_OBJECT}, call
    assert client.orphans == []


def test_shell_state_lists_the_windows(client):
    state = client.shell("state")["ok"]
    labels = [w["label"] for w in state["windows"]]
    assert labels == ["main", "screen-control-hud", "screen-control-veil", "screen-control-cursor"]
    main = state["windows"][0]
    assert main["visible"] is True and main["size"] == {"width": 1200, "height": 750}
    for overlay in state["windows"][1:]:
        assert overlay["visible"] is False and overlay["focusable"] is False
    assert client.shell("deep-link", urls="velkor://auth/callback")["error"]
    assert client.shell("nonsense")["error"] == "Unknown shell action: nonsense"


def test_a_vanished_client_does_not_disturb_others(host):
    gone = host.client()
    gone.start_invoke("desktop_invoke", {"request": {"command": "test.sleep", "payload": {"ms": 300}}})
    gone.close()
    other = host.client()
    try:
        assert other.desktop(["system.arch"])["ok"] == "x86_64"
    finally:
        other.close()


def test_standard_output_stays_empty(host):
    client = host.client()
    client.desktop(["system.arch"])
    client.close()
    host.stop()
    assert host.stdout_lines == []
    assert any(line.startswith("[shell] IPC socket: ") for line in host.stderr_lines)


def test_socket_is_private_and_other_users_are_refused(start_host, host_root, host_env):
    env = dict(host_env)
    del env["VELKOR_IPC_SOCKET"]
    env["XDG_RUNTIME_DIR"] = os.path.join(host_root, "run")
    host = start_host(env)
    folder = os.path.dirname(host.socket_path)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(host.socket_path).st_mode) == 0o600
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another user")
    # Open the folder and the socket to everyone: the peer check alone must still refuse.
    os.chmod(host_root, 0o755)
    os.chmod(os.path.dirname(folder), 0o755)
    os.chmod(folder, 0o755)
    os.chmod(host.socket_path, 0o666)
    probe = (
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        f"s.connect({host.socket_path!r})\n"
        "try:\n"
        "    s.sendall(b'{\"type\":\"invoke\",\"id\":1,\"cmd\":\"desktop_invoke\",\"args\":{\"request\":[\"system.arch\"]}}\\n')\n"
        "    s.settimeout(10)\n"
        "    sys.stdout.write('answer' if s.recv(100) else 'closed')\n"
        "except ConnectionError:\n"
        "    sys.stdout.write('closed')\n"
    )
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", probe],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "closed"
    assert host.saw_stderr(lambda line: "Refused IPC connection from uid 65534" in line)


def run_binary(env, timeout=60):
    return subprocess.run([BINARY], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def test_configuration_failure_exits_101(host_env):
    env = dict(host_env, VELKOR_TEST_FAIL_CONFIG="1")
    done = run_binary(env)
    assert done.returncode == 101
    # What holds a contained git run is said before the configuration is read.
    lines = [line for line in done.stderr.decode().strip().splitlines() if not line.startswith("[git] ")]
    assert len(lines) == 1 and "configuration failed during creation" in lines[0], lines


def test_failed_start_exits_1(host_env, host_root):
    blocker = os.path.join(host_root, "file")
    open(blocker, "w").close()
    env = dict(host_env, VELKOR_IPC_SOCKET=os.path.join(blocker, "ipc.sock"))
    done = run_binary(env)
    assert done.returncode == 1
    assert "Fatal error while running Velkor: " in done.stderr.decode()


def test_second_launch_on_the_same_socket_hands_over_and_ends(host, host_env):
    done = run_binary(host_env)
    assert done.returncode == 0, done.stderr
    assert "IPC socket" not in done.stderr.decode()
    # The first host is untouched.
    c = host.client()
    try:
        assert c.desktop(["system.arch"])["ok"] == "x86_64"
    finally:
        c.close()


def test_terminate_signal_removes_the_socket(host):
    host.proc.terminate()
    assert host.proc.wait(10) == 0
    assert not os.path.exists(host.socket_path)


def test_velkor_ipc_script(host, host_env):
    script = os.path.join(REPO, "scripts", "velkor-ipc")
    done = subprocess.run(["/usr/bin/python3", script, "desktop", "system.arch"], env=host_env,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1])["ok"] == "x86_64"
    done = subprocess.run(["/usr/bin/python3", script, "invoke", "foo"], env=host_env,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 1
    assert json.loads(done.stdout.strip())["error"] == "Command foo not found"
