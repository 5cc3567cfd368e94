"""Shared helpers of the bridge program's in-process and process-side tests: loading the program in-process with
the pure double of the Camoufox package, a scripted stand-in session for the job executor, and a
small HTTP client that sends the access token."""
import http.client
import importlib.machinery
import itertools
import json
import os
import sys
import threading
import types

REPO = os.environ.get("VELKOR_REPO") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
)
PROGRAM = os.path.join(REPO, "resources", "camoufox_bridge.py")
PURE_DOUBLE = os.path.join(REPO, "tests", "browser", "doubles", "pure")
SYSTEM_PYTHON = "/usr/bin/python3"

_module_numbers = itertools.count()


def load_program():
    """Imports a fresh copy of the program (its load-time set-up runs again) with the pure double
    first on the import path."""
    if sys.path[:1] != [PURE_DOUBLE]:
        sys.path.insert(0, PURE_DOUBLE)
    loader = importlib.machinery.SourceFileLoader("camoufox_bridge_{}".format(next(_module_numbers)), PROGRAM)
    module = types.ModuleType(loader.name)
    module.__file__ = PROGRAM
    loader.exec_module(module)
    return module


class ScriptedSessions:
    """Builds the stand-in for the browser session that the executor creates on its thread.

    Tool names drive it: "block:<name>" waits until `release(<name>)`; "none" answers nothing;
    "fail" raises ValueError("the click failed"); any other name answers
    {"ok": true, "output": "ran <name>", "data": <args>}. Every call is recorded in order."""

    def __init__(self, visible=False, create_error=None):
        self.visible = visible
        self.create_error = create_error
        self.create_gate = threading.Event()
        self.create_gate.set()
        self.gates = {}
        self.calls = []
        self.closed = []
        self.created_on = []
        self._lock = threading.Lock()

    def gate(self, name):
        with self._lock:
            return self.gates.setdefault(name, threading.Event())

    def release(self, name):
        self.gate(name).set()

    def release_all(self):
        self.create_gate.set()
        with self._lock:
            gates = list(self.gates.values())
        for gate in gates:
            gate.set()

    def session_class(self):
        script = self

        class Session:
            def __init__(self):
                script.create_gate.wait(30)
                script.created_on.append(threading.current_thread().name)
                if script.create_error is not None:
                    raise script.create_error
                self.visible = script.visible

            def call_with_inspector(self, tool, args):
                script.calls.append((tool, args, threading.current_thread().name))
                if tool.startswith("block:"):
                    script.gate(tool[len("block:"):]).wait(60)
                    return {"ok": True, "output": "ran " + tool}
                if tool == "none":
                    return None
                if tool == "fail":
                    raise ValueError("the click failed")
                return {"ok": True, "output": "ran " + tool, "data": args}

            def close(self):
                script.closed.append(threading.current_thread().name)
                raise RuntimeError("closing failed, which the executor ignores")

        return Session


def request(port, method, path, body=None, token=None, headers=None, timeout=60):
    """One HTTP request to the bridge; answers (status, headers dict, raw body bytes). A dict or
    list body is sent as JSON; bytes and text as they are."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        sent_headers = dict(headers or {})
        if token is not None:
            sent_headers["Authorization"] = "Bearer " + token
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        connection.request(method, path, body=body, headers=sent_headers)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def request_json(port, method, path, body=None, token=None, headers=None, timeout=60):
    status, _, raw = request(port, method, path, body, token, headers, timeout)
    return status, json.loads(raw)


def read_until_closed(conn, timeout=20):
    """Everything the peer sends until it closes the connection."""
    conn.settimeout(timeout)
    reply = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return reply
        reply += chunk
