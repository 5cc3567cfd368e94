"""Git, patch and process tools over the host's socket, against real git, ps and bash in a
workspace under the fixture's HOME."""
import os
import subprocess
import time

from conftest import read_text, runtime_dir

REFUSED = "git option {} is not allowed for workers; enable unrestricted git to use it."


def git(cwd, *args):
    """The test's own git runs, untouched by the machine's git configuration."""
    env = dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True, text=True).stdout


def start_worker(client, host_root):
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    payload = {"workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}
    reply = client.desktop({"command": "worker.start", "payload": payload})
    assert "ok" in reply, reply
    return os.path.realpath(workspace)


def make_repo(workspace):
    git(workspace, "init", "-q", "-b", "main")
    git(workspace, "config", "user.name", "Test Worker")
    git(workspace, "config", "user.email", "worker@example.test")
    git(workspace, "config", "commit.gpgsign", "false")
    with open(os.path.join(workspace, "a.txt"), "w") as f:
        f.write("one\n")
    git(workspace, "add", "-A")
    git(workspace, "commit", "-q", "-m", "first")


def set_unrestricted_git(client, allowed):
    reply = client.desktop({"command": "worker.guardrails.update", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "allowUnrestrictedGit": allowed}})
    assert reply["ok"]["allowUnrestrictedGit"] is allowed, reply


def tool_call(client, tool, args=None, timeout=30):
    payload = {"workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": tool}
    if args is not None:
        payload["args"] = args
    return client.desktop({"command": "worker.tool.call", "payload": payload}, timeout)


def test_git_status_and_a_refused_option(client, host_root):
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    with open(os.path.join(workspace, "a.txt"), "a") as f:
        f.write("two\n")
    assert tool_call(client, "git_status")["ok"] == {"ok": True, "output": "M a.txt"}
    # Workers start with the settings' full git access; the guardrail switch takes it away.
    set_unrestricted_git(client, False)
    assert tool_call(client, "git_command", {"command": "--git-dir=/tmp/x.git log"})["error"] == REFUSED.format("--git-dir")
    assert tool_call(client, "git_command", {"command": "diff --output=leak.txt"})["error"] == REFUSED.format("--output")
    assert not os.path.exists(os.path.join(workspace, "leak.txt"))
    set_unrestricted_git(client, True)
    assert tool_call(client, "git_command", {"command": "diff --output=leak.txt"})["ok"] == {"ok": True, "output": ""}
    assert "+two" in read_text(os.path.join(workspace, "leak.txt"))


def test_patch_from_git_diff_applies_and_leaves_no_temporary_file(client, host_root):
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    with open(os.path.join(workspace, "a.txt"), "a") as f:
        f.write("two\n")
    patch = git(workspace, "diff")
    git(workspace, "checkout", "--", ".")
    reply = tool_call(client, "patch.apply", {"patch": patch})
    assert reply["ok"] == {"data": {"cwd": workspace}, "ok": True, "output": "Patch applied successfully"}
    assert read_text(os.path.join(workspace, "a.txt")) == "one\ntwo\n"
    assert [n for n in os.listdir(runtime_dir(host_root)) if n.startswith("worker-patch-")] == []
    assert tool_call(client, "patch.apply", {"patch": "+++ b/../x\n"})["error"] == "Patch path is not allowed: ../x"


def test_run_command_time_out_and_kill_refusal_of_the_host(host, client, host_root):
    start_worker(client, host_root)
    started = time.monotonic()
    reply = tool_call(client, "run_command", {"command": "sleep 600", "timeout_ms": 500})
    assert reply["error"] == "Command timed out after 500ms while running bash."
    # Only a hang is caught here: the command alone would run for ten minutes.
    assert time.monotonic() - started < 60
    refused = tool_call(client, "kill_process", {"pid": host.proc.pid})
    assert refused["error"] == (f"kill_process refuses pid {host.proc.pid}: "
                                "it belongs to the desktop host's own process group.")
    assert host.proc.poll() is None


def test_list_and_kill_a_process(client, host_root):
    start_worker(client, host_root)
    child = subprocess.Popen(["sleep", "30"], start_new_session=True)
    try:
        listing = tool_call(client, "list_processes")["ok"]["output"]
        assert any(line.split()[0] == str(child.pid) and line.split()[-1] == "sleep"
                   for line in listing.splitlines()[1:])
        assert tool_call(client, "kill_process", {"pid": child.pid})["ok"] == {"ok": True, "output": ""}
        assert child.wait(10) == -15
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
