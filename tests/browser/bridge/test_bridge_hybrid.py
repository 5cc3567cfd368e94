"""The bridge program against a real engine: the hybrid double drives Debian chromium.

The program runs as a child of /usr/bin/python3 with the hybrid Camoufox double first on its
PYTHONPATH and is driven over its loopback HTTP API, against the fixture pages of pages/ served by
a loopback http.server. One bridge serves the whole module (a launch costs seconds); each test
first navigates the active page to its own fixture. The module ends by shutting the bridge down
and checking that no bridge, Node or chromium process is left.
"""

import base64
import functools
import http.server
import json
import os
import secrets
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("VELKOR_REPO") or os.path.abspath(os.path.join(HERE, "..", "..", ".."))
PROGRAM = os.path.join(REPO, "resources", "camoufox_bridge.py")
DOUBLE = os.path.join(REPO, "tests", "browser", "doubles", "hybrid")
PLAYWRIGHT = os.path.join(REPO, "tests", "browser", "npm", "node_modules", "playwright-core")
PAGES = os.path.join(HERE, "pages")
READY_SECONDS = 60
CALL_SECONDS = 40

sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from needs import NODE_PEERS, need_node, need_paths  # noqa: E402

need_paths("/usr/bin/chromium", PLAYWRIGHT, what="chromium or tests/browser/npm's playwright-core", module=True)
need_node(NODE_PEERS, "the hybrid double's playwright-core", module=True)


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _descendants(root):
    """Process ids (with start times) of every live descendant of root, found through /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _stat(int(entry))
            if stat:
                parents.setdefault(stat[1], []).append((int(entry), stat[2]))
    found, todo = [], [root]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def _stat(pid):
    """(state, parent id, start time) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as handle:
            text = handle.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), fields[19]


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as handle:
            return handle.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def _alive(process):
    stat = _stat(process[0])
    return stat is not None and stat[2] == process[1] and stat[0] not in ("Z", "X")


def _wait_all_gone(processes, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        left = [p for p in processes if _alive(p)]
        if not left:
            return []
        time.sleep(0.2)
    return [(p[0], _cmdline(p[0])) for p in processes if _alive(p)]


class Bridge:
    """One bridge child and its HTTP API."""

    def __init__(self, profile_base):
        self.token = secrets.token_hex(16)
        self.port = _free_port()
        env = dict(os.environ)
        env.update({"PYTHONPATH": DOUBLE, "VELKOR_CAMOUFOX_TOKEN": self.token,
                    "VELKOR_CAMOUFOX_PROFILE_BASE": str(profile_base), "PYTHONDONTWRITEBYTECODE": "1"})
        env.pop("VELKOR_CAMOUFOX_VISIBLE", None)
        env.pop("VELKOR_CAMOUFOX_BROWSER_DIR", None)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", PROGRAM, "--port", str(self.port), "--parent-pid", str(os.getpid())],
            env=env, stdin=subprocess.DEVNULL)
        self.wait_ready()

    def request(self, method, path, body=None, timeout=CALL_SECONDS):
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method)
        request.add_header("Authorization", f"Bearer {self.token}")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return json.loads(response.read())

    def wait_ready(self):
        deadline = time.monotonic() + READY_SECONDS
        last = None
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"bridge exited with {self.process.returncode} before it was ready")
            try:
                last = self.request("GET", "/health", timeout=5)
            except (OSError, urllib.error.URLError, ValueError):
                last = None
            if last and last.get("fatal"):
                raise AssertionError(f"bridge launch failed: {last}")
            if last and last.get("ok") and last.get("running"):
                return
            time.sleep(0.2)
        raise AssertionError(f"bridge not ready after {READY_SECONDS} s; last health {last}")

    def tool(self, name, args=None):
        return self.request("POST", "/tool", {"toolName": name, "args": args or {}})

    def ok(self, name, args=None):
        reply = self.tool(name, args)
        assert reply.get("ok") is True, f"{name} {args}: {reply}"
        return reply

    def evaluate(self, script):
        return self.ok("browser.evaluate", {"script": script}).get("data")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@pytest.fixture(scope="module")
def site():
    handler = functools.partial(_QuietHandler, directory=PAGES)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def bridge(tmp_path_factory):
    started = Bridge(tmp_path_factory.mktemp("profiles"))
    yield started
    started.stop()


def open_page(bridge, site, name):
    reply = bridge.ok("browser.navigate", {"url": site + name})
    assert reply["output"].startswith("Navigated to " + site + name)


def wait_until(probe, what, seconds=30):
    deadline = time.monotonic() + seconds
    value = None
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}; last value {value!r}")


def page_out(bridge):
    return bridge.evaluate("document.getElementById('out').textContent")


def ref_lines(output):
    return [line for line in output.split("\n") if line.startswith("[ref=")]


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def jpeg_size(data):
    assert data[:3] == b"\xff\xd8\xff"
    at = 2
    while at + 9 < len(data):
        assert data[at] == 0xFF, "broken JPEG marker chain"
        marker = data[at + 1]
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    raise AssertionError("no frame header in JPEG")


# ---- snapshot ----------------------------------------------------------------------------------


def test_snapshot_lists_an_open_overlay_first_within_its_cap(bridge, site):
    open_page(bridge, site, "overlay.html")
    reply = bridge.ok("browser.snapshot")
    lines = ref_lines(reply["output"])
    assert len(lines) == 140
    assert lines[:3] == ["[ref=1] <button> Dialog OK", "[ref=2] <button> Dialog Cancel", "[ref=3] <div> Dialog option"]
    assert lines[3] == "[ref=4] <button> Row 0"
    assert "NOTE: A dialog/menu overlay is open — its elements are listed first with refs" in reply["output"]
    assert reply["data"]["focusedOverlay"] is True


def test_snapshot_caps_a_large_page_at_240_elements(bridge, site):
    open_page(bridge, site, "many.html")
    reply = bridge.ok("browser.snapshot")
    lines = ref_lines(reply["output"])
    assert len(lines) == 240
    assert lines[0] == "[ref=1] <a href=#item-0> Item 0" and lines[-1] == "[ref=240] <a href=#item-239> Item 239"
    assert "NOTE:" not in reply["output"] and reply["data"]["focusedOverlay"] is False


def test_snapshot_lists_pointer_candidates_and_hides_passwords(bridge, site):
    open_page(bridge, site, "form.html")
    reply = bridge.ok("browser.snapshot")
    output = reply["output"]
    assert output.startswith(f"URL: {site}form.html\nTitle: Form fixture\n\nInteractive elements:\n[ref=1] <button> First button")
    lines = ref_lines(output)
    assert any(line.endswith("<div> Open card") for line in lines), lines
    password = [line for line in lines if "type=password" in line]
    assert password and password[0].endswith("<input type=password sensitive=password>"), password
    assert "hunter2" not in json.dumps(reply)
    challenge = reply["data"]["authChallenge"]
    assert challenge["password"] is True and challenge["captcha"] is False
    assert reply["data"]["requiresUserInput"] is False
    assert "Authentication challenge detected" not in output


def test_snapshot_notes_a_captcha(bridge, site):
    open_page(bridge, site, "captcha.html")
    reply = bridge.ok("browser.snapshot")
    assert reply["data"]["authChallenge"]["captcha"] is True and reply["data"]["requiresUserInput"] is True
    assert reply["output"].endswith(
        "\n\nAuthentication challenge detected. Continue through the saved profile's visible sign-in window; pause "
        "only if a hardware passkey, CAPTCHA, device approval, or unavailable value genuinely requires the user.")


def test_second_snapshot_renumbers_refs(bridge, site):
    open_page(bridge, site, "form.html")
    bridge.ok("browser.snapshot")
    assert bridge.evaluate("document.getElementById('first').getAttribute('data-velkor-ref')") == "1"
    bridge.evaluate("(() => { const b = document.createElement('button'); b.id = 'new'; b.textContent = 'New top';"
                    " document.body.prepend(b); })()")
    reply = bridge.ok("browser.snapshot")
    assert ref_lines(reply["output"])[:2] == ["[ref=1] <button> New top", "[ref=2] <button> First button"]
    assert bridge.evaluate("document.getElementById('first').getAttribute('data-velkor-ref')") == "2"
    bridge.ok("browser.click", {"ref": "ref=2"})
    assert page_out(bridge) == "first clicked"


# ---- clicks ------------------------------------------------------------------------------------

CLICK_CASES = [
    # (arguments, what the page reports)
    ({"ref": "1"}, "first clicked"),                   # a ref from the snapshot
    ({"text": "Second button"}, "second clicked"),     # "text=" from the text alone
    ({"selector": "text=Exact label"}, "label clicked"),  # first match hidden: exact-label retry
    ({"selector": "#covered"}, "cover clicked"),       # covered: the forced click lands on the cover
    ({"selector": "#hidden"}, "hidden clicked"),       # not rendered: the script click
    ({"selector": "#alerting"}, "alert passed"),       # its alert is dismissed, the click completes
    ({"ref": "[ref=CARD]"}, "card clicked"),           # a pointer candidate's ref
]


@pytest.mark.parametrize("args,expected", CLICK_CASES, ids=[c[1] for c in CLICK_CASES])
def test_click(bridge, site, args, expected):
    open_page(bridge, site, "form.html")
    lines = ref_lines(bridge.ok("browser.snapshot")["output"])
    if args.get("ref") == "[ref=CARD]":
        card = [line.split("]")[0] + "]" for line in lines if line.endswith("<div> Open card")]
        assert card, lines
        args = {"ref": card[0]}
    reply = bridge.ok("browser.click", args)
    selector = args.get("ref") or args.get("selector") or "text=" + args["text"]
    assert reply["output"] == f"Clicked element {selector}"
    assert wait_until(lambda: page_out(bridge) == expected, expected)


def test_click_with_inspector_adds_a_jpeg_and_a_pointer(bridge, site):
    open_page(bridge, site, "form.html")
    reply = bridge.ok("browser.click", {"selector": "#first", "captureInspector": True})
    inspector = reply["data"]["browserInspector"]
    assert inspector["url"] == site + "form.html" and inspector["contentType"] == "image/jpeg"
    width, height = jpeg_size(base64.b64decode(inspector["screenshotBase64"]))
    assert (width, height) == tuple(bridge.evaluate("[innerWidth, innerHeight]"))
    pointer = inspector["pointer"]
    assert pointer["kind"] == "click" and pointer["space"] == "viewport"
    for key in ("x", "y", "w", "h"):
        assert 0 < pointer[key] <= 1, pointer


# ---- typing, selecting, files, drag, scroll ------------------------------------------------------


def test_type_falls_back_to_the_placeholder_and_submits(bridge, site):
    open_page(bridge, site, "form.html")
    reply = bridge.ok("browser.type", {"selector": "[text=Search here]", "text": "kittens", "submit": True})
    assert reply["output"] == "Typed text into element [text=Search here]"
    assert wait_until(lambda: page_out(bridge) == "submitted:kittens", "the form's submit")


@pytest.mark.parametrize("value,expected", [("g", "color:g"), ("Blue", "color:b")], ids=["by value", "by label"])
def test_select_option(bridge, site, value, expected):
    open_page(bridge, site, "form.html")
    reply = bridge.ok("browser.select_option", {"selector": "#color", "values": [value]})
    assert reply["output"] == "Selected 1 option(s)"
    assert wait_until(lambda: page_out(bridge) == expected, expected)


def test_file_upload_reaches_the_page(bridge, site, tmp_path):
    upload = tmp_path / "hello.txt"
    upload.write_text("hello upload", encoding="utf-8")
    open_page(bridge, site, "form.html")
    reply = bridge.ok("browser.file_upload", {"selector": "#file", "paths": [str(upload)]})
    assert reply["output"] == "Uploaded 1 file(s)"
    assert wait_until(lambda: page_out(bridge) == "file:hello.txt:12:hello upload", "the page's file report")


def test_drag(bridge, site):
    open_page(bridge, site, "form.html")
    reply = bridge.ok("browser.drag", {"startSelector": "#drag", "endSelector": "#drop"})
    assert reply["output"] == "Dragged element"
    assert wait_until(lambda: page_out(bridge) == "dropped", "the drop")


def test_scroll_moves_the_page(bridge, site):
    open_page(bridge, site, "form.html")
    assert bridge.evaluate("scrollY") == 0
    assert bridge.ok("browser.scroll", {"direction": "down", "amount": 600})["output"] == "Scrolled down"
    wait_until(lambda: bridge.evaluate("scrollY") > 0, "scrollY to move")


# ---- navigation, viewport, observers, screenshots ------------------------------------------------


def test_go_back_returns_to_the_previous_page(bridge, site):
    open_page(bridge, site, "form.html")
    open_page(bridge, site, "second.html")
    assert bridge.ok("browser.go_back")["output"] == "Navigated back"

    def current():
        tabs = bridge.ok("browser.tab_list")["data"]["tabs"]
        return [t["url"] for t in tabs if t["active"]] == [site + "form.html"]

    wait_until(current, "the previous page")


def test_resize_iphone_gives_a_390_wide_window(bridge, site):
    open_page(bridge, site, "second.html")
    try:
        reply = bridge.ok("browser.resize", {"preset": "iPhone"})
        assert reply["data"]["viewport"] == {"width": 390, "height": 844, "preset": "mobile"}
        assert bridge.evaluate("[innerWidth, innerHeight]") == [390, 844]
    finally:
        bridge.ok("browser.resize", {"width": 1280, "height": 720})


def test_console_and_network_entries(bridge, site):
    open_page(bridge, site, "form.html")
    wait_until(lambda: page_out(bridge) and bridge.evaluate("document.readyState") == "complete", "the page load")

    def console():
        return bridge.ok("browser.console_messages", {"level": "info"})["data"]["messages"]

    messages = wait_until(lambda: [m for m in console() if m["message"] == "data 42"] and console(), "console entries")
    levels = {m["message"]: m["level"] for m in messages}
    assert levels["fixture warning"] == "warning" and levels["data 42"] == "info"
    assert "fixture log" in levels  # "log" ranks above "info"
    assert not [m for m in bridge.ok("browser.console_messages", {"level": "error"})["data"]["messages"]
                if m["message"].startswith("fixture")]

    requests = bridge.ok("browser.network_requests", {"filter": "/data\\.json/"})["data"]["requests"]
    fetched = [r for r in requests if r["url"] == site + "data.json"]
    assert fetched, requests
    entry = fetched[-1]
    assert (entry["method"], entry["status"], entry["ok"], entry["type"], entry["error"], entry["source"]) == (
        "GET", 200, True, "fetch", None, "playwright")
    documents = bridge.ok("browser.network_requests", {"filter": "form"})["data"]["requests"]
    assert any(r["type"] == "document" and r["status"] == 200 for r in documents), documents


def test_screenshot_is_a_png_of_the_page(bridge, site):
    open_page(bridge, site, "form.html")
    width, height = bridge.evaluate("[innerWidth, innerHeight]")
    full = bridge.ok("browser.screenshot")
    assert full["output"] == "Screenshot captured"
    full_width, full_height = png_size(base64.b64decode(full["screenshotBase64"]))
    assert full_width == width and full_height >= 3000
    viewport = bridge.ok("browser.screenshot", {"fullPage": False})
    assert png_size(base64.b64decode(viewport["screenshotBase64"])) == (width, height)


# ---- waiting -----------------------------------------------------------------------------------

WAIT_CASES = [
    ({"text": "Report ready"}, "Found text Report ready"),
    ({"textGone": "Loading the report"}, "Text disappeared: Loading the report"),
    ({"selector": "#late"}, "Found selector/ref #late"),
]


@pytest.mark.parametrize("args,expected", WAIT_CASES, ids=["text", "textGone", "selector"])
def test_wait_for(bridge, site, args, expected):
    open_page(bridge, site, "wait.html")
    assert bridge.ok("browser.wait_for", dict(args, timeout_ms=10000))["output"] == expected


def test_wait_for_text_that_never_shows_times_out(bridge, site):
    open_page(bridge, site, "wait.html")
    reply = bridge.tool("browser.wait_for", {"text": "Never shown", "timeout_ms": 1000})
    assert reply["ok"] is False
    assert reply["error"] == "Timed out after 1000ms waiting for selector/text."


# ---- tabs and shutdown (last: they change the session) -------------------------------------------


def test_a_third_tab_closes_the_oldest_inactive_one(bridge, site):
    open_page(bridge, site, "form.html")
    bridge.ok("browser.tab_new", {"url": site + "second.html"})
    reply = bridge.ok("browser.tab_new", {"url": site + "wait.html"})
    assert reply["data"]["tab"]["targetId"] == "1"
    tabs = bridge.ok("browser.tab_list")["data"]["tabs"]
    assert [(t["index"], t["url"], t["active"]) for t in tabs] == [
        (0, site + "second.html", False), (1, site + "wait.html", True)]


def test_a_popup_opened_by_a_click_becomes_the_active_tab(bridge, site):
    open_page(bridge, site, "form.html")
    bridge.ok("browser.click", {"selector": "#popup"})

    seen = []

    def popup_active():
        tabs = bridge.ok("browser.tab_list")["data"]["tabs"]
        seen[:] = [(t["url"], t["active"]) for t in tabs]
        return seen[-1:] == [(site + "second.html", True)] and tabs

    try:
        tabs = wait_until(popup_active, "the popup's tab", seconds=60)
    except AssertionError as failure:
        raise AssertionError(f"{failure}; tabs last listed {seen}") from None
    assert len(tabs) == 2 and tabs[0]["url"] == site + "form.html"
    assert bridge.ok("browser.snapshot")["data"]["title"] == "Second page"


def test_shutdown_leaves_no_process(bridge):
    processes = _descendants(bridge.process.pid)
    commands = " ".join(_cmdline(p[0]) for p in processes)
    assert "peer.mjs" in commands and "chromium" in commands, commands
    assert bridge.request("POST", "/shutdown", {}) == {"ok": True}
    assert bridge.process.wait(30) == 0
    assert _wait_all_gone(processes) == []


def test_a_killed_bridge_leaves_no_process(tmp_path):
    killed = Bridge(tmp_path)
    try:
        processes = _descendants(killed.process.pid)
        assert any("peer.mjs" in _cmdline(p[0]) for p in processes)
        os.kill(killed.process.pid, signal.SIGKILL)
        killed.process.wait(10)
        assert _wait_all_gone(processes) == []
    finally:
        killed.stop()


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
