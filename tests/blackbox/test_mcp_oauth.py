"""Browser sign-in to a remote MCP server over the host's socket, against the SDK's OAuth server
(tests/mcp/oauth_fixture.mjs) on loopback: the authorization URL the stand-in browser receives,
the deep link the authorization server sends back, and what "mcp.json" holds afterwards."""
import itertools
import json
import os
import stat
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import REPO, eventually, runtime_dir, stop_process

FIXTURE = os.path.join(REPO, "tests", "mcp", "oauth_fixture.mjs")
PEERS = os.path.join(REPO, "tests", "mcp", "npm")
REDIRECT_URI = "velkor://mcp/oauth/callback"
PAIR_ORDER = ["response_type", "client_id", "redirect_uri", "state", "code_challenge", "code_challenge_method",
              "resource", "scope"]


class OAuthServer:
    def __init__(self):
        assert os.path.isdir(os.path.join(PEERS, "node_modules")), "run scripts/install-deps for the MCP test peers"
        self.proc = subprocess.Popen(["node", FIXTURE, "0"], cwd=PEERS, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("port "), (line, self.proc.stderr.read() if self.proc.poll() is not None else "")
        self.origin = f"http://127.0.0.1:{int(line.split()[1])}"

    def stats(self):
        with urllib.request.urlopen(self.origin + "/stats", timeout=10) as reply:
            return json.load(reply)

    def control(self, **settings):
        request = urllib.request.Request(self.origin + "/control", data=json.dumps(settings).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.load(reply)

    def stop(self):
        stop_process(self.proc)


@pytest.fixture
def oauth_server():
    server = OAuthServer()
    yield server
    server.stop()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def authorize(url):
    """What the browser would do: GET the authorization page, which signs the demo user in at
    once; answers the Location it redirects to, without following it."""
    opener = urllib.request.build_opener(NoRedirect)
    try:
        opener.open(url, timeout=10)
    except urllib.error.HTTPError as redirect:
        assert redirect.code == 302, redirect.read()
        return redirect.headers["Location"]
    raise AssertionError("the authorization page did not redirect")


def store_path(host_root):
    return os.path.join(runtime_dir(host_root), "mcp.json")


def write_store(host_root, servers):
    os.makedirs(runtime_dir(host_root), exist_ok=True)
    with open(store_path(host_root), "w", encoding="utf-8") as f:
        json.dump({"mcpServers": servers}, f)


def read_store_bytes(host_root):
    with open(store_path(host_root), "rb") as f:
        return f.read()


def remote_entry(oauth_server):
    return {"name": "Remote", "url": oauth_server.origin + "/mcp", "auth": {"mode": "none", "headerName": "X-Kept"}}


def answer(client, command, payload):
    reply = client.desktop({"command": command, "payload": payload})
    assert ("ok" in reply) != ("error" in reply), reply
    return reply


def start_sign_in(client, wait_for_arguments, server_id="remote"):
    reply = answer(client, "mcp.server.auth", {"serverId": server_id})
    assert "ok" in reply, reply
    started = reply["ok"]
    assert started["ok"] is True
    assert started["message"] == "Browser opened. Finish sign-in to connect this MCP server."
    assert wait_for_arguments() == [started["url"]]
    return started["url"]


def callback_error(client, link):
    reply = answer(client, "mcp.oauth.callback", {"callbackUrl": link})
    assert "error" in reply, reply
    return reply["error"]


def test_sign_in_stores_the_tokens_in_the_private_store(opener, host_root, oauth_server):
    host, client, _, wait_for_arguments = opener
    write_store(host_root, {"remote": remote_entry(oauth_server), "local": {"command": "npx"}})

    url = start_sign_in(client, wait_for_arguments)
    base, _, query = url.partition("?")
    assert base == oauth_server.origin + "/authorize"
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    assert [name for name, _ in pairs] == PAIR_ORDER
    params = dict(pairs)
    assert params["response_type"] == "code"
    assert params["redirect_uri"] == REDIRECT_URI
    assert "redirect_uri=velkor%3A%2F%2Fmcp%2Foauth%2Fcallback" in query
    assert params["code_challenge_method"] == "S256"
    assert len(params["state"]) == 43 and len(params["code_challenge"]) == 43
    assert params["resource"] == oauth_server.origin + "/mcp"
    assert params["scope"] == "mcp:tools"

    # Each start registers its own client and draws a new state.
    again = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(start_sign_in(client, wait_for_arguments)).query))
    assert again["state"] != params["state"] and len(again["state"]) == 43
    assert again["client_id"] != params["client_id"]

    link = authorize(url)
    assert link.startswith(REDIRECT_URI + "?")
    returned = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(link).query))
    assert returned["state"] == params["state"]

    before = time.time()
    reply = answer(client, "mcp.oauth.callback", {"callbackUrl": link})
    assert reply.get("ok") == {"message": "MCP server signed in.", "ok": True, "serverId": "remote"}, reply

    assert stat.S_IMODE(os.stat(store_path(host_root)).st_mode) == 0o600
    stored = json.loads(read_store_bytes(host_root))["mcpServers"]
    assert stored["local"] == {"command": "npx"}
    auth = stored["remote"]["auth"]
    assert auth["mode"] == "oauth"
    assert auth["token"] and auth["refreshToken"] == "refresh-" + auth["token"]
    assert auth["clientId"] == params["client_id"] and auth["clientSecret"]
    assert before + 3600 - 5 <= auth["expiresAt"] <= time.time() + 3600 + 5
    assert auth["headerName"] == "X-Kept" and auth["provider"] is None and auth["oauthAuthorizeUrl"] is None

    # The stored token is one the server takes.
    request = urllib.request.Request(
        oauth_server.origin + "/mcp", method="POST",
        data=json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {}}).encode(),
        headers={"Authorization": "Bearer " + auth["token"], "Content-Type": "application/json",
                 "Accept": "application/json, text/event-stream"})
    with urllib.request.urlopen(request, timeout=10) as listed:
        assert [t["name"] for t in json.load(listed)["result"]["tools"]] == ["echo", "refuse"]

    # The listing shows the token, never the client secret or the refresh token.
    listed = answer(client, "mcp.servers.list", {})["ok"]["remote"]["auth"]
    assert listed == {"mode": "oauth", "token": auth["token"], "headerName": "X-Kept", "provider": None,
                      "oauthAuthorizeUrl": None}

    # A link is good for one exchange.
    stored_bytes = read_store_bytes(host_root)
    assert callback_error(client, link) == "MCP OAuth callback state was not recognized."
    assert read_store_bytes(host_root) == stored_bytes
    stats = oauth_server.stats()
    assert stats["tokenRequests"] == 1 and stats["refreshGrants"] == 0

    secrets = [auth["token"], auth["refreshToken"], auth["clientSecret"], returned["code"]]
    assert not [line for line in host.stderr_lines + host.stdout_lines if any(s in line for s in secrets)]


def test_refused_callbacks_store_nothing_and_the_sign_in_still_completes(opener, host_root, oauth_server):
    _, client, _, wait_for_arguments = opener
    write_store(host_root, {"remote": remote_entry(oauth_server)})
    link = authorize(start_sign_in(client, wait_for_arguments))
    query = urllib.parse.urlsplit(link).query
    returned = dict(urllib.parse.parse_qsl(query))
    state, code = returned["state"], returned["code"]
    before = read_store_bytes(host_root)

    refusals = [
        (f"{REDIRECT_URI}?error=access_denied&error_description=no&state={state}", "MCP OAuth sign-in failed: access_denied"),
        (f"{REDIRECT_URI}?state=forged&code={code}", "MCP OAuth callback state was not recognized."),
        (f"{REDIRECT_URI}?code={code}", "MCP OAuth callback is missing state."),
        (f"{REDIRECT_URI}?state={state}", "MCP OAuth callback is missing code."),
        (f"velkor://MCP/oauth/callback?{query}", "MCP OAuth callback path is invalid."),
        (f"velkor://mcp/oauth/callback/?{query}", "MCP OAuth callback path is invalid."),
        (f"velkor://mcp/oauth/other?{query}", "MCP OAuth callback path is invalid."),
        (f"https://mcp/oauth/callback?{query}", "MCP OAuth callback must use the velkor:// or velkor-dev:// scheme."),
        (f"/oauth/callback?{query}", "Invalid MCP OAuth callback URL: relative URL without a base"),
    ]
    for bad_link, text in refusals:
        assert callback_error(client, bad_link) == text, bad_link
        assert read_store_bytes(host_root) == before, bad_link

    for payload in ({}, {"callbackUrl": 7}):
        assert answer(client, "mcp.oauth.callback", payload).get("error") == "Missing callbackUrl."

    # None of those took the pending sign-in: the real link still finishes it, on the dev scheme too.
    dev_link = link.replace("velkor://", "velkor-dev://", 1)
    reply = answer(client, "mcp.oauth.callback", {"callbackUrl": dev_link})
    assert reply.get("ok", {}).get("serverId") == "remote", reply
    assert json.loads(read_store_bytes(host_root))["mcpServers"]["remote"]["auth"]["mode"] == "oauth"


def test_a_failed_exchange_consumes_the_state(opener, host_root, oauth_server):
    _, client, _, wait_for_arguments = opener
    write_store(host_root, {"remote": remote_entry(oauth_server)})
    link = authorize(start_sign_in(client, wait_for_arguments))
    before = read_store_bytes(host_root)

    oauth_server.control(failTokenEndpoint=True)
    assert callback_error(client, link) == (
        "MCP OAuth token exchange failed: HTTP 400 Bad Request "
        '{"error":"invalid_grant","error_description":"the token endpoint is switched off"}')
    oauth_server.control(failTokenEndpoint=False)
    assert callback_error(client, link) == "MCP OAuth callback state was not recognized."
    assert read_store_bytes(host_root) == before
    assert oauth_server.stats()["tokenRequests"] == 1


def test_a_server_deleted_before_the_callback_gets_no_tokens(opener, host_root, oauth_server):
    _, client, _, wait_for_arguments = opener
    write_store(host_root, {"remote": remote_entry(oauth_server)})
    link = authorize(start_sign_in(client, wait_for_arguments))
    assert answer(client, "mcp.servers.update", {"servers": {"other": {"command": "x"}}}).get("ok") == {
        "other": {"command": "x"}}
    before = read_store_bytes(host_root)

    assert callback_error(client, link) == "MCP server 'remote' no longer exists."
    assert read_store_bytes(host_root) == before


def test_sign_in_refusals(opener, host_root, oauth_server):
    _, client, record, _ = opener
    write_store(host_root, {
        "local": {"command": "npx"},
        "elsewhere": {"name": "Elsewhere", "url": oauth_server.origin + "/other/"},
    })
    for payload in ({}, {"serverId": 3}):
        assert answer(client, "mcp.server.auth", payload).get("error") == "Missing serverId."
    assert answer(client, "mcp.server.auth", {"serverId": "nope"}).get("error") == "Unknown MCP server 'nope'"
    assert answer(client, "mcp.server.auth", {"serverId": "local"}).get("error") == (
        "Browser sign-in only works with remote MCP servers.")
    # The resource metadata lives under the server's path; this one has none.
    failed = answer(client, "mcp.server.auth", {"serverId": "elsewhere"}).get("error", "")
    assert failed.startswith("Failed to fetch MCP OAuth resource metadata: HTTP 404 Not Found "), failed
    assert "/.well-known/oauth-protected-resource/other" in failed
    assert not os.path.exists(record)


def start_probe(client):
    reply = answer(client, "mcp.server.start", {"serverId": "remote"})
    assert "ok" in reply, reply
    return reply["ok"]


def call_tool(client, tool, args=None):
    return client.desktop({"command": "mcp.tool.call",
                           "payload": {"serverId": "remote", "toolName": tool, "args": args or {}}}, 60)


def sign_in(client, wait_for_arguments):
    link = authorize(start_sign_in(client, wait_for_arguments))
    reply = answer(client, "mcp.oauth.callback", {"callbackUrl": link})
    assert "ok" in reply, reply


def test_tools_work_after_sign_in(opener, host_root, oauth_server):
    _, client, _, wait_for_arguments = opener
    write_store(host_root, {"remote": remote_entry(oauth_server)})

    before = start_probe(client)
    assert before["state"] == "inactive" and before["active"] is False, before
    assert before["message"] == "Sign in needed: Browser authentication is required to access this connection."

    sign_in(client, wait_for_arguments)
    started = start_probe(client)
    assert started["state"] == "active" and started["toolCount"] == 2, started
    listed = answer(client, "mcp.tools.list", {})["ok"]
    assert sorted(t["name"] for t in listed["tools"] if t["serverId"] == "remote") == ["echo", "refuse"], listed

    echoed = call_tool(client, "echo", {"message": "hi"})
    assert echoed.get("ok", {}).get("output") == "Echo: hi", echoed
    calls = oauth_server.stats()["toolCalls"]
    refused = call_tool(client, "refuse")
    assert refused.get("error", "").startswith("MCP tools/call failed: "), refused
    assert "Tool refuse refused the call" in refused["error"]
    assert oauth_server.stats()["toolCalls"] == calls + 1


def sign_in_for_one_call(client, host_root, oauth_server, wait_for_arguments):
    """Signs in with tokens of a short lifetime and makes one call with them. A busy machine may
    take longer than the lifetime between the token's issue and the call, so the lifetime doubles
    until one call lands in time. Answers the sign-ins it took and when the stored token ends."""
    lifetime = 2
    for attempt in itertools.count(1):
        oauth_server.control(tokenLifetimeSeconds=lifetime)
        sign_in(client, wait_for_arguments)
        fresh = call_tool(client, "echo", {"message": "fresh"})
        if fresh.get("ok", {}).get("output") == "Echo: fresh":
            expires_at = json.loads(read_store_bytes(host_root))["mcpServers"]["remote"]["auth"]["expiresAt"]
            return attempt, expires_at
        assert lifetime < 256, fresh
        lifetime *= 2


def test_an_expired_token_asks_for_a_new_sign_in_and_is_never_refreshed(opener, host_root, oauth_server):
    _, client, _, wait_for_arguments = opener
    write_store(host_root, {"remote": remote_entry(oauth_server)})
    sign_ins, expires_at = sign_in_for_one_call(client, host_root, oauth_server, wait_for_arguments)
    calls = oauth_server.stats()["toolCalls"]

    # Past the stored end of the token (whole seconds) and the server's own (milliseconds).
    eventually(lambda: time.time() > expires_at + 1.5, timeout=300)
    expired = call_tool(client, "echo", {"message": "stale"})
    assert "error" in expired, expired
    assert "invalid_token" in expired["error"] or "401" in expired["error"], expired
    stats = oauth_server.stats()
    assert stats["toolCalls"] == calls
    assert stats["refreshGrants"] == 0 and stats["tokenRequests"] == sign_ins

    status = start_probe(client)
    assert status["state"] == "inactive" and status["active"] is False, status
    assert status["message"] == "Sign in needed: Token expired or rejected. Please sign in again with your browser."
    listed = answer(client, "mcp.servers.status", {})["ok"]["remote"]
    assert listed["state"] != "active", listed
    assert oauth_server.stats()["refreshGrants"] == 0

    # Signing in again brings the server back.
    oauth_server.control(tokenLifetimeSeconds=3600)
    sign_in(client, wait_for_arguments)
    assert call_tool(client, "echo", {"message": "again"}).get("ok", {}).get("output") == "Echo: again"
