"""A contained run sees only what git needs: in its mount namespace it has a root of its own, made
of read-only binds of /usr, the /etc files git reads, a few devices, its /proc, the workspace and
the private folder, so nothing else of the machine -- not even a name, a size, a link's target or
an attribute -- can be looked at; and it leaves nothing of its private folder behind, however deep
it made it. A static probe (tests/sandbox_probe) runs under the very hold a contained git run
gets, with a host run as root and one run as an unprivileged user; git itself runs through the
worker's tools with shell commands denied."""
import os
import shutil
import subprocess
import sys

import pytest

from needs import need
from test_git_hardening import set_shell
from test_git_hold import chown_tree, probe, start_held
from test_git_process_tools import git, make_repo, start_worker, tool_call
from test_git_sandbox import (CLONE_NEWNET, CLONE_NEWNS, MS_BIND, MS_PRIVATE, MS_REC, REMOTE_NAME, in_network_of,
                              libc_call, loopback_up, serve_repository, user_namespaces_allowed)

REFUSED = "refused (ENOENT 2)"


@pytest.mark.parametrize("kind", ["root", "unprivileged"])
def test_nothing_of_the_machine_outside_the_run_is_in_sight(start_host, host_env, host_root, kind):
    host, workspace = start_held(start_host, host_env, host_root, kind)
    outside = os.path.join(host_root, "outside")
    os.makedirs(outside)
    marked = os.path.join(outside, "marked")
    with open(marked, "w", encoding="ascii") as f:
        f.write("x\n")
    os.setxattr(marked, "user.origin", b"kept")
    os.symlink("marked", os.path.join(outside, "link"))
    own = os.path.join(workspace, "own")
    with open(own, "w", encoding="ascii") as f:
        f.write("mine\n")
    os.symlink("own", os.path.join(workspace, "own-link"))
    # The host makes its data folder as it starts, maybe not yet: it is there either way.
    data = host_env["XDG_DATA_HOME"]
    os.makedirs(data, exist_ok=True)
    if kind == "unprivileged":
        chown_tree(workspace)
    said = probe(host, kind, workspace, [
        "--look", "shadow", "stat", "/etc/shadow", "-",
        "--look", "attribute", "getxattr", marked, "user.origin",
        "--look", "attributes", "listxattr", marked, "-",
        "--look", "link", "readlink", os.path.join(outside, "link"), "-",
        "--look", "socket", "stat", host.socket_path, "-",
        "--look", "data", "stat", data, "-",
        "--look", "var", "stat", "/var", "-",
        # What the run needs stays in sight.
        "--look", "own", "stat", own, "-",
        "--look", "own link", "readlink", os.path.join(workspace, "own-link"), "-",
        "--look", "git", "stat", shutil.which("git"), "-",
        "--look", "passwd", "stat", "/etc/passwd", "-",
        "--look", "null", "stat", "/dev/null", "-",
        "--look", "proc", "stat", "/proc/self/status", "-"])
    for name in ("shadow", "attribute", "attributes", "link", "socket", "data", "var"):
        assert said[name] == REFUSED, (name, said)
    for name in ("own", "own link", "git", "passwd", "null", "proc"):
        assert said[name] == "allowed", (name, said)


@pytest.mark.parametrize("kind", ["root", "unprivileged"])
def test_a_chain_deeper_than_any_path_leaves_nothing_in_the_temporary_folder(start_host, host_env, host_root, kind):
    host, workspace = start_held(start_host, host_env, host_root, kind)
    said = probe(host, kind, workspace, ["--deep-home", "deep", "100101", "--lock-home", "lock"])
    assert said["deep"] == "allowed", said
    assert said["lock"] == "allowed", said
    assert os.listdir(os.path.join(host_root, "tmp")) == []


def test_ordinary_contained_work_passes_in_the_runs_own_root(client, host_root):
    """Commit, gc (git's helpers from its exec path), a fetch from a bundle and worktree add, with
    shell commands denied."""
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    source = os.path.join(host_root, "source")
    shutil.copytree(workspace, source)
    with open(os.path.join(source, "b.txt"), "w", encoding="ascii") as f:
        f.write("from the bundle\n")
    git(source, "add", "b.txt")
    git(source, "commit", "-q", "-m", "bundled")
    git(source, "bundle", "create", os.path.join(workspace, "incoming.bundle"), "main")
    head = git(source, "rev-parse", "HEAD").strip()
    set_shell(client, "denied")
    with open(os.path.join(workspace, "a.txt"), "a", encoding="ascii") as f:
        f.write("two\n")
    for command in ("status --short", "commit -q -a -m second", "gc -q", "fetch -q incoming.bundle main",
                    "worktree add -q wt2 HEAD"):
        reply = tool_call(client, "git_command", {"command": command}, timeout=120)
        assert "ok" in reply, (command, reply)
    assert git(workspace, "log", "-1", "--format=%s").strip() == "second"
    assert git(workspace, "rev-parse", "FETCH_HEAD").strip() == head
    assert os.path.isfile(os.path.join(workspace, "wt2", "a.txt"))


# ---- an https remote on this machine ----

def private_network_hosts_and_authority(hosts_file, bundle):
    """For the host's child before exec: a network namespace of its own and a mount namespace in
    which /etc/hosts and the machine's certificate bundle are this test's files."""
    def enter():
        libc_call("unshare", CLONE_NEWNS | CLONE_NEWNET)
        libc_call("mount", b"none", b"/", None, MS_REC | MS_PRIVATE, None)
        libc_call("mount", hosts_file.encode(), b"/etc/hosts", None, MS_BIND, None)
        libc_call("mount", bundle.encode(), b"/etc/ssl/certs/ca-certificates.crt", None, MS_BIND, None)
        loopback_up()
    return enter


SERVE_TLS = """
import functools, http.server, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[3])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("Serving HTTPS", flush=True)
server.serve_forever()
"""


def test_a_fetch_over_https_from_this_machine_passes(start_host, host_env, host_root):
    need(os.geteuid() == 0, "a private /etc/hosts and port 443 need a root test run", installed_by_set_up=False)
    need(user_namespaces_allowed(), "this machine forbids user namespaces", installed_by_set_up=False)
    need(os.path.isfile("/etc/ssl/certs/ca-certificates.crt"), "no certificate bundle", installed_by_set_up=False)
    need(shutil.which("openssl") is not None, "openssl is missing", installed_by_set_up=False)
    cert, key = os.path.join(host_root, "remote.pem"), os.path.join(host_root, "remote.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", key,
                    "-out", cert, "-subj", f"/CN={REMOTE_NAME}", "-addext", f"subjectAltName=DNS:{REMOTE_NAME}"],
                   check=True, capture_output=True)
    served = os.path.join(host_root, "served")
    source = os.path.join(host_root, "source")
    os.makedirs(source)
    make_repo(source)
    head, hosts_file, env = serve_repository(host_root, source, served, host_env)
    host = start_host(env, preexec_fn=private_network_hosts_and_authority(hosts_file, cert))
    server = subprocess.Popen([sys.executable, "-u", "-c", SERVE_TLS, cert, key, served], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, preexec_fn=in_network_of(host.proc.pid))
    try:
        assert server.stdout.readline().startswith(b"Serving HTTPS"), "the https server did not start"
        client = host.client()
        workspace = start_worker(client, host_root)
        make_repo(workspace)
        set_shell(client, "denied")
        reply = tool_call(client, "git_command", {"command": f"fetch https://{REMOTE_NAME}/r.git main"}, timeout=60)
        assert "ok" in reply, reply
        assert git(workspace, "rev-parse", "FETCH_HEAD").strip() == head
        client.close()
    finally:
        server.kill()
        server.wait()
