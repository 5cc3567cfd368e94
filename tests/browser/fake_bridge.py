#!/usr/bin/python3
"""A stand-in for the Camoufox bridge, run by the host's bridge tests in place of the interpreter.

The host starts it as `{interpreter} {program} --port N --listen-fd 3 --parent-pid P`; this file is
the interpreter (through a small wrapper), so the program path arrives as the first argument and is
ignored. It serves the same loopback API on the socket it inherits and behaves as told:

  FAKE_BRIDGE_HEALTH  ready (default) | never (always "starting") | fatal | busy (busyForMs 45000)
                      | exit (prints FAKE_BRIDGE_EXIT_LINE to standard error and exits with 3)
  FAKE_BRIDGE_READY_AFTER_MS  answers "starting" for this long before it is ready
  FAKE_BRIDGE_RECORD  a folder: {pid}.json there holds argv, the VELKOR_CAMOUFOX_* environment and
                      the Authorization headers seen, rewritten after each request
  FAKE_BRIDGE_CHILD   "1": starts a long sleep in its own process group (a stand-in browser)
  FAKE_BRIDGE_STUBBORN "1": answers /shutdown but keeps running

Tools by name: "fake.echo" (default) answers {"ok": true, "output": "echo", "data": {...}};
"fake.fail" answers "ok" false; "fake.nonjson" a body that is not JSON; "fake.http500" status 500;
"fake.slow" sleeps args["ms"] first; "fake.hang" makes /health stop answering, then sleeps;
"fake.big" answers a body over 64 MiB.
"""

import argparse
import hmac
import http.server
import json
import os
import socket
import socketserver
import subprocess
import sys
import threading
import time

HEALTH = os.environ.get("FAKE_BRIDGE_HEALTH", "ready")
RECORD = os.environ.get("FAKE_BRIDGE_RECORD", "")
TOKEN = os.environ.get("VELKOR_CAMOUFOX_TOKEN", "")
STARTED = time.monotonic()
READY_AFTER = float(os.environ.get("FAKE_BRIDGE_READY_AFTER_MS", "0")) / 1000.0
STATE = {"auth": [], "hang_health": False, "child": None}
LOCK = threading.Lock()


def record(args):
    if not RECORD:
        return
    env = {k: v for k, v in os.environ.items() if k.startswith("VELKOR_CAMOUFOX_") or k == "PYTHONNOUSERSITE"}
    with LOCK:
        doc = {"argv": sys.argv, "env": env, "auth": list(STATE["auth"]), "port": args.port,
               "child": STATE["child"]}
    path = os.path.join(RECORD, "%d.json" % os.getpid())
    with open(path + ".tmp", "w") as f:
        json.dump(doc, f)
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--listen-fd", type=int)
    parser.add_argument("--parent-pid", type=int)
    args = parser.parse_args()

    if HEALTH == "exit":
        sys.stderr.write(os.environ.get("FAKE_BRIDGE_EXIT_LINE", "fake bridge failed") + "\n")
        sys.stderr.flush()
        return 3
    if os.environ.get("FAKE_BRIDGE_CHILD") == "1":
        STATE["child"] = subprocess.Popen(["sleep", "600"]).pid
    record(args)
    shutdown = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def reply(self, status, body, raw=None):
            data = raw if raw is not None else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def authorised(self):
            seen = self.headers.get("Authorization", "")
            with LOCK:
                STATE["auth"].append(seen)
            record(args)
            if not hmac.compare_digest(seen.encode(), ("Bearer " + TOKEN).encode()):
                self.reply(401, {"ok": False, "error": "unauthorized"})
                return False
            return True

        def do_GET(self):
            if not self.authorised():
                return
            if self.path != "/health":
                return self.reply(404, {"ok": False, "error": "not found"})
            if STATE["hang_health"]:
                time.sleep(30)
            if HEALTH == "never" or time.monotonic() - STARTED < READY_AFTER:
                return self.reply(200, {"ok": False, "running": False, "starting": True})
            if HEALTH == "fatal":
                return self.reply(200, {"ok": False, "running": False, "fatal": True,
                                        "error": "Camoufox browser failed to start: fake launch failure"})
            busy = 45000 if HEALTH == "busy" else 0
            self.reply(200, {"ok": True, "running": True, "mode": "stealth-headless", "visible": False,
                             "busy": busy > 0, "busyToolName": None, "busyForMs": busy, "queued": 0})

        def do_POST(self):
            if not self.authorised():
                return
            length = int(self.headers.get("Content-Length", "0") or 0)
            body = self.rfile.read(length) if length else b""
            if self.path == "/shutdown":
                self.reply(200, {"ok": True})
                if os.environ.get("FAKE_BRIDGE_STUBBORN") != "1":
                    shutdown.set()
                return
            if self.path != "/tool":
                return self.reply(404, {"ok": False, "error": "not found"})
            request = json.loads(body or b"{}")
            tool = request.get("toolName", "")
            tool_args = request.get("args")
            if tool == "fake.nonjson":
                return self.reply(200, None, raw=b"this is not json")
            if tool == "fake.http500":
                return self.reply(500, {"ok": False, "error": "boom"})
            if tool == "fake.fail":
                return self.reply(200, {"ok": False, "output": "it failed", "error": "it failed"})
            if tool == "fake.slow":
                time.sleep(float(tool_args.get("ms", 0)) / 1000.0)
            if tool == "fake.hang":
                STATE["hang_health"] = True
                time.sleep(30)
            if tool == "fake.big":
                data = b'{"ok": true, "output": "' + b"x" * (64 * 1024 * 1024 + 16) + b'"}'
                return self.reply(200, None, raw=data)
            self.reply(200, {"ok": True, "output": "echo", "data": {"toolName": tool, "args": tool_args}})

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    if args.listen_fd is not None:
        server = Server(("127.0.0.1", args.port), Handler, bind_and_activate=False)
        server.socket.close()
        server.socket = socket.socket(fileno=args.listen_fd)
        server.server_address = server.socket.getsockname()
        server.socket.listen(64)
    else:
        server = Server(("127.0.0.1", args.port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    shutdown.wait()
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
