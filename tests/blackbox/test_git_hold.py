"""What a contained run holds whoever runs the host: no capability (so no clone of a mount made
writable, no capability on a file, no lease on another's file), no road to swap the git folder
the user's own git reads while the run goes on, no socket buffers past the system's default, and
a private folder that goes whatever the run left in it. A static probe (tests/sandbox_probe) runs
under the very hold a contained git run gets, through a test-only command, with a host run as
root and one run as an unprivileged user."""
import json
import os
import shutil
import signal
import subprocess
import threading
import time

import pytest

from needs import kernel_landlock_abi, need
from test_git_process_tools import git, make_repo
from test_git_sandbox import PROBE, RUN_ANSWER_TIME, RUN_TIME_LIMIT, user_namespaces_allowed

NOBODY = 65534


def become_nobody():
    os.setgroups([])
    os.setresgid(NOBODY, NOBODY, NOBODY)
    os.setresuid(NOBODY, NOBODY, NOBODY)


def chown_tree(top):
    """Gives the unprivileged user everything beneath `top`. A host already running writes in its
    own folders meanwhile (an icon's temporary file, there and gone): an entry gone before it is
    reached holds nothing to give."""
    os.chown(top, NOBODY, NOBODY)
    for folder, folders, files in os.walk(top):
        for name in folders + files:
            try:
                os.chown(os.path.join(folder, name), NOBODY, NOBODY, follow_symlinks=False)
            except FileNotFoundError:
                pass


def start_held(start_host, host_env, host_root, kind, **extra):
    """A host run as root, or as an unprivileged user (65534) that owns the test's folders, with
    a temporary folder of its own; its workspace."""
    abi, why = kernel_landlock_abi()
    need(abi > 0, "this kernel offers no Landlock: " + why, installed_by_set_up=False)
    need(os.path.exists(PROBE), f"{PROBE} is missing: build the tests")
    need(os.geteuid() == 0, "a root host and an unprivileged one need a root test run", installed_by_set_up=False)
    need(user_namespaces_allowed(), "this machine forbids user namespaces", installed_by_set_up=False)
    workspace = os.path.realpath(os.path.join(host_root, "home", "ws"))
    os.makedirs(workspace, exist_ok=True)
    temporary = os.path.join(host_root, "tmp")
    os.makedirs(temporary, exist_ok=True)
    env = dict(host_env, TMPDIR=temporary, **extra)
    if kind == "unprivileged":
        os.chmod(host_root, 0o755)
        chown_tree(host_root)
        return start_host(env, preexec_fn=become_nobody), workspace
    return start_host(env), workspace


def make_repo_as(workspace, kind):
    """A repository in the workspace, owned by the host's user (the test's git refuses to work in a
    folder another user owns)."""
    if kind == "unprivileged":
        for folder, folders, files in os.walk(workspace):
            for name in [folder] + [os.path.join(folder, n) for n in folders + files]:
                os.chown(name, 0, 0, follow_symlinks=False)
    make_repo(workspace)
    if kind == "unprivileged":
        chown_tree(workspace)


def ask_host(host, kind, request, timeout=None):
    """The host's answer to `request`, asked by a client of the host's own user (the host refuses
    any other): root asks itself; for an unprivileged host a child that became that user asks."""
    extra = () if timeout is None else (timeout,)
    if kind == "root":
        client = host.client()
        try:
            return client.desktop(request, *extra)
        except ConnectionError:
            raise AssertionError("host ended: " + "\n".join(host.stderr_lines[-80:]))
        finally:
            client.close()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            become_nobody()
            client = host.client()
            with os.fdopen(write_end, "w") as out:
                json.dump(client.desktop(request, *extra), out)
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end) as answer:
        text = answer.read()
    os.waitpid(pid, 0)
    assert text, "the unprivileged client got no answer: " + "\n".join(host.stderr_lines[-80:])
    return json.loads(text)


def run_contained(host, kind, program, args, workspace, network=False):
    """test.runContained's answer."""
    return ask_host(host, kind, {"command": "test.runContained",
                                 "payload": {"program": program, "args": args, "workspace": workspace,
                                             "network": network}}, RUN_ANSWER_TIME)


def probe(host, kind, workspace, args, network=False):
    reply = run_contained(host, kind, PROBE, args, workspace, network)
    assert "ok" in reply and reply["ok"]["ok"], reply
    assert "removal" not in reply["ok"], reply
    return {key.strip(): value.strip() for key, value in
            (line.split(":", 1) for line in reply["ok"]["output"].splitlines())}


@pytest.mark.parametrize("kind", ["root", "unprivileged"])
def test_a_run_holds_no_capability_and_changes_nothing_outside_through_a_clone(
        start_host, host_env, host_root, kind):
    host, workspace = start_held(start_host, host_env, host_root, kind)
    outside = os.path.join(host_root, "outside")
    os.makedirs(outside)
    secret = os.path.join(outside, "secret")
    with open(secret, "w", encoding="ascii") as f:
        f.write("kept\n")
    os.chmod(secret, 0o600)
    # Owned by root, whoever runs the host, and among what git may read.
    leased = "/etc/services"
    need(os.path.exists(leased), f"{leased} is missing", installed_by_set_up=False)
    before = os.stat(secret)
    own = os.path.join(workspace, "own")
    with open(own, "w", encoding="ascii") as f:
        f.write("mine\n")
    os.chmod(own, 0o644)
    if kind == "unprivileged":
        chown_tree(workspace)
    said = probe(host, kind, workspace, [
        "--caps", "caps", "--open-tree-attr", "clone", outside, "secret",
        "--file-capability", "file capability", own, "--lease", "lease", leased,
        "--chmod", "plain", own, "755", "--write", "write", os.path.join(workspace, "written")])
    assert said["caps"] == "0000000000000000", said
    assert said["clone"].startswith("refused"), said
    assert said["file capability"].startswith("refused"), said
    assert said["lease"].startswith("refused"), said
    after = os.stat(secret)
    assert (after.st_mode, after.st_mtime_ns) == (before.st_mode, before.st_mtime_ns)
    assert "user.probe" not in os.listxattr(secret)
    assert "security.capability" not in os.listxattr(own)
    # Controls: the run's own work goes on.
    assert said["plain"] == "allowed", said
    assert said["write"] == "allowed", said
    make_repo_as(workspace, kind)
    reply = run_contained(host, kind, shutil.which("git"), ["commit", "-q", "--allow-empty", "-m", "inside"],
                          workspace)
    assert "ok" in reply and reply["ok"]["ok"], reply


@pytest.mark.parametrize("kind", ["root", "unprivileged"])
@pytest.mark.parametrize("layer", [True, False])
def test_the_git_folder_cannot_be_swapped_for_one_whose_hook_the_users_git_runs(
        start_host, host_env, host_root, kind, layer):
    extra = {} if layer else {"VELKOR_TEST_DISABLE_PRIVATE_LAYER": "1"}
    host, workspace = start_held(start_host, host_env, host_root, kind, **extra)
    make_repo_as(workspace, kind)
    marker = os.path.join(host_root, "hook-ran")
    said = probe(host, kind, workspace, ["--swap-git", "swap", marker])
    # On the workspace itself the git folder is a mount point (EBUSY); a layer moves no folder as
    # a whole (EXDEV), and applies nothing of what it holds.
    assert said["swap"].startswith("refused"), said
    assert not os.path.exists(os.path.join(workspace, ".git-moved"))
    with open(os.path.join(workspace, "c.txt"), "w", encoding="ascii") as f:
        f.write("user's\n")
    git(workspace, "-c", "safe.directory=*", "add", "c.txt")
    git(workspace, "-c", "safe.directory=*", "commit", "-q", "-m", "user's")
    assert not os.path.exists(marker)


def test_socket_buffers_stay_at_the_systems_default(start_host, host_env, host_root):
    """Without a bound on the run's memory as a whole, no socket's buffer is raised, and without
    network no pair of sockets is made."""
    host, workspace = start_held(start_host, host_env, host_root, "root")
    said = probe(host, "root", workspace, ["--buffers", "buffers"], network=True)
    assert said["buffers"] == "refused (EPERM 1)", said
    said = probe(host, "root", workspace, ["--buffers", "buffers"], network=False)
    assert said["buffers"] == "refused (EACCES 13)", said


# The bound on a contained run's memory as a whole, as the containment page states it.
RUN_MEMORY_LIMIT = 9 * 2 ** 28
NO_CGROUP = "[git] No control group can be made"


def said_by(reply):
    """The probe's lines, whether the run ended by itself or by its bound."""
    assert "ok" in reply, reply
    return {key.strip(): value.strip() for key, value in
            (line.split(":", 1) for line in reply["ok"]["output"].splitlines() if ":" in line)}


def need_run_cgroup(host):
    said = [line for line in host.stderr_lines if line.startswith(NO_CGROUP)]
    need(not said, said[0] if said else "", installed_by_set_up=False)


@pytest.mark.parametrize("host_kind,group", [("root", "cgroup"), ("root", "none"), ("unprivileged", "default")])
@pytest.mark.parametrize("kind", ["unix", "udp"])
def test_socket_buffers_in_one_process_stay_within_the_runs_bound(start_host, host_env, host_root, host_kind, group,
                                                                  kind):
    """One process makes as many sockets as its open files allow and fills each: what their
    buffers hold stays within the run's bound, whether a control group holds the run (which ends
    it at the bound) or its open files are sized for the sockets' default buffers (an
    unprivileged host here can make no group)."""
    extra = {"VELKOR_TEST_DISABLE_RUN_CGROUP": "1"} if group == "none" else {}
    host, workspace = start_held(start_host, host_env, host_root, host_kind, **extra)
    if group == "cgroup":
        need_run_cgroup(host)
    said = said_by(run_contained(host, host_kind, PROBE, ["--fill-sockets", "held", kind], workspace, network=True))
    assert said["held"].isdigit(), said
    assert 0 < int(said["held"]) <= RUN_MEMORY_LIMIT, said
    said = said_by(run_contained(host, host_kind, PROBE, ["--fill-sockets", "held", kind], workspace, network=False))
    assert said["held"] == "refused (EACCES 13)", said


def test_a_root_hosts_run_is_held_to_its_process_bound_and_its_group_goes_with_it(start_host, host_env, host_root):
    """The kernel never holds root to RLIMIT_NPROC; the run's control group holds it."""
    host, workspace = start_held(start_host, host_env, host_root, "root")
    need_run_cgroup(host)
    said = probe(host, "root", workspace, ["--forks", "forks", "700"])
    assert 0 < int(said["forks"]) < 512, said
    groups = []
    with open(f"/proc/{host.proc.pid}/cgroup", encoding="ascii") as table:
        own = [line.rstrip("\n").split(":", 2) for line in table]
    with open("/proc/self/mountinfo", encoding="ascii") as table:
        for line in table:
            fields, _, tail = line.partition(" - ")
            kind, _, options = tail.split()[:3]
            mount_root, mount_point = fields.split()[3:5]
            for _, controllers, path in own:
                if (kind == "cgroup2" and not controllers) or \
                        (kind == "cgroup" and controllers and controllers in options.split(",")):
                    if mount_root == "/" or path.startswith(mount_root):
                        groups.append(mount_point + path[len(mount_root.rstrip("/")):])
    assert groups
    prefix = f"velkor-run-{host.proc.pid}-"
    for folder in groups:
        if os.path.isdir(folder):
            assert not [name for name in os.listdir(folder) if name.startswith(prefix)], folder


def test_an_unprivileged_hosts_run_leaves_nothing_of_its_private_folder(start_host, host_env, host_root):
    host, workspace = start_held(start_host, host_env, host_root, "unprivileged")
    said = probe(host, "unprivileged", workspace, ["--lock-home", "lock"])
    assert said["lock"] == "allowed", said
    assert os.listdir(os.path.join(host_root, "tmp")) == []


@pytest.mark.parametrize("kind", ["root", "unprivileged"])
def test_the_users_files_outside_the_workspace_reveal_nothing(start_host, host_env, host_root, kind):
    """The home folder (the workspace lies in it) is seen empty, the workspace bound back in; the
    host's processes are not in the run's /proc."""
    host, workspace = start_held(start_host, host_env, host_root, kind)
    home = os.path.join(host_root, "home")
    key = os.path.join(home, ".ssh", "id_rsa")
    os.makedirs(os.path.dirname(key))
    with open(key, "w", encoding="ascii") as f:
        f.write("secret\n")
    os.chmod(key, 0o600)
    os.symlink("ws", os.path.join(home, "link"))
    settings = os.path.join(home, ".gitconfig")
    with open(settings, "w", encoding="ascii") as f:
        f.write("[user]\n")
    os.setxattr(settings, "user.origin", b"kept")
    own = os.path.join(workspace, "own")
    with open(own, "w", encoding="ascii") as f:
        f.write("mine\n")
    if kind == "unprivileged":
        chown_tree(host_root)
    said = probe(host, kind, workspace, [
        "--look", "key", "stat", key, "-", "--look", "link", "readlink", os.path.join(home, "link"), "-",
        "--look", "attribute", "getxattr", settings, "user.origin",
        "--look", "host process", "stat", f"/proc/{host.proc.pid}", "-",
        "--look", "own", "stat", own, "-"])
    for name in ("key", "link", "attribute", "host process"):
        assert said[name].startswith("refused"), (name, said)
    assert said["own"] == "allowed", said


# Said at start-up where a control group holds each run as a whole.
GROUP_BOUND = "[git] A contained git run is held to "
MIB = 2 ** 20


@pytest.fixture
def tmpfs_temporary(host_root):
    """The host's temporary folder on a tmpfs of its own (the default on many systems), mounted by
    the test as root; 1 GiB at most, so that a run past its bound cannot take the machine's memory
    either."""
    temporary = os.path.join(host_root, "tmp")
    os.makedirs(temporary, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g,mode=1777", "none", temporary], check=True)
    yield temporary
    subprocess.run(["umount", "-l", temporary], check=False)


# The hosts the whole-run bounds are tried on: an unprivileged one, which can make no control group
# here, and a root one, with its group and without.
BOUND_HOSTS = [("unprivileged", {}), ("root", {}), ("root", {"VELKOR_TEST_DISABLE_RUN_CGROUP": "1"})]


def start_bounded(start_host, host_env, host_root, kind, extra):
    host, workspace = start_held(start_host, host_env, host_root, kind, **extra)
    grouped = any(line.startswith(GROUP_BOUND) for line in host.stderr_lines)
    assert grouped or any(line.startswith(NO_CGROUP) for line in host.stderr_lines), host.stderr_lines
    return host, workspace, grouped


@pytest.mark.parametrize("kind,extra", BOUND_HOSTS)
def test_a_runs_processes_together_stay_within_its_memory_bound(start_host, host_env, host_root, tmpfs_temporary,
                                                                kind, extra):
    """Four processes touching 700 MiB each at once go past the run's bound: they are refused the
    memory (each process's share without a control group) or the run is ended by its group, which
    the answer says. Two touching 100 MiB each complete, and the host goes on."""
    host, workspace, grouped = start_bounded(start_host, host_env, host_root, kind, extra)
    reply = run_contained(host, kind, PROBE, ["--touch", "touched", "4", "700"], workspace)
    said = said_by(reply)
    ended = "git was ended: the run reached its memory bound of" in reply["ok"]["output"]
    # A group's kernel ends one process at the bound, the largest: on a busy machine one that had
    # touched its share already, so that the last may still touch its own; the run is ended then.
    assert int(said.get("touched", "0")) < 4 or (grouped and ended), reply
    if grouped and "touched" not in said:
        assert ended, reply
    said = probe(host, kind, workspace, ["--touch", "touched", "2", "100"])
    assert said["touched"] == "2", said


@pytest.mark.parametrize("kind,extra", BOUND_HOSTS)
def test_socket_buffers_of_four_processes_stay_within_the_runs_bound(start_host, host_env, host_root,
                                                                     tmpfs_temporary, kind, extra):
    host, workspace, _ = start_bounded(start_host, host_env, host_root, kind, extra)
    said = said_by(run_contained(host, kind, PROBE, ["--fill-sockets-in", "held", "4", "unix"], workspace,
                                 network=True))
    if "held" in said:
        assert int(said["held"]) <= RUN_MEMORY_LIMIT, said
    said = probe(host, kind, workspace, ["--touch", "touched", "1", "1"])
    assert said["touched"] == "1", said


@pytest.mark.parametrize("kind,extra", BOUND_HOSTS)
def test_what_a_run_writes_into_its_home_is_a_file_system_of_its_own(start_host, host_env, host_root,
                                                                     tmpfs_temporary, kind, extra):
    """3 GiB written into the run's HOME meets its own file system's 64 MiB, not the host's temporary
    folder, which holds nothing of it."""
    host, workspace, _ = start_bounded(start_host, host_env, host_root, kind, extra)
    said = probe(host, kind, workspace, ["--fill", "home", "~/big", "3072"])
    assert said["home"].startswith("refused (ENOSPC"), said
    assert int(said["home"].rsplit(" ", 1)[1]) <= 64, said
    assert os.listdir(tmpfs_temporary) == []
    used = os.statvfs(tmpfs_temporary)
    assert (used.f_blocks - used.f_bfree) * used.f_frsize < 8 * MIB


@pytest.mark.parametrize("kind", ["root", "unprivileged"])
def test_a_run_that_writes_past_the_disk_bound_is_ended_and_told_so(start_host, host_env, host_root, kind):
    """With the test build's disk bound of 64 MiB: one file past it ends its writer, and files each
    within it but past it together end the run, as the answer says."""
    host, workspace = start_held(start_host, host_env, host_root, kind,
                                 VELKOR_TEST_CONTAINED_GIT_DISK_LIMIT=str(64 * MIB))
    big = os.path.join(workspace, "big")
    reply = run_contained(host, kind, PROBE, ["--fill", "one", big, "200"], workspace)
    assert "git was ended: a file it wrote reached 64 MiB" in reply["ok"]["output"], reply
    reply = run_contained(host, kind, PROBE, ["--fill", "a", os.path.join(workspace, "a"), "48",
                                              "--fill", "b", os.path.join(workspace, "b"), "48",
                                              "--sleep", str(RUN_TIME_LIMIT)], workspace)
    assert "git was ended: the run wrote more than 64 MiB to disk" in reply["ok"]["output"], reply
    # Nothing of either reached the workspace.
    assert os.listdir(workspace) == []


@pytest.mark.parametrize("kind", ["root", "unprivileged"])
def test_an_allocation_past_the_file_bound_is_refused(start_host, host_env, host_root, kind):
    """The kernel refuses the allocation whole (the writer, the first process of its PID namespace,
    is not ended by the signal that goes with it): nothing of it is written."""
    host, workspace = start_held(start_host, host_env, host_root, kind)
    reply = run_contained(host, kind, PROBE, ["--fallocate", "allocated", os.path.join(workspace, "big"), "8"],
                          workspace)
    assert said_by(reply)["allocated"] == "refused (EFBIG 27)", reply
    assert os.listdir(workspace) == []


def probe_processes():
    """The ids of the probe's processes now running on the machine."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and words[0] == PROBE.encode() and b"--sleep" in words:
            found.append(int(name))
    return found


@pytest.mark.parametrize("kind", ["root", "unprivileged"])
def test_a_contained_run_ends_with_a_killed_host(start_host, host_env, host_root, kind):
    host, workspace = start_held(start_host, host_env, host_root, kind)
    asking = threading.Thread(target=lambda: _ask_ignoring_the_end(host, kind, workspace), daemon=True)
    asking.start()
    deadline = time.monotonic() + RUN_ANSWER_TIME
    while not probe_processes() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert probe_processes(), host.stderr_lines[-40:]
    os.kill(host.proc.pid, signal.SIGKILL)
    host.proc.wait()
    # The kernel ends the run's PID namespace once its first process got the host's death signal;
    # the bound only catches a run that outlives its host.
    deadline = time.monotonic() + 60
    while probe_processes() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert probe_processes() == []


def _ask_ignoring_the_end(host, kind, workspace):
    try:
        run_contained(host, kind, PROBE, ["--sleep", "600"], workspace)
    except (AssertionError, OSError, ValueError):
        pass  # the host was killed under the question
