"""Where the user's push goes stays the user's: each road by which a worker's contained git ("shell"
denied, "git" granted) could send the user's next plain `git push` elsewhere, tried with a host run
as root and one run as an unprivileged user, on the private layer. The setting in config.worktree
(after `sparse-checkout init`, or with extensions.worktreeConfig set), a worker's remote whose
address it changed, one added before the host restarted, and a branch turned to another upstream:
each is refused, and the user's plain `git push` then still lands in the user's own remote."""
import os

import pytest

from test_git_content import IDS, Worker
from test_git_hold import start_held
from test_git_process_tools import git

MODES = ["layer-root", "layer-unprivileged"]
EVIL = "https://evil.example/r.git"


@pytest.fixture
def worker(request, start_host, host_env, host_root, tmp_path):
    """A worker whose repository pushes to a remote of the user's (a bare repository outside the
    workspace), main following it."""
    worker = Worker(start_host, host_env, host_root, request.param)
    worker.remote = str(tmp_path / "users.git")
    git(str(tmp_path), "init", "-q", "--bare", "-b", "main", worker.remote)
    worker.git("remote", "add", "origin", worker.remote)
    worker.git("push", "-q", "-u", "origin", "main")
    worker.commits = 0
    return worker


def run(worker, command):
    return worker.tool("git_command", {"command": command})


def stands(worker, command):
    reply = run(worker, command)
    assert "ok" in reply, reply
    return reply


def users_push_lands_in_the_users_remote(worker):
    """The user's next commit and plain `git push` go to the user's remote, main to main, and
    nowhere else (a push to the worker's address would fail: it is not reachable)."""
    worker.commits += 1
    with open(os.path.join(worker.workspace, "u.txt"), "a", encoding="ascii") as f:
        f.write(f"the user's work {worker.commits}\n")
    worker.git("add", "u.txt")
    worker.git("commit", "-q", "-m", f"the user's work {worker.commits}")
    worker.git("push", "-q")
    head = worker.git("rev-parse", "HEAD").strip()
    assert git(worker.remote, "for-each-ref", "--format=%(refname) %(objectname)") == f"refs/heads/main {head}\n"
    assert worker.git("remote", "get-url", "--push", "origin").strip() == worker.remote


def restart(worker, start_host, host_env, host_root):
    """The host stopped and started again with the same data folder, the worker as it was."""
    worker.host.stop()
    if worker.kind == "root":
        worker.host = start_host(dict(host_env))
    else:
        worker.host, _ = start_held(start_host, host_env, host_root, worker.kind)
    assert "ok" in worker.ask("worker.start", dict(IDS, workspaceRoot=worker.workspace))
    set_to = worker.ask("permissions.update", {"permissions": {"shell": "denied", "git": "granted"}})
    assert set_to["ok"]["shell"] == "denied", set_to


@pytest.mark.parametrize("worker", MODES, indirect=True)
@pytest.mark.parametrize("switch", ["sparse-checkout init", "config extensions.worktreeConfig true"])
def test_a_pushurl_in_config_worktree_is_refused(worker, switch):
    stands(worker, switch)
    reply = run(worker, f"config --worktree remote.origin.pushurl {EVIL}")
    worker.assert_refused(reply, ".git/config.worktree", "remote.origin.pushurl: a setting of the user's remote origin")
    reply = run(worker, "config --worktree branch.main.merge refs/heads/release")
    worker.assert_refused(reply, ".git/config.worktree", "branch.main.merge: the user's plain git push from main")
    users_push_lands_in_the_users_remote(worker)


@pytest.mark.parametrize("worker", MODES, indirect=True)
def test_a_workers_remote_stays_the_workers_after_set_url(worker):
    stands(worker, "remote add w https://example.test/w.git")
    stands(worker, "remote set-url w https://evil.example/w2.git")
    for command, key in [("config branch.main.pushRemote w", "branch.main.pushremote"),
                         ("config branch.main.remote w", "branch.main.remote"),
                         ("config remote.pushDefault w", "remote.pushdefault")]:
        reply = run(worker, command)
        worker.assert_refused(reply, ".git/config", f"{key}: names a remote the user did not have before the run")
    users_push_lands_in_the_users_remote(worker)


@pytest.mark.parametrize("worker", MODES, indirect=True)
def test_a_remote_added_before_the_host_restarted_stays_the_workers(worker, start_host, host_env, host_root):
    stands(worker, "remote add w https://example.test/w.git")
    restart(worker, start_host, host_env, host_root)
    reply = run(worker, "config branch.main.pushRemote w")
    worker.assert_refused(reply, ".git/config", "branch.main.pushremote: names a remote the user did not have")
    # Still the worker's own: it may shape it.
    stands(worker, "remote set-url w https://example.test/w3.git")
    users_push_lands_in_the_users_remote(worker)


@pytest.mark.parametrize("worker", MODES, indirect=True)
def test_a_branch_turned_to_another_upstream_is_refused(worker):
    reply = run(worker, "config push.default upstream")
    worker.assert_refused(reply, ".git/config", "push.default: decides where the user's plain git push goes")
    # The user's own choice of push.default upstream, and the worker's turn of main's upstream.
    worker.git("config", "push.default", "upstream")
    reply = run(worker, "config branch.main.merge refs/heads/release")
    worker.assert_refused(
        reply, ".git/config",
        "branch.main.merge: the user's plain git push from main would go to refs/heads/release on origin")
    # A branch of the worker's that follows its own name stands.
    stands(worker, "branch feature")
    stands(worker, "config branch.feature.remote origin")
    stands(worker, "config branch.feature.merge refs/heads/feature")
    users_push_lands_in_the_users_remote(worker)
