"""The host's start: the socket answers while the login shell's PATH is still being read, a child
started meanwhile waits for that PATH and finds the programs it names, the first answer comes
without loading the libraries that only some calls need, a start that finds no display says which
display it tried, and what writes of a killed host left half-done in the folders it keeps documents
in goes once it uses them."""
import base64
import os
import subprocess
import time

import pytest
from needs import need

from conftest import write_text

# Libraries that a headless start has no call for, and some of those they bring in.
BOUND_ON_FIRST_CALL = ("libcurl.so", "libssl.so", "libcrypto.so", "libsecret-1.so", "libgio-2.0.so", "libglib-2.0.so",
                       "libdbus-1.so", "libsystemd.so", "libarchive.so", "libzip.so", "libicuuc.so", "libsodium.so",
                       "libpng16.so", "libturbojpeg.so", "libX11.so", "libxcb.so", "libXtst.so")


def console_text(client, session_id):
    return b"".join(base64.b64decode(e["payload"]["data"]) for e in client.events
                    if e["event"] == "console:data" and e["payload"].get("sessionId") == session_id).decode(
                        "utf-8", "replace")


def test_socket_serves_during_the_path_probe_and_children_wait_for_its_path(host_root, host_env, start_host):
    need(os.path.exists("/bin/zsh"), "the login shell read is /bin/zsh, which is not installed: run scripts/install-deps")
    gate = os.path.join(host_root, "profile-may-finish")
    tools = os.path.join(host_root, "login-tools")
    write_text(os.path.join(tools, "velkor-login-tool"), "#!/bin/sh\necho found-through-the-login-path\n")
    os.chmod(os.path.join(tools, "velkor-login-tool"), 0o755)
    zdot = os.path.join(host_root, "zdot")
    # The login profile holds the probe until the test opens the gate, then names the tools folder.
    write_text(os.path.join(zdot, ".zprofile"),
               f"while [ ! -e '{gate}' ]; do sleep 0.05; done\nPATH='{tools}':\"$PATH\"\n")
    write_text(os.path.join(zdot, ".zshrc"), "")
    host_env["ZDOTDIR"] = zdot

    host = start_host(host_env)
    client = host.client()
    try:
        # Answered while the profile still waits: nothing but children waits for it.
        assert client.desktop(["system.arch"])["ok"]
        assert not os.path.exists(gate)
        started = client.start_invoke("console_start", {"boardId": "b1", "shell": "sh", "command": "velkor-login-tool"})
        time.sleep(0.2)
        write_text(gate, "")
        reply = client.reply_for(started)
        assert "error" not in reply, reply
        session_id = reply["ok"]["id"]
        deadline = time.monotonic() + 120
        while "found-through-the-login-path" not in console_text(client, session_id) and time.monotonic() < deadline:
            client.invoke("console_list", {})
            time.sleep(0.05)
        assert "found-through-the-login-path" in console_text(client, session_id), host.stderr_lines
    finally:
        if not os.path.exists(gate):
            write_text(gate, "")
        client.close()


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as maps:
        return {os.path.basename(line.split()[-1]) for line in maps if ".so" in line}


def test_first_answer_maps_none_of_the_libraries_bound_on_first_call(host, client):
    assert client.desktop(["system.arch"])["ok"]
    mapped = mapped_libraries(host.proc.pid)
    assert [name for name in BOUND_ON_FIRST_CALL if any(lib.startswith(name) for lib in mapped)] == [], sorted(mapped)


@pytest.mark.parametrize("display, said", [
    (None, "DISPLAY is not set."),
    # A display number no X server of the test run takes.
    (":4093", 'Tried DISPLAY=":4093".'),
])
def test_a_start_without_a_display_names_the_display_it_tried(host_env, start_host, display, said):
    need(not os.path.exists("/tmp/.X11-unix/X4093"), "an X server listens on :4093")
    env = {k: v for k, v in host_env.items() if k not in ("VELKOR_SHELL", "DISPLAY", "WAYLAND_DISPLAY")}
    if display is not None:
        env["DISPLAY"] = display
    host = start_host(env)
    wanted = "[shell] No display could be opened; running headless. " + said
    assert host.saw_stderr(lambda line: line == wanted), host.stderr_lines
    assert [line for line in host.stderr_lines if "running headless" in line] == [wanted]


def test_first_use_of_each_document_folder_removes_what_killed_writes_left(host_root, host_env, start_host):
    for name in ("USERPROFILE", "HOMEDRIVE", "HOMEPATH"):
        host_env.pop(name, None)  # the skill store is under the fixture's HOME
    gone = subprocess.Popen(["true"])
    gone.wait()
    dead, live = gone.pid, os.getpid()  # live: a writer that still runs (this test)
    bank = os.path.join(host_root, "data", "com.velkor.desktop", "memory-bank")
    workspace = os.path.join(host_root, "project", ".velkor")
    skill = os.path.join(host_root, "home", ".velkor", "skills", "user", "review")
    now_ms = int(time.time() * 1000)
    # (folder, name, untouched for more than the ten minutes after which any writer's file is
    # abandoned, kept)
    cases = [
        (bank, f".memories.json.{dead}.{now_ms}.0.tmp", False, False),
        (bank, f".memories.json.{live}.{now_ms}.1.tmp", False, True),  # a live writer's, fresh
        (bank, f".memories.json.{live}.{now_ms}.2.tmp", True, False),  # a live process's, long abandoned
        (bank, ".memories.json.tmp", True, True),  # the user's own files that only look alike
        (bank, f"memories.json.{dead}.1.2.tmp", True, True),
        (bank, f".memories.json.{dead}.1.x.tmp", True, True),
        (workspace, f".state.json.{dead}.{now_ms}.3.tmp", False, False),
        (workspace, f".skills.json.{dead}.{now_ms}.4.tmp", True, False),
        (workspace, f".state.json.{live}.{now_ms}.5.tmp", False, True),
        (workspace, ".state.json.tmp", True, True),
        # A user's file of the same naming beside the documents: the workspace is the user's tree,
        # where only the host's own documents' leftovers go.
        (workspace, f".notes.md.{dead}.1.2.tmp", True, True),
        (skill, f".SKILL.md.{dead}.{now_ms}.6.tmp", False, False),
        (skill, f".SKILL.md.{live}.{now_ms}.7.tmp", False, True),
        (skill, f".draft.md.{dead}.1.2.tmp", True, True),
    ]
    aged = time.time() - 11 * 60
    for folder, name, old, _ in cases:
        path = os.path.join(folder, name)
        write_text(path, "{}")
        if old:
            os.utime(path, (aged, aged))

    c = start_host(host_env).client()
    try:
        assert c.desktop({"command": "memory.loadBank"})["ok"] == []
        assert c.desktop({"command": "workspace.loadState", "payload": {"cwd": os.path.dirname(workspace)}})["ok"] is None
        assert c.desktop({"command": "skills.listFiles", "payload": {"kind": "user"}})["ok"] == []
    finally:
        c.close()
    left = [(os.path.basename(folder), name) for folder, name, _, _ in cases if os.path.exists(os.path.join(folder, name))]
    assert left == [(os.path.basename(folder), name) for folder, name, _, kept in cases if kept]
