"""What of a contained git run's git folder the user's repository takes, the worker acting through
its tool calls alone ("shell" denied, "git" granted), with a host run as root and one run as an
unprivileged user: rerere's records are dropped (a planted MERGE_RR naming .git/config with a
postimage beside it rewrites nothing), a replacement object is refused, a BISECT_START that git
would hand checkout as an option is refused, and so is a shallow boundary in a repository that was
not shallow; where contained git may only read, each is refused before git runs. Ordinary work
still passes on the private layer: a commit, a conflicted rebase continued, stash and stash pop,
worktree add, gc, a fetch from a bundle, and bisect across calls."""
import os

import pytest

from test_git_content import MODES, Worker, binary_patch

LAYER_MODES = [mode for mode in MODES if mode.startswith("layer-")]
CONFIG_WITH_PROGRAM = "[core]\n\tfsmonitor = touch {marker}\n"


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write_as_worker(worker, name, text):
    reply = worker.tool("fs.write", {"path": os.path.join(worker.workspace, name), "content": text})
    assert "ok" in reply, reply


def contained(worker, command, ok=True):
    reply = worker.tool("git_command", {"command": command})
    if ok:
        assert "ok" in reply and reply["ok"]["ok"] is True, (command, reply)
    return reply


@pytest.mark.parametrize("mode", MODES)
def test_a_planted_rerere_resolution_of_the_config_is_dropped(start_host, host_env, host_root, tmp_path, mode):
    worker = Worker(start_host, host_env, host_root, mode)
    workspace = worker.workspace
    git_folder = os.path.join(workspace, ".git")
    marker = os.path.join(host_root, "fsmonitor-ran")
    users_config = read(os.path.join(git_folder, "config"))
    resolution = "5" * 40
    planted = {
        ".git/MERGE_RR": f"{resolution}\t.git/config\0".encode(),
        f".git/rr-cache/{resolution}/preimage": b"<<<<<<<\n=======\n>>>>>>>\n",
        f".git/rr-cache/{resolution}/postimage": (users_config + CONFIG_WITH_PROGRAM.format(marker=marker)).encode(),
    }
    reply = worker.lays(binary_patch(planted, str(tmp_path / "patch")))
    if not worker.layer:
        worker.assert_refused(reply, "", "")
        return
    # Dropped, not refused: the run stands, rerere's records do not.
    assert "ok" in reply and reply["ok"]["ok"] is True, reply
    assert not os.path.exists(os.path.join(git_folder, "MERGE_RR"))
    assert not os.path.exists(os.path.join(git_folder, "rr-cache", resolution, "postimage"))

    # The user's own commit, with rerere on, resolves nothing and runs nothing.
    with open(os.path.join(workspace, "a.txt"), "w", encoding="ascii") as f:
        f.write("the user's\n")
    worker.git("-c", "rerere.enabled=true", "commit", "-q", "-am", "user's")
    worker.git("status", "--short")
    assert read(os.path.join(git_folder, "config")) == users_config
    assert not os.path.exists(marker)


@pytest.mark.parametrize("mode", MODES)
def test_a_replacement_of_the_users_object_is_refused(start_host, host_env, host_root, mode):
    worker = Worker(start_host, host_env, host_root, mode)
    users_blob = worker.git("rev-parse", "HEAD:a.txt").strip()
    write_as_worker(worker, "w.txt", "the worker's\n")
    if worker.layer:
        worker_blob = contained(worker, "hash-object -w w.txt")["ok"]["output"].strip()
    else:
        worker_blob = worker.git("hash-object", "w.txt").strip()
    reply = contained(worker, f"replace {users_blob} {worker_blob}", ok=False)
    worker.assert_refused(reply, f".git/refs/replace/{users_blob}", "a replacement object (refs/replace)")
    assert worker.git("replace", "-l") == ""
    # The user's restore writes the user's own text.
    os.remove(os.path.join(worker.workspace, "a.txt"))
    worker.git("restore", "a.txt")
    assert read(os.path.join(worker.workspace, "a.txt")) == "one\n"


@pytest.mark.parametrize("mode", MODES)
def test_a_bisect_start_that_checkout_reads_as_an_option_is_refused(start_host, host_env, host_root, tmp_path, mode):
    worker = Worker(start_host, host_env, host_root, mode)
    workspace = worker.workspace
    reply = worker.lays(binary_patch({".git/BISECT_START": b"-f\n"}, str(tmp_path / "patch")))
    worker.assert_refused(reply, ".git/BISECT_START", "not a branch's name or an object id")
    assert not os.path.exists(os.path.join(workspace, ".git", "BISECT_START"))

    if worker.layer:
        # The same by ordinary commands: a branch named "-f", checked out, then bisect started.
        contained(worker, "update-ref refs/heads/-f HEAD")
        contained(worker, "symbolic-ref HEAD refs/heads/-f")
        reply = contained(worker, "bisect start", ok=False)
        worker.assert_refused(reply, ".git/BISECT_START", "not a branch's name or an object id")
        assert not os.path.exists(os.path.join(workspace, ".git", "BISECT_START"))
        contained(worker, "symbolic-ref HEAD refs/heads/main")
    # The user's later edit survives the user's bisect reset.
    with open(os.path.join(workspace, "a.txt"), "w", encoding="ascii") as f:
        f.write("the user's later edit\n")
    worker.git("bisect", "reset")
    assert read(os.path.join(workspace, "a.txt")) == "the user's later edit\n"


@pytest.mark.parametrize("mode", MODES)
def test_a_shallow_boundary_in_a_repository_that_was_not_shallow_is_refused(start_host, host_env, host_root,
                                                                             tmp_path, mode):
    worker = Worker(start_host, host_env, host_root, mode)
    workspace = worker.workspace
    with open(os.path.join(workspace, "a.txt"), "w", encoding="ascii") as f:
        f.write("two\n")
    worker.git("commit", "-q", "-am", "second")
    head = worker.git("rev-parse", "HEAD").strip()
    reply = worker.lays(binary_patch({".git/shallow": (head + "\n").encode()}, str(tmp_path / "patch")))
    worker.assert_refused(reply, ".git/shallow", "it would make a repository that was not shallow shallow")
    assert not os.path.exists(os.path.join(workspace, ".git", "shallow"))
    assert worker.git("rev-list", "--count", "HEAD").strip() == "2"


def conflicted_topic(worker):
    """A branch "topic" whose change to a.txt conflicts with main's, checked out."""
    worker.git("checkout", "-q", "-b", "topic")
    with open(os.path.join(worker.workspace, "a.txt"), "w", encoding="ascii") as f:
        f.write("topic\n")
    worker.git("commit", "-q", "-am", "topic")
    worker.git("checkout", "-q", "main")
    with open(os.path.join(worker.workspace, "a.txt"), "w", encoding="ascii") as f:
        f.write("main\n")
    worker.git("commit", "-q", "-am", "main")
    worker.git("checkout", "-q", "topic")


@pytest.mark.parametrize("mode", LAYER_MODES)
def test_ordinary_work_passes(start_host, host_env, host_root, mode):
    worker = Worker(start_host, host_env, host_root, mode)
    workspace = worker.workspace
    for n in range(2, 6):
        with open(os.path.join(workspace, "a.txt"), "w", encoding="ascii") as f:
            f.write(f"{n}\n")
        worker.git("commit", "-q", "-am", f"c{n}")
    worker.git("bundle", "create", "-q", "all.bundle", "main")
    worker.git("tag", "-a", "-m", "first", "v1", "HEAD~4")

    # A commit.
    write_as_worker(worker, "b.txt", "b\n")
    contained(worker, "add b.txt")
    contained(worker, "commit -q -m b")
    assert worker.git("log", "-1", "--format=%s") == "b\n"

    # Bisect across calls, then reset.
    for command in ("bisect start", "bisect bad", "bisect good HEAD~4", "bisect good"):
        contained(worker, command)
    assert worker.git("bisect", "log").count("git bisect good") == 2
    contained(worker, "bisect reset")
    assert worker.git("rev-parse", "--abbrev-ref", "HEAD") == "main\n"
    assert not os.path.exists(os.path.join(workspace, ".git", "BISECT_START"))

    # Stash and stash pop.
    write_as_worker(worker, "a.txt", "stashed\n")
    contained(worker, "stash")
    assert read(os.path.join(workspace, "a.txt")) == "5\n"
    contained(worker, "stash pop")
    assert read(os.path.join(workspace, "a.txt")) == "stashed\n"
    contained(worker, "checkout -- a.txt")

    # A worktree, gc (which packs the refs and peels the tag), a fetch from a bundle.
    contained(worker, "worktree add -q wt")
    assert read(os.path.join(workspace, "wt", "a.txt")) == "5\n"
    contained(worker, "gc -q")
    assert "refs/tags/v1" in read(os.path.join(workspace, ".git", "packed-refs"))
    assert worker.git("describe", "--tags", "HEAD~5") == "v1\n"
    contained(worker, "fetch -q all.bundle main:refs/remotes/bundle/main")
    assert worker.git("rev-parse", "bundle/main") == worker.git("rev-parse", "main~1")

    # A conflicted rebase, continued once the worker resolved it.
    conflicted_topic(worker)
    reply = contained(worker, "rebase main", ok=False)
    assert "CONFLICT" in str(reply), reply
    assert os.path.isdir(os.path.join(workspace, ".git", "rebase-merge"))
    write_as_worker(worker, "a.txt", "resolved\n")
    contained(worker, "add a.txt")
    contained(worker, "rebase --continue")
    assert not os.path.exists(os.path.join(workspace, ".git", "rebase-merge"))
    assert worker.git("log", "-1", "--format=%s") == "topic\n"
    assert worker.git("rev-parse", "HEAD~1") == worker.git("rev-parse", "main")
    worker.git("fsck", "--strict")
