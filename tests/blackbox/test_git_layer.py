"""A worker's contained git on its private layer, as the running host applies it: a host killed in
the middle of an apply loses none of the user's work, and the next start completes the apply and
leaves no layer behind; a layer left without a journal is kept for the user and named. What the
user saves while the apply goes on, or while the host is down, stays the user's; an apply that
fails part-way stops there, moves no ref past objects that did not land, and says what it did."""
import os
import shutil
import subprocess
import threading

import pytest

from conftest import Host, base_env, poll, runtime_dir, write_text
from test_git_hardening import set_shell
from test_git_process_tools import git, make_repo, start_worker, tool_call

FILES = 2000
MANY_FILES = 20000
SAVES = 300
# Only catches a hang: a sanitizer build applies 40,000 steps slowly on a busy machine.
APPLY_HANG = 900
COMPLETED = "[git] The apply of a contained git run in "


def layers(host_root):
    return [name for name in os.listdir(runtime_dir(host_root)) if name.startswith("git-layer-")]


def host_env_of(host_root, **more):
    return dict(base_env(host_root), VELKOR_IPC_SOCKET=os.path.join(host_root, "ipc.sock"), **more)


def kept_root(host_root, name):
    return os.path.join(host_root, "data", "com.velkor.desktop", name)


def restart_completing(request, host_root, workspace):
    """A host started after a kill completes the apply before it listens. Its start is waited on
    through the line that says the apply was completed, however long the apply takes, and only
    then on its socket."""
    env = host_env_of(host_root)
    again = Host(env, env["VELKOR_IPC_SOCKET"])
    request.addfinalizer(again.stop)
    assert again.saw_stderr(lambda line: line.startswith(COMPLETED + workspace), timeout=APPLY_HANG), \
        again.stderr_lines
    again.wait_ready()
    return again


def files_with_work(workspace, count):
    """`count` committed files, each then changed by the user."""
    make_repo(workspace)
    names = [f"f{n:05}.txt" for n in range(count)]
    for name in names:
        write_text(os.path.join(workspace, name), "committed\n")
    git(workspace, "add", "-A")
    git(workspace, "commit", "-q", "-m", "files")
    for name in names:
        write_text(os.path.join(workspace, name), f"the user's work on {name}\n")
    return names


def read(path):
    with open(path) as f:
        return f.read()


def temporary_copies(workspace):
    return [os.path.join(top, name) for top, folders, files in os.walk(workspace)
            for name in files + folders if name.startswith(".velkor-layer-")]


def call_in_background(client, command):
    """Starts a contained git_command on its own thread; the reply lands in the returned dict."""
    reply = {}

    def run():
        try:
            reply["reply"] = tool_call(client, "git_command", {"command": command}, timeout=APPLY_HANG)
        except Exception as error:  # noqa: BLE001 - handed to the test's thread
            reply["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    return thread, reply


def paused_host(start_host, host_root, step):
    """A host whose first apply waits before `step` until the test writes "go" into the returned
    folder (it writes "paused" there first), its client and its worker's workspace."""
    pause = os.path.join(host_root, "pause")
    os.makedirs(pause)
    host = start_host(host_env_of(host_root, VELKOR_TEST_PAUSE_LAYER_APPLY_AT=f"{step}:{pause}"))
    client = host.client()
    return host, client, start_worker(client, host_root), pause


def test_a_host_killed_while_it_applies_a_stash_keeps_the_users_work(start_host, host_root, request):
    # Killed part-way through the work tree (past the objects, the stash's refs and the index): the
    # user's work is in refs/stash already, and the next start puts the work tree as git left it.
    host = start_host(host_env_of(host_root, VELKOR_TEST_KILL_LAYER_APPLY_AT="3000"))
    client = host.client()
    workspace = start_worker(client, host_root)
    names = files_with_work(workspace, FILES)
    set_shell(client, "denied")
    with pytest.raises(ConnectionError):
        tool_call(client, "git_command", {"command": "stash"}, timeout=APPLY_HANG)
    host.proc.wait(timeout=60)
    assert host.proc.returncode == -9, host.stderr_lines
    assert len(layers(host_root)) == 1

    again = restart_completing(request, host_root, workspace)
    client = again.client()
    start_worker(client, host_root)
    assert "ok" in tool_call(client, "git_status")
    assert layers(host_root) == []
    assert git(workspace, "status", "--porcelain") == ""
    stashed = git(workspace, "diff", "--name-only", "HEAD", "stash@{0}").split()
    assert stashed == sorted(names)
    assert git(workspace, "show", "stash@{0}:" + names[1]) == f"the user's work on {names[1]}\n"


def test_what_the_user_saves_while_the_host_is_down_stays(start_host, host_root, request):
    # `stash -u` takes the user's new files away as well; the host is killed in the middle of the
    # work tree, the user saves 20 files (changed ones, new ones the stash takes, and new ones of
    # their own), and the next start completes the apply around them.
    host = start_host(host_env_of(host_root, VELKOR_TEST_KILL_LAYER_APPLY_AT="3000"))
    client = host.client()
    workspace = start_worker(client, host_root)
    names = files_with_work(workspace, FILES)
    untracked = [f"new{n:03}.txt" for n in range(50)]
    for name in untracked:
        write_text(os.path.join(workspace, name), f"a new file {name}\n")
    set_shell(client, "denied")
    with pytest.raises(ConnectionError):
        tool_call(client, "git_command", {"command": "stash -u"}, timeout=APPLY_HANG)
    host.proc.wait(timeout=60)
    assert host.proc.returncode == -9, host.stderr_lines

    saved = names[::FILES // 10][:10] + untracked[::5][:5] + [f"mine{n}.txt" for n in range(5)]
    assert len(saved) == 20
    for name in saved:
        write_text(os.path.join(workspace, name), f"saved while the host was down: {name}\n")

    again = restart_completing(request, host_root, workspace)
    for name in saved:
        assert read(os.path.join(workspace, name)) == f"saved while the host was down: {name}\n", name
    assert layers(host_root) == []
    assert temporary_copies(workspace) == []
    # The stash holds the user's work as it was, new files included.
    assert git(workspace, "show", "stash@{0}:" + names[0]) == f"the user's work on {names[0]}\n"
    assert git(workspace, "show", "stash@{0}^3:" + untracked[0]) == f"a new file {untracked[0]}\n"
    # The rest of the work tree is as the stash left it.
    for name in names[1:FILES // 10]:
        assert read(os.path.join(workspace, name)) == "committed\n", name
    assert not os.path.exists(os.path.join(workspace, untracked[1]))
    # Where a step met a save, the line names it and the run's version is kept.
    line = next(line for line in again.stderr_lines if line.startswith(COMPLETED + workspace))
    kept = kept_root(host_root, "git-interrupted")
    for top, _, files in os.walk(kept):
        for name in files:
            assert name in saved, name
            assert os.path.join(top, name) in line
            assert read(os.path.join(top, name)) == "committed\n"


def test_saves_during_a_stash_apply_stay_and_the_runs_versions_are_kept(start_host, host_root):
    # The apply pauses in the middle of the work tree (past the 20,000 objects, the refs and the
    # index) while the user saves 300 files across the whole tree: each save stays, and where the
    # apply had yet to reach a file, the run's version is kept aside and named.
    host, client, workspace, pause = paused_host(start_host, host_root, 30000)
    names = files_with_work(workspace, MANY_FILES)
    set_shell(client, "denied")
    thread, reply = call_in_background(client, "stash")
    assert poll(lambda: os.path.exists(os.path.join(pause, "paused")), timeout=APPLY_HANG), host.stderr_lines
    saved = names[::MANY_FILES // SAVES][:SAVES]
    assert len(saved) == SAVES
    for name in saved:
        write_text(os.path.join(workspace, name), f"saved during the apply: {name}\n")
    write_text(os.path.join(pause, "go"), "")
    thread.join(APPLY_HANG)
    assert "error" not in reply, reply
    answer = reply["reply"]
    for name in saved:
        assert read(os.path.join(workspace, name)) == f"saved during the apply: {name}\n", name
    kept = os.path.join(kept_root(host_root, "git-kept-aside"))
    kept_files = {name: os.path.join(top, name) for top, _, files in os.walk(kept) for name in files}
    assert kept_files, answer
    assert set(kept_files) <= set(saved)
    for name, path in kept_files.items():
        assert read(path) == "committed\n"
    text = answer["error"]
    assert text.startswith("git stash ran and its changes were applied, except where the workspace changed"), text
    assert "the run's version is kept in " + kept in text
    assert git(workspace, "show", "stash@{0}:" + saved[1]) == f"the user's work on {saved[1]}\n"
    assert temporary_copies(workspace) == []


@pytest.fixture
def small_workspace(host_root):
    """The worker's workspace on a tmpfs of its own (the test mounts it as root)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system for the workspace needs root")
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", workspace], check=True)
    yield workspace
    subprocess.run(["umount", "-l", workspace], check=False)


def test_a_disk_that_fills_during_the_apply_loses_nothing(start_host, host_root, small_workspace, request):
    host = start_host(host_env_of(host_root))
    client = host.client()
    workspace = start_worker(client, host_root)
    names = files_with_work(workspace, 4000)
    # Room for a few hundred of the stash's 4,000 new objects, no more.
    room = os.statvfs(workspace)
    used = (room.f_blocks - room.f_bfree) * room.f_frsize
    subprocess.run(["mount", "-o", f"remount,size={used + (2 << 20)}", workspace], check=True)
    set_shell(client, "denied")
    reply = tool_call(client, "git_command", {"command": "stash"}, timeout=APPLY_HANG)
    text = reply["error"]
    assert text.startswith("git stash ran, but the apply of its changes stopped at .git/objects/"), text
    assert "No space left on device (in " + workspace + "/.git/objects" in text
    assert "Applied before it: objects " in text and "refs and reflogs 0 of " in text, text
    assert "Nothing was applied" not in text
    # Nothing of the user's is lost: the work tree as it was, no stash, a history that reads.
    for name in names:
        assert read(os.path.join(workspace, name)) == f"the user's work on {name}\n", name
    assert git(workspace, "stash", "list") == ""
    git(workspace, "fsck", "--no-dangling")
    assert temporary_copies(workspace) == []
    # With room again, the next start completes what the journal kept.
    subprocess.run(["mount", "-o", "remount,size=256m", workspace], check=True)
    host.stop()
    restart_completing(request, host_root, workspace)
    assert git(workspace, "show", "stash@{0}:" + names[7]) == f"the user's work on {names[7]}\n"
    assert read(os.path.join(workspace, names[7])) == "committed\n"
    assert layers(host_root) == []


def test_an_immutable_object_folder_leaves_head_where_it_was(start_host, host_root):
    # The folder turns immutable once the run is done and its apply about to start (made so before
    # the run, the run itself could not write there).
    host, client, workspace, pause = paused_host(start_host, host_root, 0)
    make_repo(workspace)
    write_text(os.path.join(workspace, "b.txt"), "new work\n")
    git(workspace, "add", "b.txt")
    head = git(workspace, "rev-parse", "HEAD")
    objects = os.path.join(workspace, ".git", "objects")
    if shutil.which("chattr") is None or subprocess.run(["chattr", "-R", "+i", objects]).returncode != 0:
        pytest.skip("this file system or user cannot make a folder immutable")
    subprocess.run(["chattr", "-R", "-i", objects], check=True)
    try:
        # The commit's tree and commit objects cannot land: its ref must not move to them.
        set_shell(client, "denied")
        thread, reply = call_in_background(client, "commit -q -m two")
        assert poll(lambda: os.path.exists(os.path.join(pause, "paused")), timeout=APPLY_HANG), host.stderr_lines
        subprocess.run(["chattr", "-R", "+i", objects], check=True)
        write_text(os.path.join(pause, "go"), "")
        thread.join(APPLY_HANG)
        assert "error" not in reply, reply
        text = reply["reply"]["error"]
        assert text.startswith("git commit ran, but the apply of its changes stopped at .git/objects/"), text
        assert "Operation not permitted" in text
    finally:
        subprocess.run(["chattr", "-R", "-i", objects], check=True)
    assert git(workspace, "rev-parse", "HEAD") == head
    git(workspace, "log", "-1")
    git(workspace, "fsck", "--no-dangling")


def test_a_layer_left_without_a_journal_is_kept_and_named(start_host, host_root):
    left = os.path.join(runtime_dir(host_root), "git-layer-Ab12Cd")
    write_text(os.path.join(left, "upper", "notes.txt"), "written while git ran\n")
    write_text(os.path.join(left, "tree"), "/somewhere/ws")
    private = os.path.join(runtime_dir(host_root), "git-Xy12Zw")
    write_text(os.path.join(private, "config"), "")
    host = start_host(host_env_of(host_root))
    kept = os.path.join(kept_root(host_root, "git-interrupted"), "git-layer-Ab12Cd")
    assert host.saw_stderr(lambda line: line == (
        "[git] A contained git run in /somewhere/ws was stopped before its changes were judged; nothing of it "
        f"was applied, and what it wrote is kept in {kept}."))
    with open(os.path.join(kept, "notes.txt")) as f:
        assert f.read() == "written while git ran\n"
    assert layers(host_root) == []
    assert not os.path.exists(private)
