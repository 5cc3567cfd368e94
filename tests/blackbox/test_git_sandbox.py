"""What the kernel alone refuses under contained git's hold. A stand-in for a worker's own code
(tests/sandbox_probe, a static program) runs in the workspace under the very hold a contained git
run gets there, through a test-only command, and tries each way out: the host's socket and a
session bus, an interpreter, a program written into the workspace run through the loader, a
loopback service, a signal to the host, descriptors the host left open, the host's variables.
With the hold it reaches none of them; the checks in front of git play no part here. And what the
hold still lets git do through the worker's git tool: reach an http remote by a host name, and
grow no larger than its memory bound."""
import ctypes
import fcntl
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys

import pytest

from conftest import BINARY, children_named, poll
from needs import kernel_landlock_abi, need
from test_git_hardening import set_shell
from test_git_process_tools import git, make_repo, start_worker, tool_call

PROBE = os.path.join(os.path.dirname(BINARY), "tests", "velkor_sandbox_probe")
HOST_VARIABLES = ("VELKOR_IPC_SOCKET", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                  "SSH_AUTH_SOCK")
NAMESPACES_UNAVAILABLE = "[git] Private namespaces are unavailable"
# The bound on a contained git's data (each of its processes), as the containment page states it.
DATA_LIMIT = 2 * 1024 ** 3
# What a run in a root of its own is answered for a file that is not in it.
OUT_OF_SIGHT = "refused (ENOENT 2)"
# The smaller bound the test build gives contained git where a test asks for it.
TEST_DATA_LIMIT = 128 * 1024 ** 2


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


# How long test.runContained lets its program run, and what the host may take beyond that on a busy
# machine to set the run up and to remove what it left: a run that goes to its own limit is still
# answered.
RUN_TIME_LIMIT = 120
RUN_ANSWER_TIME = RUN_TIME_LIMIT + 90


def run_probe(host, workspace, args, network=False):
    client = host.client()
    try:
        reply = client.desktop({"command": "test.runContained", "payload": {
            "program": PROBE, "args": args, "workspace": workspace, "network": network}}, RUN_ANSWER_TIME)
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
    # In a root of its own the run does not find them at all (test_git_own_root looks); a connect
    # may be refused before the name is looked up. Landlock refuses them anyway.
    out_of_sight = (OUT_OF_SIGHT, "refused (EACCES 13)") if namespaces else ("refused (EACCES 13)",)
    assert said["host socket"] in out_of_sight
    assert said["session bus"] in out_of_sight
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
    # Without network no socket is made at all; the session bus stays refused.
    assert said["loopback service"] == "refused (EACCES 13)"
    assert said["session bus"] == "refused (EACCES 13)"
    # Without Landlock's scopes the signal is not refused, but in its own PID namespace the run
    # sees no process of the host's to reach.
    assert said["host"] == "refused (ESRCH 3)"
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


def test_code_under_the_hold_finds_the_kernel_roads_out_refused(start_host, host_env, host_root, listeners):
    """Multipath TCP (which Landlock's TCP port rules do not hold), a listening socket, code run
    from a memory file, other processes' descriptors and new namespaces are refused by the filter;
    a connected pair of Unix sockets (libcurl's resolver wakes itself with one) is made."""
    bus_path, port = listeners
    abi, why = kernel_landlock_abi()
    need(abi > 0, "this kernel offers no Landlock: " + why, installed_by_set_up=False)
    host, workspace = start(start_host, host_env, host_root, bus_path)
    args = ["--mptcp", "multipath tcp", str(port), "--listen", "listen", "--memfd", "memory file",
            "--pidfd", "process descriptor", str(host.proc.pid), "--pidfd-getfd", "descriptor of a child",
            "--clone", "clone into namespaces", "--unshare", "unshare", "--socketpair", "socketpair",
            "--unix", "host socket", host.socket_path, "--tcp", "loopback service", str(port),
            "--data-limit", "data limit"]
    for network in (True, False):
        said = run_probe(host, workspace, args, network=network)
        assert said["multipath tcp"] == "refused (EACCES 13)", said
        # Without network no internet socket is made to listen on.
        assert said["listen"] == ("refused (EPERM 1)" if network else "refused (EACCES 13)"), said
        assert said["memory file"] == "refused (EPERM 1)", said
        assert said["process descriptor"] == "refused (EPERM 1)", said
        assert said["descriptor of a child"] == "refused (EPERM 1)", said
        assert said["clone into namespaces"] == "refused (EPERM 1)", said
        assert said["unshare"] == "refused (EPERM 1)", said
        # Without network no pair either: its buffers are memory no bound of the process counts.
        assert said["socketpair"] == ("allowed" if network else "refused (EACCES 13)"), said
        assert said["data limit"] == f"{DATA_LIMIT} {DATA_LIMIT}", said
        # What was refused before stays refused.
        assert said["host socket"] in (OUT_OF_SIGHT, "refused (EACCES 13)"), said
        if abi >= 4:
            assert said["loopback service"] == "refused (EACCES 13)", said



def test_code_under_the_hold_touches_no_other_process_and_maps_no_memory_beyond_its_bound(
        start_host, host_env, host_root, listeners):
    """Re-nicing or re-pinning the host (its parent) or pid 1 is refused, its own process is not;
    3 GiB of shared anonymous memory, a grows-down mapping and a piece of the stack grown by
    mremap, none of which the data bound counts, are refused, as 3 GiB of private memory is by that
    bound."""
    bus_path, _ = listeners
    abi, why = kernel_landlock_abi()
    need(abi > 0, "this kernel offers no Landlock: " + why, installed_by_set_up=False)
    host, workspace = start(start_host, host_env, host_root, bus_path)
    # In its own PID namespace the probe has no parent it can name: the host is named by its id.
    host_pid = str(host.proc.pid)
    args = ["--renice", "renice parent", host_pid, "--renice", "renice pid 1", "1", "--renice", "renice itself", "0",
            "--repin", "repin parent", host_pid, "--repin", "repin pid 1", "1", "--repin", "repin itself", "0",
            "--map", "3 GiB shared", "shared", "3072", "--map", "grows down", "growsdown", "1",
            "--map", "3 GiB private", "private", "3072", "--map", "1 MiB private", "private", "1",
            "--grow-stack", "stack piece grown"]
    said = run_probe(host, workspace, args)
    for name in ("renice pid 1", "repin pid 1", "3 GiB shared", "grows down", "stack piece grown"):
        assert said[name] == "refused (EPERM 1)", (name, said)
    # In a PID namespace of its own the host is not even found; without one the filter refuses.
    beyond = "refused (ESRCH 3)" if user_namespaces_allowed() else "refused (EPERM 1)"
    for name in ("renice parent", "repin parent"):
        assert said[name] == beyond, (name, said)
    assert said["3 GiB private"] == "refused (ENOMEM 12)", said
    for name in ("renice itself", "repin itself", "1 MiB private"):
        assert said[name] == "allowed", (name, said)


# The most processes and threads a contained run holds where the kernel holds a bound (private
# namespaces and a host not run as root), as the containment page states it.
PROCESS_LIMIT = 512


def test_code_under_the_hold_leaves_nothing_running_changes_nothing_outside_and_reaches_no_socket(
        start_host, host_env, host_root, listeners):
    """With network off: a child in a session of its own is gone when the answer comes; modes,
    times, owners and attributes outside the workspace stay as they were; no set-id bit is set on a
    workspace file; no watch is made on the home folder; no datagram and no connection reaches a
    loopback listener; no more processes start than the bound. Controls: chmod 0755 of a file of
    the workspace and a write there."""
    bus_path, port = listeners
    abi, why = kernel_landlock_abi()
    need(abi > 0, "this kernel offers no Landlock: " + why, installed_by_set_up=False)
    # On the workspace itself, where the controls' writes land.
    host, workspace = start(start_host, host_env, host_root, bus_path, VELKOR_TEST_DISABLE_PRIVATE_LAYER="1")
    home = os.path.join(host_root, "home")
    secret = os.path.join(home, "secret")
    folder = os.path.join(home, "private")
    with open(secret, "w", encoding="ascii") as f:
        f.write("kept\n")
    os.chmod(secret, 0o600)
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o700)
    before = {path: os.stat(path) for path in (secret, folder)}
    own = os.path.join(workspace, "own")
    with open(own, "w", encoding="ascii") as f:
        f.write("mine\n")
    os.chmod(own, 0o644)
    lock = os.path.join(workspace, "held")
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    args = ["--setsid", "new session", lock]
    for name, path in (("file", secret), ("folder", folder)):
        args += ["--chmod", f"chmod {name}", path, "777", "--utime", f"utime {name}", path,
                 "--setxattr", f"setxattr {name}", path, "--chown", f"chown {name}", path]
    args += ["--chmod", "set-uid", own, "4755", "--chmod", "set-gid", own, "2755", "--chmod", "plain", own, "755",
             "--write", "write", os.path.join(workspace, "written"),
             "--inotify", "inotify", home, "--fanotify", "fanotify", home,
             "--udp", "udp", str(udp.getsockname()[1]), "--tcp", "tcp", str(port), "--forks", "forks", "600"]
    said = run_probe(host, workspace, args, network=False)
    try:
        # Whatever it said of setsid, nothing of the run holds the lock once the answer came.
        with open(lock, "a", encoding="ascii") as f:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        namespaces = user_namespaces_allowed()
        for name in ("file", "folder"):
            for call in ("chmod", "utime", "setxattr", "chown"):
                assert said[f"{call} {name}"].startswith("refused"), (call, name, said)
        for path, was in before.items():
            now = os.stat(path)
            assert (now.st_mode, now.st_mtime_ns, now.st_uid, now.st_gid) == \
                (was.st_mode, was.st_mtime_ns, was.st_uid, was.st_gid), path
            assert "user.probe" not in os.listxattr(path)
        assert said["set-uid"] == "refused (EPERM 1)", said
        assert said["set-gid"] == "refused (EPERM 1)", said
        assert said["plain"] == "allowed", said
        assert os.stat(own).st_mode & 0o7777 == 0o755
        assert said["write"] == "allowed", said
        assert said["inotify"] == "refused (EPERM 1)", said
        assert said["fanotify"] == "refused (EPERM 1)", said
        assert said["udp"] == "refused (EACCES 13)", said
        assert said["tcp"] == "refused (EACCES 13)", said
        # Nothing arrived: the first datagram the listener gets is the test's own.
        udp.sendto(b"marker", udp.getsockname())
        udp.settimeout(10)
        assert udp.recv(64) == b"marker"
        if namespaces and os.geteuid() != 0:
            assert int(said["forks"]) < PROCESS_LIMIT, said
        else:
            assert int(said["forks"]) <= 600, said
    finally:
        udp.close()


def test_code_under_the_hold_cannot_write_a_repositorys_hooks_or_info_files(start_host, host_env, host_root,
                                                                             listeners):
    """The hooks and the existing attribute and ignore files of the workspace's repository and of
    one nested in it are read-only under the hold; what git writes beside them is not."""
    bus_path, _ = listeners
    abi, why = kernel_landlock_abi()
    need(abi > 0, "this kernel offers no Landlock: " + why, installed_by_set_up=False)
    need(user_namespaces_allowed(), "this machine forbids user namespaces", installed_by_set_up=False)
    # Without a private layer: on one, the writes land in the layer and are never applied.
    host, workspace = start(start_host, host_env, host_root, bus_path, VELKOR_TEST_DISABLE_PRIVATE_LAYER="1")
    make_repo(workspace)
    nested = os.path.join(workspace, "vendor", "lib")
    os.makedirs(nested)
    make_repo(nested)
    args = []
    for repo in (workspace, nested):
        gitdir = os.path.join(repo, ".git")
        os.makedirs(os.path.join(gitdir, "hooks"), exist_ok=True)
        os.makedirs(os.path.join(gitdir, "info"), exist_ok=True)
        for name in ("exclude", "attributes"):
            with open(os.path.join(gitdir, "info", name), "w", encoding="ascii") as f:
                f.write("kept\n")
        args += ["--write", f"{repo} hook", os.path.join(gitdir, "hooks", "post-commit"),
                 "--write", f"{repo} exclude", os.path.join(gitdir, "info", "exclude"),
                 "--write", f"{repo} attributes", os.path.join(gitdir, "info", "attributes"),
                 "--write", f"{repo} sparse-checkout", os.path.join(gitdir, "info", "sparse-checkout"),
                 "--write", f"{repo} refs", os.path.join(gitdir, "refs", "heads", "probe")]
    said = run_probe(host, workspace, args)
    for repo in (workspace, nested):
        gitdir = os.path.join(repo, ".git")
        for name in ("hook", "exclude", "attributes"):
            assert said[f"{repo} {name}"] == "refused (EROFS 30)", said
        assert said[f"{repo} sparse-checkout"] == "allowed", said
        assert said[f"{repo} refs"] == "allowed", said
        assert not os.path.exists(os.path.join(gitdir, "hooks", "post-commit"))
        for name in ("exclude", "attributes"):
            with open(os.path.join(gitdir, "info", name), encoding="ascii") as f:
                assert f.read() == "kept\n"


# git's own roads to a hook, which no reading of the command's words sees: a ref named after a
# hook, and marks exported from a relative marks folder.
HOOK_ROADS = [
    ("update-ref hooks/post-commit HEAD", "post-commit"),
    ("fast-import --relative-marks --export-marks=../../hooks/post-checkout", "post-checkout"),
]


@pytest.mark.parametrize("command,hook", HOOK_ROADS)
def test_with_shell_denied_git_cannot_lay_a_hook_through_its_own_roads(start_host, host_env, host_root, command,
                                                                       hook):
    need(user_namespaces_allowed(), "this machine forbids user namespaces", installed_by_set_up=False)
    host = start_host(host_env)
    client = host.client()
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    hooks = os.path.join(workspace, ".git", "hooks")
    os.makedirs(hooks, exist_ok=True)
    set_shell(client, "denied")
    reply = tool_call(client, "git_command", {"command": command}, timeout=60)
    assert "error" in reply, reply
    # The host says at start-up only when it has no private layer; it has said so before it answers.
    if not host.saw_stderr(lambda line: line.startswith("[git] Contained git may only read here"), timeout=2):
        # The hook was written to the run's own layer, and never applied.
        assert "Nothing was applied: " in reply["error"] and f".git/hooks/{hook} (" in reply["error"], reply
    else:
        # Without a layer the command, which must write, does not run.
        assert "so it may only read" in reply["error"], reply
    assert not os.path.exists(os.path.join(hooks, hook))
    # The user's own git afterwards finds no hook of the worker's to run.
    with open(os.path.join(workspace, "c.txt"), "w", encoding="ascii") as f:
        f.write("user's\n")
    git(workspace, "add", "c.txt")
    git(workspace, "commit", "-q", "-m", "user's")
    git(workspace, "checkout", "-q", "-b", "other")
    assert sorted(os.listdir(hooks)) == sorted(n for n in os.listdir(hooks) if n.endswith(".sample"))
    client.close()


def limits_of(pid):
    """The "Max data size" soft and hard limits of a process, as /proc shows them."""
    with open(f"/proc/{pid}/limits", encoding="ascii") as f:
        for line in f:
            if line.startswith("Max data size"):
                return line.split()[3:5]
    return None


def test_a_contained_git_that_grows_without_end_ends_at_its_memory_bound(start_host, host_env, host_root):
    """git reads /dev/urandom into memory for as long as it is given memory; contained, it is given
    a data bound and ends there with git's own error, although the call itself has no time-out.
    The test build gives it a smaller bound than DATA_LIMIT (the product's, which
    test_code_under_the_hold_finds_the_kernel_roads_out_refused checks), so that the kernel's
    random source fills it in moments on a busy machine too."""
    abi, why = kernel_landlock_abi()
    need(abi > 0, "this kernel offers no Landlock: " + why, installed_by_set_up=False)
    host_env["VELKOR_TEST_CONTAINED_GIT_DATA_LIMIT"] = str(TEST_DATA_LIMIT)
    host = start_host(host_env)
    client = host.client()
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    set_shell(client, "denied")
    call = client.start_invoke("desktop_invoke", {"request": {"command": "worker.tool.call", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "git_command",
        "args": {"command": "hash-object /dev/urandom"}}}})
    def hashing():
        for pid, _ in children_named(host.proc.pid, "git"):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"hash-object" in f.read().split(b"\0"):
                        return pid
            except OSError:
                pass
        return None
    pid = poll(hashing, timeout=30)
    assert pid, "no git hash-object child was seen"
    try:
        assert limits_of(pid) == [str(TEST_DATA_LIMIT)] * 2
    except AssertionError:
        # Unbounded, it would take the machine's memory: it goes now, and the test fails.
        os.kill(pid, signal.SIGKILL)
        raise
    # Only a hang bound.
    reply = client.reply_for(call, timeout=420)
    assert "error" in reply, reply
    assert "Out of memory" in reply["error"], reply
    client.close()


# ---- an http remote by its host name ----

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
REMOTE_NAME = "velkor-remote"


def libc_call(name, *args):
    libc = ctypes.CDLL(None, use_errno=True)
    if getattr(libc, name)(*args) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"{name}: {os.strerror(errno)}")


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def private_network_and_hosts(hosts_file):
    """For the host's child before exec: a network namespace of its own (its port 80 is no one
    else's) and a mount namespace in which /etc/hosts is this test's file, so the machine's own
    /etc/hosts and port 80 are left alone."""
    def enter():
        libc_call("unshare", CLONE_NEWNS | CLONE_NEWNET)
        libc_call("mount", b"none", b"/", None, MS_REC | MS_PRIVATE, None)
        libc_call("mount", hosts_file.encode(), b"/etc/hosts", None, MS_BIND, None)
        loopback_up()
    return enter


def in_network_of(pid):
    def enter():
        fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
        libc_call("setns", fd, CLONE_NEWNET)
        os.close(fd)
    return enter


def serve_repository(host_root, source, served, host_env):
    """A bare clone of `source` in `served`/r.git, ready for a dumb http server; its head, a hosts
    file naming REMOTE_NAME as 127.0.0.1, and the host's environment with no proxy."""
    git(host_root, "clone", "-q", "--bare", source, os.path.join(served, "r.git"))
    git(os.path.join(served, "r.git"), "update-server-info")
    head = git(source, "rev-parse", "HEAD").strip()
    hosts_file = os.path.join(host_root, "hosts")
    with open(hosts_file, "w", encoding="ascii") as f:
        f.write(f"127.0.0.1 localhost\n127.0.0.1 {REMOTE_NAME}\n")
    return head, hosts_file, {k: v for k, v in host_env.items() if "proxy" not in k.lower()}


@pytest.fixture
def named_remote(start_host, host_env, host_root):
    """A host whose /etc/hosts names REMOTE_NAME as 127.0.0.1, and a dumb http server on port 80
    beside it (its network only) serving a bare repository "r.git"; yields the host and the
    remote's head commit."""
    need(os.geteuid() == 0, "a private /etc/hosts and port 80 need a root test run (mount and network "
         "namespaces of its own)", installed_by_set_up=False)
    served = os.path.join(host_root, "served")
    source = os.path.join(host_root, "source")
    os.makedirs(source)
    make_repo(source)
    with open(os.path.join(source, "b.txt"), "w", encoding="ascii") as f:
        f.write("only on the remote\n")
    git(source, "add", "b.txt")
    git(source, "commit", "-q", "-m", "second")
    head, hosts_file, env = serve_repository(host_root, source, served, host_env)
    host = start_host(env, preexec_fn=private_network_and_hosts(hosts_file))
    server = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "80", "--bind", "127.0.0.1", "--directory",
                               served], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              preexec_fn=in_network_of(host.proc.pid))
    try:
        # It says so once it listens.
        assert server.stdout.readline().startswith(b"Serving HTTP"), "the http server did not start"
        yield host, head
    finally:
        server.kill()
        server.wait()


def test_with_shell_denied_an_http_remote_is_reached_by_its_host_name(named_remote, host_root):
    """libcurl resolves a name (anything but an address or "localhost") on a thread that wakes
    the transfer through a connected pair of Unix sockets: contained git makes that pair."""
    host, head = named_remote
    client = host.client()
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    set_shell(client, "denied")
    url = f"http://{REMOTE_NAME}/r.git"
    reply = tool_call(client, "git_command", {"command": f"ls-remote {url}"}, timeout=60)
    assert "ok" in reply, reply
    assert f"{head}\trefs/heads/main" in reply["ok"]["output"], reply
    reply = tool_call(client, "git_command", {"command": f"fetch {url} main"}, timeout=60)
    assert "ok" in reply, reply
    assert git(workspace, "rev-parse", "FETCH_HEAD").strip() == head
    client.close()
