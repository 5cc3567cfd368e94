#!/usr/bin/python3
"""A remote "mcp.tool.call" (server-everything's echo over streamable HTTP on loopback) through
the host's socket, warm (a session stored: one POST) and cold (a new session key each time: the
handshake and the call, three POSTs), against the MCP SDK's own client in the same run (warm:
callTool while connected; cold: connect and callTool) and one `curl` POST of the call as the
floor. Each of 100 rounds runs the five in turn, the order reversed every other round; prints the
medians and reports the medians of the per-round ratios:
  host/SDK warm, host/SDK cold   goal <= 1.0
  host/curl warm                 the IPC hop and the host's own work over a bare POST

    bench/mcp_remote.py HOST_BINARY
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from bench_client import Client, SteppedPeer, in_turns, median, report_times, start_host

RUNS = 100
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(REPO, "tests", "mcp", "npm")
EVERYTHING = os.path.join(PEERS, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js")
ECHO = {"name": "echo", "arguments": {"message": "bench"}}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{what} exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{what} did not start")


def timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1000


def call(client, server_id):
    reply = client.desktop({"command": "mcp.tool.call", "payload": {"serverId": server_id, "toolName": "echo",
                                                                   "args": ECHO["arguments"]}})
    if reply.get("ok", {}).get("output") != "Echo: bench":
        sys.exit(f"unexpected reply: {reply}")


def set_server(client, url):
    reply = client.desktop({"command": "mcp.servers.update",
                            "payload": {"servers": {"everything": {"name": "Everything", "url": url}}}})
    if "ok" not in reply:
        sys.exit(f"update failed: {reply}")


def curl_session(url):
    """A session opened with curl, for the floor's POSTs."""
    headers = ["-H", "Content-Type: application/json", "-H", "Accept: application/json, text/event-stream"]
    init = {"jsonrpc": "2.0", "id": "init-1", "method": "initialize",
            "params": {"protocolVersion": "2024-11-05", "capabilities": {},
                       "clientInfo": {"name": "bench", "version": "1"}}}
    out = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", *headers, "--data", json.dumps(init), url],
                         capture_output=True, text=True, check=True).stdout
    session = next(line.split(":", 1)[1].strip() for line in out.splitlines()
                   if line.lower().startswith("mcp-session-id:"))
    headers += ["-H", f"mcp-session-id: {session}", "-H", "mcp-protocol-version: 2024-11-05"]
    note = {"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}}
    subprocess.run(["curl", "-s", "-o", "/dev/null", *headers, "--data", json.dumps(note), url], check=True)
    return headers


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    if not os.path.exists(EVERYTHING):
        sys.exit("MCP test peers are missing: run scripts/install-deps")
    root = tempfile.mkdtemp(prefix="vk-bench-")
    port = free_port()
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    server = subprocess.Popen(["node", EVERYTHING, "streamableHttp"], cwd=root, env=dict(env, PORT=str(port)),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    host = None
    try:
        wait_listening(port, server, "server-everything")
        url = f"http://127.0.0.1:{port}/mcp"
        sock_path = os.path.join(root, "ipc.sock")
        host_env = dict(env, HOME=os.path.join(root, "home"), XDG_DATA_HOME=os.path.join(root, "data"),
                        VELKOR_SHELL="headless", VELKOR_IPC_SOCKET=sock_path, ASAN_OPTIONS="detect_leaks=0")
        os.makedirs(host_env["HOME"])
        host = start_host([binary], host_env, sock_path)
        client = Client(sock_path)

        set_server(client, url)
        call(client, "everything")  # the handshake stores the session
        headers = curl_session(url)
        body = json.dumps({"jsonrpc": "2.0", "id": "call-1", "method": "tools/call", "params": ECHO})
        cold_runs = iter(range(RUNS + 1))

        def host_cold():
            set_server(client, f"{url}?run={next(cold_runs)}")  # a new session key: the full handshake again
            ms = timed(lambda: call(client, "everything"))
            set_server(client, url)  # back to the stored session for the warm calls
            return ms

        sdk = SteppedPeer(["node", os.path.join(REPO, "bench", "mcp_sdk_http.mjs"), url], cwd=PEERS, env=env)
        try:
            host_warm, sdk_warm, cold, sdk_cold, curl = in_turns([
                lambda: timed(lambda: call(client, "everything")),
                lambda: sdk.round("warm")["ms"],
                host_cold,
                lambda: sdk.round("cold")["ms"],
                lambda: timed(lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", *headers, "--data", body, url],
                                                     check=True)),
            ], RUNS)
        finally:
            sdk.close()

        m = median
        print(f"mcp remote tool call, medians of {RUNS} (ms): host warm {m(host_warm):.2f}, host cold "
              f"{m(cold):.2f}, SDK warm {m(sdk_warm):.2f}, SDK cold {m(sdk_cold):.2f}, curl {m(curl):.2f}")
        report_times("mcp remote call warm / SDK client", host_warm, sdk_warm, "ms", 1.0)
        report_times("mcp remote call cold / SDK client", cold, sdk_cold, "ms", 1.0)
        report_times("mcp remote call warm / curl POST", host_warm, curl, "ms", 0)
    finally:
        if host is not None:
            host.terminate()
            host.wait()
        server.kill()
        server.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
