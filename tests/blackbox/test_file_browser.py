"""The file browser over the host's socket: listings, text previews, data URLs, the protected
system folders, the filesystem permission, and handing artifacts to the desktop opener."""
import base64
import os
import stat

import pytest

from conftest import openers_left, write_text

PROTECTED = "This system path is protected and cannot be opened."
NOT_A_FILE = "Select a file to preview, not a folder."
BINARY = "This binary file cannot be shown as text."
GATE_TEXTS = {
    "prompt": "Filesystem access is set to Ask first. Grant the permission in Settings before retrying.",
    "denied": "Filesystem access is denied in desktop permissions.",
}
UP = "../" * 16


def call(client, command, payload=None, timeout=30):
    request = {"command": command}
    if payload is not None:
        request["payload"] = payload
    return client.desktop(request, timeout)


def ok(client, command, payload=None):
    reply = call(client, command, payload)
    assert "ok" in reply, reply
    return reply["ok"]


def error(client, command, payload=None):
    reply = call(client, command, payload)
    assert "error" in reply, reply
    return reply["error"]


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


@pytest.fixture
def space(host_root):
    """A working folder of a space, by its real path."""
    path = os.path.realpath(os.path.join(host_root, "home", "ws"))
    os.makedirs(path, exist_ok=True)
    return path


def names(listing):
    return [entry["name"] for entry in listing["entries"]]


def test_listing_puts_folders_first_and_never_follows_links(client, space):
    write_text(os.path.join(space, "b.txt"), "bb")
    write_text(os.path.join(space, "A.txt"), "a")
    os.makedirs(os.path.join(space, "src"))
    os.makedirs(os.path.join(space, ".git"))
    os.symlink(os.path.join(space, "src"), os.path.join(space, "Link"))
    os.makedirs(os.path.join(space, "Zed"))
    write_text(os.path.join(space, "\u00c9t\u00e9.md"), "")

    listing = ok(client, "system.listDir", {"path": f"  {space}  "})
    assert listing["path"] == space
    assert listing["parent"] == os.path.dirname(space)
    assert listing["truncated"] is False
    # Folded names compare by their UTF-8 bytes, so "été" follows every ASCII name.
    assert names(listing) == ["src", "Zed", "A.txt", "b.txt", "Link", "\u00c9t\u00e9.md"]
    link = listing["entries"][4]
    assert link == {"name": "Link", "isDir": False, "size": len(os.path.join(space, "src"))}
    assert listing["entries"][0] == {"name": "src", "isDir": True, "size": 0}
    assert listing["entries"][3] == {"name": "b.txt", "isDir": False, "size": 2}

    hidden = ok(client, "system.listDir", {"path": space, "includeHidden": True})
    assert names(hidden)[:2] == [".git", "src"]
    # The space's listing never shows hidden items.
    in_space = ok(client, "workspace.listDir", {"path": "", "workspaceRoot": space, "includeHidden": True})
    assert names(in_space) == names(listing)


def test_root_has_no_parent(client):
    listing = ok(client, "system.listDir", {"path": "/", "limit": 3})
    assert listing["path"] == "/"
    assert listing["parent"] is None
    assert len(listing["entries"]) == 3


def test_listing_limits_defaults_and_caps(client, space):
    for i in range(2001):
        open(os.path.join(space, f"f{10000 + i}"), "w").close()
    cases = [
        ("system.listDir", None, 1000),
        ("workspace.listDir", None, 600),
        ("system.listDir", 0, 1),
        ("workspace.listDir", 0, 1),
        ("system.listDir", 5000, 2000),
        ("workspace.listDir", 5000, 2000),
        ("system.listDir", 10.5, 1000),
        ("system.listDir", -3, 1000),
        ("system.listDir", "50", 1000),
        ("workspace.listDir", 17, 17),
    ]
    for command, limit, count in cases:
        payload = {"path": space, "workspaceRoot": space}
        if limit is not None:
            payload["limit"] = limit
        listing = ok(client, command, payload)
        assert len(listing["entries"]) == count, (command, limit)
        assert listing["truncated"] is True, (command, limit)
        # The cut keeps the start of the sorted order.
        assert names(listing) == [f"f{10000 + i}" for i in range(count)], (command, limit)

    # `truncated` is exact at the limit.
    exact = os.path.join(space, "exact")
    os.makedirs(exact)
    for i in range(7):
        open(os.path.join(exact, f"e{i}"), "w").close()
    assert ok(client, "system.listDir", {"path": exact, "limit": 7})["truncated"] is False
    assert ok(client, "system.listDir", {"path": exact, "limit": 6})["truncated"] is True
    assert ok(client, "system.listDir", {"path": exact, "limit": 8})["truncated"] is False


def test_listing_refusals(client, space):
    write_text(os.path.join(space, "f.txt"), "x")
    assert error(client, "system.listDir", {"path": os.path.join(space, "f.txt")}) == "Not a directory."
    assert error(client, "system.listDir", {"includeHidden": True}) == "Missing path."
    assert error(client, "system.listDir", {"path": ""}) == "Failed to resolve : No such file or directory"
    assert error(client, "workspace.listDir", {"workspaceRoot": space}) == "Missing path"
    assert error(client, "workspace.listDir", {"path": "../no-such-sibling", "workspaceRoot": space}) == \
        "Worker paths must stay inside the workspace."


def test_text_preview_is_cut_at_the_limit(client, space):
    exact = b"a" * 400000
    write_bytes(os.path.join(space, "exact.txt"), exact)
    write_bytes(os.path.join(space, "over.txt"), exact + b"b")
    assert ok(client, "system.readFile", {"path": os.path.join(space, "exact.txt")}) == \
        {"content": exact.decode(), "truncated": False}
    assert ok(client, "system.readFile", {"path": os.path.join(space, "over.txt")}) == \
        {"content": exact.decode(), "truncated": True}
    assert ok(client, "workspace.readFile", {"path": "over.txt", "workspaceRoot": space, "maxBytes": 10**7}) == \
        {"content": exact.decode(), "truncated": True}

    write_bytes(os.path.join(space, "zero.txt"), b"0123456789\x00tail")
    zero = {"path": "zero.txt:12", "workspaceRoot": space}
    assert error(client, "workspace.readFile", zero) == BINARY
    assert ok(client, "workspace.readFile", dict(zero, maxBytes=5)) == {"content": "01234", "truncated": True}
    assert ok(client, "workspace.readFile", dict(zero, maxBytes=0)) == {"content": "0", "truncated": True}
    assert ok(client, "workspace.readFile", dict(zero, maxBytes=10)) == {"content": "0123456789", "truncated": True}
    assert error(client, "workspace.readFile", dict(zero, maxBytes=11)) == BINARY

    write_bytes(os.path.join(space, "empty"), b"")
    assert ok(client, "system.readFile", {"path": "file://" + os.path.join(space, "empty")}) == \
        {"content": "", "truncated": False}
    assert error(client, "system.readFile", {"path": space}) == NOT_A_FILE
    assert error(client, "workspace.readFile", {"path": "", "workspaceRoot": space}) == NOT_A_FILE


def data_url_bytes(answer, mime):
    prefix = f"data:{mime};base64,"
    assert answer["mimeType"] == mime
    assert answer["dataUrl"].startswith(prefix)
    return base64.b64decode(answer["dataUrl"][len(prefix):], validate=True)


def test_data_urls_encode_the_kept_bytes(client, space):
    data = os.urandom(4_000_001)
    write_bytes(os.path.join(space, "shot.PNG"), data)
    path = os.path.join(space, "shot.PNG")

    default = ok(client, "system.readDataUrl", {"path": path})
    assert default["truncated"] is True
    assert default["dataUrl"] == "data:image/png;base64," + base64.b64encode(data[:2_000_000]).decode()

    capped = ok(client, "workspace.readDataUrl", {"path": "shot.PNG", "workspaceRoot": space, "maxBytes": 10**7})
    assert capped["truncated"] is True
    assert data_url_bytes(capped, "image/png") == data[:4_000_000]

    for name, mime in [("small.jpeg", "image/jpeg"), ("notes.txt", "application/octet-stream"), ("x.svg", "image/svg+xml")]:
        write_bytes(os.path.join(space, name), data[:10])
        answer = ok(client, "system.readDataUrl", {"path": os.path.join(space, name), "maxBytes": 10})
        assert answer["truncated"] is False
        assert data_url_bytes(answer, mime) == data[:10]
    one = ok(client, "system.readDataUrl", {"path": os.path.join(space, "notes.txt"), "maxBytes": 0})
    assert (data_url_bytes(one, "application/octet-stream"), one["truncated"]) == (data[:1], True)

    # Only the text preview takes a "file://" address.
    url = "file://" + path
    assert error(client, "system.readDataUrl", {"path": url}) == f"Failed to resolve {url}: No such file or directory"
    assert error(client, "system.readDataUrl", {}) == "Missing path."
    assert error(client, "system.readFile", {}) == "Missing file path"
    assert error(client, "workspace.readDataUrl", {"workspaceRoot": space}) == "Missing path"
    assert error(client, "workspace.readFile", {"workspaceRoot": space}) == "Missing file path"


def test_protected_files_are_refused_however_they_are_named(client, space):
    os.symlink("/etc/passwd", os.path.join(space, "passwd"))
    os.symlink("/etc", os.path.join(space, "etc-link"))
    os.symlink("/proc/self", os.path.join(space, "me"))
    system_paths = [
        "/etc/passwd",
        "/proc/self/environ",
        "/proc/self/maps",
        "/dev/zero",
        os.path.join(space, "passwd"),
        os.path.join(space, "etc-link", "passwd"),
        os.path.join(space, "me", "environ"),
        space + "/" + UP + "etc/passwd",
    ]
    for path in system_paths:
        for command in ("system.readFile", "system.readDataUrl"):
            assert error(client, command, {"path": path}) == PROTECTED, (command, path)
    space_paths = ["passwd", "etc-link/passwd", "me/environ", UP + "etc/passwd", "/etc/passwd",
                   "/proc/self/environ", "file://" + UP + "etc/passwd:3"]
    for path in space_paths:
        for command in ("workspace.readFile", "workspace.readDataUrl"):
            assert error(client, command, {"path": path, "workspaceRoot": space}) == PROTECTED, (command, path)
    # Protected folders themselves can still be listed.
    assert "passwd" in names(ok(client, "system.listDir", {"path": "/etc", "limit": 2000}))


def test_pipes_and_sockets_are_refused_without_waiting(client, space):
    fifo = os.path.join(space, "pipe")
    os.mkfifo(fifo)
    os.symlink(fifo, os.path.join(space, "pipe-link"))
    for command, payload in [
        ("system.readFile", {"path": fifo}),
        ("system.readDataUrl", {"path": os.path.join(space, "pipe-link")}),
        ("workspace.readFile", {"path": "pipe", "workspaceRoot": space}),
        ("workspace.readDataUrl", {"path": "pipe-link", "workspaceRoot": space}),
    ]:
        # No writer ever opens the pipe: a reader that waited would miss the bounded reply.
        reply = call(client, command, payload, timeout=20)
        assert reply.get("error") == NOT_A_FILE, (command, reply)


@pytest.mark.parametrize("state", ["prompt", "denied"])
def test_filesystem_permission_gates_the_space_browser_and_artifacts(client, space, state):
    write_text(os.path.join(space, "a.txt"), "alpha")
    reply = call(client, "permissions.update", {"permissions": {"filesystem": state}})
    assert reply["ok"]["filesystem"] == state
    text = GATE_TEXTS[state]
    for command, payload in [
        ("workspace.listDir", {"path": "", "workspaceRoot": space}),
        ("workspace.readFile", {"path": "a.txt", "workspaceRoot": space}),
        ("workspace.readDataUrl", {"path": "a.txt", "workspaceRoot": space}),
        ("artifact.open", {"path": os.path.join(space, "a.txt")}),
        ("artifact.reveal", {"path": os.path.join(space, "a.txt")}),
        ("artifact.open", {}),
    ]:
        assert error(client, command, payload) == text, command
    # The system browser is not gated.
    assert ok(client, "system.readFile", {"path": os.path.join(space, "a.txt")}) == {"content": "alpha", "truncated": False}
    assert names(ok(client, "system.listDir", {"path": space})) == ["a.txt"]
    assert ok(client, "system.roots", {"workspaceRoot": f" {space} "})["workspace"] == space


def test_artifact_open_starts_the_opener_and_reaps_it(opener, space):
    host, client, record, wait_for_arguments = opener
    doc = os.path.join(space, "report.pdf")
    write_text(doc, "%PDF-1.4\n")
    os.symlink(doc, os.path.join(space, "latest"))

    assert ok(client, "artifact.open", {"path": f"  {doc}  "}) == {"ok": True}
    assert wait_for_arguments() == [doc]
    assert ok(client, "artifact.open", {"path": os.path.join(space, "latest")}) == {"ok": True}
    assert wait_for_arguments() == [doc]

    assert openers_left(host) == []


@pytest.mark.parametrize("name, content, mode", [
    ("run.sh", "#!/bin/sh\necho hi\n", 0o755),
    ("only-others-may-run", "x", 0o601),
    ("app.desktop", "[Desktop Entry]\nType=Application\nExec=true\n", 0o644),
    ("no-extension-launcher", "[Desktop Entry]\nType=Application\nExec=true\n", 0o644),
])
def test_artifact_open_refuses_programs_and_launchers(opener, space, name, content, mode):
    host, client, record, wait_for_arguments = opener
    path = os.path.join(space, name)
    write_text(path, content)
    os.chmod(path, mode)
    assert error(client, "artifact.open", {"path": path}) == (
        f"Refusing to open {path}: it is a program or launcher that the system would run rather than show. "
        "Reveal it in the file manager instead.")
    # The refusal comes before anything is started.
    assert not os.path.exists(record)
    # Showing it in the file manager is still fine (without a session bus, its folder is opened).
    assert ok(client, "artifact.reveal", {"path": path}) == {"ok": True}
    assert wait_for_arguments() == [space]
    assert stat.S_IMODE(os.stat(path).st_mode) == mode
