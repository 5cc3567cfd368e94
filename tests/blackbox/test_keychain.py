"""The keychain commands against a real Secret Service: gnome-keyring on a private session bus."""
import os
import re
import shutil
import tempfile

import pytest

from secret_service_bus import LOGIN, SCHEMA, SESSION, PrivateBus

ACCESS = "Couldn't access platform secure storage: "


@pytest.fixture
def bus():
    b = PrivateBus().start_bus().start_keyring()
    yield b
    b.close()


@pytest.fixture
def keyring_host(start_host, host_env, bus):
    host_env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
    host_env["VELKOR_TEST_SECRET_TIMEOUT_MS"] = "2000"
    h = start_host(host_env)
    yield h
    assert_no_secret_in_stderr(h)


@pytest.fixture
def kc(keyring_host):
    c = keyring_host.client()
    yield c
    c.close()


SECRETS = ["first-secret-0xA1", "second-secret-0xB2", "tool-secret-0xC3", "session-secret-0xD4", "ключ 🔑 0xE5"]


def assert_no_secret_in_stderr(host):
    for line in host.stderr_lines:
        for secret in SECRETS:
            assert secret not in line


def get(c, service="svc", account="acct", **kw):
    return c.invoke("byok_secret_get", {"service": service, "account": account}, **kw)


def test_set_replace_get_delete(kc, bus):
    first = get(kc)
    assert "ok" in first and first["ok"] is None, first
    assert kc.invoke("byok_secret_delete", {"service": "svc", "account": "acct"})["ok"] is None
    reply = kc.invoke("byok_secret_set", {"service": "svc", "account": "acct", "secret": SECRETS[0]})
    assert "ok" in reply and reply["ok"] is None, reply
    assert kc.invoke("byok_secret_set", {"service": "svc", "account": "acct", "secret": SECRETS[1]})["ok"] is None
    assert get(kc)["ok"] == SECRETS[1]
    # Stored in the user's store under plain attributes, so other tools see the same item, once.
    assert bus.secret_tool("lookup", "service", "svc", "account", "acct").stdout.decode() == SECRETS[1]
    listing = bus.secret_tool("search", "--all", "service", "svc").stdout.decode()
    assert listing.count("[/") == 1 and f"schema = {SCHEMA}" in listing
    assert kc.invoke("byok_secret_delete", {"service": "svc", "account": "acct"})["ok"] is None
    assert get(kc)["ok"] is None
    assert bus.secret_tool("lookup", "service", "svc", "account", "acct", check=False).returncode != 0
    assert kc.invoke("byok_secret_delete", {"service": "svc", "account": "acct"})["ok"] is None


def test_entries_are_apart_and_unicode_survives(kc):
    kc.invoke("byok_secret_set", {"service": "svc", "account": "a1", "secret": SECRETS[4]})
    kc.invoke("byok_secret_set", {"service": "svc", "account": "a2", "secret": SECRETS[0]})
    assert get(kc, account="a1")["ok"] == SECRETS[4]
    assert get(kc, account="a2")["ok"] == SECRETS[0]
    assert get(kc, service="other", account="a1")["ok"] is None


def test_item_stored_by_another_tool_is_read(kc, bus):
    bus.secret_tool("store", "--label=made elsewhere", "xdg:schema", SCHEMA, "service", "svc", "account", "acct",
                    input=SECRETS[2].encode())
    assert get(kc)["ok"] == SECRETS[2]


def test_two_matching_items_are_refused_and_deleted_together(kc, bus):
    kc.invoke("byok_secret_set", {"service": "svc", "account": "acct", "secret": SECRETS[0]})
    bus.secret_tool("store", "--label=second", "--collection=" + SESSION, "xdg:schema", SCHEMA, "service", "svc",
                    "account", "acct", input=SECRETS[3].encode())
    error = get(kc)["error"]
    m = re.fullmatch(r"byok_secret_get failed: Entry is matched by 2 credentials: (\S+), (\S+)", error)
    assert m, error
    assert sorted(p.rsplit("/", 1)[0] for p in m.groups()) == [LOGIN, SESSION]
    assert SECRETS[0] not in error and SECRETS[3] not in error
    assert kc.invoke("byok_secret_delete", {"service": "svc", "account": "acct"})["ok"] is None
    assert get(kc)["ok"] is None


def test_secret_that_is_not_utf8_is_refused(kc, bus):
    bus.secret_tool("store", "--label=binary", "xdg:schema", SCHEMA, "service", "svc", "account", "acct",
                    input=b"\xff\xfe\x80")
    assert get(kc)["error"] == "byok_secret_get failed: Data is not UTF-8 encoded"


def test_locked_collection_is_not_read_as_missing(kc, bus):
    kc.invoke("byok_secret_set", {"service": "svc", "account": "acct", "secret": SECRETS[0]})
    # No password prompter exists on the bus, so gnome-keyring dismisses the unlock at once.
    bus.lock()
    assert get(kc)["error"] == ("byok_secret_get failed: " + ACCESS +
                                "the collection holding the entry is locked and was not unlocked")
    error = kc.invoke("byok_secret_set", {"service": "svc", "account": "new", "secret": SECRETS[1]})["error"]
    assert error.startswith("byok_secret_set failed: " + ACCESS), error


def test_prompt_nobody_answers_is_cancelled(kc, bus):
    kc.invoke("byok_secret_set", {"service": "svc", "account": "acct", "secret": SECRETS[0]})
    bus.lock()
    # A prompter that takes the unlock request and never answers: the call waits until the host's
    # deadline (two seconds in this build's test override) cancels it.
    bus.hold_name("org.gnome.keyring.SystemPrompter")
    assert get(kc, timeout=30)["error"] == ("byok_secret_get failed: " + ACCESS +
                                            "the Secret Service did not answer within 2 seconds")
    assert kc.invoke("console_list", {}, timeout=10)["ok"] == []


def test_bus_that_ends_does_not_end_the_host(kc, bus):
    kc.invoke("byok_secret_set", {"service": "svc", "account": "acct", "secret": SECRETS[0]})
    bus.stop_keyring()
    bus.stop_bus()
    error = get(kc)["error"]
    assert error.startswith("byok_secret_get failed: " + ACCESS), error
    assert kc.invoke("console_list", {}, timeout=10)["ok"] == []
    # The same bus address again, with the same keyring unlocked: the host connects afresh.
    bus.start_bus().start_keyring()
    assert get(kc)["ok"] == SECRETS[0]


@pytest.mark.parametrize("command", ["byok_secret_set", "byok_secret_get", "byok_secret_delete"])
@pytest.mark.parametrize("service, account, attribute", [("", "acct", "service"), ("svc", "", "user"),
                                                          ("", "", "service")])
def test_empty_attributes_are_refused_before_any_bus_traffic(client, command, service, account, attribute):
    # This host has no session bus at all: the refusal comes before any attempt to reach one.
    args = {"service": service, "account": account, "secret": "s"}
    assert client.invoke(command, args)["error"] == f"{command} failed: Attribute {attribute} is invalid: cannot be empty"


@pytest.mark.parametrize("command, args, error", [
    ("byok_secret_set", {"service": "s", "account": "a"},
     "invalid args `secret` for command `byok_secret_set`: command byok_secret_set missing required key secret"),
    ("byok_secret_get", {},
     "invalid args `service` for command `byok_secret_get`: command byok_secret_get missing required key service"),
    ("byok_secret_get", {"service": "s"},
     "invalid args `account` for command `byok_secret_get`: command byok_secret_get missing required key account"),
    ("byok_secret_delete", {"service": 5, "account": "a"},
     "invalid args `service` for command `byok_secret_delete`: invalid type: integer `5`, expected a string"),
    ("byok_secret_set", {"service": "s", "account": "a", "secret": None},
     "invalid args `secret` for command `byok_secret_set`: invalid type: null, expected a string"),
])
def test_argument_rejections(client, command, args, error):
    assert client.invoke(command, args)["error"] == error


def _no_service_bus():
    """A bus on which nothing owns or can start org.freedesktop.secrets."""
    return PrivateBus().start_bus()


@pytest.mark.parametrize("setup", ["bus without services", "no bus"])
def test_without_a_secret_service(start_host, host_env, host_root, setup):
    bus = None
    host_env.pop("DISPLAY", None)
    if setup == "bus without services":
        bus = _no_service_bus()
        host_env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
    else:
        runtime = tempfile.mkdtemp(prefix="vkr-")
        host_env["XDG_RUNTIME_DIR"] = runtime
    try:
        host = start_host(host_env)
        c = host.client()
        secret = SECRETS[0]
        for command in ("byok_secret_set", "byok_secret_get", "byok_secret_delete"):
            reply = c.invoke(command, {"service": "svc", "account": "acct", "secret": secret}, timeout=30)
            assert reply["error"].startswith(f"{command} failed: {ACCESS}"), reply
            assert secret not in reply["error"]
        assert c.invoke("console_list", {}, timeout=10)["ok"] == []
        # No fallback store: the secret is in no file of the host's home or data folder.
        for folder in (host_env["HOME"], host_env["XDG_DATA_HOME"]):
            for dirpath, _, files in os.walk(folder):
                for name in files:
                    path = os.path.join(dirpath, name)
                    if os.path.isfile(path) and not os.path.islink(path):
                        with open(path, "rb") as f:
                            assert secret.encode() not in f.read(), path
        assert_no_secret_in_stderr(host)
        c.close()
    finally:
        if bus is not None:
            bus.close()
        if setup == "no bus":
            shutil.rmtree(runtime, ignore_errors=True)


def test_an_unloadable_keyring_library_fails_the_command_and_the_host_serves_on(start_host, host_env, host_root):
    # A broken copy of the keyring library found first: loading it fails at the first keychain call.
    broken = os.path.join(host_root, "broken-libs")
    os.makedirs(broken)
    with open(os.path.join(broken, "libsecret-1.so.0"), "wb") as f:
        f.write(b"not a shared object\n")
    host_env["LD_LIBRARY_PATH"] = broken
    h = start_host(host_env)
    c = h.client()
    try:
        reply = get(c)
        assert "error" in reply, reply
        assert reply["error"].startswith("The library libsecret-1.so.0 could not be loaded ("), reply
        assert "Install the package libsecret-1-0 and try again." in reply["error"], reply
        # The same answer again (the load is tried anew), and the host goes on serving.
        assert get(c)["error"] == reply["error"]
        assert c.desktop(["system.arch"])["ok"] == "x86_64"
    finally:
        c.close()
