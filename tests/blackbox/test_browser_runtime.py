"""Browser runtimes over the host's socket, with the real bridge program run by /usr/bin/python3
against the pure Camoufox double: the front end's start, status, call and stop, the worker's
browser tools and their file containment, and the shutdown signals ending every bridge."""
import json
import os
import signal
import stat
import time

import pytest

from conftest import camoufox_bridges as bridges, eventually, poll, proc_bytes, runtime_dir, write_text

PURE_DOUBLE = os.path.join(os.environ.get("VELKOR_REPO", ""), "tests", "browser", "doubles", "pure")
PERSONAL_CHROME_DOUBLE = os.path.join(os.environ.get("VELKOR_REPO", ""), "tests", "browser", "doubles",
                                      "personal_chrome")
MISSING_RUNTIME = "Bundled Camoufox runtime is missing or incomplete."
DENIED = "Browser automation is denied in desktop permissions."
ASK_FIRST = "Browser automation is set to Ask first. Grant the permission in Settings before retrying."
NOT_CONFIGURED = "Browser automation is not configured with a valid desktop permission state."
OUTSIDE = "Worker path is outside the workspace: "


def starting(mode="stealth-headless"):
    return {"backend": "camoufox", "cdpEndpoint": None, "launchedByVelkor": True, "mode": mode, "ok": True,
            "pid": None, "running": False, "status": "starting"}


def plan_file(host_root):
    return os.path.join(host_root, "double-plan.json")


def set_plan(host_root, plan):
    write_text(plan_file(host_root), json.dumps(plan))


@pytest.fixture
def bridge_env(host_env, host_root):
    host_env["VELKOR_CAMOUFOX_PYTHON"] = "/usr/bin/python3"
    host_env["PYTHONPATH"] = PURE_DOUBLE
    host_env["CAMOUFOX_DOUBLE_PLAN"] = "@" + plan_file(host_root)
    host_env.pop("VELKOR_CAMOUFOX_RUNTIME_DIR", None)
    host_env.pop("VELKOR_PYTHON", None)
    set_plan(host_root, {})
    return host_env


@pytest.fixture
def bhost(start_host, bridge_env):
    return start_host(bridge_env)


@pytest.fixture
def bclient(bhost):
    c = bhost.client()
    yield c
    c.close()


def start_time(pid):
    """The process's start time in clock ticks since boot, or None once it is gone."""
    stat = proc_bytes(pid, "stat")
    if not stat:
        return None
    return int(stat.rsplit(b")", 1)[1].split()[19])




def bridge_env_of(pid):
    pairs = [v.decode("utf-8", "replace").split("=", 1) for v in proc_bytes(pid, "environ").split(b"\0") if b"=" in v]
    return dict(pairs)


def status(client, session=None):
    return client.invoke("browser_mcp_status", {} if session is None else {"sessionId": session})["ok"]


def live(client, session=None):
    return eventually(lambda: (lambda s: s if s["running"] else None)(status(client, session)), timeout=60)


def start_worker(client, host_root, worker="w1", board="b1", **extra):
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    payload = {"workerId": worker, "managerId": "m1", "boardId": board, "workspaceRoot": workspace, **extra}
    reply = client.desktop({"command": "worker.start", "payload": payload})
    assert "ok" in reply, reply
    return workspace


def worker_call(client, tool, args=None, worker="w1", board="b1", timeout=90):
    payload = {"workerId": worker, "managerId": "m1", "boardId": board, "toolName": tool, "args": args or {}}
    return client.desktop({"command": "worker.tool.call", "payload": payload}, timeout)


def browser_call(client, tool, args=None, worker="w1", board="b1"):
    return worker_call(client, "browser_mcp_call", {"toolName": tool, "args": args or {}}, worker, board)


# The front end's start and status

def test_start_status_and_a_second_start(bclient, host_root):
    # The launch is held until the second start has been answered.
    gate = os.path.join(host_root, "launch-may-finish")
    set_plan(host_root, {"launch_gate": gate})
    assert bclient.invoke("browser_mcp_start", {"mode": "stealth-headless"})["ok"] == starting()
    assert status(bclient) == {"backend": "camoufox", "cdpEndpoint": None, "error": None, "launchedByVelkor": True,
                               "mcpPort": None, "mode": "stealth-headless", "pid": None, "running": False,
                               "status": "starting"}
    # A second start while the first runs starts nothing and reports the first one's mode.
    assert bclient.invoke("browser_mcp_start", {"sessionId": "default", "mode": "headed"})["ok"] == starting()
    write_text(gate, "")
    up = live(bclient)
    pids = bridges(host_root)
    assert list(pids) == ["velkor-managed"]
    assert up == {"backend": "camoufox", "cdpEndpoint": None, "launchedByVelkor": True, "mcpPort": None,
                  "mode": "stealth-headless", "pid": pids["velkor-managed"], "running": True, "status": "active"}
    again = bclient.invoke("browser_mcp_start", {"mode": "stealth-headless", "visible": True})["ok"]
    assert again == {"backend": "camoufox", "cdpEndpoint": None, "launchedByVelkor": True, "mode": "stealth-headless",
                     "ok": True, "pid": pids["velkor-managed"], "running": True, "status": "active"}
    # The token travels in the environment only.
    assert b"TOKEN" not in proc_bytes(pids["velkor-managed"], "cmdline").upper()
    assert bridge_env_of(pids["velkor-managed"]).get("VELKOR_CAMOUFOX_TOKEN")


def test_a_visible_start_reports_the_bridge_mode(bclient):
    set_plan_reply = bclient.invoke("browser_mcp_start", {"sessionId": "seen", "mode": "x", "visible": True})["ok"]
    assert set_plan_reply == starting("stealth-headless")
    assert live(bclient, "seen")["mode"] == "stealth-visible"
    assert bclient.invoke("browser_mcp_start", {"sessionId": "seen", "mode": "x"})["ok"]["mode"] == "stealth-visible"


def test_personal_chrome_start_runs_the_server_and_stop_ends_it(start_host, bridge_env):
    # The recording fake chrome-devtools-mcp in the resource layout; Node.js from PATH.
    bridge_env["VELKOR_RESOURCE_DIR"] = PERSONAL_CHROME_DOUBLE
    c = start_host(bridge_env).client()
    try:
        reply = c.invoke("browser_mcp_start", {"mode": "stealth-headless", "autoConnect": True})["ok"]
        assert reply == {"backend": "chrome-devtools-mcp-auto-connect", "cdpEndpoint": None, "launchedByVelkor": False,
                         "mode": "user-chrome", "ok": True, "pid": None, "running": False, "status": "starting"}
        active = eventually(lambda: (lambda s: s if s["status"] != "starting" else None)(status(c, "default")))
        pid = active["pid"]
        assert active == {"backend": "chrome-devtools-mcp-auto-connect", "cdpEndpoint": None,
                          "launchedByVelkor": False, "mcpPort": None, "mode": "user-chrome", "pid": pid,
                          "running": True, "status": "active"}
        assert b"personal_chrome" in proc_bytes(pid, "cmdline")
        assert c.invoke("browser_mcp_stop", {"sessionId": "default"})["ok"]["ok"] is True
        assert eventually(lambda: start_time(pid) is None or b") Z " in proc_bytes(pid, "stat"))
        assert status(c, "default")["status"] == "stopped"
    finally:
        c.close()


@pytest.mark.parametrize("stored, text", [
    ({"browserAutomation": "denied"}, DENIED),
    ({"browserAutomation": "prompt"}, ASK_FIRST),
    ({"browserAutomation": "perhaps"}, NOT_CONFIGURED),
])
def test_the_gate_refuses_a_start(bclient, host_root, stored, text):
    assert bclient.desktop({"command": "permissions.list"})["ok"]
    write_text(os.path.join(runtime_dir(host_root), "permissions.json"), json.dumps(stored))
    assert bclient.invoke("browser_mcp_start", {"mode": "stealth-headless"})["error"] == text
    assert status(bclient)["status"] == "stopped"
    assert bridges(host_root) == {}


def failed_status(client, session):
    return eventually(lambda: (lambda s: s if s["status"] == "failed" else None)(status(client, session)), 90)


def make_runtime(root, interpreter=None, browser=True):
    """A runtime folder: python/bin/python3 (the given script, when any) and browser files."""
    if interpreter is not None:
        write_text(os.path.join(root, "python", "bin", "python3"), interpreter)
        os.chmod(os.path.join(root, "python", "bin", "python3"), stat.S_IRWXU)
    if browser:
        write_text(os.path.join(root, "browser", "camoufox-bin"), "")
        write_text(os.path.join(root, "browser", "version.json"), "{}")
    return root


def test_failed_starts_show_their_texts(start_host, bridge_env, host_root):
    runtimes = os.path.join(host_root, "runtimes")
    del bridge_env["VELKOR_CAMOUFOX_PYTHON"]
    bridge_env["VELKOR_CAMOUFOX_RUNTIME_DIR"] = os.path.join(runtimes, "none")
    make_runtime(os.path.join(runtimes, "no-browser"), "#!/bin/sh\nexit 0\n", browser=False)
    make_runtime(os.path.join(runtimes, "early"), "#!/bin/sh\necho 'bridge broke early' >&2\nexit 3\n")
    host = start_host(bridge_env)
    client = host.client()
    try:
        # Neither a runtime nor an interpreter variable: the runtime text alone.
        client.invoke("browser_mcp_start", {"sessionId": "r1", "mode": "x"})
        first = failed_status(client, "r1")
        assert first["error"].startswith(MISSING_RUNTIME) and first["running"] is False
        assert first["backend"] == "camoufox" and first["mode"] == "stealth-headless"
        # The record stays until a later start of the id removes it.
        assert status(client, "r1") == first
    finally:
        client.close()
        host.stop()
    for folder, expected in [("no-browser", MISSING_RUNTIME),
                             ("early", "Camoufox bridge exited before it became ready (exit status: 3). "
                                       "Error details: bridge broke early " + MISSING_RUNTIME)]:
        bridge_env["VELKOR_CAMOUFOX_RUNTIME_DIR"] = os.path.join(runtimes, folder)
        host = start_host(bridge_env)
        client = host.client()
        try:
            client.invoke("browser_mcp_start", {"sessionId": folder, "mode": "x"})
            assert failed_status(client, folder)["error"].startswith(expected), folder
        finally:
            client.close()
            host.stop()


def test_a_fatal_launch_is_recorded(bclient, host_root):
    set_plan(host_root, {"launch_error": "no display for the browser"})
    bclient.invoke("browser_mcp_start", {"sessionId": "fatal", "mode": "x"})
    error = failed_status(bclient, "fatal")["error"]
    assert "no display for the browser" in error and error.endswith(
        error[error.index(MISSING_RUNTIME):]), error
    assert bridges(host_root) == {}
    # A new start of the id removes the failed record and begins again.
    set_plan(host_root, {})
    assert bclient.invoke("browser_mcp_start", {"sessionId": "fatal", "mode": "x"})["ok"] == starting()
    live(bclient, "fatal")


# The front end's call

def test_a_call_without_an_id_reaches_the_managed_bridge(bclient, host_root):
    assert bclient.invoke("browser_mcp_call", {"toolName": "browser.tab_list", "args": {}})["error"] == \
        "Camoufox browser session velkor-managed is not started."
    bclient.invoke("browser_mcp_start", {"mode": "stealth-headless"})
    live(bclient)
    reply = bclient.invoke("browser_mcp_call", {"toolName": "browser.tab_list", "args": {}})["ok"]
    assert reply["ok"] is True, reply
    unknown = bclient.invoke("browser_mcp_call", {"sessionId": "default", "toolName": "browser.nope", "args": {}})
    assert unknown["ok"]["ok"] is False, unknown


def test_a_bridge_killed_from_outside(bclient, host_root):
    start_worker(bclient, host_root)
    assert browser_call(bclient, "browser.tab_list")["ok"]["ok"] is True
    pid = bridges(host_root)["velkor-managed-b1"]
    os.kill(pid, signal.SIGKILL)
    eventually(lambda: pid not in bridges(host_root).values())
    error = bclient.invoke("browser_mcp_call", {"sessionId": "velkor-managed-b1", "toolName": "browser.tab_list",
                                                "args": {}})["error"]
    assert "the bridge process exited" in error or error == \
        "Camoufox browser session velkor-managed-b1 is not started.", error
    # The worker's next call starts a fresh bridge.
    assert browser_call(bclient, "browser.tab_list")["ok"]["ok"] is True
    assert bridges(host_root)["velkor-managed-b1"] != pid


def test_a_tool_past_the_bridge_wait_answers_its_reply(bclient, host_root):
    # The bridge answers a stuck action itself after 25 s, inside the host's own 30 s: its reply
    # passes through as a reply, and the bridge stays registered.
    set_plan(host_root, {"evaluate_delay_seconds": 26})
    bclient.invoke("browser_mcp_start", {"mode": "stealth-headless"})
    pid = live(bclient)["pid"]
    reply = bclient.invoke("browser_mcp_call", {"toolName": "browser.evaluate", "args": {"script": "1"}}, 45)["ok"]
    assert reply["ok"] is False, reply
    assert reply["error"].startswith("Browser action browser.evaluate timed out after 25s and is still running"), reply
    assert bridges(host_root) == {"velkor-managed": pid}


# The worker's browser tools

def test_worker_road(bclient, host_root):
    start_worker(bclient, host_root)
    listed = worker_call(bclient, "browser_mcp_list_tools")["ok"]
    assert listed["output"] == "Discovered 26 tool(s)" and len(listed["data"]["tools"]) == 26
    assert listed["data"]["tools"][13] == {"description": "List open tabs", "name": "browser.tab_list"}
    assert browser_call(bclient, "browser.tab_list")["ok"]["ok"] is True
    pid = bridges(host_root)["velkor-managed-b1"]
    assert bridge_env_of(pid).get("VELKOR_CAMOUFOX_PROFILE_TEMPLATE_ID") == "velkor-managed"
    cancelled = worker_call(bclient, "browser_mcp_cancel", {"requestId": 7})["ok"]
    assert cancelled == {"cancelled": True, "ok": True, "output": "Cancelled the in-flight browser action and recycled "
                         "its native session. The next browser call will start a clean session.", "requestId": 7,
                         "sessionId": "velkor-managed-b1"}
    assert "velkor-managed-b1" not in bridges(host_root)
    # A saved profile gives the worker its own copy; the worker's stop leaves no runtime of it.
    start_worker(bclient, host_root, worker="w2", browserProfileId="Work")
    assert browser_call(bclient, "browser.tab_list", worker="w2")["ok"]["ok"] is True
    assert "work::b1::w2" in bridges(host_root)
    assert bridge_env_of(bridges(host_root)["work::b1::w2"]).get("VELKOR_CAMOUFOX_PROFILE_TEMPLATE_ID") == "work"
    stopped = bclient.desktop({"command": "worker.stop", "payload": {"workerId": "w2", "managerId": "m1",
                                                                     "boardId": "b1"}})
    assert stopped["ok"] == {"ok": True}
    assert "work::b1::w2" not in bridges(host_root)


def test_worker_file_arguments_are_held_to_the_workspace(bclient, host_root):
    workspace = start_worker(bclient, host_root)
    refusals = [
        ("browser.file_upload", {"paths": ["/etc/passwd"]}, "Requested path is not accessible: " + OUTSIDE +
         "/etc/passwd"),
        ("browser.screenshot", {"filePath": "/etc/shot.png"}, OUTSIDE + "/etc/shot.png"),
        ("browser.run_code", {"filename": "/etc/passwd"}, "Requested path is not accessible: " + OUTSIDE +
         "/etc/passwd"),
        ("browser.navigate", {"url": "file:///etc/passwd"}, "Requested path is not accessible: " + OUTSIDE +
         "/etc/passwd"),
        ("browser.navigate", {"url": "VIEW-SOURCE:file:///etc/passwd"}, "Requested path is not accessible: " +
         OUTSIDE + "/etc/passwd"),
        # Names outside the table would reach chrome-devtools-mcp unchanged, trace tools included.
        ("performance_start_trace", {"filePath": "/etc/trace.json"},
         "Browser tool performance_start_trace is not available to workers."),
    ]
    for tool, args, text in refusals:
        assert browser_call(bclient, tool, args).get("error") == text, (tool, args)
    # A refused call starts nothing.
    assert bridges(host_root) == {}
    write_text(os.path.join(workspace, "page.html"), "<p>hi</p>")
    assert "ok" in browser_call(bclient, "browser.navigate", {"url": "file://" + os.path.join(workspace, "page.html")})
    # The front end's own call passes the same arguments on to the bridge.
    bclient.invoke("browser_mcp_start", {"mode": "x"})
    live(bclient)
    for tool, args, text in refusals:
        reply = bclient.invoke("browser_mcp_call", {"toolName": tool, "args": args})
        assert reply.get("error") != text and "ok" in reply, (tool, reply)


# Stops

def test_stop_marks_the_saved_profile_and_counts_its_copies(bclient, host_root):
    for session in ["velkor-managed", "default::a", "velkor-managed::b", "velkor-managed-b1", "other"]:
        bclient.invoke("browser_mcp_start", {"sessionId": session, "mode": "x"})
    for session in ["velkor-managed", "default::a", "velkor-managed::b", "velkor-managed-b1", "other"]:
        live(bclient, session)
    before = int(time.time() * 1000)
    reply = bclient.invoke("browser_mcp_stop", {})["ok"]
    assert reply == {"invalidatedWorkerSessions": 3, "ok": True, "profileUpdated": True}
    marker = os.path.join(runtime_dir(host_root), "camoufox-profiles", "velkor-managed", ".velkor-profile-version")
    with open(marker, encoding="utf-8") as f:
        stamp = f.read()
    assert stamp.isdigit() and before - 60000 <= int(stamp) <= int(time.time() * 1000)
    assert set(bridges(host_root)) == {"other"}
    assert status(bclient)["status"] == "stopped"
    # A worker's copy is not a saved profile.
    assert bclient.invoke("browser_mcp_stop", {"sessionId": "work::b1::w1"})["ok"] == {
        "invalidatedWorkerSessions": 0, "ok": True, "profileUpdated": False}
    # A saved profile without a folder: nothing is written.
    assert bclient.invoke("browser_mcp_stop", {"sessionId": "nobody"})["ok"]["profileUpdated"] is True
    assert not os.path.exists(os.path.join(runtime_dir(host_root), "camoufox-profiles", "nobody"))


def test_the_host_answers_while_a_stop_waits_for_a_slow_start(bclient, host_root):
    # The double writes the launch's options as its browser begins to launch, and then holds the
    # launch until the test makes the gate file.
    launched = os.path.join(host_root, "launched.json")
    gate = os.path.join(host_root, "launch-may-finish")
    set_plan(host_root, {"launch_gate": gate, "record_launch": launched})
    bclient.invoke("browser_mcp_start", {"sessionId": "slow", "mode": "x"})
    eventually(lambda: os.path.exists(launched), timeout=60)
    stop_id = bclient.start_invoke("browser_mcp_stop", {"sessionId": "slow"})
    try:
        # The stop forgets the start's record first, then waits for the start to end.
        eventually(lambda: status(bclient, "slow")["status"] == "stopped")
        assert bclient.desktop(["system.arch"])["ok"] == "x86_64"
        assert bclient.invoke("browser_mcp_status", {"sessionId": "other"})["ok"]["status"] == "stopped"
        # Those answers came on the stop's connection after it: an answer to the stop before them
        # would have been read with them.
        assert stop_id not in bclient.pending, "the stop did not wait for the start"
    finally:
        write_text(gate, "")
    assert bclient.reply_for(stop_id, 90)["ok"]["ok"] is True
    assert "slow" not in bridges(host_root)


def test_sigterm_ends_every_bridge(bhost, bclient, host_root):
    for session in ["one", "two"]:
        bclient.invoke("browser_mcp_start", {"sessionId": session, "mode": "x"})
    for session in ["one", "two"]:
        live(bclient, session)
    pids = bridges(host_root)
    assert set(pids) == {"one", "two"}
    # A process is the same one only while its start time is: pids are reused on a busy machine.
    started = {pid: start_time(pid) for pid in pids.values()}
    bhost.proc.send_signal(signal.SIGTERM)
    bhost.proc.wait(20)
    assert bhost.proc.returncode == 0
    assert poll(lambda: bridges(host_root) == {}, timeout=15)

    def leftovers():
        # A bridge on its way out has no command line any more, but is not gone yet either.
        return [pid for pid, since in started.items() if start_time(pid) == since and
                b"State:\tZ" not in proc_bytes(pid, "status")]
    assert poll(lambda: leftovers() == [], timeout=15), leftovers()
