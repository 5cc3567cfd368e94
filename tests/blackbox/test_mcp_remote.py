"""Remote MCP servers over streamable HTTP, driven over the host's socket: the reference server's
sessions, the request headers, the token broker's wire and odd replies."""
import http.server
import json
import os
import socket
import subprocess
import threading
import time

import pytest
from needs import NODE_PEERS, need_node, need_paths

from conftest import REPO, eventually, runtime_dir

STUB = os.path.join(REPO, "tests", "mcp", "http_stub.py")
EVERYTHING = os.path.join(REPO, "tests", "mcp", "npm", "node_modules", "@modelcontextprotocol", "server-everything",
                          "dist", "index.js")


class Stub:
    """tests/mcp/http_stub.py in one of its roles, with its control endpoints."""

    def __init__(self, role):
        self.proc = subprocess.Popen(["/usr/bin/python3", STUB, "--role", role], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])
        self.origin = f"http://127.0.0.1:{self.port}"

    def _control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else b""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(f"{method} {path} HTTP/1.1\r\nHost: stub\r\nContent-Length: {len(data)}\r\n"
                      f"Connection: close\r\n\r\n".encode() + data)
            raw = b""
            while chunk := s.recv(65536):
                raw += chunk
        return json.loads(raw.split(b"\r\n\r\n", 1)[1] or b"null")

    def requests(self):
        return self._control("GET", "/__stub/requests")

    def rpc_methods(self):
        out = []
        for r in self.requests():
            try:
                out.append(json.loads(r["body"]).get("method"))
            except ValueError:
                out.append(None)
        return out

    def script(self, steps):
        self._control("POST", "/__stub/script", steps)

    def reset(self):
        self._control("POST", "/__stub/reset", {})

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def header(request, name):
    return [v for n, v in request["headers"] if n.lower() == name.lower()]


@pytest.fixture
def stubs():
    started = []

    def start(role="mcp"):
        stub = Stub(role)
        started.append(stub)
        return stub

    yield start
    for stub in started:
        stub.stop()


def write_json(host_root, name, document):
    folder = runtime_dir(host_root)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        json.dump(document, f)


def set_servers(client, servers):
    reply = client.desktop({"command": "mcp.servers.update", "payload": {"servers": servers}})
    assert "ok" in reply, reply


def call(client, server_id, tool="echo", args=None, timeout=60):
    return client.desktop({"command": "mcp.tool.call",
                           "payload": {"serverId": server_id, "toolName": tool, "args": args or {}}}, timeout)


def tools_list(client, timeout=60):
    reply = client.desktop({"command": "mcp.tools.list"}, timeout)
    assert "ok" in reply, reply
    return reply["ok"]


# --- the reference server ----------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Everything:
    def __init__(self, folder):
        self.port = free_port()
        self.log = os.path.join(folder, "everything.log")
        self.proc = None

    def start(self):
        self.stop()
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(["node", EVERYTHING, "streamableHttp"], cwd=os.path.dirname(self.log),
                                         env=dict(os.environ, PORT=str(self.port)), stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        eventually(listening)

    def posts(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read().count("Received MCP POST request")

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None


@pytest.fixture
def everything(host_root):
    need_node(NODE_PEERS, "the pinned MCP servers")
    need_paths(EVERYTHING, what="the pinned MCP servers")
    server = Everything(host_root)
    server.start()
    yield server
    server.stop()


def test_reference_server_keeps_its_session_until_it_restarts(client, everything):
    url = f"http://127.0.0.1:{everything.port}/mcp"
    set_servers(client, {"everything": {"name": "Everything", "url": url}})

    listed = tools_list(client)
    assert listed["errors"] == []
    assert any(t["name"] == "echo" and t["serverId"] == "everything" for t in listed["tools"])
    assert everything.posts() == 3  # initialize, the notification, tools/list

    for n, message in enumerate(["one", "two"], start=1):
        reply = call(client, "everything", args={"message": message})
        assert reply.get("ok", {}).get("output") == f"Echo: {message}", reply
        assert everything.posts() == 3 + n  # the stored session: one POST per call

    everything.start()
    reply = call(client, "everything", args={"message": "after restart"})
    assert reply.get("ok", {}).get("output") == "Echo: after restart", reply

    # A new URL is a new session key: a full handshake before the call.
    before = everything.posts()
    set_servers(client, {"everything": {"name": "Everything", "url": url + "?fresh=1"}})
    reply = call(client, "everything", args={"message": "fresh"})
    assert reply.get("ok", {}).get("output") == "Echo: fresh", reply
    assert everything.posts() == before + 3


# --- headers -----------------------------------------------------------------------------------

def test_headers_in_both_modes_with_overrides_dropped_pairs_and_two_authorizations(client, stubs):
    stub = stubs()
    set_servers(client, {
        "echo": {"name": "Echo", "url": stub.origin + "/mcp",
                 "headers": {"Accept": "application/json", "Authorization": "Basic configured", "Bad Name": "x",
                             "X-Custom": " v ", "X-Break": "a\nb"},
                 "auth": {"mode": "bearer", "token": "tok-1"}},
        "raw": {"name": "Raw", "url": stub.origin + "/raw", "auth": {"mode": "header", "token": "raw-token"}},
    })
    # The first call is refused in streamable mode, so its legacy repeat shows the other mode.
    stub.script([{"method": "tools/call", "status": 405, "body": ""}])
    reply = call(client, "echo")
    assert "ok" in reply, reply
    calls = [r for r in stub.requests() if r["path"] == "/mcp" and json.loads(r["body"]).get("method") == "tools/call"]
    assert len(calls) == 2
    for request, streamable in zip(calls, (True, False)):
        names = [n.lower() for n, _ in request["headers"] if n.lower() not in ("host", "content-length")]
        assert header(request, "content-type") == ["application/json"]
        assert header(request, "accept") == ["application/json"]
        assert header(request, "x-custom") == ["v"]
        assert header(request, "authorization") == ["Basic configured", "Bearer tok-1"]
        assert "bad name" not in names and "x-break" not in names
        assert header(request, "mcp-protocol-version") == (["2024-11-05"] if streamable else [])
        assert names[-1] == "authorization"

    reply = call(client, "raw")
    assert "ok" in reply, reply
    raw_call = [r for r in stub.requests() if r["path"] == "/raw"][-1]
    assert header(raw_call, "authorization") == ["raw-token"]


def test_a_token_that_would_inject_a_header_sends_nothing(client, stubs):
    stub = stubs()
    set_servers(client, {"evil": {"name": "Evil", "url": stub.origin + "/mcp",
                                  "auth": {"mode": "bearer", "token": "abc\r\nX-Injected: 1"}}})
    reply = call(client, "evil")
    assert reply["error"] == ("Failed MCP remote request 'initialize' for server 'Evil': "
                              "Invalid HTTP header value for Authorization"), reply
    assert stub.requests() == []
    assert "abc" not in json.dumps(tools_list(client)["errors"])


# --- the token broker --------------------------------------------------------------------------

BROKERED = {"name": "Mail", "presetId": "outlook", "providerFamily": "microsoft", "requiredScopes": ["Mail.Read"],
            "auth": {"mode": "clerk_oauth", "provider": "oauth_microsoft"}}


@pytest.fixture
def brokered(client, host_root, stubs):
    mcp, broker = stubs("mcp"), stubs("broker")
    write_json(host_root, "settings.json", {"siteUrl": broker.origin + "/"})
    set_servers(client, {"mail": dict(BROKERED, url=mcp.origin + "/mcp")})
    return mcp, broker


def sign_in(host_root):
    write_json(host_root, "session.json", {"profile": {"clerkId": "user_1"}, "accessToken": "access-1",
                                           "refreshToken": "refresh-1"})


def test_broker_is_asked_before_every_post_of_a_cold_discovery(client, host_root, brokered):
    mcp, broker = brokered
    sign_in(host_root)
    listed = tools_list(client)
    assert listed["errors"] == [], listed
    asked = broker.requests()
    assert len(asked) == 3
    for r in asked:
        assert r["path"] == "/api/desktop/oauth-token"
        assert json.loads(r["body"]) == {"clerkId": "user_1", "currentToken": "access-1",
                                         "desktopRefreshToken": "refresh-1", "provider": "microsoft",
                                         "requiredScopes": ["Mail.Read"]}
        assert header(r, "authorization") == []
    assert [header(r, "authorization") for r in mcp.requests()] == [["Bearer brokered-token"]] * 3


@pytest.mark.parametrize("step,text", [
    ({"reply": {"missingScopes": ["Mail.Read", "Mail.Send"], "token": "t"}},
     "Connected microsoft account is missing required scopes: Mail.Read, Mail.Send"),
    ({"status": 401, "body": ""}, "Failed to fetch microsoft OAuth token: HTTP 401 "),
    ({"body": "<html>"}, "OAuth token response was not JSON: "),
])
def test_broker_refusals_fail_the_discovery_with_their_text(client, host_root, brokered, step, text):
    mcp, broker = brokered
    sign_in(host_root)
    broker.script([step])
    listed = tools_list(client)
    assert len(listed["errors"]) == 1 and listed["errors"][0].startswith("Mail (mail): " + text), listed
    assert mcp.requests() == []


def test_broker_is_not_asked_without_a_sign_in(client, host_root, brokered):
    mcp, broker = brokered
    listed = tools_list(client)
    assert listed["errors"] == ["Mail (mail): Sign in before using Clerk OAuth MCP connections."], listed
    assert broker.requests() == [] and mcp.requests() == []
    assert not os.path.exists(os.path.join(runtime_dir(host_root), "session.json"))


# --- odd replies -------------------------------------------------------------------------------

def test_odd_replies_and_redirects(client, stubs):
    stub, elsewhere = stubs(), stubs()
    set_servers(client, {"odd": {"name": "Odd", "url": stub.origin + "/mcp"}})

    # 405, then the legacy repeat succeeds: its session id is not kept, so the next call shakes
    # hands again.
    stub.script([{"method": "initialize", "status": 405, "body": ""}, {"method": "initialize", "session": "legacy"}])
    assert "ok" in call(client, "odd")
    stub.reset()
    assert "ok" in call(client, "odd")
    assert stub.rpc_methods() == ["initialize", "notifications/initialized", "tools/call"]

    cases = [
        ({"status": 500, "body": "  "}, "MCP remote request 'tools/call' for server 'Odd' failed: HTTP 500"),
        ({"fill": 65 << 20}, "Failed to read MCP remote response body from server 'Odd': "
                             "Response body is larger than 67108864 bytes"),
        ({"status": 307, "location": elsewhere.origin + "/mcp", "body": ""},
         "Failed MCP remote request 'tools/call' for server 'Odd': Redirect refused: the server sent the request on "
         f"to {elsewhere.origin}; only the same scheme, host and port are followed"),
    ]
    for step, text in cases:
        stub.reset()
        stub.script([dict(step, method="tools/call")])
        reply = call(client, "odd")
        assert reply.get("error") == text, reply
        assert stub.rpc_methods().count("tools/call") == 1  # never sent twice
        # The host answers on.
        assert "ok" in call(client, "odd")
    assert elsewhere.requests() == []

    stub.reset()
    stub.script([{"method": "tools/call", "status": 307, "location": "/mcp-moved", "body": ""}])
    assert "ok" in call(client, "odd")
    assert [r["path"] for r in stub.requests()][-2:] == ["/mcp", "/mcp-moved"]


# --- descriptors --------------------------------------------------------------------------------

class KeptAliveHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")


@pytest.fixture
def kept_alive_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), KeptAliveHandler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_a_child_started_after_kept_connections_inherits_none_of_them(start_host, host_env, host_root, stubs,
                                                                      kept_alive_server):
    """libcurl's sockets (a kept MCP connection, a relay's kept connection and each transfer's
    internal wake-up pair) never reach a command the host starts afterwards."""
    env = {k: v for k, v in host_env.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    client = start_host(env).client()
    stub = stubs()
    set_servers(client, {"echo": {"name": "Echo", "url": stub.origin + "/mcp"}})
    assert "ok" in call(client, "echo")
    relayed = client.desktop(["byok.fetch", {"url": kept_alive_server + "/ok"}], 60)
    assert relayed["ok"] == {"status": 200, "text": "ok"}, relayed

    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    assert "ok" in client.desktop({"command": "worker.start", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace}})
    reply = client.desktop({"command": "worker.tool.call", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "run_command",
        "args": {"command": "ls -l /proc/self/fd", "timeout_ms": 20000}}}, 60)
    listing = reply["ok"]["output"]
    # "N -> target" per descriptor, less the one ls reads the listing through.
    held = {}
    for line in listing.splitlines():
        if " -> " not in line:
            continue
        name, target = line.split(" -> ", 1)
        number = int(name.split()[-1])
        if not (target.startswith("/proc/") and target.endswith("/fd")):
            held[number] = target
    assert sorted(held) == [0, 1, 2], listing
