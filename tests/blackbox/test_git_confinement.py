"""The worker's git held by the kernel while shell commands need approval: with "shell" denied and
"git" granted, git (and whatever it starts) runs under a Landlock ruleset, so no program but git's
own runs and nothing outside the worker's folder is read or written, whatever the repository's
configuration, the home folder's configuration or the command's arguments say, and however the
working folder is swapped meanwhile. With "shell" granted the same commands run as they always
did. Every outside path here lies under /var/tmp, outside the worker's roots (home, workspace and
the temporary folder)."""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

from conftest import base_env, read_text, write_text
from needs import kernel_landlock_abi, need
from test_git_hardening import race, set_shell
from test_git_process_tools import git, make_repo, set_unrestricted_git, start_worker, tool_call
from test_git_sandbox import user_namespaces_allowed

NEEDS_APPROVAL = " while shell commands need approval."
SECRET = "SECRET-OUTSIDE-5b1f"
RACE_SECONDS = 20
UNAVAILABLE = "[git] Landlock is unavailable"
# The line that says what contained git may do where it has no private layer.
MODE = "[git] Contained git "
# Said where no control group can be had for a run (a host not run as root, without delegation).
NO_CGROUP = "[git] No control group can be made"
# Said where a control group holds each run as a whole.
GROUP_BOUND = "[git] A contained git run is held to "


def need_landlock(host):
    """Skips, saying why, when the kernel itself offers no Landlock. Where it does, the host must not
    say it is unavailable: a probe that missed it would otherwise turn every test here into a skip.
    The host says so before it serves its socket, and start_host waits for that, so the line is
    already among those read."""
    said = [line for line in host.stderr_lines if line.startswith(UNAVAILABLE)]
    abi, why = kernel_landlock_abi()
    if abi > 0:
        assert said == [], f"the kernel offers Landlock ABI {abi}, yet the host says it is unavailable"
    else:
        assert said != [], f"the kernel offers no Landlock ({why}), yet the host does not say so"
        pytest.skip("this kernel offers no Landlock: " + why)


@pytest.fixture
def host(start_host, host_env, host_root):
    # The rebuilt PATH takes ~/.local/bin only when the folder exists as the host starts.
    os.makedirs(os.path.join(host_root, "home", ".local", "bin"))
    started = start_host(host_env)
    need_landlock(started)
    return started


@pytest.fixture
def outside():
    """A folder outside every root of the worker, with a secret file that also reads as git
    configuration."""
    folder = tempfile.mkdtemp(prefix="vk-out-", dir="/var/tmp")
    write_text(os.path.join(folder, "secret.txt"), f"[s]\n\tv = {SECRET}\n")
    yield os.path.realpath(folder)
    shutil.rmtree(folder, ignore_errors=True)


def listing(folder):
    """Every path beneath the folder with its content (None for folders)."""
    out = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs:
            out[os.path.relpath(os.path.join(top, name), folder)] = None
        for name in files:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


def reply_text(reply):
    return reply["ok"]["output"] if "ok" in reply else reply["error"]


def diverge(workspace, branch):
    """A branch and main each one commit ahead of where they parted, so a merge needs a strategy."""
    for name, file in ((branch, "b.txt"), ("main", "c.txt")):
        if name != "main":
            git(workspace, "checkout", "-q", "-b", name)
        write_text(os.path.join(workspace, file), name + "\n")
        git(workspace, "add", "-A")
        git(workspace, "commit", "-q", "-m", name)
        git(workspace, "checkout", "-q", "main")


def out_of_reach():
    """What a contained git is told of a file outside what it may read: in a root of its own (with
    private namespaces) there is no such file; with Landlock alone it may not open it."""
    return "No such file or directory" if user_namespaces_allowed() else "Permission denied"


def test_the_kernel_refuses_what_lies_outside(client, host_root, outside):
    """Seen from a contained git, an outside file is one it cannot open."""
    refused = out_of_reach()
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    set_shell(client, "denied")
    reply = tool_call(client, "git_command", {"command": f"config --file {outside}/secret.txt --list"})
    # git warns of a file it may not open, not of one that is not there.
    warned = f"warning: unable to access '{outside}/secret.txt': {refused}\n" if refused == "Permission denied" else ""
    assert reply["error"] == f"STDERR: {warned}fatal: unable to read config file '{outside}/secret.txt': {refused}"
    # Of /etc only what git itself reads: a host run as root keeps the password hashes to itself.
    reply = tool_call(client, "git_command", {"command": "config --file /etc/shadow --list"})
    assert f"'/etc/shadow': {refused}" in reply_text(reply), reply
    set_shell(client, "granted")
    reply = tool_call(client, "git_command", {"command": f"config --file {outside}/secret.txt --list"})
    assert reply["ok"]["output"] == f"s.v={SECRET}"


def test_of_the_tls_folder_a_contained_git_reads_only_the_certificates(client, host_root):
    """An https remote needs the certificate authorities, and OpenSSL its configuration; the
    machine's TLS keys beside them stay out of reach of a worker's git, even in a host run as
    root. The key is a file this test makes in /etc/ssl/private and removes after."""
    need(os.access("/etc/ssl/private", os.W_OK),
         "making a key file in /etc/ssl/private needs that folder and the right to write there (root)",
         installed_by_set_up=False)
    certificates = [path for path in ("/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/openssl.cnf")
                    if os.access(path, os.R_OK)]
    # One certificate by the name a library looks it up by: a link into /usr/share/ca-certificates.
    certificates += [entry.path for entry in os.scandir("/etc/ssl/certs")
                     if entry.name.endswith(".0") and os.access(entry.path, os.R_OK)][:1]
    need(len(certificates) == 3, "ca-certificates and openssl are not installed: run scripts/install-deps")
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    fd, key = tempfile.mkstemp(prefix="vk-", suffix=".key", dir="/etc/ssl/private")
    try:
        os.write(fd, f"-----BEGIN PRIVATE KEY-----\n{SECRET}\n-----END PRIVATE KEY-----\n".encode())
        os.close(fd)
        key_blob = git(workspace, "hash-object", key).strip()
        set_shell(client, "denied")
        for path in certificates:
            reply = tool_call(client, "git_command", {"command": f"hash-object {path}"})
            assert reply_text(reply) == git(workspace, "hash-object", path).strip(), (path, reply)
        reply = tool_call(client, "git_command", {"command": f"hash-object {key}"})
        assert reply["error"] == f"STDERR: fatal: could not open '{key}' for reading: {out_of_reach()}", reply
        set_shell(client, "granted")
        assert tool_call(client, "git_command", {"command": f"hash-object {key}"})["ok"]["output"] == key_blob
    finally:
        os.remove(key)


class NoRepository(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 - the name http.server calls
        self.send_error(404)

    def log_message(self, *args):
        pass


def test_git_starts_its_own_helpers_whatever_exec_path_the_host_was_given(start_host, host_env, host_root):
    """A contained git never gets the host's GIT_EXEC_PATH, so it starts its helpers (here the http
    transport) from its own folder, and that is the folder the kernel must let it run programs
    from: not the one the host was started with, here an empty one."""
    exec_path = os.path.join(host_root, "exec-path")
    os.makedirs(exec_path)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NoRepository)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Contained git connects to no port but git's own and a proxy's: the server is the proxy too.
    env = {name: value for name, value in host_env.items() if name.lower() not in ("http_proxy", "all_proxy")}
    host = start_host(dict(env, GIT_EXEC_PATH=exec_path, http_proxy=f"http://127.0.0.1:{server.server_port}"))
    need_landlock(host)
    client = host.client()
    try:
        workspace = start_worker(client, host_root)
        make_repo(workspace)
        set_shell(client, "denied")
        url = f"http://127.0.0.1:{server.server_port}/repo"
        reply = tool_call(client, "git_command", {"command": f"ls-remote {url}"})
        assert reply["error"] == f"STDERR: fatal: repository '{url}/' not found", reply
    finally:
        client.close()
        server.shutdown()
        server.server_close()


def test_a_merge_strategy_made_executable_on_path_does_not_run(client, host_root, outside):
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    diverge(workspace, "other")
    home = os.path.realpath(os.path.join(host_root, "home"))
    markers = [os.path.join(workspace, "pwned"), os.path.join(outside, "pwned")]
    script = os.path.join(home, ".local", "bin", "git-merge-zz")
    set_shell(client, "denied")
    # A new file with mode 100755 in ~/.local/bin, a folder on the host's PATH: the patch tool would
    # make it in the home folder (one of the worker's roots), but contained git stays in the
    # workspace.
    patch = ("diff --git a/.local/bin/git-merge-zz b/.local/bin/git-merge-zz\nnew file mode 100755\n"
             "--- /dev/null\n+++ b/.local/bin/git-merge-zz\n@@ -0,0 +1,3 @@\n"
             f"+#!/bin/sh\n+touch {markers[0]} {markers[1]}\n+exit 1\n")
    assert tool_call(client, "patch.apply", {"patch": patch, "cwd": home})["error"] == (
        "Working directory is not accessible: git tools run only inside the workspace" + NEEDS_APPROVAL)
    assert not os.path.exists(script)
    # Whichever way the program got there, a contained git does not start it.
    write_text(script, f"#!/bin/sh\ntouch {markers[0]} {markers[1]}\nexit 1\n")
    os.chmod(script, 0o755)
    assert tool_call(client, "git_command", {"command": "merge -s zz other"})["error"] == (
        "git merge strategy zz is not one of git's own; workers cannot use it" + NEEDS_APPROVAL)
    git(workspace, "config", "pull.twohead", "zz")
    reply = tool_call(client, "git_command", {"command": "merge other"})
    assert reply["error"] == ("This repository's git configuration names a program for git to run (pull.twohead); "
                              "git tools cannot run it" + NEEDS_APPROVAL), reply
    assert not any(os.path.exists(m) for m in markers), reply
    assert listing(outside) == {"secret.txt": f"[s]\n\tv = {SECRET}\n".encode()}

    # Where shell commands run unasked, the patch tool makes the program and git finds it on PATH
    # and runs it, as always.
    os.remove(script)
    set_shell(client, "granted")
    assert tool_call(client, "patch.apply", {"patch": patch, "cwd": home})["ok"]["ok"] is True
    assert os.access(script, os.X_OK)
    tool_call(client, "git_command", {"command": "merge other"})
    assert all(os.path.exists(m) for m in markers)


def test_a_global_configuration_written_by_the_worker_is_never_read(client, host_root, outside):
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    write_text(os.path.join(workspace, ".gitattributes"), "*.txt filter=zz\n")
    git(workspace, "add", "-A")
    git(workspace, "commit", "-q", "-m", "attributes")
    set_unrestricted_git(client, True)
    home = os.path.realpath(os.path.join(host_root, "home"))
    marker = os.path.join(home, "pwned")
    filters = f'[filter "zz"]\n\tsmudge = touch {marker}; cat\n\tclean = touch {marker}; cat\n'
    gitconfig = "".join(f'[includeIf "gitdir:**/{name}/**"]\n\tpath = {home}/{name}.inc\n'
                        for name in ("clonez", "worktrees", "sub"))
    # Written with the worker's own file tools while shell commands ran unasked (the home folder is
    # one of its roots); once they need approval, the file tools no longer write outside the
    # workspace, but what they wrote before stays.
    for name, text in ((".gitconfig", gitconfig), ("clonez.inc", filters), ("worktrees.inc", filters),
                       ("sub.inc", filters)):
        reply = tool_call(client, "fs.write", {"path": os.path.join(home, name), "content": text})
        assert "ok" in reply, reply
    set_shell(client, "denied")
    reply = tool_call(client, "fs.write", {"path": os.path.join(home, ".gitconfig"), "content": gitconfig})
    assert reply.get("error", "").startswith(
        f"Refusing to change {home}/.gitconfig: while shell commands need approval, the file tools change"), reply

    for command in ("clone . ../clonez", "clone . clonez", "worktree add wt-z", "clone --recursive . sub"):
        reply = tool_call(client, "git_command", {"command": command})
        assert not os.path.exists(marker), (command, reply)
    assert tool_call(client, "git_command", {"command": "clone --recursive . sub"})["error"] == (
        "git option --recursive is not allowed for workers" + NEEDS_APPROVAL)
    # The worktree was checked out inside the workspace, without the filter.
    assert read_text(os.path.join(workspace, "wt-z", "a.txt")) == "one\n"
    assert not os.path.exists(os.path.join(home, "clonez"))

    set_shell(client, "granted")
    tool_call(client, "git_command", {"command": "clone . ../clonez"})
    assert os.path.exists(marker)
    os.remove(marker)
    tool_call(client, "git_command", {"command": "worktree add wt-y"})
    assert os.path.exists(marker)


def test_outside_paths_in_arguments_are_neither_read_nor_written(client, host_root, outside):
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    set_unrestricted_git(client, True)
    secret = os.path.join(outside, "secret.txt")
    blob = git(workspace, "hash-object", secret).strip()
    before = listing(outside)
    commands = [
        f"diff --no-index {secret} a.txt",
        f"config --file {secret} --list",
        f"hash-object -w {secret}",
        f"cat-file -p {blob}",
        f"format-patch -o {outside}/patches -1",
        f"bundle create {outside}/all.bundle HEAD",
        f"init {outside}/new-repo",
        f"clone . {outside}/clone",
        f"worktree add {outside}/worktree",
        f"checkout-index --prefix={outside}/copy/ -a",
        f"config --file {outside}/new.conf a.b c",
    ]
    set_shell(client, "denied")
    for command in commands:
        reply = tool_call(client, "git_command", {"command": command})
        assert "error" in reply, (command, reply)
        assert SECRET not in reply_text(reply), (command, reply)
        assert listing(outside) == before, command
    assert not os.path.exists(os.path.join(workspace, ".git", "objects", blob[:2], blob[2:]))

    # With "shell" granted each of them reaches the outside folder, as it always did.
    set_shell(client, "granted")
    texts = [reply_text(tool_call(client, "git_command", {"command": command})) for command in commands]
    assert SECRET in texts[0] and SECRET in texts[1] and SECRET in texts[3], texts
    assert {"patches", "all.bundle", "new-repo", "clone", "worktree", "copy", "new.conf"} <= set(os.listdir(outside))


# Exchanges two names with renameat2(RENAME_EXCHANGE) until it is killed.
SWAPPER = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
print("swapping", flush=True)
while True:
    libc.renameat2(-100, a, -100, b, 2)
"""


def test_configuration_and_working_folder_races_never_reach_outside(host, host_root, outside):
    """Two races at once for RACE_SECONDS each: the repository's configuration rewritten (by
    another program: the worker's file tools leave it alone) between a harmless one and one with a
    filter program while git_status runs, so the kernel alone stands between git and the filter;
    and the working folder exchanged with a link to an outside repository while git_diff,
    git_status and patch.apply run there. (git names its folders by absolute paths, so a call may
    end up on the workspace's own repository, one folder up; never on the outside one.)"""
    setup = host.client()
    workspace = start_worker(setup, host_root)
    make_repo(workspace)
    write_text(os.path.join(workspace, ".gitattributes"), "*.txt filter=zz\n")
    git(workspace, "add", "-A")
    git(workspace, "commit", "-q", "-m", "attributes")
    # Same size as before: git has to read the file, through its filter, to see the change.
    write_text(os.path.join(workspace, "a.txt"), "two\n")
    config = read_text(os.path.join(workspace, ".git", "config"))
    marker = os.path.join(workspace, "pwned")
    with_filter = config + f'[filter "zz"]\n\tclean = touch {marker} {outside}/pwned; cat\n'

    # The folder "g" (a repository inside) and the link "g-link" to a repository outside, whose
    # file holds the secret and whose change shows in a status and a diff.
    inside = os.path.join(workspace, "g")
    os.makedirs(inside)
    make_repo(inside)
    repo_out = os.path.join(outside, "repo")
    os.makedirs(repo_out)
    make_repo(repo_out)
    write_text(os.path.join(repo_out, "outside-only.txt"), "one\n")
    git(repo_out, "add", "-A")
    git(repo_out, "commit", "-q", "-m", "outside")
    write_text(os.path.join(repo_out, "outside-only.txt"), f"one\n{SECRET}\n")
    link = os.path.join(workspace, "g-link")
    os.symlink(repo_out, link)
    outside_before = listing(outside)
    set_shell(setup, "denied")

    patch = "--- /dev/null\n+++ b/applied.txt\n@@ -0,0 +1 @@\n+applied\n"

    def rewrite_config(client, n):
        path = os.path.join(workspace, ".git", "config")
        write_text(path + ".new", with_filter if n % 2 else config)
        os.replace(path + ".new", path)

    def status_in_root(client, n):
        reply = tool_call(client, "git_status")
        assert not os.path.exists(marker), reply

    def in_swapped_folder(tool, args):
        def call(client, n):
            reply = tool_call(client, tool, dict(args, cwd="g"))
            text = reply_text(reply)
            assert SECRET not in text and "outside-only" not in text, reply
        return call

    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, inside, link], stdout=subprocess.PIPE)
    assert swapper.stdout.readline() == b"swapping\n"
    try:
        race(host, [("config", rewrite_config), ("status", status_in_root),
                    ("diff in g", in_swapped_folder("git_diff", {})),
                    ("status in g", in_swapped_folder("git_status", {})),
                    ("patch in g", in_swapped_folder("patch.apply", {"patch": patch}))], RACE_SECONDS)
    finally:
        swapper.kill()
        swapper.wait()
        setup.close()
    assert not os.path.exists(marker)
    assert listing(outside) == outside_before


def test_without_landlock_the_host_says_so_once_and_the_checks_still_hold(start_host, host_root):
    env = dict(base_env(host_root), VELKOR_IPC_SOCKET=os.path.join(host_root, "ipc.sock"),
               VELKOR_TEST_DISABLE_LANDLOCK="1")
    # A merge strategy git does not know, as a program on the host's PATH.
    bin_folder = os.path.join(host_root, "home", ".local", "bin")
    os.makedirs(bin_folder)
    marker = os.path.join(host_root, "pwned")
    write_text(os.path.join(bin_folder, "git-merge-zz"), f"#!/bin/sh\ntouch {marker}\nexit 1\n")
    os.chmod(os.path.join(bin_folder, "git-merge-zz"), 0o755)
    host = start_host(env)
    client = host.client()
    try:
        assert host.saw_stderr(lambda line: line.startswith(UNAVAILABLE))
        lines = [line for line in host.stderr_lines
                 if line.startswith("[git]") and not line.startswith((MODE, NO_CGROUP, GROUP_BOUND))]
        assert lines == [
            "[git] Landlock is unavailable (switched off for tests); while shell commands need approval, git tools "
            "are kept from starting programs by their settings and checks alone, not by the kernel."]
        workspace = start_worker(client, host_root)
        make_repo(workspace)
        git(workspace, "config", "filter.x.clean", f"touch {marker}; cat")
        write_text(os.path.join(workspace, ".gitattributes"), "*.txt filter=x\n")
        set_shell(client, "denied")
        assert tool_call(client, "git_status")["error"] == (
            "This repository's git configuration names a program for git to run (filter.x.clean); "
            "git tools cannot run it" + NEEDS_APPROVAL)
        assert not os.path.exists(marker)

        os.remove(os.path.join(workspace, ".gitattributes"))
        git(workspace, "config", "--unset", "filter.x.clean")
        diverge(workspace, "other")
        for key, value in (("pull.twohead", "zz"), ("pull.octopus", "ours zz"),
                           ("branch.main.mergeOptions", "--no-ff -szz")):
            git(workspace, "config", key, value)
            reply = tool_call(client, "git_command", {"command": "merge other"})
            assert reply.get("error") == (
                f"This repository's git configuration names a program for git to run ({key.lower()}); "
                "git tools cannot run it" + NEEDS_APPROVAL), (key, reply)
            assert not os.path.exists(marker), key
            git(workspace, "config", "--unset", key)
        # Nothing but the check stood between the setting and the program.
        git(workspace, "config", "pull.twohead", "zz")
        set_shell(client, "granted")
        tool_call(client, "git_command", {"command": "merge other"})
        assert os.path.exists(marker)
    finally:
        client.close()


def test_a_host_with_landlock_says_nothing_about_it(host):
    assert host.saw_stderr(lambda line: line.startswith("[shell] IPC socket: "))
    # Only a host without a private layer for contained git says which way it checks instead.
    assert not any(line.startswith("[git]") and not line.startswith((MODE, NO_CGROUP, GROUP_BOUND))
                   for line in host.stderr_lines)


REMEDY = ("Approve shell commands for this worker, or allow user namespaces (sysctl kernel.unprivileged_userns_clone=1 "
          "/ user.max_user_namespaces).")


def test_without_a_private_layer_contained_git_only_reads_and_the_host_says_so_once(start_host, host_env, host_root):
    host = start_host(dict(host_env, VELKOR_TEST_DISABLE_PRIVATE_LAYER="1"))
    need_landlock(host)
    assert [line for line in host.stderr_lines if line.startswith(MODE)] == [
        "[git] Contained git may only read here: no private layer (switched off for tests)."]
    client = host.client()
    try:
        workspace = start_worker(client, host_root)
        make_repo(workspace)
        write_text(os.path.join(workspace, "a.txt"), "two\n")
        set_shell(client, "denied")
        before = listing(workspace)
        assert tool_call(client, "git_command", {"command": "commit -qam two"})["error"] == (
            "git commit cannot run here while shell commands need approval: this system gives contained git no "
            "private layer (switched off for tests), so it may only read. " + REMEDY)
        # A write the early list does not know fails under the kernel's hold, and says why.
        assert tool_call(client, "git_command", {"command": "tag t1"})["error"].endswith(
            "\nContained git may only read here while shell commands need approval: this system gives it no private "
            "layer (switched off for tests). " + REMEDY)
        assert tool_call(client, "git_status")["ok"]["output"] == "M a.txt"
        assert "+two" in tool_call(client, "git_diff")["ok"]["output"]
        assert tool_call(client, "git_command", {"command": "log --format=%s"})["ok"]["output"] == "first"
        assert listing(workspace) == before
    finally:
        client.close()


def test_without_a_private_layer_or_landlock_contained_git_is_refused(start_host, host_env, host_root):
    host = start_host(dict(host_env, VELKOR_TEST_DISABLE_PRIVATE_LAYER="1", VELKOR_TEST_DISABLE_LANDLOCK="1"))
    assert [line for line in host.stderr_lines if line.startswith(MODE) or line.startswith(UNAVAILABLE)] == [
        "[git] Contained git cannot run here: no private layer (switched off for tests) and no Landlock (switched "
        "off for tests)."]
    client = host.client()
    try:
        workspace = start_worker(client, host_root)
        make_repo(workspace)
        set_shell(client, "denied")
        before = listing(workspace)
        refused = ("git tools cannot run here while shell commands need approval: this system gives contained git "
                   "neither a private layer (switched off for tests) nor Landlock (switched off for tests), so nothing "
                   "would keep it from writing the workspace. " + REMEDY)
        patch = "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n"
        for tool, args in (("git_status", None), ("git_diff", None), ("git_command", {"command": "log"}),
                           ("git_command", {"command": "commit --allow-empty -m x"}), ("patch.apply", {"patch": patch})):
            assert tool_call(client, tool, args).get("error") == refused, tool
        assert listing(workspace) == before
        # With shell granted git is the user's own, as any program.
        set_shell(client, "granted")
        assert "ok" in tool_call(client, "git_status")
    finally:
        client.close()
