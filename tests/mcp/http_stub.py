#!/usr/bin/python3
"""Loopback HTTP stubs for the remote MCP client's tests: one program, two roles.

--role mcp: a JSON-RPC server that echoes the raw header lines of each request in every result
  ("echoedHeaders"), answers notifications 202, and follows a script of odd replies (statuses,
  blank or huge bodies, event streams, redirects, JSON-RPC errors, session ids).
--role broker: the backend's token broker wire; records the bodies it receives and answers
  {"missingScopes": [], "token": "brokered-token"} unless the script says otherwise.

Prints "PORT {n}" on its first line once it listens on 127.0.0.1. Control endpoints (never
recorded):
  GET  /__stub/requests  -> the recorded requests [{method, path, headers: [[name, value]], body}]
  POST /__stub/script    <- a list of steps, appended to the script
  POST /__stub/reset     -> clears the recorded requests and the script

A step applies to the next request whose JSON-RPC method equals its "method" (any request when it
has none), and is used once. Its members:
  status (default 200), headers ([[name, value]]), body (raw text), fill (a body of that many
  bytes), reply (a JSON object sent with the request's id filled in unless it has one), error (a
  JSON-RPC error member sent with the request's id), location (a Location header), session (an
  "mcp-session-id" header), content_type, hold (seconds to wait before answering).
"""

import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
REQUESTS = []
SCRIPT = []
ROLE = "mcp"


def take_step(rpc_method):
    with LOCK:
        for index, step in enumerate(SCRIPT):
            if "method" not in step or step["method"] == rpc_method:
                return SCRIPT.pop(index)
    return None


def default_result(rpc_method, headers):
    if rpc_method == "initialize":
        result = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "stub", "version": "1"}}
    elif rpc_method == "tools/list":
        result = {"tools": [{"name": "echo", "description": "Echo", "inputSchema": {"type": "object"}}]}
    else:
        result = {"content": [{"type": "text", "text": "ran"}]}
    result["echoedHeaders"] = headers
    return result


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, headers=(), content_type="application/json"):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        chunk = 1 << 20
        for start in range(0, len(body), chunk):
            try:
                self.wfile.write(body[start : start + chunk])
            except (BrokenPipeError, ConnectionResetError):
                return

    def do_GET(self):
        if self.path == "/__stub/requests":
            with LOCK:
                body = json.dumps(REQUESTS).encode()
            return self.send_body(200, body)
        self.record(b"")
        self.send_body(405, b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.path == "/__stub/script":
            with LOCK:
                SCRIPT.extend(json.loads(raw))
            return self.send_body(200, b"{}")
        if self.path == "/__stub/reset":
            with LOCK:
                REQUESTS.clear()
                SCRIPT.clear()
            return self.send_body(200, b"{}")
        headers = self.record(raw)
        try:
            message = json.loads(raw)
        except ValueError:
            message = None
        rpc_method = message.get("method") if isinstance(message, dict) else None
        step = take_step(rpc_method) or {}
        if "hold" in step:
            time.sleep(step["hold"])
        if ROLE == "broker":
            return self.broker_reply(step)
        self.mcp_reply(step, message, rpc_method, headers)

    def record(self, raw):
        headers = [[name, value] for name, value in self.headers.items()]
        with LOCK:
            REQUESTS.append({"method": self.command, "path": self.path, "headers": headers, "body": raw.decode("utf-8", "replace")})
        return headers

    def step_headers(self, step):
        headers = [tuple(pair) for pair in step.get("headers", [])]
        if "location" in step:
            headers.append(("Location", step["location"]))
        if "session" in step:
            headers.append(("mcp-session-id", step["session"]))
        return headers

    def broker_reply(self, step):
        status = step.get("status", 200)
        if "body" in step:
            body = step["body"].encode()
        elif "fill" in step:
            body = b" " * step["fill"]
        else:
            body = json.dumps(step.get("reply", {"missingScopes": [], "token": "brokered-token"})).encode()
        self.send_body(status, body, self.step_headers(step), step.get("content_type", "application/json"))

    def mcp_reply(self, step, message, rpc_method, headers):
        status = step.get("status", 200)
        request_id = message.get("id") if isinstance(message, dict) else None
        if "fill" in step:
            body = b"x" * step["fill"]
        elif "body" in step:
            body = step["body"].encode()
        elif request_id is None and not step:
            return self.send_body(202, b"", self.step_headers(step), None)
        elif "error" in step:
            body = json.dumps({"jsonrpc": "2.0", "id": request_id, "error": step["error"]}).encode()
        elif "reply" in step:
            reply = dict(step["reply"])
            reply.setdefault("id", request_id)
            body = json.dumps(reply).encode()
        else:
            reply = {"jsonrpc": "2.0", "id": request_id, "result": default_result(rpc_method, headers)}
            body = json.dumps(reply).encode()
        self.send_body(status, body, self.step_headers(step), step.get("content_type", "application/json"))


def main():
    global ROLE
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=["mcp", "broker"], default="mcp")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    ROLE = args.role
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
