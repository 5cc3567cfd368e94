"""The bridge program's browser session and tools, in-process against the pure Camoufox double:
every tool's argument errors and texts, the retry chains, page tracking, observers, snapshot text,
inspector captures and launch options."""
import base64
import datetime
import json
import math
import os
import re

import pytest

from bridge_process_support import load_program

bridge = load_program()

from camoufox import _fake_pages, sync_api  # noqa: E402

HINT = "mobile, mobile-small, mobile-large, tablet, tablet-small, laptop, desktop"
RESIZE_NOTE = (
    "Layout and media queries have re-evaluated; take a fresh snapshot before acting again, because element refs "
    "and the previous screenshot describe the old viewport."
)
SNAPSHOT_MARK = "data-velkor-ref"
POINTER_MARK = "getBoundingClientRect"


@pytest.fixture
def make_session(monkeypatch, tmp_path):
    """Builds a CamoufoxSession on the pure double with the given plan; headless, no executable."""
    monkeypatch.setenv("VELKOR_CAMOUFOX_PROFILE_BASE", str(tmp_path / "profiles"))
    monkeypatch.setenv("VELKOR_CAMOUFOX_SESSION_ID", "units")
    monkeypatch.delenv("VELKOR_CAMOUFOX_HUMANIZE", raising=False)
    monkeypatch.delenv("VELKOR_CAMOUFOX_VISIBLE", raising=False)
    monkeypatch.setattr(bridge, "_bundled_camoufox_executable", lambda: None)
    sessions = []

    def make(plan=None):
        monkeypatch.setattr(sync_api, "PLAN", dict(plan or {}))
        session = bridge.CamoufoxSession()
        sessions.append(session)
        return session

    yield make
    for session in sessions:
        session.close()


@pytest.fixture
def session(make_session):
    return make_session()


def call(session, tool, args=None):
    return session.call_with_inspector(tool, {} if args is None else args)


def deliver(session, events):
    """Fires the events inside a browser call, as the synchronous interface delivers them."""
    session.browser.schedule(events)
    call(session, "browser.tab_list")


def calls(session, method, target=None):
    return session.browser.calls_of(method, target)


def error_of(session, tool, args):
    with pytest.raises(Exception) as caught:
        call(session, tool, args)
    return str(caught.value)


# ----- Argument errors, one table. -----

TWO_TABS_LISTING = json.dumps(
    [
        {"index": 0, "targetId": "0", "url": "about:blank", "title": "", "active": True},
    ],
    indent=2,
)

ARGUMENT_ERRORS = [
    ("browser.navigate", {}, "browser.navigate requires url"),
    ("browser.navigate", {"url": "   "}, "browser.navigate requires url"),
    ("browser.click", {}, "browser.click requires ref, selector, element, or text"),
    ("browser.click", {"ref": "  ", "text": ""}, "browser.click requires ref, selector, element, or text"),
    ("browser.type", {"text": "x"}, "browser.type requires ref, selector, or element"),
    ("browser.type", {"ref": 3}, "browser.type requires text"),
    ("browser.typeText", {"ref": 3, "text": None}, "browser.type requires text"),
    ("browser.evaluate", {}, "browser.evaluate requires script or function"),
    ("browser.evaluate", {"script": "  ", "function": "x => x"}, "browser.evaluate requires script or function"),
    ("browser.hover", {}, "browser.hover requires ref, selector, or element"),
    ("browser.press_key", {"key": 13}, "browser.press_key requires key"),
    ("browser.press_key", {"key": "  "}, "browser.press_key requires key"),
    ("browser.tab_close", {"index": 1}, "No browser tab at index 1."),
    ("browser.tab_close", {"index": "x"}, "No browser tab at index x."),
    ("browser.tab_select", {}, "browser.tab_select requires index"),
    ("browser.tab_select", {"index": 4}, "No browser tab at index 4. Open tabs: " + TWO_TABS_LISTING),
    ("browser.tab_select", {"index": -1}, "No browser tab at index -1. Open tabs: " + TWO_TABS_LISTING),
    ("browser.file_upload", {}, "browser.file_upload requires at least one path"),
    ("browser.file_upload", {"paths": []}, "browser.file_upload requires at least one path"),
    ("browser.file_upload", {"paths": "/tmp/a.txt"}, "browser.file_upload requires at least one path"),
    ("browser.fill_form", {}, "browser.fill_form requires at least one field"),
    ("browser.fill_form", {"fields": {"selector": "#a"}}, "browser.fill_form requires at least one field"),
    ("browser.select_option", {"values": ["a"]}, "browser.select_option requires ref, selector, or element"),
    ("browser.select_option", {"ref": 1}, "browser.select_option requires values"),
    ("browser.select_option", {"ref": 1, "values": []}, "browser.select_option requires values"),
    ("browser.select_option", {"ref": 1, "values": "a"}, "browser.select_option requires values"),
    ("browser.resize", {"preset": "watch"}, "Unknown device preset 'watch'. Use one of: %s." % HINT),
    ("browser.resize", {"preset": " Smart_Watch "}, "Unknown device preset 'smart-watch'. Use one of: %s." % HINT),
    ("browser.resize", {}, "browser.resize requires positive width and height, or a preset (%s)" % HINT),
    (
        "browser.resize",
        {"width": 0.9, "height": 600},
        "browser.resize requires positive width and height, or a preset (%s)" % HINT,
    ),
    (
        "browser.resize",
        {"width": 800, "height": -1},
        "browser.resize requires positive width and height, or a preset (%s)" % HINT,
    ),
    (
        "browser.resize",
        {"width": "wide", "height": 600},
        "browser.resize requires positive width and height, or a preset (%s)" % HINT,
    ),
    ("browser.drag", {"startRef": 1}, "browser.drag requires startRef/startSelector and endRef/endSelector"),
    ("browser.drag", {"endSelector": "#bin"}, "browser.drag requires startRef/startSelector and endRef/endSelector"),
    (
        "browser.network_requests",
        {"filter": "/(api/"},
        "Invalid network filter regular expression: missing ), unterminated subpattern at position 0",
    ),
    ("browser.run_code", {}, "browser.run_code requires code or filename"),
    ("browser.run_code", {"code": ""}, "browser.run_code requires code or filename"),
    ("browser.run_code", {"code": None, "filename": ""}, "browser.run_code requires code or filename"),
    ("browser.unknown", {}, "Unsupported Camoufox browser tool: browser.unknown"),
    ("", {}, "Unsupported Camoufox browser tool: "),
]


@pytest.mark.parametrize("tool,args,expected", ARGUMENT_ERRORS)
def test_argument_errors_answer_their_texts(session, tool, args, expected):
    assert error_of(session, tool, args) == expected
    # The session stays usable after an error.
    assert call(session, "browser.tab_list")["ok"] is True


def test_unsupported_tool_opens_a_page_first_when_none_is_left(session):
    call(session, "browser.close")
    assert error_of(session, "browser.nope", {}) == "Unsupported Camoufox browser tool: browser.nope"
    assert len(calls(session, "new_page")) == 1
    assert len(session.pages) == 1


# ----- Outputs of the simple tools, one table. -----

OUTPUTS = [
    (
        "browser.resize",
        {"preset": "IPHONE"},
        "Resized browser viewport to 390x844 (mobile). " + RESIZE_NOTE,
        {"viewport": {"width": 390, "height": 844, "preset": "mobile"}},
    ),
    (
        "browser.resize",
        {"preset": "Android"},
        "Resized browser viewport to 390x844 (mobile). " + RESIZE_NOTE,
        {"viewport": {"width": 390, "height": 844, "preset": "mobile"}},
    ),
    (
        "browser.resize",
        {"preset": "ipad", "orientation": "Landscape"},
        "Resized browser viewport to 1180x820 (tablet, landscape). " + RESIZE_NOTE,
        {"viewport": {"width": 1180, "height": 820, "preset": "tablet"}},
    ),
    (
        "browser.resize",
        {"preset": "mobile_small", "orientation": "portrait"},
        "Resized browser viewport to 360x800 (mobile-small, portrait). " + RESIZE_NOTE,
        {"viewport": {"width": 360, "height": 800, "preset": "mobile-small"}},
    ),
    (
        "browser.resize",
        {"preset": "desktop", "orientation": "portrait"},
        "Resized browser viewport to 900x1440 (desktop, portrait). " + RESIZE_NOTE,
        {"viewport": {"width": 900, "height": 1440, "preset": "desktop"}},
    ),
    (
        "browser.resize",
        {"preset": "laptop", "orientation": "sideways"},
        "Resized browser viewport to 1280x800 (laptop, sideways). " + RESIZE_NOTE,
        {"viewport": {"width": 1280, "height": 800, "preset": "laptop"}},
    ),
    (
        "browser.resize",
        {"preset": "", "width": 1023.9, "height": "700"},
        "Resized browser viewport to 1023x700. " + RESIZE_NOTE,
        {"viewport": {"width": 1023, "height": 700, "preset": None}},
    ),
    ("browser.scroll", {}, "Scrolled down", None),
    ("browser.scroll", {"direction": "LEFT", "amount": -250}, "Scrolled left", None),
    ("browser.scroll", {"direction": "up", "amount": 0}, "Scrolled up", None),
    ("browser.scroll", {"direction": "right", "amount": "40"}, "Scrolled right", None),
    ("browser.scroll", {"direction": "Diagonal", "amount": 90}, "Scrolled diagonal", None),
    ("browser.press_key", {"keys": " Enter "}, "Pressed key Enter", None),
    ("browser.press_key", {"key": "Tab", "keys": "Enter"}, "Pressed key Tab", None),
    ("browser.hover", {"ref": "ref='2'"}, "Hovered element ref='2'", None),
    ("browser.drag", {"startRef": 1, "endSelector": "#bin"}, "Dragged element", None),
    ("browser.file_upload", {"paths": ["/tmp/a.txt", 5]}, "Uploaded 2 file(s)", None),
    ("browser.go_back", {}, "Navigated back", None),
    ("browser.go_forward", {}, "Navigated forward", None),
    ("browser.close", {}, "Closed page", None),
    ("browser.screenshot", {}, "Screenshot captured", None),
]


@pytest.mark.parametrize("tool,args,output,data", OUTPUTS)
def test_tool_outputs(session, tool, args, output, data):
    result = call(session, tool, args)
    assert result["ok"] is True
    assert result["output"] == output
    if data is not None:
        assert result["data"] == data


RESIZE_CALLS = [
    ({"preset": "iphone"}, {"width": 390, "height": 844}),
    ({"width": 640.7, "height": 480}, {"width": 640, "height": 480}),
]


@pytest.mark.parametrize("args,viewport", RESIZE_CALLS)
def test_resize_sets_the_viewport(session, args, viewport):
    call(session, "browser.resize", args)
    assert calls(session, "set_viewport_size")[-1][2] == (viewport,)


SCROLLS = [
    ({}, (0, 600)),
    ({"direction": "LEFT", "amount": -250}, (-250, 0)),
    ({"direction": "up", "amount": 0}, (0, -600)),
    ({"direction": "up", "amount": ""}, (0, -600)),
    ({"direction": "right", "amount": "40"}, (40, 0)),
    ({"direction": "Diagonal", "amount": 90}, (0, 90)),
    ({"direction": "", "amount": 7.9}, (0, 7)),
]


@pytest.mark.parametrize("args,delta", SCROLLS)
def test_scroll_wheels_by_direction_and_amount(session, args, delta):
    call(session, "browser.scroll", args)
    assert calls(session, "wheel") == [("mouse0", "wheel", delta, {})]


def test_the_element_tools_reach_the_first_match_of_the_normalised_selector(session):
    call(session, "browser.hover", {"ref": "[ref=2]"})
    call(session, "browser.drag", {"startRef": 1, "endSelector": "#bin"})
    call(session, "browser.file_upload", {"paths": ["/tmp/a.txt", 5]})
    call(session, "browser.file_upload", {"element": "#photo", "paths": ["/tmp/b.png"]})
    call(session, "browser.press_key", {"key": "PageDown"})
    assert calls(session, "hover") == [('locator:[data-velkor-ref="2"]', "hover", (), {"timeout": 12000})]
    assert calls(session, "drag_to") == [('locator:[data-velkor-ref="1"]', "drag_to", ("#bin",), {"timeout": None})]
    assert calls(session, "set_input_files") == [
        ("locator:input[type='file']", "set_input_files", (["/tmp/a.txt", "5"],), {"timeout": None}),
        ("locator:#photo", "set_input_files", (["/tmp/b.png"],), {"timeout": None}),
    ]
    assert calls(session, "press") == [("keyboard0", "press", ("PageDown",), {})]


def test_handle_dialog_answers_not_ok_without_raising(session):
    assert call(session, "browser.handle_dialog", {"accept": True}) == {
        "ok": False,
        "output": "browser.handle_dialog is not available until a dialog event has been captured.",
    }


SCREENSHOTS = [
    ({}, True),
    ({"fullPage": False}, False),
    ({"full_page": 0}, False),
    ({"fullPage": None, "full_page": True}, False),
]


@pytest.mark.parametrize("args,full_page", SCREENSHOTS)
def test_screenshot_is_a_png_of_the_full_page_unless_asked(session, args, full_page):
    result = call(session, "browser.screenshot", args)
    assert base64.b64decode(result["screenshotBase64"]) == _fake_pages.PNG_BYTES
    assert "data" not in result
    assert calls(session, "screenshot")[-1][3] == {
        "full_page": full_page,
        "type": "png",
        "quality": None,
        "timeout": None,
    }


# ----- Navigation and history. -----

URLS = [
    ("example.com", "https://example.com"),
    ("  example.com/path?q=1  ", "https://example.com/path?q=1"),
    ("localhost:3000", "http://localhost:3000"),
    ("LOCALHOST:3000/app", "http://LOCALHOST:3000/app"),
    ("localhost", "http://localhost"),
    ("localhost/x", "http://localhost/x"),
    ("127.0.0.1:8080/api?x=1", "http://127.0.0.1:8080/api?x=1"),
    ("[::1]:5173", "http://[::1]:5173"),
    ("//cdn.example.com/a.js", "https://cdn.example.com/a.js"),
    ("mailto:someone@example.com", "mailto:someone@example.com"),
    ("about:blank", "about:blank"),
    ("tel:+15551234", "tel:+15551234"),
    ("ws://example.com/socket", "ws://example.com/socket"),
    ("HTTP://Example.com", "HTTP://Example.com"),
    ("example.com:8443/admin", "https://example.com:8443/admin"),
    ("localhost:abc", "localhost:abc"),
    ("", ""),
    ("   ", ""),
]


@pytest.mark.parametrize("raw,expected", URLS)
def test_coerce_navigable_url(raw, expected):
    assert bridge.coerce_navigable_url(raw) == expected


def test_navigate_goes_to_the_coerced_url_and_names_the_title(make_session):
    session = make_session({"titles": {"https://example.com": "Example Domain"}})
    result = call(session, "browser.navigate", {"url": "example.com"})
    assert result == {"ok": True, "output": "Navigated to https://example.com \u2014 Example Domain"}
    assert calls(session, "goto") == [
        ("page0", "goto", ("https://example.com",), {"wait_until": "domcontentloaded", "timeout": 15000})
    ]
    assert (
        call(session, "browser.navigate", {"url": "localhost:8080"})["output"] == "Navigated to http://localhost:8080"
    )


def test_history_steps_use_the_page_script_and_fall_back_to_navigation(make_session):
    session = make_session()
    call(session, "browser.navigate", {"url": "https://a.test"})
    call(session, "browser.navigate", {"url": "https://b.test"})
    call(session, "browser.go_back")
    assert session.page.url == "https://a.test"
    call(session, "browser.go_forward")
    assert session.page.url == "https://b.test"
    assert calls(session, "go_back") == [] and calls(session, "go_forward") == []

    failing = make_session({"evaluate": [{"match": "history.", "error": "Execution context was destroyed"}]})
    call(failing, "browser.go_back")
    call(failing, "browser.go_forward")
    assert calls(failing, "go_back") == [("page0", "go_back", (), {"wait_until": "domcontentloaded", "timeout": 15000})]
    assert calls(failing, "go_forward") == [
        ("page0", "go_forward", (), {"wait_until": "domcontentloaded", "timeout": 15000})
    ]


# ----- Click and its retry chain. -----


def click_calls(session):
    return [(call[0], call[3]["timeout"], call[3]["force"]) for call in calls(session, "click")]


def evaluate_targets(session):
    return [call[0] for call in calls(session, "evaluate") if bridge.SCROLL_INTO_VIEW_CLICK_SCRIPT in call[2][0]]


CLICK_CHAINS = [
    # (arguments, failures per selector, clicks made, script click target, error raised)
    ({"ref": 5}, {}, [('locator:[data-velkor-ref="5"]', 6000, False)], [], None),
    (
        {"text": "Save"},
        {"text=Save": {"fail": {"click": "covered"}}},
        [("locator:text=Save", 6000, False), ('locator:text="Save"', 4000, False)],
        [],
        None,
    ),
    (
        {"selector": "[text='Save']"},
        {"[text='Save']": {"fail": {"click": "covered"}}},
        [("locator:[text='Save']", 6000, False), ('locator:text="Save"', 4000, False)],
        [],
        None,
    ),
    (
        {"text": 'Say "hi"'},
        {'text=Say "hi"': {"fail": {"click": "covered"}}},
        [('locator:text=Say "hi"', 6000, False), ('locator:text=Say "hi', 4000, False)],
        [],
        None,
    ),
    (
        {"text": "Save"},
        {"text=Save": {"fail": {"click": "covered"}}, 'text="Save"': {"fail": {"click": "no exact match"}}},
        [("locator:text=Save", 6000, False), ('locator:text="Save"', 4000, False), ("locator:text=Save", 2000, True)],
        [],
        None,
    ),
    (
        {"ref": 5},
        {'[data-velkor-ref="5"]': {"fail": {"click": "intercepts pointer events"}}},
        [('locator:[data-velkor-ref="5"]', 6000, False), ('locator:[data-velkor-ref="5"]', 2000, True)],
        [],
        None,
    ),
    (
        {"ref": 5},
        {'[data-velkor-ref="5"]': {"fail": {"click": "not visible", "click_forced": "still not visible"}}},
        [('locator:[data-velkor-ref="5"]', 6000, False), ('locator:[data-velkor-ref="5"]', 2000, True)],
        ['locator:[data-velkor-ref="5"]'],
        None,
    ),
    (
        {"ref": 5},
        {'[data-velkor-ref="5"]': {"fail": {"click": "first failure", "click_forced": "second", "evaluate": "third"}}},
        [('locator:[data-velkor-ref="5"]', 6000, False), ('locator:[data-velkor-ref="5"]', 2000, True)],
        ['locator:[data-velkor-ref="5"]'],
        "first failure",
    ),
]


@pytest.mark.parametrize("args,selectors,clicks,script_clicks,error", CLICK_CHAINS)
def test_click_retry_chain(make_session, args, selectors, clicks, script_clicks, error):
    session = make_session({"selectors": selectors})
    if error is None:
        result = call(session, "browser.click", args)
        shown = args.get("ref", args.get("selector"))
        assert result == {
            "ok": True,
            "output": "Clicked element %s" % (shown if shown is not None else "text=" + args["text"]),
        }
    else:
        assert error_of(session, "browser.click", args) == error
    assert click_calls(session) == clicks
    assert evaluate_targets(session) == script_clicks


def test_an_alert_opened_by_a_click_is_dismissed_and_the_click_succeeds(make_session):
    session = make_session({"selectors": {"#alert": {"events": {"click": [{"event": "dialog", "message": "Hi"}]}}}})
    assert call(session, "browser.click", {"selector": "#alert"})["ok"] is True
    assert calls(session, "dismiss") == [("dialog", "dismiss", (), {})]


# ----- Type and its retry chain. -----


def fills(session):
    return [(call[0], call[2][0], call[3]["timeout"]) for call in calls(session, "fill")]


def test_type_clicks_and_fills_then_submits_with_enter(session):
    assert call(session, "browser.typeText", {"ref": 4, "text": 12.5, "submit": True}) == {
        "ok": True,
        "output": "Typed text into element 4",
    }
    target = 'locator:[data-velkor-ref="4"]'
    assert [(c[0], c[3]["timeout"]) for c in calls(session, "click")] == [(target, 6000)]
    assert fills(session) == [(target, "12.5", 6000)]
    assert calls(session, "press") == [(target, "press", ("Enter",), {"timeout": None})]


TYPE_CHAINS = [
    # (arguments, selectors, the field filled last, error raised)
    (
        {"selector": "text=Email address", "text": "a@b.c", "submit": True},
        {"text=Email address": {"fail": {"fill": "not an input"}}, '[placeholder="Email address"]': {"count": 0}},
        '[aria-label="Email address"]',
        None,
    ),
    (
        {"ref": 9, "text": "Search docs"},
        {'[data-velkor-ref="9"]': {"fail": {"click": "detached"}}, '[placeholder="Search docs"]': {"count": 2}},
        '[placeholder="Search docs"]',
        None,
    ),
    (
        {"ref": 9, "text": "hello"},
        {
            '[data-velkor-ref="9"]': {"fail": {"fill": "first failure"}},
            '[placeholder="hello"]': {"count_error": "bad selector"},
            '[aria-label="hello"]': {"count": 0},
        },
        None,
        "first failure",
    ),
]


@pytest.mark.parametrize("args,selectors,filled,error", TYPE_CHAINS)
def test_type_retries_through_placeholder_and_aria_label(make_session, args, selectors, filled, error):
    session = make_session({"selectors": selectors})
    if error is not None:
        assert error_of(session, "browser.type", args) == error
        return
    assert call(session, "browser.type", args)["ok"] is True
    assert fills(session)[-1] == ("locator:" + filled, args["text"], 6000)
    presses = calls(session, "press")
    assert presses == ([("locator:" + filled, "press", ("Enter",), {"timeout": None})] if args.get("submit") else [])
    # The pointer stays on the element the agent named.
    assert session._pointer_element[0].selector == bridge.normalize_selector(args.get("selector", args.get("ref")))
    assert session._pointer_element[1] == "type"


# ----- Select. -----

SELECTS = [
    ({"ref": 3, "values": ["se", 7]}, {}, [("value", ["se", "7"], 12000)], "Selected 2 option(s)", None),
    (
        {"ref": 3, "values": ["Sweden"]},
        {'[data-velkor-ref="3"]': {"options": [{"value": "se", "label": "Sweden"}]}},
        [("value", ["Sweden"], 12000), ("label", ["Sweden"], 4000)],
        "Selected 1 option(s)",
        None,
    ),
    (
        {"ref": 3, "values": ["Norway"]},
        {'[data-velkor-ref="3"]': {"fail": {"select_value": "no value", "select_label": "no label either"}}},
        [("value", ["Norway"], 12000), ("label", ["Norway"], 4000)],
        None,
        "no label either",
    ),
]


@pytest.mark.parametrize("args,selectors,tries,output,error", SELECTS)
def test_select_by_value_then_by_label(make_session, args, selectors, tries, output, error):
    session = make_session({"selectors": selectors})
    if error is None:
        assert call(session, "browser.select_option", args)["output"] == output
    else:
        assert error_of(session, "browser.select_option", args) == error
    made = [
        ("label" if c[3]["label"] is not None else "value", c[3]["label"] or c[3]["value"], c[3]["timeout"])
        for c in calls(session, "select_option")
    ]
    assert made == tries


# ----- Evaluate and run_code. -----

SCRIPTS = [
    ({"script": "document.title"}, "document.title"),
    ({"script": "  1 + 1  ", "function": "ignored"}, "1 + 1"),
    ({"function": "el => el.id", "ref": 3}, '(el => el.id)(document.querySelector("[data-velkor-ref=\\"3\\"]"))'),
    (
        {"function": "function (el) { return el.id }", "selector": "#main"},
        '(function (el) { return el.id })(document.querySelector("#main"))',
    ),
    ({"script": "document.title", "ref": 3}, "document.title"),
    ({"script": "function () { return 1 }"}, "(function () { return 1 })()"),
    ({"script": "async () => 1"}, "(async () => 1)()"),
    ({"script": "() => 2"}, "(() => 2)()"),
    ({"script": "(() => 5)()"}, "(() => 5)()"),
]


@pytest.mark.parametrize("args,expected", SCRIPTS)
def test_evaluate_script_forms(args, expected):
    assert bridge.evaluate_script(args) == expected


def test_evaluate_answers_the_value_as_text_and_data(make_session):
    value = {"b": "\u00e9t\u00e9", "a": [1, 2]}
    session = make_session({"evaluate": [{"match": "window.state", "result": value}]})
    result = call(session, "browser.evaluate", {"script": "window.state"})
    assert result == {"ok": True, "output": '{"b": "\u00e9t\u00e9", "a": [1, 2]}', "data": value}
    assert call(session, "browser.evaluate", {"script": "'plain'"})["output"] == "null"


def test_run_code_evaluates_code_or_the_named_file(make_session, tmp_path):
    script = tmp_path / "code.js"
    script.write_text("document.querySelectorAll('a').length", encoding="utf-8")
    session = make_session({"evaluate": [{"match": "querySelectorAll", "result": 3}, {"match": "6 * 7", "result": 42}]})
    assert call(session, "browser.run_code", {"code": "6 * 7"}) == {"ok": True, "output": "42", "data": 42}
    assert call(session, "browser.run_code", {"code": None, "filename": str(script)}) == {
        "ok": True,
        "output": "3",
        "data": 3,
    }
    assert calls(session, "evaluate")[-1][2][0] == "document.querySelectorAll('a').length"
    missing = str(tmp_path / "missing.js")
    assert "No such file or directory" in error_of(session, "browser.run_code", {"filename": missing})


# ----- wait_for. -----


class FakeClock:
    def __init__(self):
        self.now = 1000.0
        self.pauses = 0

    def clock(self):
        return self.now

    def pause(self, seconds):
        self.pauses += 1
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(bridge, "_clock", fake.clock)
    monkeypatch.setattr(bridge, "_pause", fake.pause)
    return fake


WAITS = [
    ({}, "Waited 5000ms", 5000),
    ({"timeout_ms": 60000}, "Waited 15000ms", 15000),
    ({"timeout": 0}, "Waited 1ms", 1),
    ({"timeout_ms": "250", "timeout": 9000}, "Waited 250ms", 250),
    ({"timeout_ms": "soon", "timeout": 1200.8}, "Waited 1200ms", 1200),
]


@pytest.mark.parametrize("args,output,waited", WAITS)
def test_wait_for_clamps_its_time(session, args, output, waited):
    assert call(session, "browser.wait_for", args) == {"ok": True, "output": output}
    assert calls(session, "wait_for_timeout") == [("page0", "wait_for_timeout", (waited,), {})]


def test_wait_for_a_selector_waits_for_the_normalised_selector(make_session):
    session = make_session({"selectors": {"#never": {"count": 0}}})
    assert call(session, "browser.wait_for", {"ref": 4, "timeout": 20000})["output"] == "Found selector/ref 4"
    assert calls(session, "wait_for_selector") == [
        ("page0", "wait_for_selector", ('[data-velkor-ref="4"]',), {"timeout": 15000})
    ]
    assert "Timeout 300ms exceeded" in error_of(session, "browser.wait_for", {"selector": "#never", "timeout_ms": 300})


TEXT_WAITS = [
    ({"text": "world"}, {"body": {"inner_text": "Hello world"}}, "Found text world"),
    ({"text": 42}, {"body": {"inner_text": ["loading", "loading", "answer: 42"]}}, "Found text 42"),
    (
        {"textGone": "Loading..."},
        {"body": {"inner_text": ["Loading...", "Loading...", "Done"]}},
        "Text disappeared: Loading...",
    ),
    ({"text_gone": "Spinner"}, {"body": {"count": 0}}, "Text disappeared: Spinner"),
]


@pytest.mark.parametrize("args,selectors,output", TEXT_WAITS)
def test_wait_for_text_polls_the_body(make_session, clock, args, selectors, output):
    session = make_session({"selectors": selectors})
    assert call(session, "browser.wait_for", args)["output"] == output
    assert all(c[3]["timeout"] == 1000 for c in calls(session, "inner_text"))


def test_wait_for_reads_the_body_by_script_during_a_navigation(make_session, clock):
    session = make_session(
        {
            "selectors": {"body": {"fail": {"inner_text": "Execution context was destroyed"}}},
            "evaluate": [{"match": "document.body", "results": ["Loading", "Ready now"]}],
        }
    )
    assert call(session, "browser.wait_for", {"text": "Ready"})["output"] == "Found text Ready"


TIMEOUTS = [
    ({"text": "never"}, 5000),
    ({"text": "never", "timeout_ms": 99999}, 15000),
    ({"textGone": "Hello", "timeout": 700}, 700),
]


@pytest.mark.parametrize("args,timeout", TIMEOUTS)
def test_wait_for_text_times_out_with_its_text(make_session, clock, args, timeout):
    session = make_session({"selectors": {"body": {"inner_text": "Hello"}}})
    start = clock.now
    message = error_of(session, "browser.wait_for", args)
    assert message == "Timed out after %dms waiting for selector/text." % timeout
    assert clock.now - start == pytest.approx(timeout / 1000.0, abs=0.11)


# ----- fill_form. -----


def test_fill_form_reports_each_field_and_answers_ok(make_session):
    session = make_session({"selectors": {"#broken": {"fail": {"fill": "Element is not an <input>"}}}})
    fields = [
        {"selector": "#name", "value": "Ada", "name": "Name"},
        {"name": "Nothing"},
        "not a field",
        {"ref": 7, "type": "checkbox", "value": 1},
        {"selector": "#country", "type": "SELECT", "value": ["se", 2]},
        {"selector": "#plan", "type": "combobox", "value": "pro"},
        {"selector": "#broken", "value": "x"},
        {"selector": "#age", "value": None},
        {"selector": "   ", "name": "Blank"},
        {},
    ]
    result = call(session, "browser.fill_form", {"fields": fields})
    expected = [
        {"ok": True, "name": "Name"},
        {"ok": False, "name": "Nothing", "error": "missing selector/ref"},
        {"ok": True, "name": '[data-velkor-ref="7"]'},
        {"ok": True, "name": "#country"},
        {"ok": True, "name": "#plan"},
        {"ok": False, "name": "#broken", "error": "Element is not an <input>"},
        {"ok": True, "name": "#age"},
        {"ok": False, "name": "Blank", "error": "Element selector/ref cannot be empty"},
        {"ok": False, "name": "", "error": "missing selector/ref"},
    ]
    assert result == {"ok": True, "output": json.dumps(expected, indent=2)}
    assert fills(session) == [
        ("locator:#name", "Ada", 10000),
        ("locator:#broken", "x", 10000),
        ("locator:#age", "", 10000),
    ]
    assert calls(session, "set_checked") == [
        ('locator:[data-velkor-ref="7"]', "set_checked", (True,), {"timeout": 10000})
    ]
    assert [(c[0], c[3]["value"], c[3]["timeout"]) for c in calls(session, "select_option")] == [
        ("locator:#country", ["se", "2"], 10000),
        ("locator:#plan", "pro", 10000),
    ]


# ----- Tabs and page tracking. -----


def tab_urls(session):
    return [(tab["index"], tab["url"], tab["active"]) for tab in call(session, "browser.tab_list")["data"]["tabs"]]


def test_launch_tracks_and_prepares_the_first_page_and_closes_the_others(make_session):
    session = make_session({"initial_pages": 3})
    first, second, third = session.browser._all_pages
    assert session.pages == [first] and session.page is first
    assert second.is_closed() and third.is_closed()
    assert (first.default_timeout, first.default_navigation_timeout) == (8000, 15000)
    assert sorted(first.handlers) == ["console", "crash", "dialog", "requestfailed", "requestfinished"]
    assert all(len(handlers) == 1 for handlers in first.handlers.values())


def test_launch_without_a_page_opens_one(make_session):
    session = make_session({"initial_pages": 0})
    assert len(session.pages) == 1 and len(calls(session, "new_page")) == 1
    assert all(len(handlers) == 1 for handlers in session.page.handlers.values())


def test_tab_new_opens_an_active_tab_and_a_third_closes_the_oldest_inactive_one(make_session):
    session = make_session({"titles": {"https://b.test": "B"}})
    first = session.page
    result = call(session, "browser.tab_new", {"url": "b.test"})
    assert result == {
        "ok": True,
        "output": "Opened new browser tab",
        "data": {"tab": {"targetId": "1", "url": "https://b.test", "title": "B"}},
    }
    assert calls(session, "goto")[-1][3] == {"wait_until": "domcontentloaded", "timeout": 20000}
    # The "page" event of new_page and new_page itself prepare the page once.
    assert all(len(handlers) == 1 for handlers in session.page.handlers.values())
    call(session, "browser.tab_new")
    assert first.is_closed()
    assert tab_urls(session) == [(0, "https://b.test", False), (1, "about:blank", True)]

    # The new tab is the active one when it arrives, so the oldest other tab goes, whichever was
    # selected before.
    second, third = session.pages
    call(session, "browser.tab_select", {"index": 0})
    call(session, "browser.tab_new", {"url": ""})
    assert second.is_closed() and not third.is_closed()
    assert session.pages[0] is third and session.active_index == 1
    assert len(session.browser.pages) == 2


TRIMS = [
    # (pages opened, active index before the trim, pages left, active index after)
    (3, 0, [0, 2], 0),
    (3, 1, [1, 2], 0),
    (3, 2, [1, 2], 1),
    (4, 3, [2, 3], 1),
    (4, 0, [0, 3], 0),
]


@pytest.mark.parametrize("opened,active,left,active_after", TRIMS)
def test_trim_closes_the_oldest_page_that_is_not_active(make_session, opened, active, left, active_after):
    session = make_session({"initial_pages": 0})
    pages = session.pages + [
        session.browser._open_page("https://p%d.test" % n, announce=False) for n in range(1, opened)
    ]
    session.pages = list(pages)
    session.active_index = active
    session._trim_pages()
    assert session.pages == [pages[n] for n in left]
    assert session.active_index == active_after
    assert [page.is_closed() for page in pages] == [n not in left for n in range(opened)]


def test_a_popup_is_adopted_at_once_and_a_stray_page_at_the_next_call(make_session):
    session = make_session(
        {"selectors": {"#open": {"events": {"click": [{"event": "popup", "url": "https://pop.test"}]}}}}
    )
    call(session, "browser.tab_new", {"url": "https://two.test"})
    call(session, "browser.click", {"selector": "#open"})
    assert session.page.url == "https://pop.test"
    assert tab_urls(session) == [(0, "https://two.test", False), (1, "https://pop.test", True)]

    session.browser.fire({"event": "popup", "url": "https://stray.test", "silent": True})
    assert tab_urls(session) == [(0, "https://pop.test", False), (1, "https://stray.test", True)]
    assert session.page.handlers["dialog"]


def test_a_popup_whose_event_comes_inside_a_trim_stays_the_active_tab(make_session):
    # The trim's own browser calls (a page's is_closed) may deliver a popup's "page" event: the
    # page that event made active stays active once the trim is done.
    session = make_session()
    first = session.page
    real_is_closed = first.is_closed
    fired = []

    def is_closed():
        if not fired:
            fired.append(True)
            session.browser.fire({"event": "popup", "url": "https://pop.test"})
        return real_is_closed()

    first.is_closed = is_closed
    session._trim_pages()
    assert fired
    assert session.page.url == "https://pop.test"
    assert [active for _index, _url, active in tab_urls(session)] == [False, True]


def test_a_crashed_page_is_closed_at_the_next_call_not_in_the_handler(make_session):
    session = make_session()
    crashed = session.page
    session.browser.fire({"event": "crash"})
    assert session.crashed_pages == [crashed] and not crashed.is_closed()
    tabs = call(session, "browser.tab_list")["data"]["tabs"]
    assert crashed.is_closed()
    assert session.crashed_pages == []
    assert len(tabs) == 1 and session.page is not crashed


def test_close_on_the_only_page_then_the_next_call_opens_a_new_page(session):
    first = session.page
    assert call(session, "browser.close")["output"] == "Closed page"
    assert session.pages == [] and session.active_index == 0
    assert tab_urls(session) == [(0, "about:blank", True)]
    assert session.page is not first and len(calls(session, "new_page")) == 1


def test_tab_select_and_tab_close(make_session):
    session = make_session({"titles": {"https://a.test": "A"}, "page_fail": {"bring_to_front": "not supported"}})
    call(session, "browser.navigate", {"url": "https://a.test"})
    call(session, "browser.tab_new", {"url": "https://b.test"})
    result = call(session, "browser.tab_select", {"index": "0"})
    assert result["output"] == "Selected tab 0: https://a.test \u2014 A"
    assert result["data"]["activeIndex"] == 0
    assert [tab["active"] for tab in result["data"]["tabs"]] == [True, False]
    assert call(session, "browser.tab_select", {"index": 1})["output"] == "Selected tab 1: https://b.test"

    # tab_close without an index closes the active tab; the index stays in the list.
    assert call(session, "browser.tab_close")["output"] == "Closed browser tab"
    assert tab_urls(session) == [(0, "https://a.test", True)]
    call(session, "browser.tab_new")
    call(session, "browser.tab_close", {"index": 0})
    assert tab_urls(session) == [(0, "about:blank", True)]


def test_tab_listing_survives_a_broken_page(make_session):
    session = make_session({"page_fail": {"title": "Target crashed"}})
    result = call(session, "browser.tab_list")
    assert result["data"] == {
        "tabs": [{"index": 0, "targetId": "0", "url": "about:blank", "title": "", "active": True}]
    }
    assert result["output"] == json.dumps(result["data"]["tabs"], indent=2)


# ----- Observers. -----


def console_events(levels):
    return [{"event": "console", "type": level, "text": "%s %d" % (level, n)} for n, level in enumerate(levels)]


CONSOLE_FILTERS = [
    (None, ["debug", "info", "log", "warn", "warning", "error", "trace"]),
    ("", ["debug", "info", "log", "warn", "warning", "error", "trace"]),
    ("warn", ["warn", "warning", "error"]),
    ("ERROR", ["error"]),
    ("info", ["info", "log", "warn", "warning", "error"]),
    ("verbose", ["debug", "info", "log", "warn", "warning", "error"]),
]


@pytest.mark.parametrize("level,levels", CONSOLE_FILTERS)
def test_console_level_filters(session, level, levels):
    deliver(session, console_events(["debug", "info", "log", "warn", "warning", "error", "trace"]))
    args = {} if level is None else {"level": level}
    result = call(session, "browser.console_messages", args)
    assert [entry["level"] for entry in result["data"]["messages"]] == levels
    assert result["output"] == json.dumps(result["data"]["messages"], indent=2)


def test_console_entries_have_their_shape_and_a_utc_time_stamp(session):
    session.browser.fire({"event": "console", "type": "log", "text": "h\u00e9llo"})
    entry = session.console_messages[0]
    assert list(entry) == ["level", "message", "timestamp"]
    assert entry["level"] == "log" and entry["message"] == "h\u00e9llo"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", entry["timestamp"])
    assert "\\u00e9" in call(session, "browser.console_messages")["output"]


NETWORK_EVENTS = [
    {"event": "requestfinished", "url": "https://a.test/", "method": "GET", "resource_type": "document", "status": 200},
    {
        "event": "requestfinished",
        "url": "https://a.test/logo.png",
        "method": "GET",
        "resource_type": "image",
        "status": 200,
    },
    {
        "event": "requestfinished",
        "url": "https://a.test/api/items",
        "method": "POST",
        "resource_type": "fetch",
        "status": 500,
    },
    {"event": "requestfinished", "url": "https://a.test/data.json", "method": "GET", "resource_type": "xhr"},
    {
        "event": "requestfailed",
        "url": "https://cdn.test/font.woff",
        "method": "GET",
        "resource_type": "font",
        "failure": "net::ERR_FAILED",
    },
]


def test_network_entries_record_finished_and_failed_requests(session):
    deliver(session, NETWORK_EVENTS)
    requests = call(session, "browser.network_requests")["data"]["requests"]
    shape = [(r["url"], r["method"], r["status"], r["ok"], r["type"], r["error"]) for r in requests]
    assert shape == [
        ("https://a.test/", "GET", 200, True, "document", None),
        ("https://a.test/api/items", "POST", 500, False, "fetch", None),
        ("https://a.test/data.json", "GET", None, None, "xhr", None),
        ("https://cdn.test/font.woff", "GET", None, False, "font", "net::ERR_FAILED"),
    ]
    assert list(requests[0]) == [
        "url",
        "method",
        "status",
        "ok",
        "source",
        "type",
        "durationMs",
        "transferSize",
        "error",
        "timestamp",
    ]
    assert (requests[0]["source"], requests[0]["durationMs"], requests[0]["transferSize"]) == ("playwright", None, 0)


NETWORK_FILTERS = [
    ("/api/", ["https://a.test/api/items"]),
    ("//api\\/items//", ["https://a.test/api/items"]),
    ("a\\.test", ["https://a.test/", "https://a.test/api/items", "https://a.test/data.json"]),
    ("  ", ["https://a.test/", "https://a.test/api/items", "https://a.test/data.json", "https://cdn.test/font.woff"]),
    ("nothing-matches", []),
]


@pytest.mark.parametrize("pattern,urls", NETWORK_FILTERS)
def test_network_filter_strips_slashes_and_matches_anywhere(session, pattern, urls):
    deliver(session, NETWORK_EVENTS)
    for static in (False, True):
        result = call(session, "browser.network_requests", {"filter": pattern, "static": static})
        assert [entry["url"] for entry in result["data"]["requests"]] == urls
        assert result["output"] == json.dumps(result["data"]["requests"], indent=2)


def test_observer_lists_keep_the_newest_200(session):
    events = console_events(["log"] * 205)
    events += [{"event": "requestfailed", "url": "https://a.test/%d" % n, "failure": "x"} for n in range(205)]
    deliver(session, events)
    assert len(session.console_messages) == 200 and session.console_messages[0]["message"] == "log 5"
    assert len(session.network_requests) == 200 and session.network_requests[0]["url"] == "https://a.test/5"
    assert len(call(session, "browser.network_requests")["data"]["requests"]) == 200


# ----- Snapshot text. -----

SNAPSHOT_DATA = {
    "url": "https://shop.test/login",
    "title": "Sign in",
    "lines": ["[ref=1] <button> Close", "[ref=2] <input type=password sensitive=password> Password"],
    "focusedOverlay": True,
    "bodyText": "Sign in\n\nVerify you are human",
    "authChallenge": {"password": True, "captcha": True, "passkey": False, "twoFactor": False},
    "requiresUserInput": True,
}


def test_snapshot_text_with_overlay_tabs_and_auth_note(make_session):
    session = make_session(
        {
            "evaluate": [{"match": SNAPSHOT_MARK, "on": "page", "result": SNAPSHOT_DATA}],
            "titles": {"https://shop.test/": "Shop"},
        }
    )
    call(session, "browser.navigate", {"url": "https://shop.test/"})
    call(session, "browser.tab_new", {"url": "https://shop.test/login"})
    result = call(session, "browser.snapshot")
    assert result["output"] == "\n".join(
        [
            "URL: https://shop.test/login",
            "Title: Sign in",
            "",
            "NOTE: A dialog/menu overlay is open \u2014 its elements are listed first with refs; act on those instead of "
            "page background elements.",
            "",
            "Interactive elements:",
            "[ref=1] <button> Close",
            "[ref=2] <input type=password sensitive=password> Password",
            "",
            "Page text:",
            "Sign in\n\nVerify you are human",
            "",
            "Open tabs (2) \u2014 select with tab_select index:",
            "  [0] https://shop.test/ \u2014 Shop",
            "  [1] (active) https://shop.test/login",
            "",
            "Authentication challenge detected. Continue through the saved profile's visible sign-in window; pause only "
            "if a hardware passkey, CAPTCHA, device approval, or unavailable value genuinely requires the user.",
        ]
    )
    assert result["data"] is session.last_snapshot_data
    assert result["data"]["tabs"][1]["active"] is True and result["data"]["authChallenge"]["captcha"] is True


SNAPSHOT_FALLBACKS = [
    (
        {"lines": [], "bodyText": "Only text"},
        [
            "URL: about:blank",
            "Title: Blank",
            "",
            "Interactive elements:",
            "(none found)",
            "",
            "Page text:",
            "Only text",
        ],
    ),
    (
        "a plain string",
        [
            "URL: about:blank",
            "Title: Blank",
            "",
            "Interactive elements:",
            "(none found)",
            "",
            "Page text:",
            "a plain string",
        ],
    ),
    (
        [1, "two"],
        [
            "URL: about:blank",
            "Title: Blank",
            "",
            "Interactive elements:",
            "(none found)",
            "",
            "Page text:",
            '[1, "two"]',
        ],
    ),
    (
        {"url": "u", "title": "t", "lines": ["[ref=1] <a href=/x> X"]},
        ["URL: u", "Title: t", "", "Interactive elements:", "[ref=1] <a href=/x> X", "", "Page text:", ""],
    ),
]


@pytest.mark.parametrize("result,lines", SNAPSHOT_FALLBACKS)
def test_snapshot_text_falls_back_to_the_page(make_session, result, lines):
    session = make_session(
        {"evaluate": [{"match": SNAPSHOT_MARK, "result": result}], "titles": {"about:blank": "Blank"}}
    )
    reply = call(session, "browser.snapshot")
    assert reply["output"] == "\n".join(lines)
    assert reply["data"]["tabs"] == [
        {"index": 0, "targetId": "0", "url": "about:blank", "title": "Blank", "active": True}
    ]


# ----- Inspector captures. -----

VALID_ARGUMENTS = {
    "browser.navigate": {"url": "https://a.test"},
    "browser.click": {"ref": 1},
    "browser.type": {"ref": 1, "text": "x"},
    "browser.typeText": {"ref": 1, "text": "x"},
    "browser.evaluate": {"script": "1"},
    "browser.hover": {"ref": 1},
    "browser.press_key": {"key": "Tab"},
    "browser.tab_close": {"index": 0},
    "browser.tab_select": {"index": 0},
    "browser.file_upload": {"paths": ["/tmp/x"]},
    "browser.fill_form": {"fields": [{"selector": "#a", "value": "b"}]},
    "browser.select_option": {"ref": 1, "values": ["a"]},
    "browser.resize": {"preset": "laptop"},
    "browser.drag": {"startRef": 1, "endRef": 2},
    "browser.run_code": {"code": "1"},
}
ALL_TOOLS = [
    "browser.navigate",
    "browser.snapshot",
    "browser.screenshot",
    "browser.click",
    "browser.type",
    "browser.typeText",
    "browser.evaluate",
    "browser.wait_for",
    "browser.go_back",
    "browser.go_forward",
    "browser.scroll",
    "browser.hover",
    "browser.press_key",
    "browser.close",
    "browser.tab_list",
    "browser.tab_new",
    "browser.tab_close",
    "browser.tab_select",
    "browser.file_upload",
    "browser.fill_form",
    "browser.select_option",
    "browser.resize",
    "browser.drag",
    "browser.console_messages",
    "browser.network_requests",
    "browser.handle_dialog",
    "browser.run_code",
]
INSPECTED = {
    "browser.navigate",
    "browser.snapshot",
    "browser.click",
    "browser.type",
    "browser.typeText",
    "browser.wait_for",
    "browser.go_back",
    "browser.go_forward",
    "browser.scroll",
    "browser.hover",
    "browser.press_key",
    "browser.tab_new",
    "browser.file_upload",
    "browser.fill_form",
    "browser.select_option",
    "browser.resize",
    "browser.drag",
}


def test_the_table_names_26_tools_and_the_alias():
    assert sorted(bridge.BROWSER_TOOLS) == sorted(ALL_TOOLS) and len(ALL_TOOLS) == 27
    assert bridge.INSPECTOR_SCREENSHOT_TOOLS == INSPECTED


@pytest.mark.parametrize("tool", ALL_TOOLS)
@pytest.mark.parametrize("flag", ["captureInspector", "capture_inspector"])
def test_inspector_member_only_for_its_17_tools(session, tool, flag):
    args = dict(VALID_ARGUMENTS.get(tool, {}))
    args[flag] = True
    result = call(session, tool, args)
    data = result.get("data")
    if tool in INSPECTED:
        capture = data["browserInspector"]
        assert list(capture)[:3] == ["capturedAt", "url", "title"]
        assert capture["contentType"] == "image/jpeg"
        assert base64.b64decode(capture["screenshotBase64"]) == _fake_pages.JPEG_BYTES
        assert calls(session, "screenshot")[-1][3] == {
            "full_page": False,
            "type": "jpeg",
            "quality": 42,
            "timeout": 4000,
        }
    else:
        assert not (isinstance(data, dict) and "browserInspector" in data)
        assert [c for c in calls(session, "screenshot") if c[3]["type"] == "jpeg"] == []


INSPECTOR_FLAGS = [
    ({"captureInspector": False, "capture_inspector": True}, False),
    ({"captureInspector": None, "capture_inspector": 1}, True),
    ({}, False),
]


@pytest.mark.parametrize("flags,captured", INSPECTOR_FLAGS)
def test_inspector_flag_reads_the_first_member_present(session, flags, captured):
    result = call(session, "browser.scroll", flags)
    assert ("data" in result) == captured


def test_inspector_wraps_data_that_is_not_an_object(session, monkeypatch):
    monkeypatch.setattr(session, "call", lambda tool, args: {"ok": True, "output": "x", "data": [1, 2]})
    result = call(session, "browser.snapshot", {"captureInspector": True})
    assert result["data"]["value"] == [1, 2] and "browserInspector" in result["data"]


def test_a_tool_that_raises_gets_no_capture(session):
    error_of(session, "browser.click", {"captureInspector": True})
    assert calls(session, "screenshot") == []


def test_inspector_reports_a_failed_screenshot(make_session):
    session = make_session({"screenshot_error": "Screenshot timed out"})
    capture = call(session, "browser.scroll", {"captureInspector": True})["data"]["browserInspector"]
    assert capture["error"] == "Inspector screenshot failed: Screenshot timed out"
    assert "screenshotBase64" not in capture and "contentType" not in capture


BOX = {"x": 0.5, "y": 0.25, "w": 0.1, "h": 0.05}


def test_pointer_follows_the_clicked_element_and_is_cleared_by_navigation(make_session):
    session = make_session({"evaluate": [{"match": POINTER_MARK, "on": "handle", "result": BOX}]})
    capture = call(session, "browser.click", {"ref": 3, "captureInspector": True})["data"]["browserInspector"]
    assert capture["pointer"] == dict(BOX, kind="click", space="viewport")
    assert calls(session, "element_handle") == [
        ('locator:[data-velkor-ref="3"]', "element_handle", (), {"timeout": 500})
    ]
    # Still known on the same page; navigation forgets it.
    assert "pointer" in call(session, "browser.scroll", {"captureInspector": True})["data"]["browserInspector"]
    capture = call(session, "browser.navigate", {"url": "https://b.test", "captureInspector": True})["data"][
        "browserInspector"
    ]
    assert "pointer" not in capture
    capture = call(session, "browser.hover", {"ref": 4, "captureInspector": True})["data"]["browserInspector"]
    assert capture["pointer"]["kind"] == "hover"


def test_a_last_pointer_is_forgotten_when_the_page_address_changed(make_session):
    session = make_session({"evaluate": [{"match": POINTER_MARK, "results": [BOX, None]}]})
    call(session, "browser.click", {"ref": 3, "captureInspector": True})
    # Not measured on the same address: the last pointer stays.
    assert "pointer" in call(session, "browser.scroll", {"captureInspector": True})["data"]["browserInspector"]
    session.page._navigate("https://elsewhere.test")
    assert "pointer" not in call(session, "browser.scroll", {"captureInspector": True})["data"]["browserInspector"]


BAD_BOXES = [
    None,
    "box",
    {"x": 0.5, "y": 0.5, "w": 0, "h": 0.1},
    {"x": 0.5, "y": 0.5, "w": 0.1},
    {"x": float("nan"), "y": 0.5, "w": 0.1, "h": 0.1},
    {"x": True, "y": 0.5, "w": 0.1, "h": 0.1},
    {"x": 0.5, "y": 0.5, "w": math.inf, "h": 0.1},
]


@pytest.mark.parametrize("box", BAD_BOXES)
def test_a_pointer_that_does_not_measure_is_left_out(make_session, box):
    session = make_session({"evaluate": [{"match": POINTER_MARK, "result": box}]})
    assert (
        "pointer"
        not in call(session, "browser.click", {"ref": 3, "captureInspector": True})["data"]["browserInspector"]
    )


def test_a_pointer_element_that_is_gone_is_forgotten(make_session):
    session = make_session({"selectors": {"#gone": {"count": 0}}, "evaluate": [{"match": POINTER_MARK, "result": BOX}]})
    session._pointer_target(session.page.locator("#gone").first, "click")
    assert "pointer" not in call(session, "browser.scroll", {"captureInspector": True})["data"]["browserInspector"]
    assert session._pointer_element is None


# ----- Launch options. -----

PREFERENCES = {
    "browser.cache.disk.enable": True,
    "browser.cache.memory.enable": True,
    "browser.cache.memory.capacity": 65536,
    "dom.ipc.processCount": 4,
    "network.http.max-connections": 256,
    "network.http.max-persistent-connections-per-server": 10,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "browser.ping-centre.telemetry": False,
    "experiments.supported": False,
    "app.shield.optoutstudies.enabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.cosmeticAnimations.enabled": False,
    "general.smoothScroll": False,
}


def test_launch_options(make_session, tmp_path, monkeypatch):
    session = make_session()
    options = session.browser_context.options
    assert list(options) == [
        "headless",
        "humanize",
        "enable_cache",
        "block_webrtc",
        "disable_coop",
        "geoip",
        "locale",
        "os",
        "persistent_context",
        "user_data_dir",
        "firefox_user_prefs",
        "args",
    ]
    assert options["headless"] == bridge._headless_mode()
    assert options["humanize"] is False
    assert (options["enable_cache"], options["block_webrtc"], options["disable_coop"], options["geoip"]) == (
        True,
        True,
        True,
        False,
    )
    assert (options["locale"], options["os"], options["persistent_context"]) == ("en-US", "linux", True)
    assert options["user_data_dir"] == os.path.join(str(tmp_path / "profiles"), "units")
    assert options["firefox_user_prefs"] == PREFERENCES and len(PREFERENCES) == 14
    assert options["args"] == [
        "--no-remote",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-hang-monitor",
    ]
    assert session.visible is False

    monkeypatch.setattr(bridge, "_bundled_camoufox_executable", lambda: "/opt/camoufox/camoufox-bin")
    assert make_session().browser_context.options["executable_path"] == "/opt/camoufox/camoufox-bin"


HUMANIZE = [
    ("0", False),
    ("", False),
    ("off", False),
    ("No", False),
    (" 1 ", 1.0),
    ("1.5", 1.5),
    (".5", 0.5),
    ("1.2.3", False),
    ("yes", False),
    (".", False),
    ("-1", False),
    ("true", False),
]


@pytest.mark.parametrize("raw,expected", HUMANIZE)
def test_humanize_parsing(make_session, monkeypatch, raw, expected):
    monkeypatch.setenv("VELKOR_CAMOUFOX_HUMANIZE", raw)
    humanize = make_session().browser_context.options["humanize"]
    assert humanize == expected and type(humanize) is type(expected)


def test_visible_launch_whose_window_does_not_show_closes_and_raises(make_session, monkeypatch):
    monkeypatch.setattr(bridge, "_headless_mode", lambda: False)
    monkeypatch.setattr(bridge, "_activate_macos_browser", lambda profile: False)
    sync_api.PLAN = {}
    with pytest.raises(RuntimeError) as caught:
        bridge.CamoufoxSession()
    assert str(caught.value) == "Camoufox started but macOS did not expose its visible application window."
    assert sync_api.LAUNCHES[-1]["headless"] is False

    monkeypatch.setattr(bridge, "_activate_macos_browser", lambda profile: True)
    session = make_session()
    assert session.visible is True


def test_close_closes_the_pages_and_the_context(make_session):
    session = make_session()
    call(session, "browser.tab_new")
    pages = list(session.pages)
    session.close()
    assert all(page.is_closed() for page in pages) and session.browser.closed


# ----- Helpers. -----

SELECTORS = [
    ("12", '[data-velkor-ref="12"]'),
    (" 7 ", '[data-velkor-ref="7"]'),
    ("ref=3", '[data-velkor-ref="3"]'),
    ('ref= "4" ', '[data-velkor-ref="4"]'),
    ("ref='5'", '[data-velkor-ref="5"]'),
    ("[ref=6]", '[data-velkor-ref="6"]'),
    ("[ref='8']", '[data-velkor-ref="8"]'),
    ("#submit", "#submit"),
    ("text=Sign in", "text=Sign in"),
    ("button >> nth=1", "button >> nth=1"),
]


@pytest.mark.parametrize("raw,expected", SELECTORS)
def test_normalize_selector(raw, expected):
    assert bridge.normalize_selector(raw) == expected


def test_helpers():
    with pytest.raises(ValueError, match="^Element selector/ref cannot be empty$"):
        bridge.normalize_selector("   ")
    args = {"ref": "  ", "selector": 3, "element": "x", "flag": True, "list": [1], "s": " hi "}
    assert bridge.selector_arg(args, ("ref", "selector")) == "3"
    assert bridge.selector_arg(args, ("list", "flag")) == "True"
    assert bridge.selector_arg(args, ("ref", "list")) is None
    assert bridge.string_arg(args, ("selector", "ref", "s")) == "hi"
    assert bridge.string_arg(args, ("selector", "flag")) is None
    assert bridge._snapshot_label_inner("text='Sign in'") == "Sign in"
    assert bridge._snapshot_label_inner('[text="Save"]') == "Save"
    assert bridge._snapshot_label_inner("text=  ") is None
    assert bridge._snapshot_label_inner("#save") is None
    assert bridge._exact_text_selector("Save") == 'text="Save"'
    assert bridge._exact_text_selector('Say "hi"') == 'text=Say "hi"'
    assert bridge.stringify("text") == "text"
    assert bridge.stringify({"a": ["\u00e9", None, 1.5]}) == '{"a": ["\u00e9", null, 1.5]}'
    assert bridge.normalize_device_preset(None) is None and bridge.normalize_device_preset(" IPad ") == "tablet"
    stamp = datetime.datetime.fromisoformat(bridge._now_iso())
    assert stamp.utcoffset() == datetime.timedelta(0)
