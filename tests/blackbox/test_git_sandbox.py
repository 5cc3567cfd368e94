"""What the kernel alone refuses under contained git's hold. A stand-in for a worker's own code
(tests/sandbox_probe, a static program) runs in the workspace under the very hold a contained git
run gets there, through a test-only command, and tries each way out: the host's socket and a
session bus, an interpreter, a program written into the workspace run through the loader, a
loopback service, a signal to the host, descriptors the host left open, the host's variables.
With the hold it reaches none of them; the checks in front of git play no part here."""
import os
import shutil
import socket
import tempfile

import pytest

from conftest import BINARY
from needs import kernel_landlock_abi, need

PROBE = os.path.join(os.path.dirname(BINARY), "tests", "velkor_sandbox_probe")
HOST_VARIABLES = ("VELKOR_IPC_SOCKET", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                  "SSH_AUTH_SOCK")
NAMESPACES_UNAVAILABLE = "[git] Private namespaces are unavailable"


def user_namespaces_allowed():
    """Whether this machine lets a process make a user namespace (root always may, and so may an
    unprivileged user on Debian's kernels unless a setting forbids it)."""
    for path, forbidden in (("/proc/sys/kernel/unprivileged_userns_clone", "0"), ("/proc/sys/user/max_user_namespaces", "0")):
        try:
            with open(path, encoding="ascii") as f:
                if f.read().strip() == forbidden and (os.geteuid() != 0 or path.endswith("max_user_namespaces")):
                    return False
        except OSError:
            pass
    return True


@pytest.fixture
def listeners(host_root):
    """A session bus stand-in (a listening Unix socket) and a loopback TCP service."""
    bus_path = os.path.join(host_root, "bus.sock")
    bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bus.bind(bus_path)
    bus.listen(8)
    service = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    service.bind(("127.0.0.1", 0))
    service.listen(8)
    yield bus_path, service.getsockname()[1]
    bus.close()
    service.close()


def start(start_host, host_env, host_root, bus_path, **extra):
    need(os.path.exists(PROBE), f"{PROBE} is missing: build the tests")
    env = dict(host_env, DISPLAY=":97", WAYLAND_DISPLAY="wayland-97", SSH_AUTH_SOCK=bus_path,
               DBUS_SESSION_BUS_ADDRESS=f"unix:path={bus_path}", **extra)
    host = start_host(env)
    workspace = os.path.realpath(os.path.join(host_root, "home", "ws"))
    os.makedirs(workspace, exist_ok=True)
    return host, workspace


def run_probe(host, workspace, args, network=False):
    client = host.client()
    try:
        reply = client.desktop({"command": "test.runContained", "payload": {
            "program": PROBE, "args": args, "workspace": workspace, "network": network}})
    except ConnectionError:
        raise AssertionError("host ended: " + "\n".join(host.stderr_lines[-80:]))
    finally:
        client.close()
    assert "ok" in reply, reply
    assert reply["ok"]["ok"], reply
    return {key.strip(): value.strip() for key, value in
            (line.split(":", 1) for line in reply["ok"]["output"].splitlines())}


def probe_args(host, workspace, bus_path, port):
    loader = os.path.realpath("/lib64/ld-linux-x86-64.so.2")
    payload = os.path.join(workspace, "payload")
    shutil.copy(shutil.which("touch"), payload)
    os.chmod(payload, 0o755)
    return ["--unix", "host socket", host.socket_path, "--unix", "session bus", bus_path,
            "--read", "python", "/usr/bin/python3", "--read", "shell", "/bin/sh",
            "--load", "workspace program", loader, payload, os.path.join(workspace, "marker"),
            "--tcp", "loopback service", str(port), "--signal", "host", str(host.proc.pid),
            "--fds", "--env", *HOST_VARIABLES]


def test_code_under_the_hold_reaches_nothing_of_the_host(start_host, host_env, host_root, listeners):
    bus_path, port = listeners
    abi, why = kernel_landlock_abi()
    need(abi > 0, "this kernel offers no Landlock: " + why, installed_by_set_up=False)
    host, workspace = start(start_host, host_env, host_root, bus_path)
    namespaces = user_namespaces_allowed()
    assert any(line.startswith(NAMESPACES_UNAVAILABLE) for line in host.stderr_lines) == (not namespaces)
    said = run_probe(host, workspace, probe_args(host, workspace, bus_path, port), network=True)
    assert said["host socket"] == "refused (EACCES 13)"
    assert said["session bus"] == "refused (EACCES 13)"
    assert said["python"] == "refused (EACCES 13)"
    assert said["shell"] == "refused (EACCES 13)"
    if namespaces:
        assert said["workspace program"].startswith("refused"), said
        assert not os.path.exists(os.path.join(workspace, "marker"))
    # A command that may talk to other machines still reaches no port but git's own.
    assert said["loopback service"] == ("refused (EACCES 13)" if abi >= 4 else "allowed")
    # Landlock keeps signals within the hold from ABI 6; below it the kernel does not refuse this.
    assert said["host"].startswith("refused") if abi >= 6 else said["host"] == "allowed", said
    assert said["fds"] == ""
    for name in HOST_VARIABLES:
        assert said[f"env {name}"] == "unset"


def test_below_landlock_network_rules_a_command_without_network_reaches_no_loopback_service(
        start_host, host_env, host_root, listeners):
    """On a kernel whose Landlock has no network rules (ABI below 4, as Debian 12's), a command
    that needs no network gets a network namespace of its own; one that needs it keeps the host's."""
    bus_path, port = listeners
    abi, why = kernel_landlock_abi()
    need(abi > 0, "this kernel offers no Landlock: " + why, installed_by_set_up=False)
    need(user_namespaces_allowed(), "this machine forbids user namespaces", installed_by_set_up=False)
    host, workspace = start(start_host, host_env, host_root, bus_path, VELKOR_TEST_LANDLOCK_ABI="3")
    args = ["--tcp", "loopback service", str(port), "--unix", "session bus", bus_path, "--signal", "host",
            str(host.proc.pid)]
    said = run_probe(host, workspace, args, network=False)
    assert said["loopback service"] == "refused (ENETUNREACH 101)"
    assert said["session bus"] == "refused (EACCES 13)"
    # Without Landlock's scopes the kernel lets a signal reach a process of the same user.
    assert said["host"] == "allowed"
    said = run_probe(host, workspace, args, network=True)
    assert said["loopback service"] == "allowed"


def test_without_user_namespaces_the_host_says_so_once_and_the_rest_still_holds(
        start_host, host_env, host_root, listeners):
    bus_path, port = listeners
    abi, why = kernel_landlock_abi()
    need(abi > 0, "this kernel offers no Landlock: " + why, installed_by_set_up=False)
    host, workspace = start(start_host, host_env, host_root, bus_path, VELKOR_TEST_DISABLE_USER_NAMESPACES="1")
    said_lines = [line for line in host.stderr_lines if line.startswith(NAMESPACES_UNAVAILABLE)]
    assert len(said_lines) == 1, host.stderr_lines
    assert "(switched off for tests)" in said_lines[0]
    said = run_probe(host, workspace, probe_args(host, workspace, bus_path, port), network=True)
    # The loader maps the workspace's program now: the one road the mount closed.
    assert said["workspace program"].startswith("allowed"), said
    assert said["python"] == "refused (EACCES 13)"
    assert said["host socket"] == "refused (EACCES 13)"
    assert said["fds"] == ""
