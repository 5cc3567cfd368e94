#!/usr/bin/python3
"""The worker tool "git_status" through the host's socket, contained (the worker's "shell" denied,
"git" granted) against the same call with shell granted, in the same run, in a repository whose
ignored build folder holds 40,000 folders. Each of 15 rounds runs the two in turn, the order
reversed every other round. The containment's cost should follow what a run changes, not the size
of the workspace: the goal is contained <= 3 x granted + 0.3 s, reported as the ratio
(contained - 0.3 s) / granted against a goal of 3.

Then one contained call in a workspace of 300,000 folders, which must be answered (not refused
for its size); its time is reported against the granted call in that workspace.

Then "git_command" with "gc" in a repository of 20,000 commits, contained against granted, 5
rounds in turn: the contained gc's new pack is verified and indexed by the host before it is
taken, and the goal is contained <= 2 x granted + 1 s, reported as (contained - 1 s) / granted
against a goal of 2.

    bench/contained_git.py HOST_BINARY
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench_client import Client, median, paired_ratio, report_row, start_host, stop_host

RUNS = 15
GC_RUNS = 5
GC_ALLOWANCE = 1.0  # seconds a contained gc may take beyond twice the granted one
GC_COMMITS = 20000
FIXED_ALLOWANCE = 0.3  # seconds the contained call may take beyond three times the granted one
IDS = {"workerId": "w1", "managerId": "m1", "boardId": "b1"}


def make_folders(under, count):
    """`count` folders under `under`, in rows of 200, each holding one small file."""
    rows = (count + 199) // 200
    made = 0
    for row in range(rows):
        for column in range(min(200, count - made)):
            folder = os.path.join(under, f"r{row:04d}", f"c{column:03d}")
            os.makedirs(folder)
            with open(os.path.join(folder, "o"), "w", encoding="ascii") as f:
                f.write("x\n")
            made += 1


def git(cwd, *args):
    subprocess.run(["git", "-c", "user.name=b", "-c", "user.email=b@example.test", *args], cwd=cwd, check=True,
                   capture_output=True)


def make_repository(path, folders):
    os.makedirs(path)
    git(path, "init", "-q")
    with open(os.path.join(path, ".gitignore"), "w", encoding="ascii") as f:
        f.write("build/\n")
    with open(os.path.join(path, "a.txt"), "w", encoding="ascii") as f:
        f.write("one\n")
    git(path, "add", ".")
    git(path, "commit", "-qm", "first")
    make_folders(os.path.join(path, "build"), folders)


def make_history(path, commits):
    """A repository of `commits` commits on main, each changing one of 200 files, by fast-import."""
    os.makedirs(path)
    git(path, "init", "-q", "-b", "main")
    stream = []
    for i in range(1, commits + 1):
        data, message = f"line {i}\n", f"c{i}\n"
        stream.append(f"commit refs/heads/main\nmark :{i}\ncommitter B <b@example.test> {1700000000 + i} +0000\n"
                      f"data {len(message)}\n{message}")
        if i > 1:
            stream.append(f"from :{i - 1}\n")
        stream.append(f"M 100644 inline f{i % 200}.txt\ndata {len(data)}\n{data}\n")
    subprocess.run(["git", "fast-import", "--quiet"], cwd=path, input="".join(stream).encode(), check=True)
    git(path, "reset", "-q", "--hard", "main")


class Worker:
    def __init__(self, client, workspace):
        self.client = client
        self.workspace = workspace
        reply = client.desktop({"command": "worker.start", "payload": dict(IDS, workspaceRoot=workspace)})
        if "ok" not in reply:
            sys.exit(f"worker.start failed: {str(reply)[:300]}")

    def shell(self, state):
        reply = self.client.desktop({"command": "permissions.update",
                                     "payload": {"permissions": {"shell": state, "git": "granted"}}})
        if (reply.get("ok") or {}).get("shell") != state:
            sys.exit(f"permissions.update failed: {str(reply)[:300]}")

    def status(self):
        start = time.perf_counter()
        reply = self.client.desktop({"command": "worker.tool.call",
                                     "payload": dict(IDS, toolName="git_status", args={})})
        took = time.perf_counter() - start
        result = reply.get("ok") or {}
        if result.get("ok") is not True:
            sys.exit(f"git_status failed: {str(reply)[:400]}")
        return took

    def gc(self):
        start = time.perf_counter()
        reply = self.client.desktop({"command": "worker.tool.call",
                                     "payload": dict(IDS, toolName="git_command", args={"command": "gc -q"})})
        took = time.perf_counter() - start
        result = reply.get("ok") or {}
        if result.get("ok") is not True:
            sys.exit(f"git gc failed: {str(reply)[:400]}")
        return took


def timed_pair(worker, samples, order):
    for state in order:
        worker.shell(state)
        samples[state].append(worker.status())


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vk-bench-git-")
    host = None
    try:
        sock_path = os.path.join(root, "ipc.sock")
        home = os.path.join(root, "home")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(root, "data"), VELKOR_SHELL="headless",
                   VELKOR_IPC_SOCKET=sock_path, ASAN_OPTIONS="detect_leaks=0")
        workspace = os.path.join(home, "ws")
        make_repository(workspace, 40000)
        host = start_host([binary], env, sock_path)
        worker = Worker(Client(sock_path), workspace)
        samples = {"granted": [], "denied": []}
        timed_pair(worker, samples, ("granted", "denied"))  # warm-up: the page cache and git's index
        samples = {"granted": [], "denied": []}
        for i in range(RUNS):
            timed_pair(worker, samples, ("granted", "denied") if i % 2 == 0 else ("denied", "granted"))
        granted, denied = median(samples["granted"]), median(samples["denied"])
        print(f"git_status, 40,000 ignored folders: granted {granted * 1000:.1f} ms, contained {denied * 1000:.1f} ms")
        allowed = [max(d - FIXED_ALLOWANCE, 0.0) for d in samples["denied"]]
        report_row("contained git_status, 40,000 ignored folders (contained - 0.3 s) / granted", denied * 1000,
                   granted * 1000, "ms", paired_ratio(allowed, samples["granted"]), 3.0)

        # A workspace of 300,000 folders is answered, not refused for its size.
        stop_host(host)
        host = None
        if os.path.exists(sock_path):
            os.unlink(sock_path)
        shutil.rmtree(workspace)
        make_repository(workspace, 300000)
        host = start_host([binary], env, sock_path)
        worker = Worker(Client(sock_path), workspace)
        large = {"granted": [], "denied": []}
        for i in range(3):
            timed_pair(worker, large, ("granted", "denied") if i % 2 == 0 else ("denied", "granted"))
        g, d = median(large["granted"]), median(large["denied"])
        print(f"git_status, 300,000 folders: granted {g * 1000:.1f} ms, contained {d * 1000:.1f} ms (answered)")
        report_row("contained git_status, 300,000 folders answered, contained / granted", d * 1000, g * 1000, "ms",
                   paired_ratio(large["denied"], large["granted"]))

        # A gc of 20,000 commits: the contained one's pack verified and indexed by the host.
        stop_host(host)
        host = None
        if os.path.exists(sock_path):
            os.unlink(sock_path)
        shutil.rmtree(workspace)
        make_history(workspace, GC_COMMITS)
        host = start_host([binary], env, sock_path)
        worker = Worker(Client(sock_path), workspace)
        gc = {"granted": [], "denied": []}
        for i in range(GC_RUNS):
            for state in ("granted", "denied") if i % 2 == 0 else ("denied", "granted"):
                worker.shell(state)
                gc[state].append(worker.gc())
        g, d = median(gc["granted"]), median(gc["denied"])
        print(f"git gc, 20,000 commits: granted {g * 1000:.1f} ms, contained {d * 1000:.1f} ms")
        report_row("contained git gc, 20,000 commits (contained - 1 s) / granted", d * 1000, g * 1000, "ms",
                   paired_ratio([max(x - GC_ALLOWANCE, 0.0) for x in gc["denied"]], gc["granted"]), 2.0)
    finally:
        if host is not None:
            stop_host(host)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
