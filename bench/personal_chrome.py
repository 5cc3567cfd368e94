#!/usr/bin/python3
"""Personal Chrome tool calls: navigate-and-snapshot pairs on a loopback page through the host's
`browser_mcp_call` ("browser.navigate" then "browser.snapshot", each a chrome-devtools-mcp 1.4.0
"tools/call" on the host's kept "--autoConnect" child), against the MCP SDK's own client driving
its own chrome-devtools-mcp 1.4.0 child (bench/personal_chrome_sdk.mjs) on the same headless
chromium, in one run; and two host sessions at once, each on its own tab from its own socket
connection: sessions share no lock, so their pairs should take about as long as one session's.
Each round runs one pair of each kind in turn, the order reversed every other round; prints the
medians and reports the medians of the per-round ratios:
  host / SDK                         goal <= 1.10x, and under 5 ms added
  two sessions in parallel / one     (no shared lock: near 1x, bounded by the browser itself)

    bench/personal_chrome.py HOST_BINARY [PAIRS]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from bench_client import (Client, SteppedPeer, in_turns, median, report_times, serve_files, start_chromium, start_host,
                          stop_host)

PAIRS = 200
WARMUP = 10
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NPM = os.path.join(REPO, "tests", "mcp", "npm")
PAGE = (b"<!doctype html><html><head><title>bench page</title></head><body><h1>Bench page</h1>"
        b"<button>Go</button><label>Name <input></label><ul>" +
        b"".join(b"<li><a href='#%d'>item %d</a></li>" % (i, i) for i in range(20)) + b"</ul></body></html>")


def server_script(binary):
    """chrome-devtools-mcp's entry script from the host's resource folder (the built host's sibling)."""
    resources = os.environ.get("VELKOR_RESOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(binary)),
                                                                        "resources")
    script = os.path.join(resources, "chrome-devtools-mcp", "node_modules", "chrome-devtools-mcp", "build", "src",
                          "bin", "chrome-devtools-mcp.js")
    if not os.path.exists(script):
        sys.exit(f"chrome-devtools-mcp is not installed at {script}: run scripts/install-deps")
    return script


def checked(reply, what):
    if "ok" not in reply or reply["ok"].get("ok") is not True:
        sys.exit(f"{what} failed: {str(reply)[:500]}")
    return reply["ok"]


def host_pair(client, session, url, i):
    """Seconds of one navigate-and-snapshot pair through the host, on page number i."""
    start = time.perf_counter()
    checked(client.invoke("browser_mcp_call", {"sessionId": session, "toolName": "browser.navigate",
                                               "args": {"url": f"{url}?n={i}"}}), "navigate")
    checked(client.invoke("browser_mcp_call", {"sessionId": session, "toolName": "browser.snapshot", "args": {}}),
            "snapshot")
    return time.perf_counter() - start


def wait_live(client, session):
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        status = client.invoke("browser_mcp_status", {"sessionId": session})["ok"]
        if status["running"]:
            return status["pid"]
        if status["status"] == "failed":
            sys.exit(f"Personal Chrome did not start: {status['error']}")
        time.sleep(0.1)
    sys.exit("Personal Chrome did not start")


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    pairs = int(sys.argv[2]) if len(sys.argv) == 3 else PAIRS
    script = server_script(binary)
    root = tempfile.mkdtemp(prefix="vk-bench-")
    host = chromium = httpd = None
    try:
        home = os.path.join(root, "home")
        chromium = start_chromium(home, os.path.join(home, ".config", "google-chrome"))
        # Each pair loads the page under a query of its own, so none is a same-document navigation.
        routes = {f"/page.html?n={i}": PAGE for i in range(4 * (pairs + WARMUP))}
        routes["/page.html"] = PAGE
        httpd, base = serve_files("127.0.0.1", routes)
        url = base + "/page.html"

        sock_path = os.path.join(root, "ipc.sock")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(root, "data"), VELKOR_SHELL="headless",
                   VELKOR_IPC_SOCKET=sock_path, ASAN_OPTIONS="detect_leaks=0",
                   CHROME_DEVTOOLS_MCP_NO_UPDATE_CHECKS="1", CHROME_DEVTOOLS_MCP_NO_USAGE_STATISTICS="1")
        host = start_host([binary], env, sock_path)
        client = Client(sock_path)
        granted = client.desktop({"command": "permissions.update",
                                  "payload": {"permissions": {"browserAutomation": "granted"}}})
        if (granted.get("ok") or {}).get("browserAutomation") != "granted":
            sys.exit(f"could not grant browser automation: {granted}")

        client.invoke("browser_mcp_start", {"sessionId": "bench-a", "mode": "personal"})
        wait_live(client, "bench-a")
        # The second session works on a tab of its own, so the two never navigate one page.
        client.invoke("browser_mcp_start", {"sessionId": "bench-b", "mode": "personal"})
        wait_live(client, "bench-b")
        second = Client(sock_path)
        checked(second.invoke("browser_mcp_call", {"sessionId": "bench-b", "toolName": "browser.tab_new",
                                                   "args": {"url": url}}), "tab_new")

        # Every pair of every kind loads a page number of its own, so none is a same-document
        # navigation.
        numbers = iter(range(4 * (pairs + WARMUP)))

        def parallel_pair():
            took = {}

            def run(name, c, i):
                took[name] = host_pair(c, name, url, i)

            threads = [threading.Thread(target=run, args=("bench-a", client, next(numbers))),
                       threading.Thread(target=run, args=("bench-b", second, next(numbers)))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if len(took) != 2:
                sys.exit("a parallel session failed")
            return (took["bench-a"] + took["bench-b"]) / 2

        sdk = SteppedPeer(["node", os.path.join(REPO, "bench", "personal_chrome_sdk.mjs"), url, script], cwd=NPM,
                          env=env)
        try:
            host_single, sdk_single, parallel = in_turns([
                lambda: host_pair(client, "bench-a", url, next(numbers)),
                lambda: sdk.round(str(next(numbers)))["seconds"],
                parallel_pair,
            ], pairs, WARMUP)
        finally:
            sdk.close()

        host_ms, sdk_ms, parallel_ms = median(host_single) * 1000, median(sdk_single) * 1000, median(parallel) * 1000
        print(f"Personal Chrome navigate + snapshot, {pairs} pairs each, medians: host browser_mcp_call "
              f"{host_ms:.2f} ms, SDK client {sdk_ms:.2f} ms; two host sessions in parallel {parallel_ms:.2f} ms")
        print(f"host - SDK = {host_ms - sdk_ms:+.2f} ms (goal under 5 ms added)")
        report_times("personal chrome navigate + snapshot / SDK client", host_single, sdk_single, "ms", 1.10,
                     scale=1000)
        report_times("personal chrome two sessions at once / one", parallel, host_single, "ms", 0, scale=1000)
    finally:
        if host is not None:
            stop_host(host)
        if httpd is not None:
            httpd.shutdown()
            httpd.server_close()
        if chromium is not None and chromium.poll() is None:
            os.killpg(chromium.pid, signal.SIGTERM)
            try:
                chromium.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(chromium.pid, signal.SIGKILL)
                chromium.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
