"""The git tools over the host's socket while shell commands need approval: with "shell" denied
and "git" granted, no git tool makes git start another program, whatever the worker's unrestricted
git says; with "shell" granted they behave as they always did."""
import os
import threading
import time

from test_git_process_tools import git, make_repo, set_unrestricted_git, start_worker, tool_call

NEEDS_APPROVAL = " while shell commands need approval."


def set_shell(client, state):
    reply = client.desktop({"command": "permissions.update", "payload": {"permissions": {"shell": state, "git": "granted"}}})
    assert reply["ok"]["shell"] == state and reply["ok"]["git"] == "granted", reply


def race(host, calls, seconds):
    """Runs every call (a label and a function of a client and the round's number) over and over on
    a connection of its own, all at once, for `seconds`. Fails on any call's error, and unless each
    ran at least three rounds rather than stalling on its first."""
    stop = time.monotonic() + seconds
    failures = []
    counts = {}

    def loop(label, call):
        client = host.client()
        try:
            n = 0
            while time.monotonic() < stop:
                call(client, n)
                n += 1
            counts[label] = n
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            failures.append((label, repr(e)))
        finally:
            client.close()

    threads = [threading.Thread(target=loop, args=args) for args in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 120)
    assert failures == []
    assert all(counts.get(label, 0) >= 3 for label, _ in calls), counts


def test_programs_named_on_the_command_line_or_in_the_repository_do_not_run(client, host_root):
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    marker = os.path.join(host_root, "pwned")
    set_unrestricted_git(client, True)
    set_shell(client, "denied")

    refused = "git option -c is not allowed for workers" + NEEDS_APPROVAL
    for command in (f'-c "alias.x=!touch {marker}" x', f'--no-pager -c "core.fsmonitor=touch {marker}" status'):
        assert tool_call(client, "git_command", {"command": command})["error"] == refused, command
        assert not os.path.exists(marker), command

    git(workspace, "config", "core.fsmonitor", f"touch {marker}")
    with open(os.path.join(workspace, "a.txt"), "a") as f:
        f.write("two\n")
    assert tool_call(client, "git_status")["ok"] == {"ok": True, "output": "M a.txt"}
    assert not os.path.exists(marker)

    git(workspace, "config", "filter.x.clean", f"touch {marker}; cat")
    with open(os.path.join(workspace, ".gitattributes"), "w") as f:
        f.write("*.txt filter=x\n")
    assert tool_call(client, "git_status")["error"] == (
        "This repository's git configuration names a program for git to run (filter.x.clean); "
        "git tools cannot run it while shell commands need approval.")
    assert not os.path.exists(marker)


def test_with_shell_granted_git_runs_as_before(client, host_root):
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    marker = os.path.join(host_root, "pwned")
    set_unrestricted_git(client, True)
    set_shell(client, "granted")
    assert tool_call(client, "git_command", {"command": f'-c "alias.x=!touch {marker}" x'})["ok"]["ok"] is True
    assert os.path.exists(marker)


def test_git_config_options_are_read_as_git_reads_them(client, host_root):
    """git takes unique abbreviations of long options and values glued on or in the next word: the
    key git config would write is the one judged, and a configuration file is the only file of a
    git folder it may name."""
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    config = os.path.join(workspace, ".git", "config")
    with open(config) as f:
        before = f.read()
    set_shell(client, "denied")
    program = "git config diff.external names a program for git to run; workers cannot set it" + NEEDS_APPROVAL
    for command in ("config --fil .git/config diff.external X", "config --typ path diff.external X",
                    "config --typ=path --fil=.git/config diff.external X", "config -zf.git/config diff.external X",
                    "config --fi .git/config diff.external X"):
        reply = tool_call(client, "git_command", {"command": command})
        assert reply.get("error") in (program, "git option --fi is not allowed for workers" + NEEDS_APPROVAL), \
            (command, reply)
    hooks = os.path.join(workspace, ".git", "hooks")
    reply = tool_call(client, "git_command", {"command": "config --fil .git/hooks/pre-commit user.name x"})
    assert reply.get("error") == (
        f"Refusing git config: .git/hooks/pre-commit reaches the configuration and hooks of the git repository "
        f"folder {os.path.join(workspace, '.git')}, which workers' git commands cannot change" + NEEDS_APPROVAL), reply
    assert not os.path.exists(os.path.join(hooks, "pre-commit"))
    with open(config) as f:
        assert f.read() == before
    assert "ok" in tool_call(client, "git_command", {"command": "config --fil .git/config --typ bool core.x true"})
    assert git(workspace, "config", "core.x") == "true\n"
