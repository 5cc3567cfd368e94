#!/usr/bin/python3
"""The router's "desktop.listWindows" through the host's socket against `wmctrl -l`, on one Xvfb
(1920x1080x24) with openbox and 50 xmessage windows. Both read the window manager's client list
and each window's title from the same server; wmctrl pays a process start per run, the host one IPC
round trip and a JSON answer. Runs 200 pairs alternately and reports the medians and the median
of the per-pair ratios host / wmctrl (goal <= 1).

    bench/x11_windows.py HOST_BINARY
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench_client import Client, alternate, report_times, start_host, stop_host
from x11_capture import start_xvfb

RUNS = 200
WINDOWS = 50


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def wait_for(check, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            sys.exit(f"{what} did not happen in {timeout}s")
        time.sleep(0.05)


def main():
    binary = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vk-bench-")
    procs = []
    host = None
    try:
        server, display = start_xvfb()
        procs.append(server)
        xenv = dict(os.environ, DISPLAY=display, HOME=root, XDG_CONFIG_HOME=os.path.join(root, "config"))
        xenv.pop("WAYLAND_DISPLAY", None)

        def root_says(name):
            run = subprocess.run(["xprop", "-root", name], env=xenv, capture_output=True, text=True)
            return "window id" in run.stdout

        procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=xenv, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: root_says("_NET_SUPPORTING_WM_CHECK"), "openbox start")
        for i in range(WINDOWS):
            procs.append(subprocess.Popen(["xmessage", "-title", f"bench window {i}", "-geometry", f"+{i * 20}+{i * 10}",
                                           f"window {i}"], env=xenv, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        def wmctrl(check=True):
            return subprocess.run(["wmctrl", "-l"], env=xenv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  check=check).stdout

        # Until openbox publishes its client list, wmctrl fails rather than lists nothing.
        wait_for(lambda: wmctrl(check=False).count(b"bench window") == WINDOWS, f"{WINDOWS} windows mapped")

        sock = os.path.join(root, "ipc.sock")
        env = dict(xenv, XDG_DATA_HOME=os.path.join(root, "data"), VELKOR_IPC_SOCKET=sock, VELKOR_SHELL="headless")
        host = start_host([binary, "--headless"], env, sock)
        client = Client(sock)
        reply = client.desktop({"command": "desktop.listWindows"})
        listed = reply.get("ok", {}).get("windows", [])
        if sum(1 for w in listed if w["title"].startswith("bench window")) != WINDOWS:
            sys.exit(f"desktop.listWindows did not list the {WINDOWS} windows: {str(reply)[:300]}")

        host_times, wmctrl_times = alternate(lambda: timed(lambda: client.desktop({"command": "desktop.listWindows"})),
                                             lambda: timed(wmctrl), RUNS)
        report_times(f"desktop.listWindows, {WINDOWS} windows / wmctrl -l", host_times, wmctrl_times, "ms", 1,
                     scale=1000)
    finally:
        if host is not None:
            stop_host(host)
        for proc in reversed(procs):
            proc.kill()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
