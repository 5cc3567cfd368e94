#!/usr/bin/python3
"""The worker tool "fetch" (max_chars 40000) through the host's socket, of a 10 MB and a
40,000-byte file from a local server, against `curl -s -o /dev/null` of the same files in the same
run. Runs in a private network namespace (it re-runs itself under `unshare --net --mount`, so it
needs root), with the server on a documentation address that the fetch guard admits. Each of 30
rounds runs the four (host and curl, each file) in turn, the order reversed every other round;
prints the medians and reports three rows, each the median of the per-round ratios:
  host(10 MB) / host(40 KB)            goal <= 1.2: the read bound makes the size irrelevant
  host(10 MB) / curl(40 KB, transfer)  goal <= 2: one IPC hop and JSON over a bare transfer
  host(10 MB) / curl(10 MB, wall)      expected far under 1

    bench/fetch.py HOST_BINARY
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from bench_client import Client, median, paired_ratio, report_row, serve_files, start_host

RUNS = 30
ADDRESS = "203.0.113.10"
FILES = {"/10m": b"a" * (10 * 1000 * 1000), "/40k": b"b" * 40000}


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def inside(binary):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", ADDRESS + "/32", "dev", "lo"], check=True)
    root = tempfile.mkdtemp(prefix="vk-bench-")
    httpd, base = serve_files(ADDRESS, FILES)
    host = None
    try:
        sock_path = os.path.join(root, "ipc.sock")
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "data"),
                   VELKOR_SHELL="headless", VELKOR_IPC_SOCKET=sock_path, ASAN_OPTIONS="detect_leaks=0")
        os.makedirs(os.path.join(env["HOME"], "ws"))
        host = start_host([binary], env, sock_path)
        client = Client(sock_path)
        ids = {"workerId": "w1", "managerId": "m1", "boardId": "b1"}
        client.desktop({"command": "worker.start", "payload": dict(ids, workspaceRoot=os.path.join(env["HOME"], "ws"))})

        def host_run(path):
            reply = client.desktop({"command": "worker.tool.call", "payload": dict(
                ids, toolName="fetch", args={"url": base + path, "max_chars": 40000})})
            result = reply.get("ok") or {}
            if result.get("ok") is not True or len(result.get("text", "")) != 40000:
                sys.exit(f"fetch failed: {str(reply)[:300]}")

        curl_transfer = {"/10m": [], "/40k": []}

        def curl_run(path):
            out = subprocess.run(["curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{time_total}",
                                  base + path], check=True, capture_output=True, text=True).stdout
            curl_transfer[path].append(float(out))

        host_times = {"/10m": [], "/40k": []}
        curl_wall = {"/10m": [], "/40k": []}
        steps = []
        for path in FILES:
            steps.append(lambda path=path: host_times[path].append(timed(lambda: host_run(path))))
            steps.append(lambda path=path: curl_wall[path].append(timed(lambda: curl_run(path))))
        for step in steps:  # warm-up
            step()
        for times in (host_times, curl_wall, curl_transfer):
            for samples in times.values():
                samples.clear()
        for i in range(RUNS):
            for step in (steps if i % 2 == 0 else reversed(steps)):
                step()
        h10, h40 = median(host_times["/10m"]), median(host_times["/40k"])
        c10w, c40w = median(curl_wall["/10m"]), median(curl_wall["/40k"])
        c10t, c40t = median(curl_transfer["/10m"]), median(curl_transfer["/40k"])
        print(f"fetch (max_chars 40000), medians of {RUNS}: host 10 MB {h10 * 1000:.2f} ms, host 40 KB "
              f"{h40 * 1000:.2f} ms; curl 10 MB {c10t * 1000:.2f} ms transfer / {c10w * 1000:.2f} ms wall, "
              f"curl 40 KB {c40t * 1000:.2f} ms transfer / {c40w * 1000:.2f} ms wall")
        report_row("fetch 10 MB / fetch 40 KB", h10 * 1000, h40 * 1000, "ms",
                   paired_ratio(host_times["/10m"], host_times["/40k"]), 1.2)
        report_row("fetch 10 MB / curl 40 KB transfer", h10 * 1000, c40t * 1000, "ms",
                   paired_ratio(host_times["/10m"], curl_transfer["/40k"]), 2)
        report_row("fetch 10 MB / curl 10 MB wall", h10 * 1000, c10w * 1000, "ms",
                   paired_ratio(host_times["/10m"], curl_wall["/10m"]), 0)
    finally:
        if host is not None:
            host.terminate()
            host.wait(10)
        httpd.shutdown()
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if os.environ.get("VELKOR_FETCH_BENCH_NETNS") != "1":
        env = dict(os.environ, VELKOR_FETCH_BENCH_NETNS="1")
        argv = ["unshare", "--net", "--mount", sys.executable, os.path.abspath(__file__), sys.argv[1]]
        sys.exit(subprocess.run(argv, env=env).returncode)
    inside(sys.argv[1])


if __name__ == "__main__":
    main()
