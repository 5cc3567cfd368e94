"""Scripted stand-ins for the browser objects the bridge drives: context, pages, locators,
element handles, dialogs, console messages, requests, mouse and keyboard.

Test code only. They implement exactly the subset of Playwright's synchronous Python API that the
bridge uses, with Playwright's names and keyword arguments, and record every call in
`FakeContext.calls` as (target, method, args, kwargs) tuples; the target is "context",
"page{n}", "locator:{selector}" (a `.first` locator reads the same), "handle:{selector}",
"mouse{n}", "keyboard{n}" or "dialog". Single-threaded like the synchronous API: events are
delivered inside the next call, on the calling thread.

The plan (a JSON-able dict handed to `FakeContext(plan)` by the launcher) scripts behaviour; every
key is optional, and with no plan the context has one blank page on which every call succeeds:

- "initial_pages": pages the context starts with (default 1, all "about:blank").
- "titles": {url: title}; a page's title is looked up by its current URL (default "").
- "evaluate_delay_seconds": every page.evaluate sleeps that long first.
- "record_evaluate": path: every page.evaluate appends its expression and a line feed there as it
  begins (before that sleep), so a test in another process sees when an evaluation is under way.
- "delays": {method: seconds}: that page or locator method sleeps first ("goto", "click", ...).
- "evaluate": rules for page, locator and handle evaluate, first match wins:
  {"match": substring of the expression, "on": "page" | "locator" | "handle" (optional),
   "selector": locator or handle selector (optional), and one of "result": value,
   "results": [values returned in turn, the last repeating], "error": text}.
  Without a match: "history.back()" / "history.forward()" step the page's history, anything else
  gives None.
- "page_fail": {method: text}: that page or context method raises Error(text); methods: "goto",
  "go_back", "go_forward", "title", "url" (the property), "screenshot", "set_viewport_size",
  "bring_to_front", "close", "wait_for_selector", "new_page", "on".
- "screenshot_error": text: every screenshot raises Error(text), like page_fail["screenshot"].
- "selectors": {selector: rules}; a locator on a selector not listed matches one element and all
  its actions succeed. Its rules hold:
  "count": matches (default 1; 0 makes actions and handles time out at once with a TimeoutError);
  "count_error": text raised by count();
  "fail": {action: text}, actions "click" (not forced), "click_forced", "fill", "press", "hover",
    "select_value", "select_label", "set_checked", "set_input_files", "drag_to", "inner_text",
    "element_handle", "evaluate";
  "options": [{"value", "label"}]: select_option by value or label raises unless every wanted
    value (label) is among them;
  "inner_text": text, or a list of texts returned in turn (the last repeating);
  "events": {action: [events]} fired during that action.
- "events": [events] fired during the first call of any kind (see Events).

Events (dicts with "event" and its members; "page": index into context.pages picks the page,
default the page the call runs on, or the last open page for context calls):
  {"event": "console", "type": "log", "text": "..."}
  {"event": "requestfinished", "url", "method", "resource_type", "status" (no member: the request
   has no response)}
  {"event": "requestfailed", "url", "method", "resource_type", "failure": "net::ERR_..."}
  {"event": "dialog", "type": "alert", "message": "..."}
  {"event": "crash"}
  {"event": "popup", "url": "..."}: a new page opens in the context and the context's "page"
   handlers get it; with "silent": true the page opens without the event (a stray page).
In-process tests may also call `FakeContext.schedule(events)` (fired during the next call) or
`FakeContext.fire(event)` (at once).
"""

import base64
import struct
import time
import zlib


def _errors():
    # Imported late: the launcher module imports this one.
    from camoufox import sync_api

    return sync_api.Error, sync_api.TimeoutError


def _error(text):
    return _errors()[0](text)


def _timeout(text):
    return _errors()[1](text)


def _tiny_png(width=4, height=3):
    """A real, decodable RGB PNG of a flat colour."""
    raw = b"".join(b"\x00" + b"\x30\x60\x90" * width for _ in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def _tiny_jpeg():
    """A real, decodable baseline JPEG: one 8x8 grey block (DC 0, end of block at once)."""
    parts = [
        b"\xff\xd8",  # start of image
        b"\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00",
        b"\xff\xdb\x00\x43\x00" + b"\x01" * 64,  # quantisation table 0, all ones
        b"\xff\xc0\x00\x0b\x08\x00\x08\x00\x08\x01\x01\x11\x00",  # 8x8, one component
        b"\xff\xc4\x00\x14\x00" + b"\x01" + b"\x00" * 15 + b"\x00",  # DC table: one code for 0
        b"\xff\xc4\x00\x14\x10" + b"\x01" + b"\x00" * 15 + b"\x00",  # AC table: one code, EOB
        b"\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00",  # start of scan
        b"\x3f",  # DC "0", EOB "0", padded with ones
        b"\xff\xd9",  # end of image
    ]
    return b"".join(parts)


PNG_BYTES = _tiny_png()
JPEG_BYTES = _tiny_jpeg()


class FakeConsoleMessage:
    def __init__(self, kind, text):
        self._type = kind
        self._text = text

    @property
    def type(self):
        return self._type

    @property
    def text(self):
        return self._text


class FakeResponse:
    def __init__(self, status):
        self._status = status

    @property
    def status(self):
        return self._status

    @property
    def ok(self):
        return 200 <= self._status <= 299


class FakeRequest:
    def __init__(self, event):
        self._event = event

    @property
    def url(self):
        return self._event.get("url", "")

    @property
    def method(self):
        return self._event.get("method", "GET")

    @property
    def resource_type(self):
        return self._event.get("resource_type", "document")

    def response(self):
        if "status" not in self._event:
            return None
        return FakeResponse(self._event["status"])

    @property
    def failure(self):
        return self._event.get("failure")


class FakeDialog:
    def __init__(self, context, event):
        self._context = context
        self.type = event.get("type", "alert")
        self.message = event.get("message", "")
        self.dismissed = False

    def dismiss(self):
        self._context.calls.append(("dialog", "dismiss", (), {}))
        self.dismissed = True


class FakeMouse:
    def __init__(self, page):
        self._page = page

    def wheel(self, delta_x, delta_y):
        self._page._call("mouse", "wheel", (delta_x, delta_y), {})


class FakeKeyboard:
    def __init__(self, page):
        self._page = page

    def press(self, key):
        self._page._call("keyboard", "press", (key,), {})


class FakeElementHandle:
    def __init__(self, page, selector):
        self._page = page
        self.selector = selector

    def evaluate(self, expression, arg=None):
        self._page._call("handle:" + self.selector, "evaluate", (expression, arg), {})
        return self._page.context._evaluate(self._page, expression, "handle", self.selector)


class FakeLocator:
    def __init__(self, page, selector):
        self._page = page
        self.selector = selector
        self._target = "locator:" + selector

    def _rules(self):
        return self._page.context.selectors.get(self.selector, {})

    def _act(self, action, args, kwargs, timeout=None):
        """Records the call under Playwright's method name, fires the events of the action and
        raises what the plan scripts for it."""
        page = self._page
        method = {"click_forced": "click", "select_value": "select_option", "select_label": "select_option"}.get(
            action, action
        )
        page._call(self._target, method, args, kwargs)
        rules = self._rules()
        for event in rules.get("events", {}).get(action, []):
            page.context.fire(event, page)
        fail = rules.get("fail", {}).get(action)
        if fail is not None:
            raise _error(fail)
        if rules.get("count", 1) <= 0:
            shown = timeout if timeout is not None else 8000
            raise _timeout("Timeout %sms exceeded waiting for locator('%s')" % (shown, self.selector))

    @property
    def first(self):
        return self

    def count(self):
        self._page._call(self._target, "count", (), {})
        rules = self._rules()
        if "count_error" in rules:
            raise _error(rules["count_error"])
        return rules.get("count", 1)

    def element_handle(self, timeout=None):
        self._act("element_handle", (), {"timeout": timeout}, timeout)
        return FakeElementHandle(self._page, self.selector)

    def click(self, timeout=None, force=False):
        self._act("click_forced" if force else "click", (), {"timeout": timeout, "force": force}, timeout)

    def fill(self, value, timeout=None):
        self._act("fill", (value,), {"timeout": timeout}, timeout)

    def press(self, key, timeout=None):
        self._act("press", (key,), {"timeout": timeout}, timeout)

    def hover(self, timeout=None):
        self._act("hover", (), {"timeout": timeout}, timeout)

    def select_option(self, value=None, label=None, timeout=None):
        by_label = label is not None
        wanted = label if by_label else value
        self._act(
            "select_label" if by_label else "select_value",
            (),
            {"value": value, "label": label, "timeout": timeout},
            timeout,
        )
        options = self._rules().get("options")
        if options is not None:
            key = "label" if by_label else "value"
            known = [option.get(key) for option in options]
            wanted_list = wanted if isinstance(wanted, list) else [wanted]
            for item in wanted_list:
                if item not in known:
                    raise _timeout("Timeout %sms exceeded: did not find some options" % timeout)
        return list(wanted) if isinstance(wanted, list) else [wanted]

    def set_checked(self, checked, timeout=None):
        self._act("set_checked", (checked,), {"timeout": timeout}, timeout)

    def set_input_files(self, files, timeout=None):
        self._act("set_input_files", (files,), {"timeout": timeout}, timeout)

    def drag_to(self, target, timeout=None):
        self._act("drag_to", (target.selector,), {"timeout": timeout}, timeout)

    def inner_text(self, timeout=None):
        self._act("inner_text", (), {"timeout": timeout}, timeout)
        text = self._rules().get("inner_text", "")
        if isinstance(text, list):
            counters = self._page.context._inner_text_reads
            index = counters.get(self.selector, 0)
            counters[self.selector] = index + 1
            return text[min(index, len(text) - 1)] if text else ""
        return text

    def evaluate(self, expression, arg=None):
        self._act("evaluate", (expression, arg), {})
        return self._page.context._evaluate(self._page, expression, "locator", self.selector)


class FakePage:
    def __init__(self, context, number, url="about:blank"):
        self.context = context
        self.number = number
        self.name = "page%d" % number
        self._url = url
        self._history = [url]
        self._position = 0
        self._closed = False
        self.handlers = {}
        self.default_timeout = None
        self.default_navigation_timeout = None
        self.viewport = None
        self.mouse = FakeMouse(self)
        self.keyboard = FakeKeyboard(self)

    def __repr__(self):
        return "<FakePage %s %s>" % (self.name, self._url)

    def _call(self, target, method, args, kwargs):
        """Records a call on this page (or one of its parts), delivers pending events, raises a
        scripted failure of a page method and sleeps a scripted delay."""
        context = self.context
        shown = target
        if target == "page":
            shown = self.name
        elif target in ("mouse", "keyboard"):
            shown = target + str(self.number)
        context.calls.append((shown, method, tuple(args), dict(kwargs)))
        context._deliver(self)
        delay = context.plan.get("delays", {}).get(method)
        if delay:
            time.sleep(delay)
        if target == "page":
            fail = context.page_fail.get(method)
            if fail is not None:
                raise _error(fail)
            if self._closed and method not in ("close", "is_closed"):
                raise _error("Target page, context or browser has been closed")

    def _navigate(self, url):
        self._history = self._history[: self._position + 1] + [url]
        self._position = len(self._history) - 1
        self._url = url

    # Playwright's page interface, the subset the bridge uses.

    def on(self, event, handler):
        self.context.calls.append((self.name, "on", (event,), {}))
        if "on" in self.context.page_fail:
            raise _error(self.context.page_fail["on"])
        self.handlers.setdefault(event, []).append(handler)

    def set_default_timeout(self, timeout):
        self._call("page", "set_default_timeout", (timeout,), {})
        self.default_timeout = timeout

    def set_default_navigation_timeout(self, timeout):
        self._call("page", "set_default_navigation_timeout", (timeout,), {})
        self.default_navigation_timeout = timeout

    def goto(self, url, wait_until=None, timeout=None):
        self._call("page", "goto", (url,), {"wait_until": wait_until, "timeout": timeout})
        self._navigate(url)
        return None

    def _step(self, offset):
        position = self._position + offset
        if 0 <= position < len(self._history):
            self._position = position
            self._url = self._history[position]

    def go_back(self, wait_until=None, timeout=None):
        self._call("page", "go_back", (), {"wait_until": wait_until, "timeout": timeout})
        self._step(-1)
        return None

    def go_forward(self, wait_until=None, timeout=None):
        self._call("page", "go_forward", (), {"wait_until": wait_until, "timeout": timeout})
        self._step(1)
        return None

    @property
    def url(self):
        if "url" in self.context.page_fail:
            raise _error(self.context.page_fail["url"])
        return self._url

    def title(self):
        self._call("page", "title", (), {})
        return self.context.plan.get("titles", {}).get(self._url, "")

    def is_closed(self):
        return self._closed

    def close(self):
        self._call("page", "close", (), {})
        self._closed = True

    def bring_to_front(self):
        self._call("page", "bring_to_front", (), {})

    def screenshot(self, full_page=False, type="png", quality=None, timeout=None):
        self._call(
            "page", "screenshot", (), {"full_page": full_page, "type": type, "quality": quality, "timeout": timeout}
        )
        if "screenshot_error" in self.context.plan:
            raise _error(self.context.plan["screenshot_error"])
        return JPEG_BYTES if type == "jpeg" else PNG_BYTES

    def set_viewport_size(self, viewport_size):
        self._call("page", "set_viewport_size", (dict(viewport_size),), {})
        self.viewport = dict(viewport_size)

    def evaluate(self, expression, arg=None):
        self._call("page", "evaluate", (expression, arg), {})
        record = self.context.plan.get("record_evaluate")
        if record:
            with open(record, "a", encoding="utf-8") as f:
                f.write(expression + "\n")
        delay = self.context.plan.get("evaluate_delay_seconds")
        if delay:
            time.sleep(delay)
        return self.context._evaluate(self, expression, "page", None)

    def wait_for_timeout(self, timeout):
        self._call("page", "wait_for_timeout", (timeout,), {})

    def wait_for_selector(self, selector, timeout=None):
        self._call("page", "wait_for_selector", (selector,), {"timeout": timeout})
        if self.context.selectors.get(selector, {}).get("count", 1) <= 0:
            raise _timeout("Timeout %sms exceeded waiting for selector '%s'" % (timeout, selector))
        return FakeElementHandle(self, selector)

    def locator(self, selector):
        self.context.calls.append((self.name, "locator", (selector,), {}))
        return FakeLocator(self, selector)


class FakeContext:
    """The persistent browser context the launcher's `__enter__` returns."""

    def __init__(self, plan=None):
        self.plan = dict(plan or {})
        self.calls = []
        self.page_fail = dict(self.plan.get("page_fail", {}))
        self.selectors = dict(self.plan.get("selectors", {}))
        self.handlers = {}
        self.closed = False
        self._all_pages = []
        self._pending = list(self.plan.get("events", []))
        self._rule_reads = {}
        self._inner_text_reads = {}
        self._delivering = False
        for _ in range(int(self.plan.get("initial_pages", 1))):
            self._open_page("about:blank", announce=False)

    def _open_page(self, url, announce):
        page = FakePage(self, len(self._all_pages), url)
        self._all_pages.append(page)
        if announce:
            for handler in list(self.handlers.get("page", [])):
                handler(page)
        return page

    # Playwright's context interface, the subset the bridge uses.

    def on(self, event, handler):
        self.calls.append(("context", "on", (event,), {}))
        if "on" in self.page_fail:
            raise _error(self.page_fail["on"])
        self.handlers.setdefault(event, []).append(handler)

    @property
    def pages(self):
        return [page for page in self._all_pages if not page.is_closed()]

    def new_page(self):
        self.calls.append(("context", "new_page", (), {}))
        self._deliver(None)
        if "new_page" in self.page_fail:
            raise _error(self.page_fail["new_page"])
        # Playwright also reports a page opened through new_page to the context's "page" handlers.
        return self._open_page("about:blank", announce=True)

    def close(self):
        self.calls.append(("context", "close", (), {}))
        for page in self._all_pages:
            page._closed = True
        self.closed = True

    # Scripting helpers for tests.

    def schedule(self, events):
        """Events fired during the next call."""
        self._pending.extend(events)

    def fire(self, event, page=None):
        """Fires one event now on the page it names (or the given page, or the last open one)."""
        if "page" in event:
            page = self._all_pages[event["page"]]
        if page is None:
            open_pages = self.pages
            page = open_pages[-1] if open_pages else None
        kind = event["event"]
        if kind == "popup":
            self._open_page(event.get("url", "about:blank"), announce=not event.get("silent"))
            return
        if page is None:
            return
        if kind == "dialog":
            argument = FakeDialog(self, event)
        elif kind == "console":
            argument = FakeConsoleMessage(event.get("type", "log"), event.get("text", ""))
        elif kind in ("requestfinished", "requestfailed"):
            argument = FakeRequest(event)
        elif kind == "crash":
            argument = page
        else:
            raise ValueError("unknown fake event %r" % kind)
        for handler in list(page.handlers.get(kind, [])):
            handler(argument)

    def calls_of(self, method, target=None):
        """The recorded calls of one method, optionally on one target."""
        return [call for call in self.calls if call[1] == method and (target is None or call[0] == target)]

    def _deliver(self, page):
        if self._delivering or not self._pending:
            return
        self._delivering = True
        try:
            events, self._pending = self._pending, []
            for event in events:
                self.fire(event, page)
        finally:
            self._delivering = False

    def _evaluate(self, page, expression, on, selector):
        for number, rule in enumerate(self.plan.get("evaluate", [])):
            if rule.get("match", "") not in expression:
                continue
            if "on" in rule and rule["on"] != on:
                continue
            if "selector" in rule and rule["selector"] != selector:
                continue
            if "error" in rule:
                raise _error(rule["error"])
            if "results" in rule:
                results = rule["results"]
                index = self._rule_reads.get(number, 0)
                self._rule_reads[number] = index + 1
                return results[min(index, len(results) - 1)] if results else None
            return rule.get("result")
        if on == "page" and expression.strip() == "history.back()":
            page._step(-1)
        elif on == "page" and expression.strip() == "history.forward()":
            page._step(1)
        return None


def image_base64(kind):
    """The fake screenshot of a kind ("png" or "jpeg") as base64 text, for assertions."""
    return base64.b64encode(JPEG_BYTES if kind == "jpeg" else PNG_BYTES).decode("ascii")
