"""The bridge program's process side, in-process: the load-time set-up of the Camoufox package, the
profile folder, the launch helpers, the job executor and the HTTP API served on a loopback port,
with a scripted session standing in for the browser."""
import json
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from bridge_process_support import ScriptedSessions, load_program, read_until_closed, request, request_json

TOKEN = "unit-test-token-0123456789abcdef"
BRIDGE_VARIABLES = (
    "VELKOR_CAMOUFOX_BROWSER_DIR",
    "VELKOR_CAMOUFOX_PROFILE_BASE",
    "VELKOR_CAMOUFOX_SESSION_ID",
    "VELKOR_CAMOUFOX_PROFILE_TEMPLATE_ID",
    "VELKOR_CAMOUFOX_VISIBLE",
    "VELKOR_CAMOUFOX_TOKEN",
    "CAMOUFOX_DOUBLE_PLAN",
)


def wait_until(check, timeout=20):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in {}s".format(timeout))
        time.sleep(0.01)


@pytest.fixture
def package_members():
    """The package members the load-time set-up replaces, restored afterwards."""
    load_program()  # puts the double on the import path
    import camoufox.multiversion
    import camoufox.pkgman
    import camoufox.utils

    saved = (
        camoufox.pkgman.INSTALL_DIR,
        camoufox.multiversion.INSTALL_DIR,
        camoufox.multiversion.get_active_path,
        camoufox.utils._load_properties,
    )
    camoufox.utils.LOAD_PROPERTIES_CALLS.clear()
    yield camoufox
    (
        camoufox.pkgman.INSTALL_DIR,
        camoufox.multiversion.INSTALL_DIR,
        camoufox.multiversion.get_active_path,
        camoufox.utils._load_properties,
    ) = saved


@pytest.fixture
def bridge(monkeypatch, package_members):
    for name in BRIDGE_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return load_program()


@pytest.fixture
def sessions(bridge):
    script = ScriptedSessions()
    bridge.CamoufoxSession = script.session_class()
    yield script
    script.release_all()


@pytest.fixture
def executor(bridge, sessions):
    running = bridge.BrowserExecutor()
    yield running
    sessions.release_all()
    running.stop()


class Served:
    def __init__(self, bridge, executor):
        self.executor = executor
        self.shutdown = threading.Event()
        self.server = bridge._BridgeServer(("127.0.0.1", 0), bridge.build_handler(executor, self.shutdown, TOKEN))
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)
        self.thread.start()

    def call(self, method, path, body=None, token=TOKEN, headers=None):
        return request_json(self.port, method, path, body, token, headers)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def served(bridge, sessions, executor):
    executor.ready.wait(20)
    serving = Served(bridge, executor)
    yield serving
    sessions.release_all()
    serving.close()


def call_in_thread(executor, tool, args=None):
    """Runs run_tool on its own thread; answers a dict that gets "result" or "error"."""
    outcome = {}

    def run():
        try:
            outcome["result"] = executor.run_tool(tool, args or {})
        except Exception as exc:  # the test reads the error text
            outcome["error"] = exc

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    outcome["thread"] = thread
    return outcome


# ---- load-time set-up ----------------------------------------------------------------------------


def write_properties(path, entries):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(entries, f)


def test_without_a_browser_folder_the_package_is_left_alone(bridge, package_members):
    assert package_members.pkgman.INSTALL_DIR == "/nonexistent/camoufox-double/install"
    assert package_members.utils._load_properties("/x/camoufox-bin") == {"double.original": "str"}
    assert bridge._bundled_camoufox_executable() is None


def test_a_browser_folder_is_patched_into_the_package(monkeypatch, tmp_path, package_members):
    browser = tmp_path / "runtime" / "browser"
    browser.mkdir(parents=True)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("VELKOR_CAMOUFOX_BROWSER_DIR", "runtime/browser")  # made absolute
    bridge = load_program()
    camoufox = package_members
    assert camoufox.pkgman.INSTALL_DIR == str(browser)
    assert camoufox.multiversion.INSTALL_DIR == str(browser)
    assert camoufox.multiversion.get_active_path() == str(browser)

    load = camoufox.utils._load_properties
    executable = browser / "camoufox-bin"
    # No candidate yet, or no path: the package's own loader, with the same argument.
    assert load(str(executable)) == {"double.original": "str"}
    assert load() == {"double.original": "str"}
    assert camoufox.utils.LOAD_PROPERTIES_CALLS == [str(executable), None]
    # Candidates written from the last to the first: each one found wins over those after it.
    given = str(tmp_path / "app" / "MacOS" / "camoufox")
    candidates = [
        tmp_path / "app" / "MacOS" / "properties.json",
        tmp_path / "app" / "Resources" / "properties.json",
        browser / "Camoufox.app" / "Contents" / "Resources" / "properties.json",
        browser / "properties.json",
    ]
    for number, candidate in reversed(list(enumerate(candidates))):
        write_properties(str(candidate), [{"property": "p{}".format(number), "type": "int"}])
        assert load(given) == {"p{}".format(number): "int"}
    # An unparsable or mis-shaped candidate is skipped.
    candidates[0].write_text("[{not json")
    assert load(given) == {"p1": "int"}
    write_properties(str(candidates[0]), [{"property": "p0", "type": "int"}, 3])
    assert load(given) == {"p1": "int"}
    assert camoufox.utils.LOAD_PROPERTIES_CALLS == [str(executable), None]

    assert bridge._bundled_camoufox_executable() is None
    executable.write_text("")
    assert bridge._bundled_camoufox_executable() == str(executable)


def test_an_import_failure_writes_one_line_and_ends_with_status_1(monkeypatch, capsys, package_members):
    monkeypatch.setenv("CAMOUFOX_DOUBLE_PLAN", json.dumps({"import_error": "No module named 'playwright'"}))
    monkeypatch.delitem(sys.modules, "camoufox.sync_api", raising=False)
    with pytest.raises(SystemExit) as ended:
        load_program()
    assert ended.value.code == 1
    monkeypatch.delitem(sys.modules, "camoufox.sync_api", raising=False)
    line = capsys.readouterr().err
    assert line.count("\n") == 1
    assert line.startswith("Failed to import the bundled Camoufox runtime. ")
    assert "VELKOR_CAMOUFOX_RUNTIME_DIR" in line
    assert line.endswith(" Import error: No module named 'playwright'\n")


# ---- launch helpers ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "virtual"),
        ("", "virtual"),
        ("0", "virtual"),
        (" YES ", False),
        ("1", False),
        ("True", False),
        ("on", False),
        ("visible", "virtual"),
        ("no", "virtual"),
    ],
)
def test_headless_mode(bridge, monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv("VELKOR_CAMOUFOX_VISIBLE", value)
    assert bridge._headless_mode() == expected


def test_platform_helpers_on_linux(bridge, tmp_path):
    assert bridge._platform_os() == "linux"
    assert bridge._activate_macos_browser(str(tmp_path)) is True


def test_process_alive(bridge):
    assert bridge._process_alive(os.getpid())
    assert bridge._process_alive(1)
    child = subprocess.Popen(["/bin/true"])
    child.wait()
    assert not bridge._process_alive(child.pid)


# ---- profile folder ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "session_id, folder",
    [
        ("work::b1::w1", "work__b1__w1"),
        ("a b/c", "a_b_c"),
        ("..__x.y-z__..", "x.y-z"),
        ("café😀", "caf"),
        ("a😀😀b", "a__b"),
        ("", "default"),
        ("::", "default"),
        ("._.", "default"),
    ],
)
def test_profile_folder_names(bridge, monkeypatch, tmp_path, session_id, folder):
    monkeypatch.setenv("VELKOR_CAMOUFOX_PROFILE_BASE", str(tmp_path / "base"))
    monkeypatch.setenv("VELKOR_CAMOUFOX_SESSION_ID", session_id)
    profile = bridge._profile_dir()
    assert profile == str(tmp_path / "base" / folder)
    assert os.path.isdir(profile)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_created_profile_folders_are_private(bridge, monkeypatch, tmp_path):
    monkeypatch.setenv("VELKOR_CAMOUFOX_PROFILE_BASE", str(tmp_path / "a" / "b"))
    profile = bridge._profile_dir()
    assert profile == str(tmp_path / "a" / "b" / "default")
    for folder in (tmp_path / "a", tmp_path / "a" / "b", profile):
        assert mode_of(folder) == 0o700


def test_without_a_base_the_profiles_live_in_a_private_folder(bridge, monkeypatch, tmp_path):
    runtime = tmp_path / "run-user"
    runtime.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    monkeypatch.setenv("VELKOR_CAMOUFOX_SESSION_ID", "s1")
    profile = bridge._profile_dir()
    assert profile == str(runtime / "velkor-camoufox-profiles" / "s1")
    assert mode_of(runtime / "velkor-camoufox-profiles") == 0o700

    # No runtime folder: a fresh private temporary folder each time, never a fixed shared name.
    monkeypatch.delenv("XDG_RUNTIME_DIR")
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    first = bridge._profile_dir()
    second = bridge._profile_dir()
    assert os.path.dirname(first) != os.path.dirname(second)
    for profile in (first, second):
        base = os.path.dirname(profile)
        assert os.path.dirname(base) == str(tmp_path)
        assert os.path.basename(base).startswith("velkor-camoufox-profiles")
        assert base != os.path.join(str(tmp_path), "velkor-camoufox-profiles")
        assert mode_of(base) == 0o700 and mode_of(profile) == 0o700


def make_template(base, marker=None):
    template = base / "saved1"
    for relative in (
        "prefs.js",
        "places.sqlite",
        "places.sqlite-wal",
        "places.sqlite-shm",
        "lock",
        ".parentlock",
        "parent.lock",
        "SingletonLock",
        "cache2/entries/a",
        "startupCache/s",
        "storage/default/site/ls/data.sqlite",
        "storage/default/site/ls/data.sqlite-wal",
        "storage/default/site/lock",
        "storage/default/site/SingletonCookie",
        "storage/cache2/x",
        "storage/startupCache",
        "storage/parent.lock",
    ):
        path = template / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("template " + relative)
    if marker is not None:
        (template / ".velkor-profile-version").write_text(marker)
    return template


def copied_files(folder):
    found = set()
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(root, name), folder))
    return found


def use_template(monkeypatch, base, session_id="work::w1", template_id="saved1"):
    monkeypatch.setenv("VELKOR_CAMOUFOX_PROFILE_BASE", str(base))
    monkeypatch.setenv("VELKOR_CAMOUFOX_SESSION_ID", session_id)
    monkeypatch.setenv("VELKOR_CAMOUFOX_PROFILE_TEMPLATE_ID", template_id)


def test_a_template_is_copied_without_locks_journals_and_caches_at_any_depth(bridge, monkeypatch, tmp_path):
    make_template(tmp_path, marker="1700000000000")
    use_template(monkeypatch, tmp_path)
    profile = bridge._profile_dir()
    assert profile == str(tmp_path / "work__w1")
    assert copied_files(profile) == {
        "prefs.js",
        "places.sqlite",
        ".velkor-profile-version",
        "storage",
        "storage/default",
        "storage/default/site",
        "storage/default/site/ls",
        "storage/default/site/ls/data.sqlite",
    }
    assert mode_of(profile) == 0o700
    assert (tmp_path / "saved1" / "lock").exists()  # the template is only read


def test_a_copy_is_refreshed_only_when_the_template_marker_changes(bridge, monkeypatch, tmp_path):
    template = make_template(tmp_path, marker="1")
    use_template(monkeypatch, tmp_path)
    profile = bridge._profile_dir()
    with open(os.path.join(profile, "browsing-state"), "w") as f:
        f.write("kept")
    assert bridge._profile_dir() == profile
    assert os.path.exists(os.path.join(profile, "browsing-state"))  # same marker text: unchanged

    (template / ".velkor-profile-version").write_text("2")
    (template / "new-in-template").write_text("x")
    assert bridge._profile_dir() == profile
    assert not os.path.exists(os.path.join(profile, "browsing-state"))  # deleted and copied again
    assert os.path.exists(os.path.join(profile, "new-in-template"))
    with open(os.path.join(profile, ".velkor-profile-version")) as f:
        assert f.read() == "2"

    os.remove(os.path.join(profile, ".velkor-profile-version"))  # a copy without a marker differs
    assert bridge._profile_dir() == profile
    assert os.path.exists(os.path.join(profile, ".velkor-profile-version"))


def test_a_template_without_a_marker_is_copied_only_once(bridge, monkeypatch, tmp_path):
    template = make_template(tmp_path)
    use_template(monkeypatch, tmp_path)
    profile = bridge._profile_dir()
    assert "prefs.js" in copied_files(profile)
    with open(os.path.join(profile, "browsing-state"), "w") as f:
        f.write("kept")
    (template / "later").write_text("x")
    bridge._profile_dir()
    assert os.path.exists(os.path.join(profile, "browsing-state"))
    assert not os.path.exists(os.path.join(profile, "later"))


@pytest.mark.parametrize("template_id", ["saved1", "::saved1::", "missing", "::"])
def test_no_copy_from_itself_a_missing_template_or_an_empty_template_name(bridge, monkeypatch, tmp_path, template_id):
    make_template(tmp_path, marker="1")
    use_template(monkeypatch, tmp_path, session_id="saved1", template_id=template_id)
    assert bridge._profile_dir() == str(tmp_path / "saved1")
    assert (tmp_path / "saved1" / "lock").exists()  # left as it was
    monkeypatch.setenv("VELKOR_CAMOUFOX_SESSION_ID", "other")
    if template_id in ("missing", "::"):
        profile = bridge._profile_dir()
        assert copied_files(profile) == set()


def test_a_failing_copy_raises(bridge, monkeypatch, tmp_path):
    template = make_template(tmp_path, marker="1")
    listener = socket.socket(socket.AF_UNIX)  # a file that cannot be opened for copying
    listener.bind(str(template / "s.sock"))
    try:
        use_template(monkeypatch, tmp_path)
        with pytest.raises(Exception, match="s.sock"):
            bridge._profile_dir()
    finally:
        listener.close()


# ---- job executor --------------------------------------------------------------------------------


def test_the_session_is_created_and_used_on_the_browser_thread(bridge, sessions, executor):
    assert executor.run_tool("browser.tab_list", {"a": 1}) == {
        "ok": True,
        "output": "ran browser.tab_list",
        "data": {"a": 1},
    }
    assert sessions.created_on == ["camoufox-browser"]
    assert sessions.calls == [("browser.tab_list", {"a": 1}, "camoufox-browser")]
    assert executor.thread.daemon


def test_results_errors_and_nothing(bridge, sessions, executor):
    assert executor.run_tool("none", {}) == {"ok": False, "output": "Browser action produced no result."}
    with pytest.raises(ValueError, match="^the click failed$"):
        executor.run_tool("fail", {})
    assert executor.run_tool("after", {})["ok"] is True


def test_starting_then_fatal_for_good(bridge, sessions):
    sessions.create_gate.clear()
    sessions.create_error = RuntimeError("")
    running = bridge.BrowserExecutor()
    try:
        assert bridge._health_reply(running) == {"ok": False, "running": False, "starting": True}
        with pytest.raises(RuntimeError, match=r"^Camoufox browser is still starting; retry in a moment\.$"):
            running.run_tool("browser.tab_list", {})
        sessions.create_gate.set()
        running.ready.wait(20)
        fatal = {
            "ok": False,
            "running": False,
            "fatal": True,
            "error": "Camoufox browser failed to start: RuntimeError",
        }
        for _ in range(2):
            assert bridge._health_reply(running) == fatal
            assert list(bridge._health_reply(running)) == ["ok", "running", "fatal", "error"]
            with pytest.raises(RuntimeError, match=r"^Camoufox browser failed to start: RuntimeError$"):
                running.run_tool("browser.tab_list", {})
        assert sessions.calls == []
    finally:
        running.stop()


def test_ready_health_in_build_order(bridge, sessions, executor):
    executor.ready.wait(20)
    reply = bridge._health_reply(executor)
    assert list(reply) == ["ok", "running", "mode", "visible", "busy", "busyToolName", "busyForMs", "queued"]
    assert reply == {
        "ok": True,
        "running": True,
        "mode": "stealth-headless",
        "visible": False,
        "busy": False,
        "busyToolName": None,
        "busyForMs": 0,
        "queued": 0,
    }


def test_visible_session_mode(bridge, sessions):
    sessions.visible = True
    running = bridge.BrowserExecutor()
    try:
        running.ready.wait(20)
        reply = bridge._health_reply(running)
        assert reply["mode"] == "stealth-visible" and reply["visible"] is True
        assert running.status()["visible"] is True
    finally:
        running.stop()


OVERLOAD = re.compile(
    r"^Camoufox bridge is overloaded: 8 browser actions are already queued behind block:first "
    r"\(running for \d+ms\)\. Wait for it to finish and retry\.$"
)


def test_refused_at_eight_waiting_queued_at_seven_and_run_in_order(bridge, sessions, executor):
    executor.ready.wait(20)
    first = call_in_thread(executor, "block:first")
    wait_until(lambda: executor.status()["busy"])
    # Each caller is let in only once the one before it is queued: the order
    # asserted below is the order of arrival, and threads started together
    # arrive in whatever order the scheduler picks.
    waiting = []
    for i in range(7):
        waiting.append(call_in_thread(executor, "queued-{}".format(i)))
        wait_until(lambda: executor.status()["queued"] == i + 1)
    eighth = call_in_thread(executor, "queued-7")  # seven waiting: queued
    wait_until(lambda: executor.status()["queued"] == 8)
    with pytest.raises(RuntimeError) as refused:
        executor.run_tool("refused", {})
    assert OVERLOAD.match(str(refused.value)), str(refused.value)
    assert executor.status()["queued"] == 8

    sessions.release("first")
    for outcome in [first] + waiting + [eighth]:
        outcome["thread"].join(20)
        assert outcome["result"]["ok"] is True
    assert [call[0] for call in sessions.calls] == ["block:first"] + ["queued-{}".format(i) for i in range(8)]


def test_overload_with_nothing_running_names_a_browser_action(bridge, sessions, executor, monkeypatch):
    executor.ready.wait(20)
    monkeypatch.setattr(bridge, "MAX_PENDING_JOBS", 0)
    with pytest.raises(RuntimeError) as refused:
        executor.run_tool("x", {})
    assert str(refused.value) == (
        "Camoufox bridge is overloaded: 0 browser actions are already queued behind a browser action "
        "(running for 0ms). Wait for it to finish and retry."
    )


def test_a_job_over_the_wait_times_out_and_the_next_runs_after_it(bridge, sessions, executor, monkeypatch):
    executor.ready.wait(20)
    monkeypatch.setattr(bridge, "TOOL_JOB_WAIT_SECONDS", 0.3)
    with pytest.raises(TimeoutError) as timed_out:
        executor.run_tool("block:slow", {})
    assert str(timed_out.value) == (
        "Browser action block:slow timed out after 0.3s and is still running (current action: block:slow, "
        "queued: 0). The browser session is still alive; retry with a simpler action or wait before retrying."
    )
    status = executor.status()
    assert status["busy"] is True and status["busyToolName"] == "block:slow"
    # The job starts a moment after its caller begins to wait, so its busy time lags the wait; it
    # grows while the job runs.
    time.sleep(0.05)
    assert executor.status()["busyForMs"] >= status["busyForMs"] + 40

    # A job behind it times out naming the running one; it still runs once the first ends.
    with pytest.raises(TimeoutError) as behind:
        executor.run_tool("next", {})
    assert "Browser action next timed out after 0.3s and is still running (current action: block:slow, queued: 1)." in (
        str(behind.value)
    )
    monkeypatch.setattr(bridge, "TOOL_JOB_WAIT_SECONDS", 20)
    later = call_in_thread(executor, "later")
    sessions.release("slow")
    later["thread"].join(20)
    assert later["result"]["output"] == "ran later"
    assert [call[0] for call in sessions.calls] == ["block:slow", "next", "later"]


def test_whole_seconds_are_written_without_a_fraction(bridge):
    assert bridge._seconds_text(25) == "25"
    assert bridge._seconds_text(25.0) == "25"
    assert bridge._seconds_text(0.5) == "0.5"


def test_stop_runs_waiting_jobs_then_closes_the_session(bridge, sessions, executor):
    executor.ready.wait(20)
    first = call_in_thread(executor, "block:first")
    wait_until(lambda: executor.status()["busy"])
    second = call_in_thread(executor, "second")
    wait_until(lambda: executor.status()["queued"] == 1)
    stopper = threading.Thread(target=executor.stop)
    stopper.start()
    sessions.release("first")
    stopper.join(20)
    assert not executor.thread.is_alive()
    for outcome in (first, second):
        outcome["thread"].join(20)
        assert outcome["result"]["ok"] is True
    assert sessions.closed == ["camoufox-browser"]  # its failure was ignored


# ---- HTTP API ------------------------------------------------------------------------------------


ROUTES = [("GET", "/health", None), ("GET", "/nope", None), ("POST", "/tool", {"toolName": "x"}),
          ("POST", "/shutdown", {}), ("POST", "/elsewhere", {})]


@pytest.mark.parametrize("method, path, body", ROUTES)
@pytest.mark.parametrize(
    "headers",
    [
        {},
        {"Authorization": "Bearer wrong"},
        {"Authorization": "Bearer " + TOKEN + "x"},
        {"Authorization": "Bearer " + TOKEN[:-1]},
        {"Authorization": TOKEN},
        {"Authorization": "bearer " + TOKEN},
        {"Authorization": "Bearer  " + TOKEN},
        {"Authorization": "Bearer " + "é" * 8},
    ],
)
def test_without_the_token_every_path_is_refused_and_nothing_runs(served, sessions, method, path, body, headers):
    status, reply = served.call(method, path, body, token=None, headers=headers)
    assert (status, reply) == (401, {"ok": False, "error": "unauthorized"})
    assert sessions.calls == []
    assert not served.shutdown.is_set()


def test_a_refused_request_with_a_large_body_is_answered_before_it_is_read(served, sessions):
    with socket.create_connection(("127.0.0.1", served.port), timeout=20) as conn:
        conn.sendall(b"POST /tool HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" + b"{" * 4096)
        reply = b""
        while not reply.endswith(b"}"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            reply += chunk
    assert reply.startswith(b"HTTP/1.0 401 ")
    assert reply.endswith(b'\r\n\r\n{"ok": false, "error": "unauthorized"}')
    assert sessions.calls == []


@pytest.mark.parametrize("path", ["/health?x", "/health/", "/", "/tool"])
def test_other_get_paths_are_not_found(served, path):
    assert served.call("GET", path) == (404, {"ok": False, "error": "not found"})


def test_a_post_to_another_path_is_not_found_only_with_a_parsable_body(served, sessions):
    assert served.call("POST", "/health", {"toolName": "x"}) == (404, {"ok": False, "error": "not found"})
    status, reply = served.call("POST", "/health", "{oops")
    assert status == 200 and reply["ok"] is False and reply["output"] == reply["error"]
    assert reply["error"].startswith("Expecting property name enclosed in double quotes")
    assert sessions.calls == []


def test_replies_are_ascii_json_with_their_length_and_keys_in_build_order(served, sessions):
    status, headers, raw = request(served.port, "POST", "/tool", {"toolName": "café", "args": {"v": "ü"}}, TOKEN)
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    assert int(headers["Content-Length"]) == len(raw)
    assert raw == b'{"ok": true, "output": "ran caf\\u00e9", "data": {"v": "\\u00fc"}}'
    status, headers, raw = request(served.port, "GET", "/health", token=TOKEN)
    assert raw.decode("ascii").startswith('{"ok": true, "running": true, "mode": "stealth-headless", "visible": false, '
                                          '"busy": false, "busyToolName": null, "busyForMs": 0, "queued": 0}')


@pytest.mark.parametrize(
    "body, tool, args",
    [
        (None, "", {}),
        ("", "", {}),
        ({"toolName": "t", "args": [1, 2]}, "t", {}),
        ({"toolName": "t", "args": "x"}, "t", {}),
        ({"toolName": "t", "args": {"k": [1]}}, "t", {"k": [1]}),
        ({"toolName": None}, "", {}),
        ({"toolName": False}, "", {}),
        ({"toolName": 0}, "", {}),
        ({"toolName": ""}, "", {}),
        ({"toolName": 5}, "5", {}),
        ({"args": {"a": 1}}, "", {"a": 1}),
    ],
)
def test_tool_name_and_arguments_read_from_the_body(served, sessions, body, tool, args):
    status, reply = served.call("POST", "/tool", body)
    assert status == 200 and reply["ok"] is True
    assert [(call[0], call[1]) for call in sessions.calls] == [(tool, args)]


@pytest.mark.parametrize(
    "path, body, message",
    [
        ("/tool", [{"toolName": "t"}], "'list' object has no attribute 'get'"),
        ("/tool", "7", "'int' object has no attribute 'get'"),
        ("/tool", "{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
        ("/tool", b"\xff{}", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
        ("/shutdown", "not json", "Expecting value: line 1 column 1 (char 0)"),
        ("/tool", {"toolName": "fail"}, "the click failed"),
    ],
)
def test_bad_bodies_and_tool_errors_get_the_error_reply_and_serving_goes_on(served, sessions, path, body, message):
    assert served.call("POST", path, body) == (200, {"ok": False, "output": message, "error": message})
    assert not served.shutdown.is_set()
    assert served.call("POST", "/tool", {"toolName": "after"})[1]["output"] == "ran after"


def test_content_length_that_is_not_a_number_or_too_large_is_answered_unread(served, sessions):
    cases = [
        (b"abc", "Invalid Content-Length header: expected a number of bytes."),
        (b"-5", "Invalid Content-Length header: expected a number of bytes."),
        (b"1e3", "Invalid Content-Length header: expected a number of bytes."),
        (b"67108865", "Request body is too large: 67108865 bytes (the limit is 67108864 bytes)."),
        (b"999999999999999999999", "Request body is too large: 999999999999999999999 bytes "
                                   "(the limit is 67108864 bytes)."),
    ]
    for length, message in cases:
        with socket.create_connection(("127.0.0.1", served.port), timeout=20) as conn:
            conn.sendall(b"POST /shutdown HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN.encode() +
                         b"\r\nContent-Length: " + length + b"\r\n\r\n{}")
            reply = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.0 200 "), head
        assert json.loads(body) == {"ok": False, "output": message, "error": message}
    assert not served.shutdown.is_set()
    assert sessions.calls == []


def test_health_answers_while_a_job_runs(served, sessions):
    slow = call_in_thread(served.executor, "block:slow")
    wait_until(lambda: served.executor.status()["busy"])
    queued = call_in_thread(served.executor, "queued")
    wait_until(lambda: served.executor.status()["queued"] == 1)
    time.sleep(0.05)
    status, reply = served.call("GET", "/health")
    assert status == 200
    assert reply["busy"] is True and reply["busyToolName"] == "block:slow"
    assert reply["busyForMs"] >= 50 and reply["queued"] == 1
    sessions.release("slow")
    slow["thread"].join(20)
    queued["thread"].join(20)


def test_shutdown_answers_then_sets_the_event(served, sessions):
    assert served.call("POST", "/shutdown") == (200, {"ok": True})
    assert served.shutdown.wait(20)
    assert sessions.calls == []


# ---- connections: the gatekeeper and the caps ----------------------------------------------------


def refusal(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], json.loads(body)


def test_late_heads_cost_no_thread_and_are_closed_unanswered(bridge, served, sessions):
    served.server.head_seconds = 0.5
    threads = threading.active_count()
    conns = [socket.create_connection(("127.0.0.1", served.port), timeout=20) for _ in range(20)]
    try:
        for number, conn in enumerate(conns):
            if number % 2:
                conn.sendall(b"GET /health HTTP/1.1\r\nAuthorization: Bearer " + TOKEN.encode() + b"\r\n")
        assert served.call("GET", "/health")[0] == 200
        assert threading.active_count() <= threads + 1
        for conn in conns:
            assert read_until_closed(conn) == b""
    finally:
        for conn in conns:
            conn.close()
    assert sessions.calls == []


def test_requests_without_the_token_cost_no_thread_even_past_the_served_cap(served, sessions):
    served.server.max_served = 0
    threads = threading.active_count()
    conns = [socket.create_connection(("127.0.0.1", served.port), timeout=20) for _ in range(20)]
    try:
        for conn in conns:
            conn.sendall(b"POST /shutdown HTTP/1.1\r\nAuthorization: Bearer wrong\r\nContent-Length: 5\r\n\r\n")
        # Each is answered; the connections stay open on this side meanwhile.
        for conn in conns:
            reply = b""
            while not reply.endswith(b"}"):
                reply += conn.recv(65536)
            assert refusal(reply) == (b"HTTP/1.0 401 Unauthorized", {"ok": False, "error": "unauthorized"})
        assert threading.active_count() == threads
    finally:
        for conn in conns:
            conn.close()
    assert sessions.calls == [] and not served.shutdown.is_set()


def test_past_the_waiting_cap_a_connection_is_answered_503(served):
    served.server.max_waiting = 3
    idle = [socket.create_connection(("127.0.0.1", served.port), timeout=20) for _ in range(3)]
    try:
        with socket.create_connection(("127.0.0.1", served.port), timeout=20) as extra:
            assert refusal(read_until_closed(extra)) == (
                b"HTTP/1.0 503 Service Unavailable", {"ok": False, "error": "too many connections"})
    finally:
        for conn in idle:
            conn.close()
    # Their places are free again once they are gone.
    wait_until(lambda: served.call("GET", "/health")[0] == 200)


def test_past_the_served_cap_a_request_is_answered_503_and_its_body_left_unread(served, sessions):
    served.server.max_served = 1
    slow = {}
    caller = threading.Thread(target=lambda: slow.update(reply=served.call("POST", "/tool", {"toolName": "block:a"})))
    caller.start()
    wait_until(lambda: sessions.calls)
    assert served.call("POST", "/tool", {"toolName": "b"}) == (503, {"ok": False, "error": "too many connections"})
    with socket.create_connection(("127.0.0.1", served.port), timeout=20) as conn:
        conn.sendall(b"POST /tool HTTP/1.1\r\nAuthorization: Bearer " + TOKEN.encode() +
                     b"\r\nContent-Length: 50000000\r\n\r\n" + b"{" * 4096)
        assert refusal(read_until_closed(conn))[0] == b"HTTP/1.0 503 Service Unavailable"
    sessions.release("a")
    caller.join(20)
    assert slow["reply"][1]["output"] == "ran block:a"
    # Its place is free again once its thread has ended, a moment after its reply (and so is that of
    # each refused or answered call made meanwhile).
    wait_until(lambda: served.call("POST", "/tool", {"toolName": "after"})[1].get("output") == "ran after")
    assert [call[0] for call in sessions.calls] == ["block:a", "after"]


def test_a_head_past_its_limit_is_answered_431(bridge, served, sessions):
    with socket.create_connection(("127.0.0.1", served.port), timeout=20) as conn:
        conn.sendall(b"GET /health HTTP/1.1\r\nX-Long: " + b"a" * bridge.REQUEST_HEAD_MAX_BYTES)
        assert refusal(read_until_closed(conn)) == (
            b"HTTP/1.0 431 Request Header Fields Too Large", {"ok": False, "error": "request header fields too large"})
    assert served.call("GET", "/health")[0] == 200


@pytest.mark.parametrize("pieces", [
    [b"GET /health HTTP/1.1\r\nAuthorization: Bearer " + TOKEN.encode() + b"\r\n\r\n"],
    # One byte at a time, the empty line split across two reads, and bare line feeds.
    [bytes([byte]) for byte in b"GET /health HTTP/1.1\r\nAuthorization: Bearer " + TOKEN.encode() + b"\r\n\r\n"],
    [b"GET /health HTTP/1.1\nAuthorization: Bearer " + TOKEN.encode() + b"\n", b"\n"],
])
def test_a_head_sent_in_pieces_is_served(served, pieces):
    with socket.create_connection(("127.0.0.1", served.port), timeout=20) as conn:
        for piece in pieces:
            conn.sendall(piece)
            time.sleep(0.002)
        reply = read_until_closed(conn)
    assert reply.startswith(b"HTTP/1.0 200 "), reply
    assert json.loads(reply.partition(b"\r\n\r\n")[2])["ok"] is True


# ---- main ----------------------------------------------------------------------------------------


def test_the_token_leaves_the_environment_before_the_browser_starts(bridge, monkeypatch):
    seen = []

    class Recorder:
        def __init__(self):
            seen.append(os.environ.get("VELKOR_CAMOUFOX_TOKEN"))
            raise RuntimeError("stop here")

    monkeypatch.setenv("VELKOR_CAMOUFOX_TOKEN", "secret-token")
    monkeypatch.setattr(bridge, "BrowserExecutor", Recorder)
    with pytest.raises(RuntimeError, match="stop here"):
        bridge.main(["--port", "1"])
    assert seen == [None]
    assert "VELKOR_CAMOUFOX_TOKEN" not in os.environ
