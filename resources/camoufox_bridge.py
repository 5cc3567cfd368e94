#!/usr/bin/env python3
"""Velkor Desktop's Camoufox bridge.

One bridge process serves one browser session: it launches one Camoufox browser on a persistent
profile folder and drives it for the host over a small JSON API on the loopback address
(GET /health, POST /tool, POST /shutdown). Every browser call runs on one browser thread; request
threads queue jobs for it and wait a bounded time.

Python 3 standard library only: the host stores this file as text and runs it with the Python of
the Camoufox runtime folder.
"""

import argparse
import base64
import datetime
import fnmatch
import hmac
import http.server
import json
import math
import os
import platform
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# ---------------------------------------------------------------------------------------------
# Process side, part 1: constants, environment helpers, profile folder, load-time set-up.
# ---------------------------------------------------------------------------------------------

TOOL_JOB_WAIT_SECONDS = 25
MAX_PENDING_JOBS = 8
PARENT_WATCH_INTERVAL_SECONDS = 5.0

# Names of the files and folders of a saved profile that a session's copy leaves out, at any depth:
# the browser's lock files, database journals of a running browser, and caches.
PROFILE_COPY_IGNORE = (
    ".parentlock",
    "parent.lock",
    "lock",
    "Singleton*",
    "*.sqlite-shm",
    "*.sqlite-wal",
    "cache2",
    "startupCache",
)
PROFILE_VERSION_MARKER = ".velkor-profile-version"

_SAFE_NAME_CHARACTER = re.compile(r"[A-Za-z0-9_.\-]")
_VISIBLE_WORDS = ("1", "true", "yes", "on")


def _env_text(name):
    """The variable's value, or the empty text when it is unset."""
    return os.environ.get(name, "")


def _platform_os():
    """The operating system the browser's fingerprint claims: this machine's."""
    if sys.platform.startswith("win"):
        return "windows"
    if sys.platform == "darwin":
        return "macos"
    return "linux"


def _browser_dir():
    """The host's Camoufox browser folder made absolute, or None when the host names none."""
    value = _env_text("VELKOR_CAMOUFOX_BROWSER_DIR")
    return os.path.abspath(value) if value else None


def _read_properties_file(path):
    """The "property" -> "type" table of one properties.json, or None when it is not a regular file
    or does not read or parse as an array of objects."""
    if not os.path.isfile(path):
        return None
    try:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
        return {entry["property"]: entry["type"] for entry in entries}
    except Exception:
        return None


def _configure_bundled_camoufox():
    """Points the Camoufox package at the browser folder the host names, so it never looks for (or
    downloads into) an installation of its own."""
    browser_dir = _browser_dir()
    if not browser_dir:
        return
    import camoufox.multiversion
    import camoufox.pkgman
    import camoufox.utils

    camoufox.pkgman.INSTALL_DIR = browser_dir
    camoufox.multiversion.INSTALL_DIR = browser_dir
    camoufox.multiversion.get_active_path = lambda *args, **kwargs: browser_dir

    original_load_properties = camoufox.utils._load_properties

    def _load_properties(*args, **kwargs):
        path = args[0] if args else kwargs.get("path")
        if path:
            given = os.path.abspath(str(path))
            candidates = (
                os.path.join(os.path.dirname(given), "properties.json"),
                os.path.join(os.path.dirname(os.path.dirname(given)), "Resources", "properties.json"),
                os.path.join(browser_dir, "Camoufox.app", "Contents", "Resources", "properties.json"),
                os.path.join(browser_dir, "properties.json"),
            )
            for candidate in candidates:
                table = _read_properties_file(candidate)
                if table is not None:
                    return table
        return original_load_properties(*args, **kwargs)

    camoufox.utils._load_properties = _load_properties


try:
    _configure_bundled_camoufox()
    from camoufox.sync_api import Camoufox
except Exception as _import_exc:
    # The host shows standard error as the details of its start failure, so the line stands alone.
    sys.stderr.write(
        "Failed to import the bundled Camoufox runtime. Rebuild the Camoufox runtime folder (the folder "
        "VELKOR_CAMOUFOX_RUNTIME_DIR names, or the \"camoufox\" folder of the application's resources) or "
        "reinstall Velkor. Import error: {}\n".format(str(_import_exc) or type(_import_exc).__name__)
    )
    sys.stderr.flush()
    raise SystemExit(1)


def _safe_name(identifier):
    """The folder name of an id: each character outside A-Z, a-z, 0-9, "_", "." and "-" becomes one
    "_" (the host's own rule, so both find the folder of an id such as "work::b1::w1"), then
    leading and trailing "." and "_" are dropped. May be empty."""
    replaced = "".join(c if _SAFE_NAME_CHARACTER.fullmatch(c) else "_" for c in identifier)
    return replaced.strip("._")


def _make_private_dirs(path):
    """Creates the folder and any missing parents, each new one readable by this user only."""
    missing = []
    current = os.path.abspath(path)
    while not os.path.isdir(current):
        missing.append(current)
        parent = os.path.dirname(current)
        if parent == current:
            break
        current = parent
    for folder in reversed(missing):
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            if not os.path.isdir(folder):
                raise


def _fallback_profile_base():
    """Where profiles live when the host names no base: a private folder of this user, never a fixed
    name in the shared temporary folder another user could plant."""
    runtime_dir = _env_text("XDG_RUNTIME_DIR")
    if runtime_dir and os.path.isabs(runtime_dir) and os.path.isdir(runtime_dir):
        return os.path.join(runtime_dir, "velkor-camoufox-profiles")
    return tempfile.mkdtemp(prefix="velkor-camoufox-profiles-")


def _read_marker(folder):
    """The text of the folder's version marker, or None when it is not a regular file."""
    marker = os.path.join(folder, PROFILE_VERSION_MARKER)
    if not os.path.isfile(marker):
        return None
    with open(marker, encoding="utf-8", errors="ignore") as f:
        return f.read()


def _profile_dir():
    """The session's persistent profile folder, prepared: a fresh copy of the saved profile named as
    template when there is none yet or the template's version marker changed, else the existing
    folder (created when missing)."""
    base_value = _env_text("VELKOR_CAMOUFOX_PROFILE_BASE")
    base = os.path.abspath(base_value) if base_value else _fallback_profile_base()
    session_name = _safe_name(_env_text("VELKOR_CAMOUFOX_SESSION_ID") or "default") or "default"
    profile = os.path.join(base, session_name)
    template_name = _safe_name(_env_text("VELKOR_CAMOUFOX_PROFILE_TEMPLATE_ID"))
    template = os.path.join(base, template_name) if template_name else None

    if template and os.path.isdir(template) and os.path.normpath(template) != os.path.normpath(profile):
        template_marker = _read_marker(template)
        changed = template_marker is not None and _read_marker(profile) != template_marker
        if not os.path.exists(profile) or changed:
            if os.path.lexists(profile):
                if os.path.isdir(profile) and not os.path.islink(profile):
                    shutil.rmtree(profile)
                else:
                    os.remove(profile)
            _make_private_dirs(base)
            shutil.copytree(template, profile, symlinks=True, ignore=shutil.ignore_patterns(*PROFILE_COPY_IGNORE))
            os.chmod(profile, 0o700)
            return profile
    _make_private_dirs(profile)
    return profile


def _headless_mode():
    """False for a visible browser; otherwise headless: inside a virtual display on Linux."""
    visible = (os.environ.get("VELKOR_CAMOUFOX_VISIBLE") or "0").strip().lower()
    if visible in _VISIBLE_WORDS:
        return False
    return "virtual" if _platform_os() == "linux" else True


def _bundled_camoufox_executable():
    """The browser executable inside the host's browser folder, or None (the package's own)."""
    browser_dir = _browser_dir()
    if not browser_dir:
        return None
    system = _platform_os()
    if system == "windows":
        candidate = os.path.join(browser_dir, "camoufox.exe")
    elif system == "macos":
        candidate = os.path.join(browser_dir, "Camoufox.app", "Contents", "MacOS", "camoufox")
    else:
        candidate = os.path.join(browser_dir, "camoufox-bin")
    return candidate if os.path.isfile(candidate) else None


_MACOS_BROWSER_COMMAND = "/Camoufox.app/Contents/MacOS/camoufox"
_NS_ACTIVATE_ALL_WINDOWS_IGNORING_OTHER_APPS = 3


def _macos_browser_pid(profile, deadline):
    """The process id of the browser running on that profile, looked up in the process list until
    the deadline, or None."""
    profile_text = str(profile)
    while True:
        try:
            listing = subprocess.run(
                ["/bin/ps", "-axo", "pid=,command="], capture_output=True, text=True, timeout=1
            ).stdout
        except (OSError, subprocess.SubprocessError):
            listing = ""
        for line in listing.splitlines():
            pid_text, _, command = line.strip().partition(" ")
            if _MACOS_BROWSER_COMMAND in command and profile_text in command:
                try:
                    return int(pid_text)
                except ValueError:
                    continue
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


def _activate_macos_browser(profile):
    """Brings the visible browser window of that profile to the front through its own
    running-application object. Other systems have nothing to do: true at once."""
    if _platform_os() != "macos":
        return True
    pid = _macos_browser_pid(profile, time.monotonic() + 3.0)
    if pid is None:
        return False
    try:
        import ctypes

        ctypes.cdll.LoadLibrary("/System/Library/Frameworks/AppKit.framework/AppKit")
        objc = ctypes.cdll.LoadLibrary("/usr/lib/libobjc.A.dylib")
        objc.objc_getClass.restype = ctypes.c_void_p
        objc.objc_getClass.argtypes = [ctypes.c_char_p]
        objc.sel_registerName.restype = ctypes.c_void_p
        objc.sel_registerName.argtypes = [ctypes.c_char_p]
        message_address = ctypes.cast(objc.objc_msgSend, ctypes.c_void_p).value
        lookup = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int)(message_address)
        activate = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong)(message_address)
        running_class = objc.objc_getClass(b"NSRunningApplication")
        application = lookup(
            running_class, objc.sel_registerName(b"runningApplicationWithProcessIdentifier:"), pid
        )
        if not application:
            return False
        return bool(
            activate(
                application,
                objc.sel_registerName(b"activateWithOptions:"),
                _NS_ACTIVATE_ALL_WINDOWS_IGNORING_OTHER_APPS,
            )
        )
    except Exception:
        return False


# ---------------------------------------------------------------------------------------------
# Browser session: pages, observers, snapshots, refs, pointer and inspector captures.
# ---------------------------------------------------------------------------------------------

MAX_OPEN_PAGES = 2
MAX_OBSERVER_ENTRIES = 200

# (browser session: to be written)


# ---------------------------------------------------------------------------------------------
# Browser tools: the tool dispatch and its tables.
# ---------------------------------------------------------------------------------------------

# (browser tools: to be written)


# ---------------------------------------------------------------------------------------------
# Process side, part 2: job executor, HTTP API, parent watchdog, main.
# ---------------------------------------------------------------------------------------------

MAX_REQUEST_BODY_BYTES = 64 * 1024 * 1024
# How long, and how much, an unread request body is drained after its reply, so closing the
# connection does not reset it before the client has read the reply.
_UNREAD_BODY_DRAIN_SECONDS = 1.0
_UNREAD_BODY_DRAIN_BYTES = 1024 * 1024

_STOP = object()
_NOT_FOUND = {"ok": False, "error": "not found"}
_UNAUTHORIZED = {"ok": False, "error": "unauthorized"}
_CONTENT_LENGTH_DIGITS = re.compile(r"[0-9]+")


def _error_text(exc):
    return str(exc) or type(exc).__name__


def _seconds_text(seconds):
    return str(int(seconds)) if float(seconds).is_integer() else str(seconds)


def _process_alive(pid):
    """Whether the process exists. A permission refusal still means it exists."""
    if _platform_os() == "windows":
        import ctypes

        synchronize = 0x00100000
        wait_timeout = 0x00000102
        kernel32 = ctypes.windll.kernel32
        handle = kernel32.OpenProcess(synchronize, False, int(pid))
        if not handle:
            return False
        try:
            return kernel32.WaitForSingleObject(handle, 0) == wait_timeout
        finally:
            kernel32.CloseHandle(handle)
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class _Job:
    """One unit of browser work, run on the browser thread with the session."""

    __slots__ = ("label", "fn", "result", "error", "done")

    def __init__(self, label, fn):
        self.label = label
        self.fn = fn
        self.result = None
        self.error = None
        self.done = threading.Event()


class BrowserExecutor:
    """Runs every browser operation on one thread, the one that created the session: the browser's
    synchronous interface may only be used there. Request threads queue jobs and wait a bounded
    time; the queue refuses new work while MAX_PENDING_JOBS jobs wait, so a wedged action cannot pile
    up minutes of latency."""

    def __init__(self):
        self.jobs = queue.Queue()
        self.ready = threading.Event()
        self.startup_error = None
        self.session = None
        self._state_lock = threading.Lock()
        # Makes the overload check and the queueing one step, so the refusal count is exact.
        self._submit_lock = threading.Lock()
        self._busy_since = None
        self._current_tool = None
        self.thread = threading.Thread(target=self._run, name="camoufox-browser", daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self.session = CamoufoxSession()
        except BaseException as exc:
            self.startup_error = _error_text(exc)
            self.ready.set()
            return
        self.ready.set()
        while True:
            job = self.jobs.get()
            if job is _STOP:
                break
            with self._state_lock:
                self._busy_since = time.monotonic()
                self._current_tool = job.label
            try:
                job.result = job.fn(self.session)
            except BaseException as exc:
                job.error = exc
            finally:
                with self._state_lock:
                    self._busy_since = None
                    self._current_tool = None
                job.done.set()
        try:
            self.session.close()
        except BaseException:
            pass

    def status(self):
        with self._state_lock:
            busy_since = self._busy_since
            current_tool = self._current_tool
        busy = busy_since is not None
        session = self.session
        return {
            "busy": busy,
            "busyToolName": current_tool,
            "busyForMs": int((time.monotonic() - busy_since) * 1000) if busy else 0,
            "queued": self.jobs.qsize(),
            "visible": bool(session.visible) if session is not None else False,
        }

    def run_tool(self, tool_name, args):
        if not self.ready.is_set():
            raise RuntimeError("Camoufox browser is still starting; retry in a moment.")
        if self.startup_error is not None:
            raise RuntimeError("Camoufox browser failed to start: {}".format(self.startup_error))
        job = _Job(tool_name, lambda session: session.call_with_inspector(tool_name, args))
        with self._submit_lock:
            pending = self.jobs.qsize()
            if pending >= MAX_PENDING_JOBS:
                status = self.status()
                raise RuntimeError(
                    "Camoufox bridge is overloaded: {} browser actions are already queued behind {} (running for "
                    "{}ms). Wait for it to finish and retry.".format(
                        pending, status["busyToolName"] or "a browser action", status["busyForMs"]
                    )
                )
            self.jobs.put(job)
        wait_seconds = TOOL_JOB_WAIT_SECONDS
        if not job.done.wait(wait_seconds):
            status = self.status()
            raise TimeoutError(
                "Browser action {} timed out after {}s and is still running (current action: {}, queued: {}). "
                "The browser session is still alive; retry with a simpler action or wait before retrying.".format(
                    tool_name, _seconds_text(wait_seconds), status["busyToolName"] or tool_name, status["queued"]
                )
            )
        if job.error is not None:
            raise job.error
        if job.result is None:
            return {"ok": False, "output": "Browser action produced no result."}
        return job.result

    def stop(self):
        self.jobs.put(_STOP)
        self.thread.join(10)


def _health_reply(executor):
    if executor.startup_error is not None:
        return {
            "ok": False,
            "running": False,
            "fatal": True,
            "error": "Camoufox browser failed to start: {}".format(executor.startup_error),
        }
    if not executor.ready.is_set():
        return {"ok": False, "running": False, "starting": True}
    visible = bool(executor.session.visible)
    mode = "stealth-visible" if visible else "stealth-headless"
    reply = {"ok": True, "running": True, "mode": mode, "visible": visible}
    reply.update(executor.status())
    return reply


def _error_reply(message):
    return {"ok": False, "output": message, "error": message}


def _encode(payload):
    return json.dumps(payload).encode("ascii")


def build_handler(executor, shutdown_event, token):
    """The request handler class of the bridge's API. Every request must carry the host's access
    token; one without it is refused before its body is read or anything runs."""
    expected_authorization = ("Bearer " + token).encode("utf-8")

    class BridgeRequestHandler(http.server.BaseHTTPRequestHandler):
        server_version = "VelkorCamoufoxBridge"
        sys_version = ""

        def log_message(self, format, *args):
            pass

        def _send(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def _send_leaving_body_unread(self, status, payload):
            """Answers without reading the body, then drains a bounded amount of it before the
            connection closes, so the close does not reset the connection under the reply."""
            self.close_connection = True
            self._send(status, _encode(payload))
            try:
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_WR)
                self.connection.settimeout(_UNREAD_BODY_DRAIN_SECONDS)
                deadline = time.monotonic() + _UNREAD_BODY_DRAIN_SECONDS
                drained = 0
                while drained < _UNREAD_BODY_DRAIN_BYTES and time.monotonic() < deadline:
                    chunk = self.connection.recv(65536)
                    if not chunk:
                        break
                    drained += len(chunk)
            except OSError:
                pass

        def _authorized(self):
            provided = self.headers.get("Authorization", "")
            return hmac.compare_digest(provided.encode("utf-8", "surrogateescape"), expected_authorization)

        def do_GET(self):
            if not self._authorized():
                self._send_leaving_body_unread(401, _UNAUTHORIZED)
                return
            if self.path != "/health":
                self._send(404, _encode(_NOT_FOUND))
                return
            self._send(200, _encode(_health_reply(executor)))

        def do_POST(self):
            if not self._authorized():
                self._send_leaving_body_unread(401, _UNAUTHORIZED)
                return
            length_text = (self.headers.get("Content-Length") or "").strip()
            length = 0
            if length_text:
                if not _CONTENT_LENGTH_DIGITS.fullmatch(length_text):
                    self._send_leaving_body_unread(
                        200, _error_reply("Invalid Content-Length header: expected a number of bytes.")
                    )
                    return
                length = int(length_text)
                if length > MAX_REQUEST_BODY_BYTES:
                    self._send_leaving_body_unread(
                        200,
                        _error_reply(
                            "Request body is too large: {} bytes (the limit is {} bytes).".format(
                                length, MAX_REQUEST_BODY_BYTES
                            )
                        ),
                    )
                    return
            raw = self.rfile.read(length) if length else b""
            status = 200
            shutting_down = False
            try:
                text = raw.decode("utf-8")
                body = json.loads(text if text else "{}")
                if self.path == "/tool":
                    tool_name = body.get("toolName")
                    tool_name = str(tool_name) if tool_name else ""
                    args = body.get("args")
                    if not isinstance(args, dict):
                        args = {}
                    reply = _encode(executor.run_tool(tool_name, args))
                elif self.path == "/shutdown":
                    reply = _encode({"ok": True})
                    shutting_down = True
                else:
                    status = 404
                    reply = _encode(_NOT_FOUND)
            except Exception as exc:
                status = 200
                reply = _encode(_error_reply(_error_text(exc)))
            try:
                self._send(status, reply)
                self.wfile.flush()
            finally:
                if shutting_down:
                    shutdown_event.set()

    return BridgeRequestHandler


class _BridgeServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # The server's own bind looks up the host name of the address; the loopback needs none.
        super(http.server.HTTPServer, self).server_bind()
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]


def _watch_parent(parent_pid, start_ppid, shutdown_event):
    """Ends the bridge once the host is gone: its process no longer exists, or this process was
    handed to another parent (so a reused host pid keeps no orphan alive)."""
    while not shutdown_event.wait(PARENT_WATCH_INTERVAL_SECONDS):
        if os.getppid() != start_ppid or not _process_alive(parent_pid):
            shutdown_event.set()
            return


def main(argv=None):
    parser = argparse.ArgumentParser(description="Velkor Desktop's Camoufox bridge.")
    parser.add_argument("--port", type=int, required=True, help="loopback port of the HTTP API")
    parser.add_argument("--parent-pid", type=int, default=None, help="the host's process id")
    parser.add_argument(
        "--listen-fd", type=int, default=None, help="an inherited, bound loopback socket to serve on"
    )
    options = parser.parse_args(argv)

    token = os.environ.get("VELKOR_CAMOUFOX_TOKEN", "")
    if not token:
        sys.stderr.write("VELKOR_CAMOUFOX_TOKEN is not set: the bridge needs the access token the host gives it.\n")
        sys.stderr.flush()
        return 1
    # The browser and everything it starts must not inherit the token.
    os.environ.pop("VELKOR_CAMOUFOX_TOKEN", None)
    start_ppid = os.getppid()

    executor = BrowserExecutor()
    shutdown_event = threading.Event()
    handler = build_handler(executor, shutdown_event, token)
    server = None
    try:
        if options.listen_fd is not None:
            listener = socket.socket(fileno=options.listen_fd)
            listener.set_inheritable(False)
            server = _BridgeServer(("127.0.0.1", options.port), handler, bind_and_activate=False)
            server.socket.close()
            server.socket = listener
            server.server_address = listener.getsockname()
            server.server_activate()
        else:
            server = _BridgeServer(("127.0.0.1", options.port), handler)

        def _watch_shutdown():
            shutdown_event.wait()
            server.shutdown()

        threading.Thread(target=_watch_shutdown, name="camoufox-shutdown", daemon=True).start()
        if options.parent_pid:
            threading.Thread(
                target=_watch_parent,
                args=(options.parent_pid, start_ppid, shutdown_event),
                name="camoufox-parent-watchdog",
                daemon=True,
            ).start()
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    finally:
        shutdown_event.set()
        if server is not None:
            server.server_close()
        executor.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
