#!/usr/bin/python3
"""Personal Chrome tool calls: navigate-and-snapshot pairs on a loopback page through the host's
`browser_mcp_call` ("browser.navigate" then "browser.snapshot", each a chrome-devtools-mcp 1.4.0
"tools/call" on the host's kept "--autoConnect" child), against the MCP SDK's own client driving
its own chrome-devtools-mcp 1.4.0 child (bench/personal_chrome_sdk.mjs) on the same headless
chromium, in one run. Then two host sessions at once, each on its own tab from its own socket
connection: sessions share no lock, so their pairs should take about as long as one session's.
Prints the medians and:
  host / SDK                         goal <= 1.10x, and under 5 ms added
  two sessions in parallel / one     (no shared lock: near 1x, bounded by the browser itself)

    bench/personal_chrome.py HOST_BINARY [PAIRS]
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_client import Client, serve_files, start_host, stop_host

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


def start_chromium(home):
    profile = os.path.join(home, ".config", "google-chrome")
    os.makedirs(profile)
    proc = subprocess.Popen(["chromium", "--headless", "--remote-debugging-port=0", "--user-data-dir=" + profile,
                             "--no-first-run", "--no-sandbox", "about:blank"],
                            env=dict(os.environ, HOME=home), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 60
    while not (os.path.exists(port_file) and os.path.getsize(port_file) > 0):
        if time.monotonic() > deadline or proc.poll() is not None:
            sys.exit("chromium did not open its debugging port")
        time.sleep(0.05)
    return proc


def checked(reply, what):
    if "ok" not in reply or reply["ok"].get("ok") is not True:
        sys.exit(f"{what} failed: {str(reply)[:500]}")
    return reply["ok"]


def host_pairs(client, session, url, pairs, warmup):
    """Seconds per navigate-and-snapshot pair through the host, after `warmup` untimed pairs."""

    def pair(i):
        checked(client.invoke("browser_mcp_call", {"sessionId": session, "toolName": "browser.navigate",
                                                   "args": {"url": f"{url}?n={i}"}}), "navigate")
        checked(client.invoke("browser_mcp_call", {"sessionId": session, "toolName": "browser.snapshot", "args": {}}),
                "snapshot")

    for i in range(warmup):
        pair(i)
    seconds = []
    for i in range(pairs):
        start = time.perf_counter()
        pair(i)
        seconds.append(time.perf_counter() - start)
    return seconds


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
        chromium = start_chromium(home)
        # Each pair loads the page under a query of its own, so none is a same-document navigation.
        routes = {f"/page.html?n={i}": PAGE for i in range(pairs + WARMUP)}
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
        host_single = host_pairs(client, "bench-a", url, pairs, WARMUP)

        sdk = subprocess.run(["node", os.path.join(REPO, "bench", "personal_chrome_sdk.mjs"), str(pairs), str(WARMUP),
                              url, script], cwd=NPM, env=env, check=True, capture_output=True, text=True)
        sdk_single = json.loads(sdk.stdout.strip().splitlines()[-1])["seconds"]

        # The second session works on a tab of its own, so the two never navigate one page.
        client.invoke("browser_mcp_start", {"sessionId": "bench-b", "mode": "personal"})
        wait_live(client, "bench-b")
        second = Client(sock_path)
        checked(second.invoke("browser_mcp_call", {"sessionId": "bench-b", "toolName": "browser.tab_new",
                                                   "args": {"url": url}}), "tab_new")
        parallel = {}

        def run(name, c):
            parallel[name] = host_pairs(c, name, url, pairs, WARMUP)

        threads = [threading.Thread(target=run, args=("bench-a", client)),
                   threading.Thread(target=run, args=("bench-b", second))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if len(parallel) != 2:
            sys.exit("a parallel session failed")

        med = statistics.median
        host_ms, sdk_ms = med(host_single) * 1000, med(sdk_single) * 1000
        both = parallel["bench-a"] + parallel["bench-b"]
        parallel_ms = med(both) * 1000
        print(f"Personal Chrome navigate + snapshot, {pairs} pairs each, medians: host browser_mcp_call "
              f"{host_ms:.2f} ms, SDK client {sdk_ms:.2f} ms; two host sessions in parallel {parallel_ms:.2f} ms "
              f"(a {med(parallel['bench-a']) * 1000:.2f} ms, b {med(parallel['bench-b']) * 1000:.2f} ms)")
        print(f"host / SDK = {host_ms / sdk_ms:.3f}x, host - SDK = {host_ms - sdk_ms:+.2f} ms "
              "(goal <= 1.10x, under 5 ms added)")
        print(f"two sessions in parallel / one session = {parallel_ms / host_ms:.2f}x (no shared lock)")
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
