#!/usr/bin/python3
"""One browser tool call ("browser.tab_list", a no-op on the pure Camoufox double) three ways
against the same bridge: the front end's `browser_mcp_call` through the host's socket, a worker's
"browser_mcp_call" through `desktop_invoke` "worker.tool.call", and direct POST "/tool" requests
to the bridge over one kept-alive loopback connection (its port from its command line, its token
from /proc/<pid>/environ). Each road runs in pairs with a direct request, alternately first;
prints the median and p99 of 2,000 calls each and reports the median of the per-pair ratios:
  IPC call / direct      goal <= 2.5x, and under 5 ms
  worker call / direct

    bench/browser_call.py HOST_BINARY [CALLS]
"""
import http.client
import json
import os
import shutil
import sys
import tempfile
import time

from bench_client import Client, alternate, report_times, start_host, stop_host

CALLS = 2000
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PURE_DOUBLE = os.path.join(REPO, "tests", "browser", "doubles", "pure")


def proc_bytes(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return b""


def find_bridge(home, session):
    """(pid, port, token) of the bridge of that session id started by the host with that HOME."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        argv = proc_bytes(entry, "cmdline").split(b"\0")
        if not any(arg.endswith(b"camoufox_bridge.py") for arg in argv):
            continue
        env = dict(v.decode("utf-8", "replace").split("=", 1) for v in proc_bytes(entry, "environ").split(b"\0")
                   if b"=" in v)
        if env.get("HOME") != home or env.get("VELKOR_CAMOUFOX_SESSION_ID") != session:
            continue
        port = int(argv[argv.index(b"--port") + 1])
        return int(entry), port, env["VELKOR_CAMOUFOX_TOKEN"]
    sys.exit(f"no bridge process found for {session}")


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def median_p99(samples):
    ordered = sorted(samples)
    return ordered[len(ordered) // 2], ordered[max(0, int(len(ordered) * 0.99) - 1)]


def checked(reply):
    if "ok" not in reply or reply["ok"].get("ok") is not True:
        sys.exit(f"a call failed: {reply}")


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    binary = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) == 3 else CALLS
    root = tempfile.mkdtemp(prefix="vk-bench-")
    host = None
    try:
        sock_path = os.path.join(root, "ipc.sock")
        home = os.path.join(root, "home")
        workspace = os.path.join(home, "ws")
        os.makedirs(workspace)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(root, "data"), VELKOR_SHELL="headless",
                   VELKOR_IPC_SOCKET=sock_path, ASAN_OPTIONS="detect_leaks=0", VELKOR_CAMOUFOX_PYTHON="/usr/bin/python3",
                   PYTHONPATH=PURE_DOUBLE)
        env.pop("VELKOR_CAMOUFOX_RUNTIME_DIR", None)
        host = start_host([binary], env, sock_path)
        client = Client(sock_path)

        # The worker's bridge, "velkor-managed-b1", serves all three roads.
        reply = client.desktop({"command": "worker.start", "payload": {
            "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}})
        if "ok" not in reply:
            sys.exit(f"worker.start failed: {reply}")
        worker_request = {"command": "worker.tool.call", "payload": {
            "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "browser_mcp_call",
            "args": {"toolName": "browser.tab_list", "args": {}}}}
        checked(client.desktop(worker_request))
        _, port, token = find_bridge(home, "velkor-managed-b1")

        ipc_args = {"sessionId": "velkor-managed-b1", "toolName": "browser.tab_list", "args": {}}
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        body = json.dumps({"args": {}, "toolName": "browser.tab_list"})
        headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}

        def direct_call():
            connection.request("POST", "/tool", body, headers)
            answer = json.loads(connection.getresponse().read())
            if answer.get("ok") is not True:
                sys.exit(f"a direct call failed: {answer}")

        ipc, ipc_direct = alternate(lambda: timed(lambda: checked(client.invoke("browser_mcp_call", ipc_args))),
                                    lambda: timed(direct_call), calls, warmup=20)
        worker, worker_direct = alternate(lambda: timed(lambda: checked(client.desktop(worker_request))),
                                          lambda: timed(direct_call), calls, warmup=20)
        connection.close()

        print(f"browser.tab_list, {calls} calls each (median / p99):")
        for name, samples in [("IPC browser_mcp_call", ipc), ("worker browser_mcp_call", worker),
                              ("direct /tool", ipc_direct + worker_direct)]:
            median, p99 = median_p99(samples)
            print(f"  {name:<24} {median * 1000:8.3f} ms  {p99 * 1000:8.3f} ms")
        report_times("browser_mcp_call IPC / direct /tool", ipc, ipc_direct, "ms", 2.5, scale=1000)
        report_times("browser_mcp_call worker / direct /tool", worker, worker_direct, "ms", 0, scale=1000)
    finally:
        if host is not None:
            stop_host(host)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
