"""A worker's contained git on its private layer, as the running host applies it: a host killed in
the middle of an apply loses none of the user's work, and the next start completes the apply and
leaves no layer behind; a layer left without a journal is kept for the user and named."""
import os

import pytest

from conftest import base_env, runtime_dir, write_text
from test_git_hardening import set_shell
from test_git_process_tools import git, make_repo, start_worker, tool_call

FILES = 2000


def layers(host_root):
    return [name for name in os.listdir(runtime_dir(host_root)) if name.startswith("git-layer-")]


def host_env_of(host_root, **more):
    return dict(base_env(host_root), VELKOR_IPC_SOCKET=os.path.join(host_root, "ipc.sock"), **more)


def test_a_host_killed_while_it_applies_a_stash_keeps_the_users_work(start_host, host_root):
    # Killed part-way through the work tree (past the objects, the stash's refs and the index): the
    # user's work is in refs/stash already, and the next start puts the work tree as git left it.
    host = start_host(host_env_of(host_root, VELKOR_TEST_KILL_LAYER_APPLY_AT="3000"))
    client = host.client()
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    names = [f"f{n:05}.txt" for n in range(FILES)]
    for name in names:
        write_text(os.path.join(workspace, name), "committed\n")
    git(workspace, "add", "-A")
    git(workspace, "commit", "-q", "-m", "files")
    for name in names:
        write_text(os.path.join(workspace, name), f"the user's work on {name}\n")
    set_shell(client, "denied")
    with pytest.raises(ConnectionError):
        tool_call(client, "git_command", {"command": "stash"}, timeout=300)
    host.proc.wait(timeout=60)
    assert host.proc.returncode == -9, host.stderr_lines
    assert len(layers(host_root)) == 1

    again = start_host(host_env_of(host_root))
    assert again.saw_stderr(lambda line: line.startswith("[git] The apply of a contained git run in " + workspace))
    client = again.client()
    start_worker(client, host_root)
    assert "ok" in tool_call(client, "git_status")
    assert layers(host_root) == []
    assert git(workspace, "status", "--porcelain") == ""
    stashed = git(workspace, "diff", "--name-only", "HEAD", "stash@{0}").split()
    assert stashed == sorted(names)
    assert git(workspace, "show", "stash@{0}:" + names[1]) == f"the user's work on {names[1]}\n"


def test_a_layer_left_without_a_journal_is_kept_and_named(start_host, host_root):
    left = os.path.join(runtime_dir(host_root), "git-layer-Ab12Cd")
    write_text(os.path.join(left, "upper", "notes.txt"), "written while git ran\n")
    write_text(os.path.join(left, "tree"), "/somewhere/ws")
    private = os.path.join(runtime_dir(host_root), "git-Xy12Zw")
    write_text(os.path.join(private, "config"), "")
    host = start_host(host_env_of(host_root))
    kept = os.path.join(host_root, "data", "com.velkor.desktop", "git-interrupted", "git-layer-Ab12Cd")
    assert host.saw_stderr(lambda line: line == (
        "[git] A contained git run in /somewhere/ws was stopped before its changes were judged; nothing of it "
        f"was applied, and what it wrote is kept in {kept}."))
    with open(os.path.join(kept, "notes.txt")) as f:
        assert f.read() == "written while git ran\n"
    assert layers(host_root) == []
    assert not os.path.exists(private)
