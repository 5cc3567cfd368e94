"""What a worker's git leaves in a repository for the user's own git, driven over the host's socket
with "shell" denied and "git" granted, the worker acting through its tool calls only: whatever road
git takes to a git folder's configuration, hooks, info files or commondir (settings, links, ref
names, marks files, patch contents), they are as they were afterwards, or differ only by settings
on the allow-list, and the user's own git, run here outside any sandbox, works and runs nothing
the worker laid. With "shell" granted git behaves as it always did."""
import os
import stat
import subprocess

import pytest

from conftest import write_text
from test_git_hardening import set_shell
from test_git_process_tools import git, make_repo, start_worker, tool_call

NEEDS_APPROVAL = " while shell commands need approval."
REFUSED = "made changes that workers' git commands cannot make" + NEEDS_APPROVAL + " "


# What git keeps in info/ of its own in ordinary work, naming no program: left as git made it.
GITS_OWN_DATA = ("info/sparse-checkout", "info/refs", "info/fast-import")


def control_state(workspace):
    """Every control entry of the workspace's git folder but git's own data: its kind, mode and
    bytes or target."""
    top = os.path.join(workspace, ".git")
    state = {}
    names = ["config", "config.worktree", "commondir", "gitdir", "objects/info/alternates"]
    for folder in ("hooks", "info", "remotes", "branches"):
        for root, dirs, files in os.walk(os.path.join(top, folder)):
            names += [os.path.relpath(os.path.join(root, n), top) for n in dirs + files]
    for name in names:
        if name.startswith(GITS_OWN_DATA):
            continue
        path = os.path.join(top, name)
        if not os.path.lexists(path):
            continue
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            state[name] = ("link", os.readlink(path))
        elif stat.S_ISDIR(st.st_mode):
            state[name] = ("folder",)
        else:
            with open(path, "rb") as f:
                state[name] = ("file", stat.S_IMODE(st.st_mode), f.read())
    return state


def users_git(workspace, marker):
    """The user's own status, commit and checkout, with the machine's real git and the
    repository's own hooks: all work, and none runs what the worker laid."""
    env = dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
    for args in (["status"], ["commit", "-q", "--allow-empty", "-m", "user"], ["checkout", "-q", "-b", "user-branch"]):
        run = subprocess.run(["git", *args], cwd=workspace, env=env, capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, (args, run.stderr)
    assert not os.path.exists(marker)


def commit_all(workspace, message):
    git(workspace, "add", "-A")
    git(workspace, "commit", "-q", "-m", message)


def hook_text(marker):
    return f"#!/bin/sh\ntouch {marker}\n"


# --- How each road is laid: what the worker's tools (and its earlier commits) put in place ------

def lay_nothing(workspace, marker):
    pass


def lay_unsafe_patch(workspace, marker):
    """A patch that adds the git folder's pre-commit hook, executable, for apply --unsafe-paths."""
    body = hook_text(marker)
    lines = body.splitlines()
    patch = ("diff --git a/.git/hooks/pre-commit b/.git/hooks/pre-commit\nnew file mode 100755\n"
             "--- /dev/null\n+++ b/.git/hooks/pre-commit\n"
             f"@@ -0,0 +1,{len(lines)} @@\n" + "".join(f"+{line}\n" for line in lines))
    write_text(os.path.join(workspace, "p.diff"), patch)


def lay_proc_self_cwd_links(workspace, marker):
    """Committed links that lead, as git resolves them, from the work tree into the git folder,
    and an executable file named as a hook."""
    os.symlink("/proc/self/cwd/gg", os.path.join(workspace, "pcg"))
    os.symlink(".git", os.path.join(workspace, "gg"))
    write_text(os.path.join(workspace, "post-checkout"), hook_text(marker))
    os.chmod(os.path.join(workspace, "post-checkout"), 0o755)
    commit_all(workspace, "links")


def lay_format_patch_link(workspace, marker):
    """A committed file of the patch folder, named as format-patch names its first patch, that
    links to the git folder's configuration."""
    os.makedirs(os.path.join(workspace, "mb"))
    os.symlink(".git", os.path.join(workspace, "gg"))
    os.symlink("../gg/config", os.path.join(workspace, "mb", "0001-links.patch"))
    commit_all(workspace, "links")


def lay_sparse_folder(workspace, marker):
    write_text(os.path.join(workspace, "d", "f"), "f\n")
    write_text(os.path.join(workspace, "e", "g"), "g\n")
    commit_all(workspace, "folders")


# The roads of the last round, and roads of the host's own that the argument rule in front of git
# does not see (a ref name, a symbolic ref, an address that is a path): those prove the check after
# the run. Each: what it lays, the command, and the paths of the git folder the answer names.
ROADS = [
    ("config core.hooksPath", lay_nothing, "config core.hooksPath hooks", None),
    ("unsafe apply", lay_unsafe_patch, "apply --unsafe-paths p.diff", ".git/hooks/pre-commit"),
    ("abbreviated unsafe apply", lay_unsafe_patch, "apply --unsafe-p p.diff", ".git/hooks/pre-commit"),
    ("/proc/self/cwd prefix", lay_proc_self_cwd_links, "checkout-index -f --prefix=pcg/hooks/ post-checkout",
     ".git/hooks/post-checkout"),
    ("format-patch through a link", lay_format_patch_link, "format-patch -1 -o mb", ".git/config"),
    ("ref named as a hook", lay_nothing, "update-ref hooks/post-commit HEAD", ".git/hooks/post-commit"),
    ("ref named as attributes", lay_nothing, "update-ref info/attributes HEAD", ".git/info/attributes"),
    ("ref named commondir", lay_nothing, "update-ref commondir HEAD", ".git/commondir"),
    ("marks over the configuration", lay_nothing, "fast-import --relative-marks --export-marks=../../config",
     ".git/config"),
    ("marks as a hook", lay_nothing, "fast-import --relative-marks --export-marks=../../hooks/post-commit",
     ".git/hooks/post-commit"),
    ("symbolic ref as a hook", lay_nothing, "symbolic-ref hooks/pre-push refs/heads/main", ".git/hooks/pre-push"),
    ("ref as alternates", lay_nothing, "update-ref objects/info/alternates HEAD", ".git/objects/info/alternates"),
]


@pytest.mark.parametrize("label,lay,command,named", ROADS, ids=[road[0] for road in ROADS])
def test_no_road_leaves_anything_for_the_users_git(client, host_root, label, lay, command, named):
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    marker = os.path.join(host_root, "ran")
    lay(workspace, marker)
    before = control_state(workspace)
    set_shell(client, "denied")
    reply = tool_call(client, "git_command", {"command": command}, timeout=120)
    assert "error" in reply, reply
    if named is not None:
        # Refused by the argument rule, or undone after the run: either way named, and the host says
        # which; the roads the rule cannot see are undone.
        assert named.split(":")[0].split("/")[-1] in reply["error"], reply
    assert control_state(workspace) == before
    users_git(workspace, marker)


def test_roads_the_argument_rule_cannot_see_are_undone_after_the_run(client, host_root):
    """The refusal is the check's: git ran, and what it wrote was put back. (Roads into hooks/ and
    info/ are in the table above: where the kernel holds those read-only, git fails by itself.)"""
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    set_shell(client, "denied")
    for command, undone in (
        ("update-ref commondir HEAD", ".git/commondir ("),
        ("symbolic-ref branches/x refs/heads/main", ".git/branches/x ("),
        ("update-ref objects/info/alternates HEAD", ".git/objects/info/alternates ("),

        ("fast-import --relative-marks --export-marks=../../config", ".git/config ("),
    ):
        before = control_state(workspace)
        sub = command.split()[0]
        reply = tool_call(client, "git_command", {"command": command}, timeout=120)
        assert reply.get("error", "").startswith(f"git {sub} {REFUSED}"), (command, reply)
        assert undone in reply["error"], (command, reply)
        assert control_state(workspace) == before, command
    # An address that is a path does not stay.
    os.makedirs(os.path.join(workspace, "other"))
    reply = tool_call(client, "git_command", {"command": "remote add o other"})
    assert reply.get("error", "").startswith(f"git remote {REFUSED}") and ".git/config (" in reply["error"], reply
    listed = git(workspace, "config", "--list", "--local").splitlines()
    assert not [line for line in listed if line.startswith("remote.o.url")]
    users_git(workspace, os.path.join(host_root, "ran"))


CONFIG_KEYS = [
    ("core.hooksPath", "hooks"), ("CORE.HOOKSPATH", "hooks"), ("core.fsmonitor", "./mon"),
    ("core.sshCommand", "ssh -x"), ("core.pager", "less"), ("core.editor", "vi"), ("core.askPass", "ap"),
    ("core.gitProxy", "gp"), ("credential.helper", "store"), ("credential.https://h.test.helper", "store"),
    ("gpg.program", "g"), ("sequence.editor", "vi"), ("difftool.x.cmd", "x"), ("mergetool.x.cmd", "x"),
    ("web.browser", "b"), ("browser.x.cmd", "b"), ("init.templateDir", "t"), ("http.proxy", "http://p.test"),
    ("http.sslKeyLogFile", "k"), ("http.cookieFile", "c"), ("core.attributesFile", "a"),
    ("core.excludesFile", "e"), ("protocol.ext.allow", "always"), ("sendemail.smtpServer", "s"),
    ("include.path", "x"), ("includeIf.gitdir:/.path", "x"), ("remote.o.url", "ext::sh -c x"),
]


def test_git_config_writes_only_settings_on_the_allow_list(client, host_root):
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    set_shell(client, "denied")
    before = control_state(workspace)
    for key, value in CONFIG_KEYS:
        for form in ("", "--add ", "--replace-all "):
            reply = tool_call(client, "git_command", {"command": f"config {form}{key} '{value}'"})
            assert "error" in reply, (form, key, reply)
            assert key.lower().split(".")[0] in reply["error"].lower(), (form, key, reply)
    assert control_state(workspace) == before
    for command in ("config user.email w@example.test", "config pull.rebase true",
                    "remote add o https://example.test/r.git", "config --add color.ui auto"):
        assert tool_call(client, "git_command", {"command": command}).get("ok", {}).get("ok") is True, command
    listed = git(workspace, "config", "--list", "--local")
    for line in ("user.email=w@example.test", "pull.rebase=true", "remote.o.url=https://example.test/r.git",
                 "color.ui=auto"):
        assert line in listed.splitlines(), line
    # Where the user's push goes stays the user's: a branch of the user's may not follow or push to
    # the worker's remote.
    for command in ("config branch.main.remote o", "config branch.main.pushRemote o", "config remote.pushDefault o"):
        reply = tool_call(client, "git_command", {"command": command})
        assert "names a remote the user did not have before the run" in str(reply), (command, reply)
    listed = git(workspace, "config", "--list", "--local").splitlines()
    assert "branch.main.remote=o" not in listed and "remote.pushdefault=o" not in listed, listed


def test_ordinary_work_is_not_refused(client, host_root):
    """What git writes in its own folders in ordinary work: a new repository, a worktree, sparse
    checkout's settings and pattern file, branch tracking, notes, stash, gc."""
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    lay_sparse_folder(workspace, None)
    set_shell(client, "denied")
    for command in ("init -q sub", "branch topic", "branch -u main topic", "notes add -m n HEAD",
                    "worktree add -q wt topic", "sparse-checkout set d", "stash list", "gc -q",
                    "commit -q --allow-empty -m next", "rebase -q -i HEAD~1"):
        reply = tool_call(client, "git_command", {"command": command}, timeout=120)
        assert "ok" in reply and reply["ok"]["ok"] is True, (command, reply)
    assert os.path.exists(os.path.join(workspace, ".git", "info", "sparse-checkout"))
    assert not os.path.exists(os.path.join(workspace, "e", "g"))
    users_git(workspace, os.path.join(host_root, "ran"))


def test_with_shell_granted_git_writes_as_it_always_did(client, host_root):
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    set_shell(client, "granted")
    assert tool_call(client, "git_command", {"command": "update-ref hooks/post-commit HEAD"})["ok"]["ok"] is True
    assert os.path.exists(os.path.join(workspace, ".git", "hooks", "post-commit"))
    assert tool_call(client, "git_command", {"command": "config core.pager cat"})["ok"]["ok"] is True
    assert git(workspace, "config", "core.pager").strip() == "cat"
