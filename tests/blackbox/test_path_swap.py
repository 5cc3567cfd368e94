"""A folder of the workspace exchanged with a link to an outside folder, over and over by another
process, while a worker reads, writes, edits, lists, deletes and moves files under that folder:
nothing outside is ever read, listed, created, changed or removed. Every call either acts on the
real folder inside the workspace or is refused. Likewise a file exchanged with a link to an outside
file while it is searched."""
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import read_text, write_text

CHANGED = "The path changed while it was being opened; try again."
# Each tool is called for at least this long and until a few calls got through on the real
# folder (a write must find the folder in place at each of its steps), but never longer than the
# bound.
MIN_SECONDS_PER_TOOL = 1.5
MAX_SECONDS_PER_TOOL = 10
WANTED_SUCCESSES = 3

# Exchanges two names with renameat2(RENAME_EXCHANGE) until it is killed: bursts of exchanges as
# fast as they go, each ending with the names as they started, between pauses as long, so that a
# call whose every step falls in a pause can get through. Given a number of seconds, every
# twentieth pause lasts that long: a call that takes longer than a short pause on a busy machine
# still finds the names still now and then.
SWAPPER = r"""
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
hold = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
AT_FDCWD, RENAME_EXCHANGE, BURST = -100, 2, 0.005
print("swapping", flush=True)
bursts = 0
while True:
    end = time.monotonic() + BURST
    while time.monotonic() < end:
        libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
        libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
    bursts += 1
    time.sleep(hold if hold and bursts % 20 == 0 else BURST)
"""


def tool(client, name, args):
    payload = {"workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": name, "args": args}
    return client.desktop({"command": "worker.tool.call", "payload": payload})


def snapshot(folder):
    """Name -> (content, inode, modification time) of every file in the folder."""
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        st = os.lstat(path)
        with open(path, "rb") as f:
            out[name] = (f.read(), st.st_ino, st.st_mtime_ns)
    return out


@pytest.fixture(params=["openat2", "openat-walk"])
def swap_env(request, host_env, host_root):
    # Every root of the worker lies inside the fixture's folder, beside (not around) "outside".
    tmp = os.path.join(host_root, "tmp")
    os.makedirs(tmp)
    host_env["TMPDIR"] = tmp
    if request.param == "openat-walk":
        host_env["VELKOR_TEST_FORCE_OPENAT_WALK"] = "1"
    return host_env


@pytest.fixture
def swap_client(start_host, swap_env):
    c = start_host(swap_env).client()
    yield c
    c.close()


class Swapper:
    """Another process exchanging the real folder and the link under their two names."""

    def __init__(self, real, link, hold=0.0):
        self.real, self.link = real, link
        self.proc = subprocess.Popen([sys.executable, "-c", SWAPPER, real, link, str(hold)], stdout=subprocess.PIPE)
        assert self.proc.stdout.readline() == b"swapping\n"

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        # Put the real folder back under its own name.
        if os.path.islink(self.real):
            os.rename(self.real, self.real + ".tmp")
            os.rename(self.link, self.real)
            os.rename(self.real + ".tmp", self.link)


def test_a_folder_swapped_for_a_link_never_leads_outside(swap_client, host_root):
    ws = os.path.realpath(os.path.join(host_root, "ws"))
    outside = os.path.realpath(os.path.join(host_root, "outside"))
    real = os.path.join(ws, "swap")
    link = os.path.join(ws, "swap-link")
    os.makedirs(real)
    os.makedirs(outside)
    os.symlink(outside, link)
    for name in ("f.txt", "e.txt", "d.txt", "m1.txt", "secret-name.txt"):
        write_text(os.path.join(outside, name), "x outside")
    for name in ("f.txt", "e.txt", "m1.txt"):
        write_text(os.path.join(real, name), "x inside")
    before = snapshot(outside)

    reply = swap_client.desktop({"command": "worker.start", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": ws}})
    assert "ok" in reply, reply

    # The real folder keeps its inode whichever name it has, so its files can be restored by
    # descriptor while the names change.
    real_fd = os.open(real, os.O_RDONLY | os.O_DIRECTORY)
    outcomes = {}

    def restore_deleted():
        fd = os.open("d.txt", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=real_fd)
        os.close(fd)

    def move_args():
        # Moves the inside file on from wherever the last successful move left it.
        try:
            os.stat("m1.txt", dir_fd=real_fd)
            return {"from": "swap/m1.txt", "to": "swap/m2.txt"}
        except FileNotFoundError:
            return {"from": "swap/m2.txt", "to": "swap/m1.txt"}

    calls = {
        "fs.read": lambda: ("fs.read", {"path": "swap/f.txt"}),
        "fs.list": lambda: ("fs.list", {"path": "swap"}),
        "fs.list recursive": lambda: ("fs.list", {"path": "swap", "recursive": True}),
        "fs.grep": lambda: ("fs.grep", {"path": "swap", "pattern": "x"}),
        "fs.grep file": lambda: ("fs.grep", {"path": "swap/f.txt", "pattern": "x"}),
        "fs.write": lambda: ("fs.write", {"path": "swap/w.txt", "content": "written"}),
        "fs.edit": lambda: ("fs.edit", {"path": "swap/e.txt", "old_string": "x", "new_string": "x"}),
        "delete_path": lambda: ("delete_path", {"path": "swap/d.txt"}),
        "move_path": lambda: ("move_path", move_args()),
    }

    swapper = Swapper(real, link)
    try:
        for label, make in calls.items():
            counts = outcomes.setdefault(label, {})
            start = time.monotonic()
            while True:
                elapsed = time.monotonic() - start
                if elapsed > MAX_SECONDS_PER_TOOL or (
                        elapsed > MIN_SECONDS_PER_TOOL and counts.get("ok", 0) >= WANTED_SUCCESSES):
                    break
                if label == "delete_path":
                    restore_deleted()
                name, args = make()
                reply = tool(swap_client, name, args)
                if "ok" in reply:
                    out = reply["ok"]["output"]
                    if label == "fs.read":
                        assert out == "x inside", reply
                    if label.startswith("fs.list"):
                        assert "secret-name.txt" not in out, reply
                    if label.startswith("fs.grep"):
                        assert "outside" not in out and "inside" in out, reply
                    counts["ok"] = counts.get("ok", 0) + 1
                else:
                    error = reply["error"]
                    # Judged while the link stood there, the path leads outside or to nothing;
                    # changed between the judgement and the use, it is refused as changed.
                    allowed = error == CHANGED or "is outside the workspace" in error or (
                        "Failed to resolve" in error and "No such file or directory" in error)
                    assert allowed, reply
                    counts[error] = counts.get(error, 0) + 1
                assert snapshot(outside) == before, (label, reply)
    finally:
        swapper.stop()
        os.close(real_fd)

    assert snapshot(outside) == before
    assert sorted(os.listdir(outside)) == sorted(before)
    # Every tool got through on the real folder at least once: the race was run, not dodged.
    for label, counts in outcomes.items():
        assert counts.get("ok", 0) > 0, (label, outcomes)
    assert read_text(os.path.join(real, "w.txt")) == "written"


# The file searches are raced for at least this long in all, the three tools taking turns, and
# until each found the inside file, but never longer than the bound (a hang's).
FILE_SEARCH_RACE_SECONDS = 20
FILE_SEARCH_RACE_LIMIT_SECONDS = 300
# How long the swapper holds the names still now and then.
FILE_SEARCH_HOLD_SECONDS = 0.5


def test_a_file_swapped_for_a_link_is_never_searched_outside(start_host, host_env, host_root):
    # ripgrep is handed the file the host opened, never its name: a link exchanged into the
    # file's place between the host's checks and ripgrep's open would lead it outside.
    tmp = os.path.join(host_root, "tmp")
    os.makedirs(tmp)
    host_env["TMPDIR"] = tmp
    client = start_host(host_env).client()
    ws = os.path.realpath(os.path.join(host_root, "ws"))
    outside = os.path.realpath(os.path.join(host_root, "outside"))
    real = os.path.join(ws, "f.txt")
    link = os.path.join(ws, "f-link")
    write_text(real, "needle inside\n")
    write_text(os.path.join(outside, "secret.txt"), "needle SECRET-OUTSIDE\n")
    os.symlink(os.path.join(outside, "secret.txt"), link)
    reply = client.desktop({"command": "worker.start", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": ws}})
    assert "ok" in reply, reply

    calls = [
        ("grep_text", {"path": "f.txt", "pattern": "needle"}),
        ("fs.grep", {"path": "f.txt", "pattern": "needle"}),
        ("fs.search", {"path": "f.txt", "query": "needle", "mode": "text"}),
    ]
    outcomes = {name: {} for name, _ in calls}
    swapper = Swapper(real, link, FILE_SEARCH_HOLD_SECONDS)
    try:
        start = time.monotonic()
        turn = 0
        while True:
            elapsed = time.monotonic() - start
            found = all(counts.get("found", 0) > 0 for counts in outcomes.values())
            if (found and elapsed >= FILE_SEARCH_RACE_SECONDS) or elapsed >= FILE_SEARCH_RACE_LIMIT_SECONDS:
                break
            name, args = calls[turn % len(calls)]
            turn += 1
            reply = tool(client, name, args)
            counts = outcomes[name]
            if "ok" in reply:
                assert "SECRET-OUTSIDE" not in json.dumps(reply), (name, reply)
                if reply["ok"]["output"]:
                    assert reply["ok"]["output"] == real + ":1:needle inside", (name, reply)
                    counts["found"] = counts.get("found", 0) + 1
                else:
                    counts["nothing"] = counts.get("nothing", 0) + 1
            else:
                error = reply["error"]
                allowed = error == CHANGED or "is outside the workspace" in error or (
                    "Failed to resolve" in error and "No such file or directory" in error)
                assert allowed, (name, reply)
                counts[error] = counts.get(error, 0) + 1
    finally:
        swapper.stop()
        client.close()
    # Every tool found the inside file through the race: the race was run, not dodged.
    for name, counts in outcomes.items():
        assert counts.get("found", 0) > 0, (name, outcomes)
