"""The hybrid double's launcher: Playwright's synchronous objects as proxies of a real engine.

`Camoufox(**options)` used as a context manager starts the Node peer (peer.mjs), which launches
Debian chromium through playwright-core on the "user_data_dir" option, and yields a proxy of the
persistent browser context. Every call of the Playwright subset the bridge uses goes to the peer
as one JSON line and waits for its one-line reply; browser errors come back as `Error` or
`TimeoutError` with playwright-core's message. Page events queued by the peer ride on each reply
and are delivered to the registered handlers on the calling thread before the call returns, as
Playwright's synchronous interface does. Options that only mean something to Camoufox or Firefox
(preferences, "humanize", "executable_path", Firefox arguments, "headless" modes) are recorded in
`Camoufox.launches` and otherwise ignored: chromium always runs headless here.

Calls are serialised by one lock, so any thread may use the proxies; the bridge uses one.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import threading
import traceback

_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer.mjs")
_STOP_WAIT_SECONDS = 15


class Error(Exception):
    """A failure of the browser interface; str() is playwright-core's message."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message
        self.name = type(self).__name__


class TimeoutError(Error):  # noqa: A001 - Playwright's own name for it
    """A browser wait that ran out of time."""


class _Peer:
    """One Node process and the proxies' shared state: handlers, page proxies, pending events."""

    def __init__(self):
        node = os.environ.get("VELKOR_HYBRID_NODE") or shutil.which("node")
        if not node:
            raise Error("hybrid double: node is not on PATH")
        self._process = subprocess.Popen(
            [node, _PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, close_fds=True)
        self._lock = threading.RLock()
        self._next_id = 1
        self._pages = {}
        self._handlers = {}
        self._pending = []
        self._local = threading.local()

    def call(self, target, method, args=(), kwargs=None):
        with self._lock:
            request = {"id": self._next_id, "target": target, "method": method, "args": list(args),
                       "kwargs": {k: v for k, v in (kwargs or {}).items() if v is not None}}
            self._next_id += 1
            try:
                self._process.stdin.write(json.dumps(request).encode("utf-8") + b"\n")
                self._process.stdin.flush()
                line = self._process.stdout.readline()
            except (OSError, ValueError):
                line = b""
            if not line:
                raise Error("Target page, context or browser has been closed")
            reply = json.loads(line, object_hook=self._decode)
            self._pending.extend(reply.get("events") or [])
        self._deliver()
        error = reply.get("error")
        if error:
            kind = TimeoutError if error.get("name") == "TimeoutError" else Error
            raise kind(error.get("message") or "unknown error")
        return reply.get("result")

    def subscribe(self, target, event, handler):
        self._handlers.setdefault((target, event), []).append(handler)
        self.call(target, "subscribe", [event])

    def page(self, ref):
        if ref not in self._pages:
            self._pages[ref] = Page(self, ref)
        return self._pages[ref]

    def stop(self):
        try:
            self._process.stdin.close()
        except OSError:
            pass
        try:
            self._process.wait(_STOP_WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process.stdout.close()

    def _decode(self, item):
        if "$ref" in item:
            if item.get("type") == "Page":
                return self.page(item["$ref"])
            if item.get("type") == "BrowserContext":
                return BrowserContext(self, item["$ref"])
            return ElementHandle(self, item["$ref"])
        if "$bytes" in item:
            return base64.b64decode(item["$bytes"])
        if "$float" in item:
            return float(item["$float"])
        return item

    # Handlers run outside the lock and may call the peer again; a nested call's events join the
    # queue that the outermost delivery is draining, so they keep their order.
    def _deliver(self):
        if getattr(self._local, "delivering", False):
            return
        self._local.delivering = True
        try:
            while True:
                with self._lock:
                    if not self._pending:
                        return
                    event = self._pending.pop(0)
                for handler in list(self._handlers.get((event["target"], event["name"]), [])):
                    try:
                        handler(_event_argument(event["name"], event["payload"]))
                    except Exception:  # a handler's failure must not fail the call that delivered it
                        traceback.print_exc(file=sys.stderr)
        finally:
            self._local.delivering = False


def _event_argument(name, payload):
    if name == "console":
        return ConsoleMessage(payload)
    if name == "dialog":
        return Dialog(payload)
    if name in ("requestfinished", "requestfailed"):
        return Request(payload)
    return payload  # "page" and "crash" carry the page proxy


class BrowserContext:
    def __init__(self, peer, ref):
        self._peer = peer
        self._ref = ref

    def on(self, event, handler):
        self._peer.subscribe(self._ref, event, handler)

    @property
    def pages(self):
        return self._peer.call(self._ref, "pages")

    def new_page(self):
        return self._peer.call(self._ref, "new_page")

    def close(self):
        self._peer.call(self._ref, "close")


class _Input:
    def __init__(self, page, prefix):
        self._page = page
        self._prefix = prefix

    def _call(self, method, *args):
        return self._page._call(self._prefix + method, *args)


class Mouse(_Input):
    def wheel(self, delta_x, delta_y):
        self._call("wheel", delta_x, delta_y)


class Keyboard(_Input):
    def press(self, key):
        self._call("press", key)


class Page:
    def __init__(self, peer, ref):
        self._peer = peer
        self._ref = ref
        self.mouse = Mouse(self, "mouse.")
        self.keyboard = Keyboard(self, "keyboard.")

    def __repr__(self):
        return f"<Page {self._ref}>"

    def _call(self, method, *args, **kwargs):
        return self._peer.call(self._ref, method, args, kwargs)

    def on(self, event, handler):
        self._peer.subscribe(self._ref, event, handler)

    def set_default_timeout(self, timeout):
        self._call("set_default_timeout", timeout)

    def set_default_navigation_timeout(self, timeout):
        self._call("set_default_navigation_timeout", timeout)

    def goto(self, url, wait_until=None, timeout=None):
        return self._call("goto", url, wait_until=wait_until, timeout=timeout)

    def go_back(self, wait_until=None, timeout=None):
        return self._call("go_back", wait_until=wait_until, timeout=timeout)

    def go_forward(self, wait_until=None, timeout=None):
        return self._call("go_forward", wait_until=wait_until, timeout=timeout)

    @property
    def url(self):
        return self._call("url")

    def title(self):
        return self._call("title")

    def is_closed(self):
        return self._call("is_closed")

    def close(self):
        self._call("close")

    def bring_to_front(self):
        self._call("bring_to_front")

    def screenshot(self, full_page=None, type=None, quality=None, timeout=None):  # noqa: A002
        return self._call("screenshot", full_page=full_page, type=type, quality=quality, timeout=timeout)

    def set_viewport_size(self, viewport_size):
        self._call("set_viewport_size", dict(viewport_size))

    def evaluate(self, expression, arg=None):
        return self._call("evaluate", expression, arg)

    def wait_for_timeout(self, timeout):
        self._call("wait_for_timeout", timeout)

    def wait_for_selector(self, selector, timeout=None):
        return self._call("wait_for_selector", selector, timeout=timeout)

    def locator(self, selector):
        return Locator(self._peer, self._ref, [["locator", selector]])


class Locator:
    """A lazy description (page and steps) that the peer turns into a playwright-core locator."""

    def __init__(self, peer, page_ref, steps):
        self._peer = peer
        self._target = {"page": page_ref, "steps": steps}

    def _call(self, method, *args, **kwargs):
        return self._peer.call(self._target, method, args, kwargs)

    @property
    def first(self):
        return Locator(self._peer, self._target["page"], self._target["steps"] + [["first"]])

    def locator(self, selector):
        return Locator(self._peer, self._target["page"], self._target["steps"] + [["locator", selector]])

    def count(self):
        return self._call("count")

    def element_handle(self, timeout=None):
        return self._call("element_handle", timeout=timeout)

    def click(self, timeout=None, force=None):
        self._call("click", timeout=timeout, force=force)

    def fill(self, value, timeout=None):
        self._call("fill", value, timeout=timeout)

    def press(self, key, timeout=None):
        self._call("press", key, timeout=timeout)

    def hover(self, timeout=None):
        self._call("hover", timeout=timeout)

    def select_option(self, value=None, label=None, timeout=None):
        return self._call("select_option", value=value, label=label, timeout=timeout)

    def set_checked(self, checked, timeout=None):
        self._call("set_checked", bool(checked), timeout=timeout)

    def set_input_files(self, files, timeout=None):
        paths = [files] if isinstance(files, (str, os.PathLike)) else list(files)
        self._call("set_input_files", [os.fspath(p) for p in paths], timeout=timeout)

    def drag_to(self, target, timeout=None):
        self._call("drag_to", target._target, timeout=timeout)

    def inner_text(self, timeout=None):
        return self._call("inner_text", timeout=timeout)

    def evaluate(self, expression, arg=None):
        return self._call("evaluate", expression, arg)


class ElementHandle:
    def __init__(self, peer, ref):
        self._peer = peer
        self._ref = ref

    def evaluate(self, expression, arg=None):
        return self._peer.call(self._ref, "evaluate", [expression, arg])


class ConsoleMessage:
    def __init__(self, payload):
        self.type = payload.get("type")
        self.text = payload.get("text")


class Dialog:
    """A dialog the peer has already dismissed (it must not wait for this thread)."""

    def __init__(self, payload):
        self.type = payload.get("type")
        self.message = payload.get("message")

    def dismiss(self):
        pass

    def accept(self, prompt_text=None):
        pass


class Response:
    def __init__(self, payload):
        self.status = payload.get("status")
        self.ok = payload.get("ok")


class Request:
    def __init__(self, payload):
        self.url = payload.get("url")
        self.method = payload.get("method")
        self.resource_type = payload.get("resource_type")
        self.failure = payload.get("failure")
        self._response = Response(payload["response"]) if payload.get("response") else None

    def response(self):
        return self._response


class Camoufox:
    """The launcher; every instance's keyword options are appended to `launches`."""

    launches = []

    def __init__(self, **options):
        self.options = dict(options)
        Camoufox.launches.append(self.options)
        self._peer = None
        self._context = None

    def __enter__(self):
        profile = self.options.get("user_data_dir")
        if not profile:
            raise Error("hybrid double: the user_data_dir option is required")
        self._peer = _Peer()
        locale = self.options.get("locale")
        try:
            self._context = self._peer.call(
                None, "launch", kwargs={"user_data_dir": str(profile),
                                        "locale": locale if isinstance(locale, str) else None})
        except BaseException:
            self._peer.stop()
            self._peer = None
            raise
        return self._context

    def __exit__(self, exc_type, exc, tb):
        if self._peer is None:
            return False
        try:
            self._context.close()
        except Error:
            pass
        finally:
            self._peer.stop()
            self._peer = None
        return False
