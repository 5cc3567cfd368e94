#!/usr/bin/python3
"""The GTK host on Xvfb with openbox, against peers measured in the same run:

1. round trip of `desktop_invoke` "system.arch" from a page through the window's bridge, against
   the same call from a socket client of the same host, in samples of 20 calls taken in turns
   (the page's sample, then the client's, alternately first); goal within 3x;
2. time from exec to the main window mapped, against a bare GTK window with a WebKitGTK view of a
   blank page (bench/gtk_blank_view), in runs alternately first; goal within 1.5x.
Each row's ratio is the median of the per-pair ratios.

    bench/gtk_bridge.py HOST_BINARY BLANK_VIEW_BINARY [BRIDGE_HOST_BINARY]

The bridge part needs a host built with VELKOR_TEST_HOOKS (the bench page is served from a folder):
BRIDGE_HOST_BINARY when given, else HOST_BINARY; without the hooks it says it was not measured.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench_client import Client, alternate, median, report_times

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = 9
SAMPLES = 30  # as the page takes them
PER_SAMPLE = 20


def wait_for(check, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.005)
    raise SystemExit("timed out")


def start_desktop():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        display = ":" + f.readline().strip()
    env = dict(os.environ, DISPLAY=display, WEBKIT_DISABLE_DMABUF_RENDERER="1", NO_AT_BRIDGE="1")
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: subprocess.run(["wmctrl", "-m"], env=env, capture_output=True).returncode == 0)
    return env, [wm, xvfb]


def mapped(env, title):
    out = subprocess.run(["wmctrl", "-l"], env=env, capture_output=True, text=True).stdout
    return any(line.split(None, 3)[3:] == [title] for line in out.splitlines())


def time_to_map(argv, env, title):
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: mapped(env, title))
    elapsed = time.monotonic() - start
    proc.terminate()
    proc.wait(10)
    wait_for(lambda: not mapped(env, title))
    return elapsed



def host_env(base, root):
    env = dict(base, HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "data"),
               VELKOR_IPC_SOCKET=os.path.join(root, "ipc.sock"), ASAN_OPTIONS="detect_leaks=0")
    env.pop("VELKOR_SHELL", None)
    env.pop("XDG_RUNTIME_DIR", None)
    os.makedirs(env["HOME"], exist_ok=True)
    return env


def bridge_round_trip(host, env, root):
    env = dict(env, VELKOR_TEST_DIST_DIR=os.path.join(HERE, "gtk_bridge_page"))
    proc = subprocess.Popen([host], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: os.path.exists(env["VELKOR_IPC_SOCKET"]))
        client = Client(env["VELKOR_IPC_SOCKET"])
        load = {"command": "agent.loadState", "payload": {"agentId": "bridge-bench"}}
        try:
            wait_for(lambda: client.desktop(load).get("ok"), timeout=30)
        except SystemExit:
            return None  # a host without test hooks serves its own front end, not the bench page
        for _ in range(30):
            client.desktop({"command": "system.arch"})

        def page_sample(turn):
            client.desktop({"command": "agent.saveState", "payload": {"agentId": "bridge-turn",
                                                                      "state": {"turn": turn}}})
            state = wait_for(lambda: (lambda s: s if len(s.get("samples", [])) > turn else None)(
                client.desktop(load).get("ok") or {}), timeout=60)
            return state["samples"][turn]

        def socket_sample():
            start = time.perf_counter()
            for _ in range(PER_SAMPLE):
                client.desktop({"command": "system.arch"})
            return (time.perf_counter() - start) * 1000 / PER_SAMPLE

        turns = iter(range(SAMPLES))
        return alternate(lambda: page_sample(next(turns)), socket_sample, SAMPLES, warmup=0)
    finally:
        proc.terminate()
        proc.wait(10)


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    host, blank = sys.argv[1], sys.argv[2]
    bridge_host = sys.argv[3] if len(sys.argv) == 4 else host
    env, procs = start_desktop()
    root = tempfile.mkdtemp(prefix="vk-bench-")
    try:
        henv = host_env(env, root)
        measured = bridge_round_trip(bridge_host, henv, root)
        if measured is None:
            print("gtk bridge round trip: not measured (the host was built without VELKOR_TEST_HOOKS)")
        else:
            page_ms, socket_ms = measured
            print(f"gtk bridge round trip: page {median(page_ms):.3f} ms, socket client {median(socket_ms):.3f} ms")
            report_times("gtk bridge system.arch / socket client", page_ms, socket_ms, "ms", 3)
        runs = iter(range(RUNS + 1))
        host_times, blank_times = alternate(
            lambda: time_to_map([host], host_env(env, os.path.join(root, f"run{next(runs)}")), "Velkor"),
            lambda: time_to_map([blank], env, "Blank view"), RUNS)
        print(f"gtk start to main window mapped: host {median(host_times) * 1000:.0f} ms, "
              f"bare WebKitGTK window {median(blank_times) * 1000:.0f} ms")
        report_times("gtk start to main window mapped / bare WebKitGTK", host_times, blank_times, "ms", 1.5,
                     scale=1000)
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait(10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
