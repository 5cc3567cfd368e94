"""The sign-in commands over the host's socket: the pending state, the system browser, the session
document and its event, checked against the files they leave and the opener they start."""
import json
import os
import stat
import threading

import pytest

from conftest import openers_left, runtime_dir

SECRET_TOKEN = "tok-3b1f0c9e"


def answer(client, side, command, payload=None):
    """The "ok" or "error" side of a router command's reply, asserting that the reply has it."""
    request = {"command": command}
    if payload is not None:
        request["payload"] = payload
    reply = client.desktop(request)
    assert side in reply, reply
    return reply[side]


def ok(client, command, payload=None):
    return answer(client, "ok", command, payload)


def error(client, command, payload=None):
    return answer(client, "error", command, payload)


def pending_state(host_root):
    path = os.path.join(runtime_dir(host_root), "pending-auth-state.json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)["state"]


def session_file(host_root):
    return os.path.join(runtime_dir(host_root), "session.json")


def session_events(client):
    return [e["payload"] for e in client.events if e["event"] == "desktop.auth.session"]


def test_start_login_opens_the_serialised_url_and_records_the_first_state(opener, host_root):
    host, client, _record, wait_for_arguments = opener
    assert ok(client, "auth.startEmbeddedLogin", {"url": "HTTPS://Example.COM/sign in?state=a&state=b"}) == {"ok": True}
    assert wait_for_arguments() == ["https://example.com/sign%20in?state=a&state=b"]
    assert pending_state(host_root) == "a"
    mode = stat.S_IMODE(os.stat(os.path.join(runtime_dir(host_root), "pending-auth-state.json")).st_mode)
    assert mode == 0o600

    for blank in ("+", "%20", "+%20+"):
        ok(client, "auth.startEmbeddedLogin", {"url": f"https://example.com/?state={blank}"})
        wait_for_arguments()
        assert pending_state(host_root) is None, blank
        ok(client, "auth.startEmbeddedLogin", {"url": "https://example.com/?state=again"})
        wait_for_arguments()

    # The opener is not waited for, but it is reaped.
    assert openers_left(host) == []


@pytest.mark.parametrize("url, text", [
    ("file:///etc/passwd?state=x", "Unsupported auth URL scheme: file"),
    ("mailto:user@example.com?state=x", "Unsupported auth URL scheme: mailto"),
    (f"garbage?state={SECRET_TOKEN}", "Invalid auth URL: relative URL without a base"),
    (f"http://exa mple.com/?state={SECRET_TOKEN}", "Invalid auth URL: "),
])
def test_start_login_refuses_what_a_browser_should_not_open(opener, url, text):
    host, client, record, _wait = opener
    message = error(client, "auth.startEmbeddedLogin", {"url": url})
    assert message.startswith(text), message
    assert SECRET_TOKEN not in message
    # An opener started anyway would be the host's child until it had written its record.
    assert openers_left(host) == []
    assert not os.path.exists(record)
    assert not any(SECRET_TOKEN in line for line in host.stderr_lines)


def test_exchange_writes_a_private_pretty_session_and_emits_it(opener, host_root):
    host, client, _record, wait_for_arguments = opener
    ok(client, "auth.startEmbeddedLogin", {"url": "https://auth.example/?state=st8"})
    wait_for_arguments()
    callback = (f"velkor://auth/callback?state=st8&token={SECRET_TOKEN}&clerk_id=user_1"
                "&profile_name=Zo%C3%AB+K&desktop_refresh_token=r1&desktop_refresh_expires_at=1900000000")
    session = ok(client, "auth.exchangeCode", {"callbackUrl": callback})
    assert session == {
        "accessToken": SECRET_TOKEN, "deviceId": "velkor-desktop", "expiresAt": "2099-01-01T00:00:00.000Z",
        "profile": {"clerkId": "user_1", "email": "", "imageUrl": "", "name": "Zo\u00eb K", "username": ""},
        "refreshToken": "r1", "refreshTokenExpiresAt": 1900000000, "state": "st8", "workspaceIds": [],
    }
    client.invoke("console_list", {})  # lets the event arrive before it is read
    assert session_events(client) == [session]
    path = session_file(host_root)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path, encoding="utf-8") as f:
        assert f.read() == json.dumps(session, indent=2, sort_keys=True, ensure_ascii=False)
    assert pending_state(host_root) is None

    # The same callback again: the stored document, and the event once more.
    assert ok(client, "auth.exchangeCode", {"callbackUrl": callback}) == session
    client.invoke("console_list", {})
    assert session_events(client) == [session, session]

    # The bootstrap now counts the user as signed in.
    assert client.invoke("desktop_bootstrap", {})["ok"]["state"] == "ready"
    assert not any(SECRET_TOKEN in line for line in host.stderr_lines)


def test_exchange_refusals_leave_the_pending_state(opener, host_root):
    host, client, _record, wait_for_arguments = opener
    assert error(client, "auth.exchangeCode", {"callbackUrl": f"velkor://auth/callback?state=s&token={SECRET_TOKEN}"}) \
        == "No pending desktop auth state was found. Start sign-in from the desktop app again."
    ok(client, "auth.startEmbeddedLogin", {"url": "https://auth.example/?state=right"})
    wait_for_arguments()
    cases = [
        ({}, "Missing callback URL for auth exchange."),
        ({"callbackUrl": ["velkor://auth/callback"]}, "Missing callback URL for auth exchange."),
        ({"callbackUrl": f"/auth/callback?state=right&token={SECRET_TOKEN}"},
         "Invalid callback URL: relative URL without a base"),
        ({"callbackUrl": f"https://auth/callback?state=right&token={SECRET_TOKEN}"},
         "Desktop auth callback must use the velkor:// or velkor-dev:// scheme."),
        ({"callbackUrl": f"velkor://auth/callback?token={SECRET_TOKEN}"}, "Missing state in desktop auth callback."),
        ({"callbackUrl": "velkor://auth/callback?state=right"}, "Missing token in desktop auth callback."),
        ({"callbackUrl": f"velkor://auth/callback?state=wrong&token={SECRET_TOKEN}"},
         "Desktop auth state mismatch. Start sign-in from the desktop app again."),
    ]
    for payload, text in cases:
        assert error(client, "auth.exchangeCode", payload) == text, payload
        assert pending_state(host_root) == "right"
        assert not os.path.exists(session_file(host_root))
    ok(client, "auth.exchangeCode", {"callbackUrl": f"VELKOR-DEV://anything/at/all?state=right&token={SECRET_TOKEN}"})
    assert session_events(client)[-1]["accessToken"] == SECRET_TOKEN
    assert not any(SECRET_TOKEN in line for line in host.stderr_lines)


def signed_in(client, wait_for_arguments, token="t0"):
    ok(client, "auth.startEmbeddedLogin", {"url": "https://auth.example/?state=s"})
    wait_for_arguments()
    return ok(client, "auth.exchangeCode", {"callbackUrl": f"velkor://auth/callback?state=s&token={token}"})


def test_token_update_and_sign_out(opener, host_root):
    _host, client, _record, wait_for_arguments = opener
    assert error(client, "auth.updateSessionToken", {"token": "x"}) == "Session path does not exist."
    assert error(client, "auth.updateSessionToken", {"token": None}) == "Missing token."
    assert ok(client, "auth.signOut") == {"ok": True}

    session = signed_in(client, wait_for_arguments)
    updated = ok(client, "auth.updateSessionToken",
                 {"token": "t1", "refreshToken": "  ", "refreshTokenExpiresAt": 1.5})
    assert updated == dict(session, accessToken="t1")
    updated = ok(client, "auth.updateSessionToken", {"token": "t2", "refreshToken": "r2", "refreshTokenExpiresAt": -5})
    assert updated == dict(session, accessToken="t2", refreshToken="r2", refreshTokenExpiresAt=-5)
    client.invoke("console_list", {})
    assert session_events(client)[-1] == updated

    ok(client, "auth.startEmbeddedLogin", {"url": "https://auth.example/?state=later"})
    wait_for_arguments()
    events = len(client.events)
    assert ok(client, "auth.signOut", {"ignored": True}) == {"ok": True}
    assert not os.path.exists(session_file(host_root))
    assert pending_state(host_root) is None
    client.invoke("console_list", {})
    assert len(client.events) == events
    assert client.invoke("desktop_bootstrap", {})["ok"]["state"] == "needs_auth"


def test_a_token_update_racing_a_sign_out_never_revives_the_session(opener, host_root):
    host, client, _record, wait_for_arguments = opener
    other = host.client()
    try:
        for round_ in range(100):
            signed_in(client, wait_for_arguments, token=f"t{round_}")
            replies = {}

            def update():
                replies["update"] = other.desktop({"command": "auth.updateSessionToken",
                                                   "payload": {"token": f"u{round_}"}})

            racer = threading.Thread(target=update)
            racer.start()
            replies["signOut"] = client.desktop({"command": "auth.signOut"})
            racer.join()
            assert replies["signOut"].get("ok") == {"ok": True}, replies
            assert replies["update"].get("ok") or replies["update"].get("error") == "Session path does not exist.", replies
            assert not os.path.exists(session_file(host_root)), f"round {round_}: {replies}"
    finally:
        other.close()
