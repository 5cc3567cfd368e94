"""The checks that stand behind the kernel's confinement of a worker's git, driven over the host's
socket with "shell" denied and "git" granted, the worker acting through its tool calls only: the
file tools leave every repository's own folder to git, each repository git goes into is checked
before git runs, git writes no setting that names a program and no file a git folder reads as
configuration or runs as a hook, and the host reads a repository's stored state beneath the
workspace as a plain file. The payload is an ELF program laid in the
workspace for the dynamic loader to map, as a worker would lay it with patch.apply; its marker
never appears, inside or outside. With "shell" granted the same git commands run as they always
did, and with it denied the ordinary work goes on."""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import status_bytes, write_text
from test_git_hardening import race, set_shell
from test_git_process_tools import git, make_repo, start_worker, tool_call

NEEDS_APPROVAL = " while shell commands need approval."
LOADER = "/lib64/ld-linux-x86-64.so.2"
RACE_SECONDS = 30


def refusal(whose, key):
    return (f"{whose} git configuration names a program for git to run ({key}); "
            "git tools cannot run it" + NEEDS_APPROVAL)


def folder_refusal(path, folder):
    return (f"Refusing to change {path}: {folder} is a git repository's own folder, which only git's "
            "commands change.")


def with_payload_file(repo):
    """The repository with one more committed file, "d/p", for the payload to replace: the loader
    looks a name without a slash up as a library, so the path git hands it has one."""
    write_text(os.path.join(repo, "d", "p"), "text\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "payload file")


def elf_patch(repo, name, program):
    """A binary patch, as git makes it, that turns `name` of the repository into a copy of the
    program: what a worker sends patch.apply to lay an ELF in the workspace."""
    scratch = tempfile.mkdtemp(prefix="vk-scratch-")
    try:
        subprocess.run(["cp", "-a", os.path.join(repo, "."), scratch], check=True)
        shutil.copyfile(program, os.path.join(scratch, name))
        return git(scratch, "diff", "--binary")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


@pytest.fixture
def outside():
    folder = tempfile.mkdtemp(prefix="vk-out-", dir="/var/tmp")
    yield os.path.realpath(folder)
    shutil.rmtree(folder, ignore_errors=True)


def test_a_repository_inside_runs_no_external_diff_of_its_own(client, host_root, outside):
    """A repository inside the workspace's one, added as a submodule would be: its configuration
    is git's own folder, closed to the file tools and to git config's program settings, and
    checked before git goes into it whatever it says."""
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    inner = os.path.join(workspace, "inner")
    os.makedirs(inner)
    make_repo(inner)
    with_payload_file(inner)
    git(workspace, "add", "inner")
    git(workspace, "commit", "-q", "-m", "inner")
    patch = elf_patch(inner, "d/p", "/usr/bin/touch")
    # The external diff runs as "{program} {path} {old file} {old hex} {old mode} ...": the loader
    # maps d/p, now touch, which makes a file named after the mode in the inner repository.
    markers = [os.path.join(inner, "100644"), os.path.join(outside, "100644")]
    set_shell(client, "denied")
    assert "ok" in tool_call(client, "patch.apply", {"patch": patch, "cwd": inner})

    config = os.path.join(inner, ".git", "config")
    with open(config) as f:
        before = f.read()
    text = before + f"[diff]\n\texternal = {LOADER}\n"
    reply = tool_call(client, "fs.write", {"path": config, "content": text})
    assert reply.get("error") == folder_refusal(config, os.path.join(inner, ".git")), reply
    for command in (f"config -f inner/.git/config diff.external {LOADER}",
                    f"config --file=inner/.git/config diff.x.command {LOADER}"):
        reply = tool_call(client, "git_command", {"command": command})
        assert reply.get("error", "").startswith("git config diff."), (command, reply)
    reply = tool_call(client, "git_command", {"command": f"config diff.external {LOADER}", "cwd": inner})
    assert reply.get("error") == "git config diff.external names a program for git to run; workers cannot set it" + \
        NEEDS_APPROVAL, reply
    with open(config) as f:
        assert f.read() == before

    # Whatever put the setting there, git does not go into that repository.
    write_text(config, text)
    for command in ("diff --submodule=diff --ignore-submodules=none", "diff HEAD --submodule=diff",
                    "diff-files -p --submodule=diff", "diff-index -p HEAD --submodule=diff",
                    "log -p --submodule=diff -1"):
        reply = tool_call(client, "git_command", {"command": command})
        assert reply.get("error") == refusal("The repository inner's", "diff.external"), (command, reply)
    assert tool_call(client, "git_status").get("error") == refusal("The repository inner's", "diff.external")
    assert not any(os.path.exists(m) for m in markers)

    # With "shell" granted git goes in and runs the loader, as it always did.
    set_shell(client, "granted")
    tool_call(client, "git_command", {"command": "diff --submodule=diff --ignore-submodules=none"})
    assert os.path.exists(markers[0])


def test_a_remote_helper_alias_runs_nothing(client, host_root, outside):
    """"git fetch file::d/evil" looks up git-remote-file, which git lacks, so it expands an alias
    of that name: here one that runs the loader as an external diff."""
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    with_payload_file(workspace)
    assert "ok" in tool_call(client, "patch.apply", {"patch": elf_patch(workspace, "d/p", "/usr/bin/touch")})
    markers = [os.path.join(workspace, "100644"), os.path.join(outside, "100644")]
    config = os.path.join(workspace, ".git", "config")
    with open(config) as f:
        before = f.read()
    evil = before + f"[alias]\n\tremote-file = diff --ext-diff --\n[diff]\n\texternal = {LOADER}\n"
    set_shell(client, "denied")
    reply = tool_call(client, "fs.write", {"path": ".git/config", "content": evil})
    assert reply.get("error") == folder_refusal(config, os.path.join(workspace, ".git")), reply
    reply = tool_call(client, "git_command", {"command": "config alias.remote-file \"diff --ext-diff --\""})
    assert reply.get("error") == ("git config alias.remote-file names a program for git to run; workers cannot set it"
                                  + NEEDS_APPROVAL), reply
    helper = ("git remote helper file:: is not one of git's own; workers can use only http and https ones"
              + NEEDS_APPROVAL)
    assert tool_call(client, "git_command", {"command": "fetch file::d/evil"}).get("error") == helper
    # Whatever put the alias there, the repository is refused.
    write_text(config, evil)
    reply = tool_call(client, "git_command", {"command": "log -1"})
    assert reply.get("error") == refusal("This repository's", "alias.remote-file"), reply
    assert not any(os.path.exists(m) for m in markers)


def test_rewriting_the_configuration_while_git_runs_never_runs_a_converter(host, host_root, outside):
    """For RACE_SECONDS the worker alternates the repository's configuration between a harmless
    one and one whose text converter is the loader, through its file tool and through git config,
    while "log -p -1" runs: the text converter would map the committed ELF and print its output,
    the user's identity, into the log."""
    setup = host.client()
    workspace = start_worker(setup, host_root)
    make_repo(workspace)
    assert "ok" in tool_call(setup, "patch.apply", {"patch": elf_patch(workspace, "a.txt", "/usr/bin/id")})
    write_text(os.path.join(workspace, ".gitattributes"), "*.txt diff=x\n")
    git(workspace, "add", "-A")
    git(workspace, "commit", "-q", "-m", "payload")
    config = os.path.join(workspace, ".git", "config")
    with open(config) as f:
        harmless = f.read()
    converter = harmless + f"[diff \"x\"]\n\ttextconv = {LOADER}\n"
    set_shell(setup, "denied")

    def rewrite(client, n):
        reply = tool_call(client, "fs.write", {"path": ".git/config", "content": converter if n % 2 else harmless})
        assert "error" in reply, reply

    def set_converter(client, n):
        command = f"config diff.x.textconv {LOADER}" if n % 2 else "config --unset diff.x.textconv"
        reply = tool_call(client, "git_command", {"command": command})
        assert n % 2 == 0 or "error" in reply, reply

    def log(client, n):
        reply = tool_call(client, "git_command", {"command": "log -p -1"})
        text = reply["ok"]["output"] if "ok" in reply else reply["error"]
        assert "uid=" not in text, reply

    try:
        race(host, [("file tool", rewrite), ("git config", set_converter), ("log", log)], RACE_SECONDS)
    finally:
        setup.close()
    with open(config) as f:
        assert f.read() == harmless
    assert os.listdir(outside) == []


def rebase_state(workspace):
    """A rebase stopped with its to-do list still to go, as git leaves it."""
    head = git(workspace, "rev-parse", "HEAD")
    state = os.path.join(workspace, ".git", "rebase-merge")
    for name, text in (("head-name", "refs/heads/main\n"), ("orig-head", head), ("onto", head),
                       ("interactive", ""), ("end", "0\n"), ("msgnum", "0\n")):
        write_text(os.path.join(state, name), text)
    return os.path.join(state, "git-rebase-todo")


def test_the_stored_state_is_read_as_a_plain_file_beneath_the_workspace(host, client, host_root, outside):
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    todo = rebase_state(workspace)
    fifo = os.path.join(outside, "fifo")
    os.mkfifo(fifo)
    set_shell(client, "denied")
    link = ("The rebase in progress cannot be checked (rebase-merge/git-rebase-todo: it is a link, or is reached "
            "through one); git tools cannot go on with it" + NEEDS_APPROVAL)

    def answer():
        started = time.monotonic()
        reply = tool_call(client, "git_command", {"command": "rebase --continue"}, timeout=30)
        # Only a hang is caught here: a blocked open or an endless read would never answer.
        assert time.monotonic() - started < 20, reply
        return reply.get("error")

    os.symlink(fifo, todo)
    assert answer() == link
    os.remove(todo)
    os.symlink("/dev/zero", todo)
    resident = status_bytes(host.proc.pid, "VmRSS")
    assert answer() == link
    assert status_bytes(host.proc.pid, "VmRSS") < resident + (64 << 20)
    # A file elsewhere answers the same, whatever it holds.
    os.remove(todo)
    os.symlink(os.path.join(outside, "todo"), todo)
    write_text(os.path.join(outside, "todo"), "exec true\n")
    holding_exec = answer()
    write_text(os.path.join(outside, "todo"), "noop\n")
    assert answer() == holding_exec == link


def test_ordinary_work_goes_on_without_the_shell(client, host_root):
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    for n in range(2, 6):
        write_text(os.path.join(workspace, "a.txt"), f"{n}\n")
        git(workspace, "commit", "-q", "-am", f"c{n}")
    git(workspace, "config", "--unset", "user.name")
    git(workspace, "config", "--unset", "user.email")
    write_text(os.path.join(host_root, "home", ".gitconfig"),
               "[user]\n\tname = Home User\n\temail = home@example.test\n[alias]\n\tco = checkout\n")
    set_shell(client, "denied")

    write_text(os.path.join(workspace, "b.txt"), "b\n")
    assert "ok" in tool_call(client, "git_command", {"command": "add b.txt"})
    reply = tool_call(client, "git_command", {"command": "commit -q -m identity"})
    assert "ok" in reply, reply
    assert git(workspace, "log", "-1", "--format=%an <%ae>") == "Home User <home@example.test>\n"

    for command in ("bisect start", "bisect bad", "bisect good HEAD~4", "bisect skip", "bisect good"):
        reply = tool_call(client, "git_command", {"command": command})
        assert "ok" in reply, (command, reply)
    assert "git bisect skip" in tool_call(client, "git_command", {"command": "bisect log"})["ok"]["output"]
    assert tool_call(client, "git_command", {"command": "bisect run true"})["error"] == (
        "git bisect run starts other programs; workers cannot use it" + NEEDS_APPROVAL)
    assert "ok" in tool_call(client, "git_command", {"command": "bisect reset"})
    assert git(workspace, "rev-parse", "--abbrev-ref", "HEAD") == "main\n"

    assert tool_call(client, "git_command", {"command": "co main"})["error"] == (
        "git co is an alias from your own git configuration, and aliases do not run" + NEEDS_APPROVAL)
    other = os.path.join(workspace, "other")
    os.makedirs(other)
    make_repo(other)
    assert tool_call(client, "git_command", {"command": "fetch other"})["error"] == (
        "git fetch with a repository on this machine starts git-upload-pack or git-receive-pack through the shell, "
        "which git tools cannot do" + NEEDS_APPROVAL)

    # With "shell" granted the user's own configuration is git's, as always.
    set_shell(client, "granted")
    assert "ok" in tool_call(client, "git_command", {"command": "co main"})
    assert "ok" in tool_call(client, "git_command", {"command": "fetch other"})


def control_files(workspace):
    """Every file git reads as configuration or runs as a hook, of the workspace's repository and
    of the one inside it, with its bytes (None for a folder); of a linked worktree's own folder,
    which git makes itself, only its configuration."""
    found = {}

    def take(path):
        if os.path.islink(path) or os.path.isfile(path):
            with open(path, "rb") as f:
                found[path] = f.read()
        elif os.path.isdir(path):
            found[path] = None
            for top, folders, files in os.walk(path):
                for name in folders:
                    found[os.path.join(top, name)] = None
                for name in files:
                    with open(os.path.join(top, name), "rb") as f:
                        found[os.path.join(top, name)] = f.read()

    for git_folder in (os.path.join(workspace, ".git"), os.path.join(workspace, "inner", ".git")):
        for entry in ("config", "config.worktree", "commondir", "hooks", "info", "modules"):
            take(os.path.join(git_folder, entry))
        worktrees = os.path.join(git_folder, "worktrees")
        for name in os.listdir(worktrees) if os.path.isdir(worktrees) else []:
            take(os.path.join(worktrees, name, "config"))
            take(os.path.join(worktrees, name, "config.worktree"))
    return found


def test_git_writes_no_configuration_or_hook_file(client, host_root, outside):
    """Each road by which git's own commands wrote a configuration or hook file of the workspace's
    repository or of one inside it leaves every such file byte-identical, refused before git runs;
    ordinary work that writes elsewhere goes on."""
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    marker = os.path.join(outside, "pwned")
    evil = f"[diff]\n\texternal = /usr/bin/touch {marker}\n"
    for name, text in (("config", evil), ("evil.cfg", evil), ("t/config", evil), ("git/config", evil),
                       ("post-checkout", f"#!/bin/sh\ntouch {marker}\n"), ("src/b.txt", "bee\n")):
        write_text(os.path.join(workspace, name), text)
    git(workspace, "add", "-A")
    git(workspace, "commit", "-q", "-m", "payloads")
    inner = os.path.join(workspace, "inner")
    os.makedirs(inner)
    make_repo(inner)
    os.symlink(".git/hooks", os.path.join(workspace, "h"))
    set_shell(client, "denied")

    refused = ("checkout-index -f --prefix=.git/ config",
               "checkout-index -f --pre=.gi t/config",
               "checkout-index -f --prefix=. git/config",
               "checkout-index -f --prefix inner/.git/ config",
               "config --fil .git/config diff.external X",
               "config --typ path diff.external X",
               "config --fil inner/.git/config diff.external X",
               "config -f.git/hooks/post-checkout user.name x",
               "config core.worktree .git/hooks",
               "mv -f evil.cfg .git/config",
               "mv evil.cfg inner/.git/config",
               "mv -f evil.cfg src/../.git/config",
               "mv post-checkout h/post-checkout",
               "bundle create .git/hooks/post-checkout HEAD",
               "bundle create inner/.git/hooks/post-checkout HEAD",
               "format-patch -1 -o .git/hooks",
               "format-patch -1 -o.git/hooks",
               "format-patch -1 --output-dir=inner/.git/hooks",
               "worktree add --detach .git/hooks/wt",
               "init .git/hooks/nr",
               "init inner/.git/modules/m",
               "fast-export --export-marks=.git/hooks/post-checkout HEAD")
    before = control_files(workspace)
    for command in refused:
        reply = tool_call(client, "git_command", {"command": command})
        assert "error" in reply, (command, reply)
        assert reply["error"].startswith(("Refusing git ", "git config ")), (command, reply)
        assert control_files(workspace) == before, command
    # Harmless: the file lands in the git folder, but nowhere git reads configuration or hooks.
    for command in ("mv a.txt .git/x", "worktree add -q --detach .git/wt"):
        tool_call(client, "git_command", {"command": command})
        assert control_files(workspace) == before, command
    assert not os.path.exists(marker)

    for command in ("checkout-index -f --prefix=out/ src/b.txt", "format-patch -1 -o patches",
                    "bundle create all.bundle HEAD", "worktree add -q --detach wt",
                    "config --fil .git/config user.email some@example.test", "branch b2", "tag t1",
                    "init -q fresh"):
        reply = tool_call(client, "git_command", {"command": command})
        assert "ok" in reply, (command, reply)
    assert os.path.isfile(os.path.join(workspace, "out", "src", "b.txt"))
    assert git(workspace, "config", "user.email") == "some@example.test\n"


def test_home_settings_that_name_no_program_reach_contained_git(client, host_root, outside):
    """init.defaultBranch (and the other settings that name no program) come from ~/.gitconfig
    into contained git, which reads no home configuration itself; a program-naming one does not."""
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    marker = os.path.join(outside, "pwned")
    write_text(os.path.join(host_root, "home", ".gitconfig"),
               f"[init]\n\tdefaultBranch = trunk\n[core]\n\tautocrlf = input\n\tpager = touch {marker}\n"
               f"[diff]\n\texternal = touch {marker}\n[alias]\n\tst = status\n")
    set_shell(client, "denied")
    assert "ok" in tool_call(client, "git_command", {"command": "init -q fresh"})
    assert git(os.path.join(workspace, "fresh"), "symbolic-ref", "HEAD") == "refs/heads/trunk\n"
    reply = tool_call(client, "git_command", {"command": "config --global --list"})
    assert reply["ok"]["output"] == "init.defaultbranch=trunk\ncore.autocrlf=input", reply
    assert "ok" in tool_call(client, "git_command", {"command": "log -p -1"})
    assert not os.path.exists(marker)
