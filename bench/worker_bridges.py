#!/usr/bin/python3
"""What the worker's bridges add over the host's own front-end roads, on one release host with a
private Xvfb 1920x1080x24, openbox and one recorder window holding the keyboard focus (the rig of
bench/x11_input.py). Each road is run alternately with its floor (A, B, A, B...):
  (a) "worker.tool.call" "mcp.call" against the router's "mcp.tool.call", the same stdio server
      (bench/mcp_echo_server) and tool "echo"; medians of 200, goal <= 1.1x
  (b) "worker.tool.call" "browser_mcp_call" "browser.snapshot" against the IPC `browser_mcp_call`
      on the same Personal Chrome session (Debian's chromium, chrome-devtools-mcp); medians of 100,
      goal <= 1.1x
  (c) "worker.tool.call" "press_keys" ["a"] to the recorder's KeyPress, against `xdotool key a`;
      medians of 200, goal <= 0.5x
The worker has taken over live input; each road starts with untimed warm-up calls.

    bench/worker_bridges.py HOST_BINARY RECORDER_BINARY
"""
import http.server
import os
import sys
import threading
import time

from bench_client import alternate, report_times, start_chromium
from x11_input import bench_desktop, now_ms, xdotool_latency

WORKER = "bench"
IDS = {"workerId": WORKER, "managerId": "m1", "boardId": "b1"}
MCP_RUNS = 200
SNAPSHOT_RUNS = 100
KEY_RUNS = 200
WARMUP = 5
PAGE = (b"<!doctype html><html><head><title>bench page</title></head><body><h1>Bench page</h1>"
        b"<button>Go</button><label>Name <input></label><ul>" +
        b"".join(b"<li><a href='#%d'>item %d</a></li>" % (i, i) for i in range(20)) + b"</ul></body></html>")


def answered(reply, what):
    answer = reply.get("ok")
    if not isinstance(answer, dict) or answer.get("ok") is not True:
        sys.exit(f"{what} failed: {str(reply)[:400]}")
    return answer


def tool(client, name, args):
    return client.desktop({"command": "worker.tool.call", "payload": dict(IDS, toolName=name, args=args)})


def timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1000.0


def ready_worker(client, root):
    workspace = os.path.join(root, "workspace")
    os.makedirs(workspace, exist_ok=True)
    for request in (
            {"command": "permissions.update", "payload": {"permissions": {
                "desktopInput": "granted", "mcpServers": "granted", "browserAutomation": "granted"}}},
            {"command": "worker.start", "payload": dict(IDS, workspaceRoot=workspace, browserMode="user-chrome")},
            {"command": "worker.input.takeover", "payload": {"workerId": WORKER, "enabled": True}}):
        if "ok" not in client.desktop(request):
            sys.exit(f"{request['command']} failed")


def mcp_road(client, echo_server):
    reply = client.desktop({"command": "mcp.servers.update", "payload": {"servers": {
        "echo": {"name": "Echo", "command": echo_server}}}})
    if "ok" not in reply:
        sys.exit(f"mcp.servers.update failed: {str(reply)[:300]}")
    args = {"message": "hi"}

    def worker():
        return timed(lambda: answered(tool(client, "mcp.call", {"serverId": "echo", "toolName": "echo",
                                                                 "arguments": args}), "mcp.call"))

    def router():
        return timed(lambda: answered(client.desktop({"command": "mcp.tool.call", "payload": {
            "serverId": "echo", "toolName": "echo", "args": args}}), "mcp.tool.call"))

    ours, theirs = alternate(worker, router, MCP_RUNS, warmup=WARMUP)
    report_times('worker "mcp.call" vs router "mcp.tool.call", stdio echo', ours, theirs, "ms", 1.1)


def serve_page():
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/page.html"


def browser_road(client):
    server, url = serve_page()
    try:
        # The worker's first call starts its Personal Chrome session; the IPC call then uses it.
        answered(tool(client, "browser_mcp_call", {"toolName": "browser.navigate", "args": {"url": url}}), "navigate")
        status = client.invoke("browser_mcp_status", {"sessionId": "b1::" + WORKER})
        if not (status.get("ok") or {}).get("running"):
            sys.exit(f"the worker's Personal Chrome session is not running: {str(status)[:300]}")

        def worker():
            return timed(lambda: answered(tool(client, "browser_mcp_call", {"toolName": "browser.snapshot"}),
                                          "worker snapshot"))

        def ipc():
            return timed(lambda: answered(client.invoke("browser_mcp_call", {
                "sessionId": "b1::" + WORKER, "toolName": "browser.snapshot", "args": {}}), "IPC snapshot"))

        ours, theirs = alternate(worker, ipc, SNAPSHOT_RUNS, warmup=WARMUP)
        report_times('worker "browser_mcp_call" snapshot vs IPC browser_mcp_call, Personal Chrome', ours, theirs, "ms",
               1.1)
    finally:
        tool(client, "browser_mcp_cancel", {})
        server.shutdown()
        server.server_close()


def key_road(client, rec, xenv):
    key_a = lambda e: e.get("event") == "key_press" and e.get("keysym") == "a"  # noqa: E731

    def worker():
        rec.drain()
        start = now_ms()
        answered(tool(client, "press_keys", {"keys": ["a"]}), "press_keys")
        return rec.wait(key_a)["time_ms"] - start

    ours, theirs = alternate(worker, lambda: xdotool_latency(xenv, rec, ["key", "a"], key_a), KEY_RUNS, warmup=WARMUP)
    report_times('worker "press_keys" ["a"] to KeyPress vs xdotool key a', ours, theirs, "ms", 0.5)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    echo_server = os.path.join(os.path.dirname(os.path.abspath(sys.argv[2])), "mcp_echo_server")
    if not os.path.exists(echo_server):
        sys.exit(f"{echo_server} is not built")
    os.environ["CHROME_DEVTOOLS_MCP_NO_UPDATE_CHECKS"] = "1"
    os.environ["CHROME_DEVTOOLS_MCP_NO_USAGE_STATISTICS"] = "1"
    with bench_desktop(__doc__) as (client, rec, xenv, root):
        config = xenv.get("XDG_CONFIG_HOME") or os.path.join(xenv["HOME"], ".config")
        chromium = start_chromium(xenv["HOME"], os.path.join(config, "google-chrome"))
        try:
            ready_worker(client, root)
            mcp_road(client, echo_server)
            browser_road(client)
            key_road(client, rec, xenv)
        finally:
            os.killpg(chromium.pid, 15)
            chromium.wait()


if __name__ == "__main__":
    main()
