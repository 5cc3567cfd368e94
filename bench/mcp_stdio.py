#!/usr/bin/python3
"""One MCP stdio tool call round trip, a fresh server per call: the host's "mcp.tool.call" of
server-everything's echo tool through its socket, against the MCP SDK's own client doing the same
(bench/mcp_sdk_stdio.mjs: spawn, connect, callTool, close, timed inside Node), plus a floor driver
without any host (spawn, initialize, initialized, tools/call, kill) against server-everything and
against a tiny compiled echo server. Each of 21 rounds runs the five in turn, the order reversed
every other round; prints the medians and reports the medians of the per-round ratios:
  host / SDK on server-everything            goal <= 0.8
  host / floor on server-everything
  host / floor on the compiled echo server   (and host - floor printed: goal under 2 ms)

    bench/mcp_stdio.py HOST_BINARY ECHO_SERVER_BINARY
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from bench_client import Client, SteppedPeer, in_turns, median, report_times, start_host

RUNS = 21
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NPM = os.path.join(REPO, "tests", "mcp", "npm")
EVERYTHING = [shutil.which("node") or "node",
              os.path.join(NPM, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js"),
              "stdio"]


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def read_reply(stream, want_id):
    """Lines until the reply with that id (notifications and logging are passed over)."""
    while True:
        line = stream.readline()
        if not line:
            sys.exit("the server closed its output before replying")
        message = json.loads(line)
        if message.get("id") == want_id:
            return message


def floor_call(argv):
    """The least any client must do for one call over a fresh server."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)

    def send(message):
        proc.stdin.write((json.dumps(message) + "\n").encode())
        proc.stdin.flush()

    try:
        send({"jsonrpc": "2.0", "id": "init-1", "method": "initialize", "params": {
            "protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "floor", "version": "1"}}})
        read_reply(proc.stdout, "init-1")
        send({"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}})
        send({"jsonrpc": "2.0", "id": "call-1", "method": "tools/call",
              "params": {"name": "echo", "arguments": {"message": "hi"}}})
        reply = read_reply(proc.stdout, "call-1")
        if reply["result"]["content"][0]["text"] != "Echo: hi":
            sys.exit(f"floor call failed: {reply}")
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, echo_server = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not os.path.exists(EVERYTHING[1]):
        sys.exit("server-everything is not installed: run scripts/install-deps")
    root = tempfile.mkdtemp(prefix="vk-bench-")
    host = None
    try:
        sock_path = os.path.join(root, "ipc.sock")
        env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "data"),
                   VELKOR_SHELL="headless", VELKOR_IPC_SOCKET=sock_path, ASAN_OPTIONS="detect_leaks=0")
        runtime = os.path.join(root, "data", "com.velkor.desktop", "runtime")
        os.makedirs(runtime)
        with open(os.path.join(runtime, "mcp.json"), "w", encoding="utf-8") as f:
            json.dump({"mcpServers": {
                "everything": {"command": EVERYTHING[0], "args": EVERYTHING[1:]},
                "echo": {"command": echo_server},
            }}, f)
        host = start_host([binary], env, sock_path)
        client = Client(sock_path)

        def host_call(server_id):
            reply = client.desktop({"command": "mcp.tool.call", "payload": {
                "serverId": server_id, "toolName": "echo", "args": {"message": "hi"}}})
            if (reply.get("ok") or {}).get("output") != "Echo: hi":
                sys.exit(f"host call failed: {str(reply)[:300]}")

        sdk = SteppedPeer(["node", os.path.join(REPO, "bench", "mcp_sdk_stdio.mjs"), *EVERYTHING], cwd=NPM)
        try:
            host_everything, sdk_everything, floor_everything, host_echo, floor_echo = in_turns([
                lambda: timed(lambda: host_call("everything")),
                lambda: sdk.round()["seconds"],
                lambda: timed(lambda: floor_call(EVERYTHING)),
                lambda: timed(lambda: host_call("echo")),
                lambda: timed(lambda: floor_call([echo_server])),
            ], RUNS)
        finally:
            sdk.close()
        med = median
        print(f"MCP stdio call round trip, medians of {RUNS}: server-everything host "
              f"{med(host_everything) * 1000:.1f} ms, SDK {med(sdk_everything) * 1000:.1f} ms, floor "
              f"{med(floor_everything) * 1000:.1f} ms; compiled echo server host {med(host_echo) * 1000:.2f} ms, "
              f"floor {med(floor_echo) * 1000:.2f} ms")
        print(f"host - floor (compiled echo server) = {(med(host_echo) - med(floor_echo)) * 1000:.2f} ms "
              "(goal under 2 ms)")
        report_times("mcp stdio call, server-everything / SDK client", host_everything, sdk_everything, "ms", 0.8,
                     scale=1000)
        report_times("mcp stdio call, server-everything / floor driver", host_everything, floor_everything, "ms", 0,
                     scale=1000)
        report_times("mcp stdio call, compiled echo / floor driver", host_echo, floor_echo, "ms", 0, scale=1000)
    finally:
        if host is not None:
            host.terminate()
            host.wait(10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
