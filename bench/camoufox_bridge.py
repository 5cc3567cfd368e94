#!/usr/bin/python3
"""The Camoufox bridge program's own cost per browser tool call: 2,000 POST "/tool" calls of
"browser.tab_list" to the real bridge (resources/camoufox_bridge.py on the pure test double of the
Camoufox package), against a bare standard-library ThreadingHTTPServer in its own process that
answers the very same JSON bytes. Each call is one fresh loopback connection, as the host makes
them. The two take turns (A, B, B, A...); prints the median and p99 of both and reports the median
of the per-pair ratios:
  bridge / bare server   goal under 1.5

    bench/camoufox_bridge.py
"""
import http.client
import json
import os
import secrets
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from bench_client import alternate, report_times

CALLS = 2000
WARM_UP = 100
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(REPO, "resources", "camoufox_bridge.py")
PURE_DOUBLE = os.path.join(REPO, "tests", "browser", "doubles", "pure")
BODY = json.dumps({"args": {}, "toolName": "browser.tab_list"}).encode()

# The peer: the same server class and threading, no executor, no session; it checks the same
# header and answers the reply bytes it is given.
BARE_SERVER = r"""
import http.server, socket, sys
reply = sys.stdin.buffer.read()
listener = socket.socket(fileno=int(sys.argv[1]))

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        if self.headers.get("Authorization") != "Bearer " + sys.argv[2]:
            self.send_error(401)
            return
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler, bind_and_activate=False)
server.socket.close()
server.socket = listener
server.server_activate()
server.serve_forever()
"""


def bound_listener():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    return listener


def post(port, token):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("POST", "/tool", body=BODY, headers={"Authorization": "Bearer " + token,
                                                                 "Content-Type": "application/json"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def wait_serving(port, token, check, process):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit("the server ended before it served")
        try:
            answer = check(port, token)
            if answer:
                return answer
        except OSError:
            pass
        time.sleep(0.05)
    sys.exit("the server did not become ready")


def bridge_ready(port, token):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", "/health", headers={"Authorization": "Bearer " + token})
        return json.loads(connection.getresponse().read()).get("ok") is True
    finally:
        connection.close()


def timed_post(port, token, expected):
    start = time.perf_counter()
    status, body = post(port, token)
    took = time.perf_counter() - start
    if status != 200 or body != expected:
        sys.exit("unexpected reply: {} {!r}".format(status, body[:200]))
    return took


def summary(seconds):
    ordered = sorted(seconds)
    return statistics.median(ordered), ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def main():
    token = secrets.token_hex(32)
    with tempfile.TemporaryDirectory(prefix="velkor-bench-bridge-") as root:
        env = dict(os.environ, PYTHONPATH=PURE_DOUBLE, VELKOR_CAMOUFOX_TOKEN=token,
                   VELKOR_CAMOUFOX_PROFILE_BASE=os.path.join(root, "profiles"))
        env.pop("CAMOUFOX_DOUBLE_PLAN", None)
        listener = bound_listener()
        port = listener.getsockname()[1]
        bridge = subprocess.Popen([sys.executable, PROGRAM, "--port", str(port), "--listen-fd",
                                   str(listener.fileno())], env=env, pass_fds=(listener.fileno(),),
                                  stdout=subprocess.DEVNULL)
        listener.close()
        bare = None
        try:
            wait_serving(port, token, bridge_ready, bridge)
            status, reply = post(port, token)
            if status != 200 or not json.loads(reply).get("ok"):
                sys.exit("browser.tab_list failed on the bridge: {!r}".format(reply[:200]))

            bare_listener = bound_listener()
            bare_port = bare_listener.getsockname()[1]
            bare = subprocess.Popen([sys.executable, "-c", BARE_SERVER, str(bare_listener.fileno()), token],
                                    stdin=subprocess.PIPE, pass_fds=(bare_listener.fileno(),))
            bare_listener.close()
            bare.stdin.write(reply)
            bare.stdin.close()
            wait_serving(bare_port, token, lambda p, t: post(p, t) == (200, reply), bare)

            bridge_times, bare_times = alternate(lambda: timed_post(port, token, reply),
                                                 lambda: timed_post(bare_port, token, reply), CALLS, WARM_UP)
            bridge_median, bridge_p99 = summary(bridge_times)
            bare_median, bare_p99 = summary(bare_times)
        finally:
            for process in (bridge, bare):
                if process is not None:
                    process.kill()
                    process.wait()

    print("camoufox bridge, {} POST /tool browser.tab_list calls (pure double), one connection each".format(CALLS))
    print("  bridge       median {:.3f} ms  p99 {:.3f} ms".format(bridge_median * 1e3, bridge_p99 * 1e3))
    print("  bare server  median {:.3f} ms  p99 {:.3f} ms".format(bare_median * 1e3, bare_p99 * 1e3))
    report_times("camoufox bridge /tool / bare HTTP server", bridge_times, bare_times, "ms", 1.5, scale=1000)


if __name__ == "__main__":
    main()
