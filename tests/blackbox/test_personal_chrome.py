"""Personal Chrome over the host's socket: the built host runs the pinned chrome-devtools-mcp with
"--autoConnect" against a real headless chromium started under the test's HOME (it stands in for
the user's Google Chrome), and the browser tools act on loopback fixture pages. Covers the start and
status replies, a worker's own session, every translated tool on a page that reports what happened,
the two refusals, and that stops, the cleanup at quit and SIGTERM end every chrome-devtools-mcp
process while the browser itself keeps running. One test runs the "npx" fallback."""
import base64
import functools
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest
from needs import NODE_PERSONAL_CHROME, need_node, need_paths, need_tools

from conftest import REPO, eventually, poll, proc_bytes

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
OUTSIDE = "Worker path is outside the workspace: "
FILL_FORM = ("Personal Chrome does not support browser.fill_form; use browser.type or browser.select_option with refs "
             "from browser.snapshot.")
PRESETS = "mobile, mobile-small, mobile-large, tablet, tablet-small, laptop, desktop"
# Only catches hangs: chrome-devtools-mcp connects to the browser on its first tool call.
CALL_TIMEOUT = 90


def starting_reply():
    return {"backend": "chrome-devtools-mcp-auto-connect", "cdpEndpoint": None, "launchedByVelkor": False,
            "mode": "user-chrome", "ok": True, "pid": None, "running": False, "status": "starting"}


def active_status(pid):
    return {"backend": "chrome-devtools-mcp-auto-connect", "cdpEndpoint": None, "launchedByVelkor": False,
            "mcpPort": None, "mode": "user-chrome", "pid": pid, "running": True, "status": "active"}


# The browser and the fixture pages

def live_processes(home, needle):
    """Pids of the live (not zombie) processes with that HOME whose command line holds `needle`."""
    marker = b"HOME=" + home.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        if needle not in proc_bytes(entry, "cmdline"):
            continue
        status = proc_bytes(entry, "status")
        if not status or b"State:\tZ" in status:
            continue
        if marker in proc_bytes(entry, "environ").split(b"\0"):
            found.append(int(entry))
    return sorted(found)


def devtools_servers(home):
    """The chrome-devtools-mcp processes (and, under npx, their npm parents) started with that HOME."""
    return live_processes(home, b"chrome-devtools-mcp")


class Chromium:
    """Debian's chromium in place of Google Chrome, with remote debugging on: it writes
    $HOME/.config/google-chrome/DevToolsActivePort, which "--autoConnect" reads."""

    def __init__(self, home):
        self.home = home
        profile = os.path.join(home, ".config", "google-chrome")
        os.makedirs(profile, exist_ok=True)
        self.port_file = os.path.join(profile, "DevToolsActivePort")
        env = dict(os.environ, HOME=home)
        self.proc = subprocess.Popen([CHROMIUM, "--headless", "--remote-debugging-port=0", "--user-data-dir=" + profile,
                                      "--no-first-run", "--no-sandbox", "about:blank"],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        eventually(lambda: os.path.exists(self.port_file) and os.path.getsize(self.port_file) > 0, timeout=60)

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class PageHandler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/data.json":
            body = b'{"value": 42}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def pages():
    """Base URL of a loopback server of tests/blackbox/pages (and "/data.json", which the page fetches)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(PageHandler, directory=PAGES))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()


@pytest.fixture
def chromium(host_env):
    need_tools("chromium")
    need_node(NODE_PERSONAL_CHROME, "Personal Chrome's chrome-devtools-mcp")
    need_paths(os.path.join(REPO, "resources", "chrome-devtools-mcp", "node_modules", "chrome-devtools-mcp"),
               what="the pinned chrome-devtools-mcp")
    browser = Chromium(host_env["HOME"])
    yield browser
    browser.stop()


@pytest.fixture
def pc_env(host_env, chromium):
    host_env["CHROME_DEVTOOLS_MCP_NO_UPDATE_CHECKS"] = "1"
    host_env["CHROME_DEVTOOLS_MCP_NO_USAGE_STATISTICS"] = "1"
    host_env.pop("VELKOR_RESOURCE_DIR", None)
    # Node starts the server in a few seconds on a desktop; on a loaded two-core machine beside
    # sanitizer-built hosts it has taken over the 30 s a user's session waits for initialize.
    host_env["VELKOR_TEST_DEVTOOLS_INITIALIZE_S"] = "180"
    return host_env


def open_client(host):
    client = host.client()
    reply = client.desktop({"command": "permissions.update",
                            "payload": {"permissions": {"browserAutomation": "granted"}}})
    assert reply["ok"]["browserAutomation"] == "granted", reply
    return client


@pytest.fixture
def pc(start_host, pc_env):
    host = start_host(pc_env)
    client = open_client(host)
    yield host, client
    client.close()


# Calls

def status(client, session):
    return client.invoke("browser_mcp_status", {"sessionId": session})["ok"]


def live(client, session):
    """The status once the session runs; a failed start fails the test with its recorded error."""
    def settled():
        now = status(client, session)
        return now if now["running"] or now["status"] == "failed" else None
    now = eventually(settled, timeout=240)
    assert now["running"], now
    return now


def start_personal(client, session):
    assert client.invoke("browser_mcp_start", {"sessionId": session, "mode": "personal"})["ok"] == starting_reply()
    return live(client, session)


def raw_call(client, session, tool, args=None):
    return client.invoke("browser_mcp_call", {"sessionId": session, "toolName": tool, "args": args or {}},
                         CALL_TIMEOUT)


def call(client, session, tool, args=None, ok=True):
    """The reply of one browser tool call that chrome-devtools-mcp answered; its "ok" as expected."""
    reply = raw_call(client, session, tool, args)
    assert "ok" in reply, (tool, args, reply)
    assert set(reply["ok"]) == {"data", "ok", "output"}, reply
    assert reply["ok"]["ok"] is ok, (tool, args, reply)
    return reply["ok"]


def fenced(output):
    """The value in the fenced JSON of an evaluate_script answer."""
    found = re.search(r"```json\n(.*)\n```", output, re.S)
    assert found, output
    return json.loads(found.group(1))


def returned(client, session, script):
    """What a page script returned."""
    return fenced(call(client, session, "browser.evaluate", {"function": script})["output"])


def body_text(client, session):
    return returned(client, session, "() => document.body.innerText")


def uid_of(snapshot, pattern):
    """The uid of the first snapshot line matching the pattern (matched after "uid=... ")."""
    for line in snapshot.splitlines():
        found = re.match(r"\s*uid=(\S+) (.*)", line)
        if found and re.search(pattern, found.group(2)):
            return found.group(1)
    raise AssertionError(f"no element {pattern!r} in the snapshot:\n{snapshot}")


# Start, status and stop

def test_personal_mode_starts_one_child_and_stops_leave_the_browser(pc, chromium):
    host, client = pc
    home = chromium.home
    up = start_personal(client, "pc1")
    servers = devtools_servers(home)
    assert up == active_status(servers[0]) and len(servers) == 1, (up, servers)
    # The running child is kept: another start answers it at once.
    again = client.invoke("browser_mcp_start", {"sessionId": "pc1", "mode": "user-chrome"})["ok"]
    assert again == {"backend": "chrome-devtools-mcp-auto-connect", "cdpEndpoint": None, "launchedByVelkor": False,
                     "mode": "user-chrome", "ok": True, "pid": up["pid"], "running": True, "status": "active"}, again

    # Overlapping starts of a new id leave one child.
    ids = [client.start_invoke("browser_mcp_start", {"sessionId": "pc2", "mode": "personal"}) for _ in range(3)]
    for msg_id in ids:
        assert client.reply_for(msg_id)["ok"]["backend"] == "chrome-devtools-mcp-auto-connect"
    second = live(client, "pc2")["pid"]
    assert poll(lambda: len(devtools_servers(home)) == 2, timeout=60), devtools_servers(home)
    assert set(devtools_servers(home)) == {up["pid"], second}

    # A stop ends its own child only; the browser keeps running.
    assert "ok" in client.invoke("browser_mcp_stop", {"sessionId": "pc1"})
    assert poll(lambda: devtools_servers(home) == [second], timeout=60), devtools_servers(home)
    assert status(client, "pc1")["status"] == "stopped"
    assert live(client, "pc2")["pid"] == second
    assert "ok" in client.invoke("browser_mcp_stop", {"sessionId": "pc2"})
    assert poll(lambda: devtools_servers(home) == [], timeout=60), devtools_servers(home)
    assert chromium.running()


def test_a_tool_call_reaches_the_browser_before_and_after_a_stop(pc, pages):
    host, client = pc
    start_personal(client, "pc")
    navigated = call(client, "pc", "browser.navigate", {"url": pages + "personal_chrome.html"})
    assert "personal_chrome.html" in navigated["output"], navigated
    assert "ok" in client.invoke("browser_mcp_stop", {"sessionId": "pc"})
    assert raw_call(client, "pc", "browser.snapshot")["error"] == "Camoufox browser session pc is not started."


# The tools on the fixture page

def test_the_tools_on_a_fixture_page(pc, pages, host_root):
    host, client = pc
    s = "tools"
    start_personal(client, s)
    page = pages + "personal_chrome.html"
    second = pages + "personal_chrome_second.html"
    call(client, s, "browser.navigate", {"url": page, "timeout_ms": 20000})

    # wait_for: found, and its time-out text.
    found = call(client, s, "browser.wait_for", {"text": "late text arrived", "timeout_ms": 10000})
    assert "Found text late text arrived" in found["output"], found
    late = call(client, s, "browser.wait_for", {"text": "never on this page", "timeout_ms": 300}, ok=False)
    assert "Timed out waiting for selector/text." in late["output"], late

    snapshot = call(client, s, "browser.snapshot")["output"]
    go = uid_of(snapshot, r'^button "Go"')
    name = uid_of(snapshot, r'^textbox "Name"')
    colour = uid_of(snapshot, r'^combobox "Colour"')
    upload = uid_of(snapshot, r'^button "Upload"')
    hover = uid_of(snapshot, r'"Hover me"')
    source = uid_of(snapshot, r'"Drag source"')
    target = uid_of(snapshot, r'"Drop target"')

    # Click by a snapshot uid, written the ways agents write references.
    call(client, s, "browser.click", {"ref": go})
    call(client, s, "browser.click", {"ref": f"[ref={go}]"})
    assert "clicked 2" in body_text(client, s)

    # Type with a reference (fill), with a reference and submit (fill, then Enter), and without one
    # into the focused field (type_text, Enter as its submit key).
    call(client, s, "browser.type", {"ref": name, "text": "Ada"})
    assert returned(client, s, "() => document.getElementById('name').value") == "Ada"
    call(client, s, "browser.type", {"ref": f"'{name}'", "text": "Grace", "submit": True})
    assert "submitted Grace" in body_text(client, s)
    call(client, s, "browser.click", {"ref": name})
    typed = call(client, s, "browser.type", {"text": "Hopper", "submit": True})
    assert "Hopper" in typed["output"], typed
    text = body_text(client, s)
    assert re.search(r"submitted Grace ?Hopper", text), text

    call(client, s, "browser.select_option", {"ref": colour, "values": ["Green"]})
    assert "chosen green" in body_text(client, s)

    upload_file = os.path.join(host_root, "upload-me.txt")
    with open(upload_file, "w", encoding="utf-8") as f:
        f.write("twelve bytes")
    call(client, s, "browser.file_upload", {"ref": upload, "paths": [upload_file, "/nonexistent/second"]})
    assert "uploaded upload-me.txt 12" in body_text(client, s)

    call(client, s, "browser.hover", {"ref": hover})
    assert "hovered" in body_text(client, s)
    call(client, s, "browser.drag", {"startRef": source, "endRef": target})
    assert "dropped source" in body_text(client, s)
    call(client, s, "browser.press_key", {"key": "q"})
    assert "key q" in body_text(client, s)

    # Scroll: a quote in the direction stays inside the script's text and scrolls down.
    assert returned(client, s, "() => { window.scrollTo(0, 0); return window.scrollY; }") == 0
    scrolled = call(client, s, "browser.scroll", {"direction": "it's \"down\"", "amount": 300})
    assert fenced(scrolled["output"]) == "Scrolled it's \"down\"", scrolled
    assert returned(client, s, "() => window.scrollY") == 300
    call(client, s, "browser.scroll", {"direction": "up", "amount": 100})
    assert returned(client, s, "() => window.scrollY") == 200

    # Resize by a preset, turned to landscape.
    call(client, s, "browser.resize", {"preset": "Mobile_Large", "orientation": " Landscape "})
    assert returned(client, s, "() => window.innerWidth") == 932

    # Console and network lists.
    assert "fixture console line" in call(client, s, "browser.console_messages")["output"]
    network = call(client, s, "browser.network_requests", {"limit": 50})["output"]
    assert re.search(r"GET \S+/data\.json \[200\]", network), network

    # A dialog opened a moment after the call that armed it.
    assert returned(client, s, "() => { setTimeout(() => { alert('fixture alert'); window.alertClosed = true; }, 100);"
                               " return 'armed'; }") == "armed"
    handled = eventually(lambda: (lambda r: r if r["ok"]["ok"] else None)(
        raw_call(client, s, "browser.handle_dialog", {"action": "accept"})), timeout=20)
    assert "accepted" in handled["ok"]["output"], handled
    assert returned(client, s, "() => window.alertClosed") is True

    # Screenshot: the image stays in "data".
    shot = call(client, s, "browser.screenshot", {"fullPage": False})
    images = [item for item in shot["data"]["content"] if item.get("type") == "image"]
    assert images and base64.b64decode(images[0]["data"])[:8] == b"\x89PNG\r\n\x1a\n", shot["output"]

    # evaluate and run_code.
    evaluated = call(client, s, "browser.evaluate", {"script": "(a, b) => 6 * 7"})
    assert "42" in evaluated["output"], evaluated
    ran = call(client, s, "browser.run_code", {"code": "() => document.title"})
    assert "Personal Chrome fixture" in ran["output"], ran
    thrown = call(client, s, "browser.run_code", {"code": "() => { throw new Error('page says no'); }"}, ok=False)
    assert "page says no" in thrown["output"], thrown

    # Back and forward.
    call(client, s, "browser.navigate", {"url": second})
    call(client, s, "browser.go_back")
    assert returned(client, s, "() => location.pathname") == "/personal_chrome.html"
    call(client, s, "browser.go_forward")
    assert returned(client, s, "() => location.pathname") == "/personal_chrome_second.html"

    # Tabs by the ids tab_list shows; "browser.close" names page 0, which the server refuses.
    opened = call(client, s, "browser.tab_new", {"url": page})
    listed = call(client, s, "browser.tab_list")["output"]
    assert re.search(r"^1: .*personal_chrome_second\.html", listed, re.M), listed
    assert re.search(r"^2: .*personal_chrome\.html.*\[selected\]", listed, re.M), (opened, listed)
    closed = call(client, s, "browser.close", ok=False)
    assert closed["output"] and closed["data"]["isError"] is True, closed
    selected = call(client, s, "browser.tab_select", {"pageId": 1})["output"]
    assert re.search(r"^1: .*\[selected\]", selected, re.M), selected
    after_close = call(client, s, "browser.tab_close", {"pageId": 2})["output"]
    assert "personal_chrome.html" not in after_close.replace("personal_chrome_second.html", ""), after_close

    # The two refusals: nothing is sent.
    assert raw_call(client, s, "browser.fill_form", {"fields": []})["error"] == FILL_FORM
    assert raw_call(client, s, "browser.resize", {"preset": "Wristwatch"})["error"] == \
        f"Unknown device preset 'Wristwatch'. Use one of: {PRESETS}."
    # A name outside the table goes to chrome-devtools-mcp as it is.
    assert "Pages" in call(client, s, "list_pages")["output"]


# A worker's own session

def test_a_personal_chrome_worker_starts_its_own_session(pc, pages, chromium, host_root):
    host, client = pc
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace)
    reply = client.desktop({"command": "worker.start", "payload": {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace, "browserMode": "user-chrome"}})
    assert "ok" in reply, reply
    assert devtools_servers(chromium.home) == []

    def worker_call(tool, args):
        payload = {"workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "browser_mcp_call",
                   "args": {"toolName": tool, "args": args}}
        return client.desktop({"command": "worker.tool.call", "payload": payload}, CALL_TIMEOUT)

    navigated = worker_call("browser.navigate", {"url": pages + "personal_chrome.html"})
    assert navigated.get("ok", {}).get("ok") is True, navigated
    servers = devtools_servers(chromium.home)
    assert len(servers) == 1, servers
    assert live(client, "b1::w1")["pid"] == servers[0]

    written = os.path.join(workspace, "shot.png")
    shot = worker_call("browser.screenshot", {"filePath": written, "fullPage": False})
    assert shot.get("ok", {}).get("ok") is True, shot
    with open(written, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert worker_call("browser.screenshot", {"filePath": "/etc/velkor-shot.png"}).get("error") == \
        OUTSIDE + "/etc/velkor-shot.png"
    assert not os.path.exists("/etc/velkor-shot.png")

    # The worker's stop ends its session.
    stopped = client.desktop({"command": "worker.stop", "payload": {"workerId": "w1", "managerId": "m1",
                                                                    "boardId": "b1"}})
    assert stopped["ok"] == {"ok": True}, stopped
    assert poll(lambda: devtools_servers(chromium.home) == [], timeout=60), devtools_servers(chromium.home)
    assert chromium.running()


# Ending the host

def start_two(client, home):
    for session in ("one", "two"):
        start_personal(client, session)
    servers = devtools_servers(home)
    assert len(servers) == 2, servers
    return servers


def test_the_cleanup_at_quit_ends_every_child(pc, chromium):
    host, client = pc
    start_two(client, chromium.home)
    assert client.shell("tray-click", item="quit")["ok"] is None
    # The front end's acknowledgement ends the wait; the host then cleans up and exits.
    request = None
    deadline = time.monotonic() + 30
    while request is None and time.monotonic() < deadline:
        try:
            msg = client._read_message(0.2)
        except (TimeoutError, OSError):
            continue
        if msg.get("type") == "event" and msg.get("event") == "desktop:quit-requested":
            request = msg["payload"]["requestId"]
    assert request is not None
    client.desktop({"command": "app.acknowledgeQuit", "payload": {"requestId": request}})
    host.proc.wait(30)
    assert host.proc.returncode == 0
    assert poll(lambda: devtools_servers(chromium.home) == [], timeout=60), devtools_servers(chromium.home)
    assert chromium.running()


def test_sigterm_ends_every_child(pc, chromium):
    host, client = pc
    start_two(client, chromium.home)
    host.proc.send_signal(signal.SIGTERM)
    host.proc.wait(30)
    assert host.proc.returncode == 0
    assert poll(lambda: devtools_servers(chromium.home) == [], timeout=60), devtools_servers(chromium.home)
    assert chromium.running()


# The fallback through npx

def test_without_the_package_the_host_runs_npx(start_host, pc_env, pages, chromium, host_root):
    empty = os.path.join(host_root, "no-resources")
    os.makedirs(empty)
    pc_env["VELKOR_RESOURCE_DIR"] = empty
    # The test HOME would start an empty npm cache; the machine's cache already holds the package.
    pc_env["npm_config_cache"] = os.environ.get("npm_config_cache") or os.path.join(os.path.expanduser("~"), ".npm")
    pc_env["npm_config_update_notifier"] = "false"
    host = start_host(pc_env)
    client = open_client(host)
    try:
        up = start_personal(client, "npx")
        assert b"npm" in proc_bytes(up["pid"], "cmdline") or b"npx" in proc_bytes(up["pid"], "cmdline"), \
            proc_bytes(up["pid"], "cmdline")
        assert b"chrome-devtools-mcp@1.4.0" in proc_bytes(up["pid"], "cmdline")
        navigated = call(client, "npx", "browser.navigate", {"url": pages + "personal_chrome_second.html"})
        assert "personal_chrome_second.html" in navigated["output"], navigated
        assert "ok" in client.invoke("browser_mcp_stop", {"sessionId": "npx"})
        # The stop ends the whole group: npm and the server it started.
        assert poll(lambda: devtools_servers(chromium.home) == [], timeout=60), devtools_servers(chromium.home)
        assert chromium.running()
    finally:
        client.close()
