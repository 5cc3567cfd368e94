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


RACE_ROUNDS = 3
RACE_HANG = 300  # past the racing time: only catches a call that stalls


def race(host, calls, seconds):
    """Runs every call (a label and a function of a client and the round's number) over and over on
    a connection of its own, all at once, for `seconds` and then on until each has run RACE_ROUNDS
    rounds, so that every call is seen racing the others however slow the machine: both settings a
    call alternates and one more, with the others still running around it. Fails on any call's
    error, and when a call has not reached its rounds RACE_HANG seconds past the racing time: it
    stalled on its first."""
    stop = time.monotonic() + seconds
    give_up = stop + RACE_HANG
    failures = []
    counts = {label: 0 for label, _ in calls}

    def racing():
        now = time.monotonic()
        return not failures and now < give_up and (now < stop or min(counts.values()) < RACE_ROUNDS)

    def loop(label, call):
        client = host.client()
        try:
            while racing():
                call(client, counts[label])
                counts[label] += 1
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            failures.append((label, repr(e)))
        finally:
            client.close()

    threads = [threading.Thread(target=loop, args=args) for args in calls]
    for t in threads:
        t.start()
    for t in threads:
        # Each round is bounded by its own reply wait; this only catches one that is not.
        t.join(max(0.0, give_up - time.monotonic()) + 120)
    assert failures == []
    assert min(counts.values()) >= RACE_ROUNDS, counts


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
    assert "ok" in tool_call(client, "git_command", {"command": "config --fil .git/config --typ bool fetch.prune true"})
    assert git(workspace, "config", "fetch.prune") == "true\n"
