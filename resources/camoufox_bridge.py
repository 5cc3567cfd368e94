#!/usr/bin/env python3
"""Velkor Desktop's Camoufox bridge.

One bridge process serves one browser session: it launches one Camoufox browser on a persistent
profile folder and drives it for the host over a small JSON API on the loopback address
(GET /health, POST /tool, POST /shutdown). Every browser call runs on one browser thread; request
threads queue jobs for it and wait a bounded time. A connection gets a request thread only once
its request line and headers are in and carry the host's access token, and only so many at once.

Python 3 standard library only: the host stores this file as text and runs it with the Python of
the Camoufox runtime folder.
"""

import argparse
import base64
import datetime
import hmac
import http.client
import http.server
import io
import json
import math
import os
import queue
import re
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# ---------------------------------------------------------------------------------------------
# Process set-up: constants, environment helpers, profile folder, load-time set-up.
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

# Tools after which the caller may ask for an inspector capture (a viewport JPEG and the pointer).
INSPECTOR_SCREENSHOT_TOOLS = frozenset(
    {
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
)

# Kept fast on purpose: caches on, several content processes and connections, no animations, no
# telemetry, studies or background traffic.
FIREFOX_USER_PREFS = {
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
BROWSER_ARGS = [
    "--no-remote",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-hang-monitor",
]

PAGE_DEFAULT_TIMEOUT_MS = 8000
PAGE_NAVIGATION_TIMEOUT_MS = 15000
INSPECTOR_SCREENSHOT_TIMEOUT_MS = 4000
INSPECTOR_JPEG_QUALITY = 42
POINTER_HANDLE_TIMEOUT_MS = 500
NETWORK_RESOURCE_TYPES = ("document", "xhr", "fetch")

OVERLAY_NOTE = (
    "NOTE: A dialog/menu overlay is open \u2014 its elements are listed first with refs; act on those instead of page "
    "background elements."
)
AUTH_CHALLENGE_NOTE = (
    "Authentication challenge detected. Continue through the saved profile's visible sign-in window; pause only if a "
    "hardware passkey, CAPTCHA, device approval, or unavailable value genuinely requires the user."
)
MACOS_WINDOW_ERROR = "Camoufox started but macOS did not expose its visible application window."

# Numbers the page's interactive elements (writing "data-velkor-ref") and reads what an agent needs
# to act: one evaluation, bounded in elements scanned, elements listed and text returned.
SNAPSHOT_SCRIPT = r"""() => {
  const INTERESTING = ['a[href]', 'button', 'input', 'textarea', 'select', '[role="button"]', '[role="link"]',
    '[role="tab"]', '[role="menuitem"]', '[role="checkbox"]', '[role="radio"]', '[role="switch"]',
    '[role="combobox"]', '[role="option"]', '[role="treeitem"]', 'summary', 'details', '[onclick]',
    '[tabindex]:not([tabindex="-1"])'].join(', ');
  const OVERLAYS = ['dialog[open]', '[role="dialog"]', '[role="alertdialog"]', '[aria-modal="true"]', '[role="menu"]',
    '[role="listbox"]', '[popover]', '[role="popover"]'].join(', ');
  const POINTER_TAGS = new Set(['DIV', 'SPAN', 'LI', 'P', 'SVG', 'I']);
  const MAX_POINTER_SCANNED = 1200;
  const MAX_POINTER_CANDIDATES = 60;
  const MAX_BODY_TEXT = 8000;

  const rendered = (element) => {
    try {
      const box = element.getBoundingClientRect();
      if (!(box.width > 0 && box.height > 0)) return false;
      const style = window.getComputedStyle(element);
      return style.visibility !== 'hidden' && style.display !== 'none';
    } catch (error) {
      return false;
    }
  };
  const clean = (value) => (typeof value === 'string' ? value.replace(/\s+/g, ' ').trim() : '');

  const interesting = Array.from(document.querySelectorAll(INTERESTING));
  const interestingSet = new Set(interesting);

  const overlay = new Set();
  for (const root of document.querySelectorAll(OVERLAYS)) {
    if (!rendered(root)) continue;
    overlay.add(root);
    for (const inner of root.querySelectorAll('*')) overlay.add(inner);
  }
  const overlayOpen = overlay.size > 0;
  const cap = overlayOpen ? 140 : 240;

  const pointers = [];
  const scope = document.body || document.documentElement;
  if (scope) {
    const walker = document.createTreeWalker(scope, NodeFilter.SHOW_ELEMENT);
    let scanned = 0;
    while (scanned < MAX_POINTER_SCANNED && pointers.length < MAX_POINTER_CANDIDATES) {
      const element = walker.nextNode();
      if (!element) break;
      scanned += 1;
      if (!POINTER_TAGS.has(element.tagName) || interestingSet.has(element)) continue;
      try {
        const style = window.getComputedStyle(element);
        if (style.cursor !== 'pointer' || style.visibility === 'hidden' || style.display === 'none') continue;
        const box = element.getBoundingClientRect();
        if (!(box.width > 0 && box.height > 0)) continue;
        pointers.push(element);
      } catch (error) {
        continue;
      }
    }
  }

  const inside = (element) => overlay.has(element);
  const outside = (element) => !overlay.has(element);
  const ordered = [].concat(interesting.filter(inside), pointers.filter(inside), interesting.filter(outside),
    pointers.filter(outside));
  const kept = [];
  for (const element of ordered) {
    if (kept.length >= cap) break;
    if (rendered(element)) kept.push(element);
  }

  const lines = [];
  let password = false;
  kept.forEach((element, index) => {
    const ref = String(index + 1);
    element.setAttribute('data-velkor-ref', ref);
    const tag = element.tagName.toLowerCase();
    const role = element.getAttribute('role') || '';
    const type = (element.getAttribute('type') || '').toLowerCase();
    const isPassword = type === 'password';
    if (isPassword) password = true;
    const candidates = [element.getAttribute('aria-label'), element.getAttribute('placeholder'),
      element.getAttribute('title'), isPassword ? '' : element.value, element.innerText, element.textContent];
    let label = '';
    for (const candidate of candidates) {
      const text = clean(candidate);
      if (text) {
        label = text;
        break;
      }
    }
    const attributes = [];
    if (role) attributes.push('role=' + role);
    if (type) attributes.push('type=' + type);
    if (isPassword) attributes.push('sensitive=password');
    const href = element.getAttribute('href');
    if (href) attributes.push('href=' + href);
    if (element.checked === true || element.getAttribute('aria-checked') === 'true') attributes.push('checked');
    if (element.getAttribute('aria-selected') === 'true') attributes.push('selected');
    if (element.hasAttribute('aria-expanded')) attributes.push('expanded=' + element.getAttribute('aria-expanded'));
    const shown = attributes.length ? ' ' + attributes.join(' ') : '';
    lines.push(('[ref=' + ref + '] <' + tag + shown + '> ' + label).trim());
  });

  const rawBody = document.body ? (document.body.innerText || '') : '';
  const bodyText = rawBody.replace(/(?:\r?\n){3,}/g, '\n\n').trim().slice(0, MAX_BODY_TEXT);
  const lower = bodyText.toLowerCase();
  const authChallenge = {
    password: password,
    captcha: /captcha|verify you are human|recaptcha|turnstile/.test(lower),
    passkey: /passkey|security key/.test(lower),
    twoFactor: /two-factor|2-step verification|verification code|authenticator/.test(lower),
  };
  return {
    url: String(document.location ? document.location.href : ''),
    title: document.title || '',
    lines: lines,
    focusedOverlay: overlayOpen,
    bodyText: bodyText,
    authChallenge: authChallenge,
    requiresUserInput: authChallenge.captcha || authChallenge.passkey,
  };
}"""

# The element's centre and size as fractions of the viewport.
POINTER_MEASURE_SCRIPT = r"""(element) => {
  const box = element.getBoundingClientRect();
  const width = window.innerWidth || 0;
  const height = window.innerHeight || 0;
  return {
    x: (box.left + box.width / 2) / width,
    y: (box.top + box.height / 2) / height,
    w: box.width / width,
    h: box.height / height,
  };
}"""

# The last resort of a click: scroll the element into view and let the page's own click run.
SCROLL_INTO_VIEW_CLICK_SCRIPT = r"""(element) => {
  if (typeof element.scrollIntoViewIfNeeded === 'function') {
    element.scrollIntoViewIfNeeded();
  } else {
    element.scrollIntoView({block: 'center', inline: 'center'});
  }
  element.click();
  return true;
}"""

_DIGITS = re.compile(r"[0-9]+")
_URI_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.\-]*):(.+)", re.S)
_PORT_AND_REST = re.compile(r"[0-9]+(?:[/?#].*)?", re.S)
_LOOPBACK_HOST = re.compile(r"(?:localhost|127\.0\.0\.1|\[::1\])(?::[0-9]+)?(?:[/?#].*)?", re.S | re.I)


def _now_iso():
    """Current UTC time, ISO 8601 with microseconds (left out when zero) and a +00:00 offset."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def _strip_quotes(text):
    return text.strip().strip('"').strip("'")


def normalize_selector(raw):
    """A ref (digits, "ref=N", "[ref=N]") becomes its attribute selector; anything else is a
    Playwright selector used unchanged."""
    text = ("" if raw is None else str(raw)).strip()
    if not text:
        raise ValueError("Element selector/ref cannot be empty")
    if _DIGITS.fullmatch(text):
        return '[data-velkor-ref="%s"]' % text
    if text.startswith("ref="):
        return '[data-velkor-ref="%s"]' % _strip_quotes(text[len("ref=") :])
    if text.startswith("[ref=") and text.endswith("]"):
        return '[data-velkor-ref="%s"]' % _strip_quotes(text[len("[ref=") : -1])
    return text


def selector_arg(arguments, names):
    """The first named argument that is a string or number with non-empty trimmed text."""
    for name in names:
        value = arguments.get(name)
        if isinstance(value, bool):
            text = "True" if value else "False"
        elif isinstance(value, (str, int, float)):
            text = str(value)
        else:
            continue
        text = text.strip()
        if text:
            return text
    return None


def string_arg(arguments, names):
    """The first named argument that is a string non-empty after trimming, trimmed."""
    for name in names:
        value = arguments.get(name)
        if isinstance(value, str) and value.strip():
            return value.strip()
    return None


def coerce_navigable_url(raw):
    """Makes what an agent typed into an address: loopback hosts get http, other bare hosts https,
    and every absolute URI passes unchanged."""
    text = ("" if raw is None else str(raw)).strip()
    if not text:
        return ""
    scheme_match = _URI_SCHEME.fullmatch(text)
    if scheme_match:
        scheme = scheme_match.group(1).lower()
        rest = scheme_match.group(2)
        is_port = _PORT_AND_REST.fullmatch(rest) is not None
        if scheme == "localhost" and is_port:
            return "http://" + text
        if not ("." in scheme and is_port):
            return text
        # A dotted name before a port is a host, not a scheme.
    if _LOOPBACK_HOST.fullmatch(text):
        return "http://" + text
    if text.startswith("//"):
        return "https:" + text
    return "https://" + text


def evaluate_script(arguments):
    """The text to evaluate for "browser.evaluate": a function gets the selected element, a
    function text is called, an expression is used unchanged."""
    raw = arguments.get("script")
    if raw is None:
        raw = arguments.get("function")
    if not isinstance(raw, str) or not raw.strip():
        raise ValueError("browser.evaluate requires script or function")
    script = raw.strip()
    selector = selector_arg(arguments, ("selector", "ref", "element"))
    if selector is not None and ("=>" in script or script.startswith("function")):
        return "(%s)(document.querySelector(%s))" % (script, json.dumps(normalize_selector(selector)))
    if script.startswith("(") and script.endswith(")()"):
        return script
    if script.startswith("function") or script.startswith("async ") or script.startswith("("):
        return "(%s)()" % script
    return script


def stringify(value):
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(", ", ": "), ensure_ascii=False, default=str)


def _snapshot_label_inner(selector):
    """The label of a "text=" selector, which came from visible text in a snapshot, or None."""
    for prefix in ("[text=", "text="):
        if selector.startswith(prefix):
            rest = selector[len(prefix) :]
            if rest.endswith("]"):
                rest = rest[:-1]
            rest = _strip_quotes(rest)
            if rest:
                return rest
    return None


def _exact_text_selector(label):
    # Playwright's quoted form is an exact match; a label holding a double quote cannot be quoted.
    if '"' in label:
        return "text=%s" % label
    return 'text="%s"' % label


def _page_closed(page):
    try:
        return bool(page.is_closed())
    except Exception:
        return True


def _safe_page_url(page):
    try:
        return page.url or ""
    except Exception:
        return ""


def _safe_page_title(page):
    if _page_closed(page):
        return ""
    try:
        return page.title() or ""
    except Exception:
        return ""


def _humanize_option(raw):
    """False, or the seconds of humanised cursor movement as a float."""
    text = (raw or "").strip().lower()
    if text in ("", "0", "false", "no", "off"):
        return False
    if _DIGITS.fullmatch(text.replace(".", "", 1)):
        return float(text)
    return False


def _launch_options(headless, humanize, profile, executable):
    options = {
        "headless": headless,
        "humanize": humanize,
        "enable_cache": True,
        "block_webrtc": True,
        "disable_coop": True,
        "geoip": False,
        "locale": "en-US",
        "os": _platform_os(),
        "persistent_context": True,
        "user_data_dir": str(profile),
        "firefox_user_prefs": dict(FIREFOX_USER_PREFS),
        "args": list(BROWSER_ARGS),
    }
    if executable:
        options["executable_path"] = str(executable)
    return options


def _append_bounded(entries, entry):
    entries.append(entry)
    excess = len(entries) - MAX_OBSERVER_ENTRIES
    if excess > 0:
        del entries[:excess]


def _finite_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


class CamoufoxSession:
    """The bridge's one browser: its pages (at most two tracked), observers, snapshots and
    inspector captures. Used only on the browser thread; the browser interface is bound to the
    thread that created it."""

    def __init__(self):
        self.console_messages = []
        self.network_requests = []
        self.crashed_pages = []
        self.last_snapshot_data = {}
        self._capture_inspector_requested = False
        self._pointer_element = None
        self._last_pointer = None
        self._last_pointer_url = None
        self._prepared_pages = []
        self._trimming = False
        self.pages = []
        self.active_index = 0
        self.page = None
        # Pages made active so far: a trim whose browser calls deliver a new page's event sees it
        # changed, and keeps that page active.
        self._tracked_count = 0

        executable = _bundled_camoufox_executable()
        profile = _profile_dir()
        humanize = _humanize_option(os.environ.get("VELKOR_CAMOUFOX_HUMANIZE", "0"))
        headless = _headless_mode()
        self.visible = headless is False
        self.browser_context = Camoufox(**_launch_options(headless, humanize, profile, executable))
        self.browser = self.browser_context.__enter__()
        try:
            self.browser.on("page", self._on_new_page)
        except Exception:
            pass

        initial = [page for page in list(self.browser.pages) if not _page_closed(page)]
        for number, page in enumerate(initial):
            if number == 0:
                self._prepare_page(page)
                self._track(page)
            else:
                try:
                    page.close()
                except Exception:
                    pass
        self.page = self.pages[self.active_index] if self.pages else self._new_page()

        if self.visible and not _activate_macos_browser(profile):
            try:
                self.browser_context.__exit__(None, None, None)
            except Exception:
                pass
            raise RuntimeError(MACOS_WINDOW_ERROR)

    # Pages.

    def _is_tracked(self, page):
        return any(tracked is page for tracked in self.pages)

    def _track(self, page):
        """Appends the page when new and makes it the active one."""
        if not self._is_tracked(page):
            self.pages.append(page)
        self.active_index = next(index for index, tracked in enumerate(self.pages) if tracked is page)
        self.page = page
        self._tracked_count += 1

    def _prepare_page(self, page):
        if any(prepared is page for prepared in self._prepared_pages):
            return
        # Marked first: a "page" event delivered during the calls below must not prepare it twice.
        self._prepared_pages.append(page)
        page.set_default_timeout(PAGE_DEFAULT_TIMEOUT_MS)
        page.set_default_navigation_timeout(PAGE_NAVIGATION_TIMEOUT_MS)
        page.on("dialog", self._on_dialog)
        page.on("console", self._on_console)
        page.on("requestfinished", self._on_request_finished)
        page.on("requestfailed", self._on_request_failed)
        page.on("crash", lambda *_args, crashed=page: self._on_crash(crashed))

    def _on_new_page(self, page):
        try:
            if self._is_tracked(page) or _page_closed(page):
                return
            self._prepare_page(page)
            self._track(page)
            # Inside a trim (the event arrived during one of its browser calls) that trim's own loop
            # takes the new page into account.
            if not self._trimming:
                self._trim_pages()
        except Exception:
            pass

    def _new_page(self):
        page = self.browser.new_page()
        self._prepare_page(page)
        self._track(page)
        self._trim_pages()
        return page

    def _trim_pages(self):
        self._trimming = True
        try:
            self._trim_pages_once()
        finally:
            self._trimming = False

    def _trim_pages_once(self):
        for page in self.crashed_pages:
            if not _page_closed(page):
                try:
                    page.close()
                except Exception:
                    pass
        self.crashed_pages = []
        active = self.pages[self.active_index] if 0 <= self.active_index < len(self.pages) else None
        tracked_before = self._tracked_count
        self.pages = [page for page in self.pages if not _page_closed(page)]
        self._prepared_pages = [page for page in self._prepared_pages if not _page_closed(page)]
        # A page tracked during those calls (a popup's event) was made active then, and stays so.
        if self._tracked_count != tracked_before:
            active = self.page
        if active is not None and self._is_tracked(active):
            self.active_index = next(index for index, page in enumerate(self.pages) if page is active)
        while len(self.pages) > MAX_OPEN_PAGES:
            victim = 1 if self.active_index == 0 else 0
            try:
                self.pages[victim].close()
            except Exception:
                pass
            del self.pages[victim]
            if victim < self.active_index:
                self.active_index -= 1
        if self.pages:
            self.active_index = min(max(self.active_index, 0), len(self.pages) - 1)

    def _adopt_stray_pages(self):
        # A popup opened by a click may be in the context before its "page" event arrives.
        try:
            for page in list(self.browser.pages):
                if not self._is_tracked(page) and not _page_closed(page):
                    self._prepare_page(page)
                    self._track(page)
        except Exception:
            pass

    def active_page(self):
        self._adopt_stray_pages()
        self._trim_pages()
        if not self.pages:
            return self._new_page()
        if self.active_index >= len(self.pages):
            self.active_index = len(self.pages) - 1
        self.page = self.pages[self.active_index]
        return self.page

    def tabs_data(self):
        # A page that arrives while the tabs are read (its event comes inside those browser calls)
        # changes the list; it is read again so the answer is one consistent list.
        for _attempt in range(3):
            self._trim_pages()
            pages = list(self.pages)
            active_index = self.active_index
            tabs = []
            for index, page in enumerate(pages):
                if _page_closed(page):
                    continue
                tabs.append(
                    {
                        "index": index,
                        "targetId": str(index),
                        "url": _safe_page_url(page),
                        "title": _safe_page_title(page),
                        "active": index == active_index,
                    }
                )
            if len(pages) == len(self.pages) and all(a is b for a, b in zip(pages, self.pages)):
                return tabs
        return tabs

    # Observers: they only append or mark, on the browser thread, inside a browser call.

    def _on_dialog(self, dialog):
        # A dialog left open would block every later call on its page.
        try:
            dialog.dismiss()
        except Exception:
            pass

    def _on_console(self, message):
        try:
            entry = {"level": message.type, "message": message.text, "timestamp": _now_iso()}
        except Exception:
            return
        _append_bounded(self.console_messages, entry)

    def _network_entry(self, request, status, ok, error):
        return {
            "url": request.url,
            "method": request.method,
            "status": status,
            "ok": ok,
            "source": "playwright",
            "type": request.resource_type,
            "durationMs": None,
            "transferSize": 0,
            "error": error,
            "timestamp": _now_iso(),
        }

    def _on_request_finished(self, request):
        try:
            if request.resource_type not in NETWORK_RESOURCE_TYPES:
                return
            response = request.response()
            status = response.status if response is not None else None
            ok = response.ok if response is not None else None
            entry = self._network_entry(request, status, ok, None)
        except Exception:
            return
        _append_bounded(self.network_requests, entry)

    def _on_request_failed(self, request):
        try:
            entry = self._network_entry(request, None, False, request.failure)
        except Exception:
            return
        _append_bounded(self.network_requests, entry)

    def _on_crash(self, page):
        # Closed later by _trim_pages on the browser thread, not inside the handler.
        if not any(crashed is page for crashed in self.crashed_pages):
            self.crashed_pages.append(page)

    # Snapshot.

    def snapshot(self):
        page = self.active_page()
        result = page.evaluate(SNAPSHOT_SCRIPT)
        if isinstance(result, dict):
            data = result
        else:
            data = {
                "url": _safe_page_url(page),
                "title": _safe_page_title(page),
                "lines": [],
                "bodyText": stringify(result),
            }
        self.last_snapshot_data = data
        tabs = self.tabs_data()
        data["tabs"] = tabs

        url = data["url"] if "url" in data else _safe_page_url(page)
        title = data["title"] if "title" in data else _safe_page_title(page)
        lines = ["URL: %s" % url, "Title: %s" % title]
        if data.get("focusedOverlay"):
            lines += ["", OVERLAY_NOTE]
        elements = data.get("lines") if isinstance(data.get("lines"), list) else []
        body = data.get("bodyText")
        lines += [
            "",
            "Interactive elements:",
            "\n".join(str(line) for line in elements) if elements else "(none found)",
            "",
            "Page text:",
            "" if body is None else str(body),
        ]
        if len(tabs) > 1:
            lines += ["", "Open tabs (%d) \u2014 select with tab_select index:" % len(tabs)]
            for tab in tabs:
                line = "  [%d]%s %s" % (tab["index"], " (active)" if tab["active"] else "", tab["url"])
                if tab["title"]:
                    line += " \u2014 %s" % tab["title"]
                lines.append(line)
        if data.get("requiresUserInput"):
            lines += ["", AUTH_CHALLENGE_NOTE]
        return "\n".join(lines)

    # Pointer and inspector capture.

    def _pointer_target(self, locator, kind):
        # Measured after the action: a click scrolls its element into view first.
        self._pointer_element = (locator, kind)

    def _clear_pointer(self):
        self._pointer_element = None
        self._last_pointer = None
        self._last_pointer_url = None

    def _measure_pointer(self):
        if self._pointer_element is None:
            return None
        locator, kind = self._pointer_element
        try:
            if locator.count() == 0:
                self._pointer_element = None
                return None
            handle = locator.element_handle(timeout=POINTER_HANDLE_TIMEOUT_MS)
            if handle is None:
                return None
            box = handle.evaluate(POINTER_MEASURE_SCRIPT)
        except Exception:
            return None
        if not isinstance(box, dict):
            return None
        values = [box.get(name) for name in ("x", "y", "w", "h")]
        if not all(_finite_number(value) for value in values):
            return None
        x, y, w, h = values
        if w <= 0 or h <= 0:
            return None
        return {"x": x, "y": y, "w": w, "h": h, "kind": kind, "space": "viewport"}

    def _inspector_capture(self):
        page = self.active_page()
        url = _safe_page_url(page)
        capture = {"capturedAt": _now_iso(), "url": url, "title": _safe_page_title(page)}
        try:
            image = page.screenshot(
                full_page=False, type="jpeg", quality=INSPECTOR_JPEG_QUALITY, timeout=INSPECTOR_SCREENSHOT_TIMEOUT_MS
            )
            capture["screenshotBase64"] = base64.b64encode(image).decode("ascii")
            capture["contentType"] = "image/jpeg"
        except Exception as error:
            capture["error"] = "Inspector screenshot failed: %s" % error
        pointer = self._measure_pointer()
        if pointer is not None:
            self._last_pointer = pointer
            self._last_pointer_url = url
        elif url != self._last_pointer_url:
            self._last_pointer = None
            self._last_pointer_url = None
        if self._last_pointer is not None:
            capture["pointer"] = self._last_pointer
        return capture

    def call_with_inspector(self, tool, arguments):
        """The executor's entry point: runs the tool and, when asked, adds "browserInspector"."""
        arguments = arguments if isinstance(arguments, dict) else {}
        requested = arguments.get("captureInspector")
        if requested is None:
            requested = arguments.get("capture_inspector")
        self._capture_inspector_requested = bool(requested)
        result = self.call(tool, arguments)
        if self._capture_inspector_requested and tool in INSPECTOR_SCREENSHOT_TOOLS:
            data = result.get("data")
            if data is None:
                data = {}
            elif not isinstance(data, dict):
                data = {"value": data}
            data["browserInspector"] = self._inspector_capture()
            result["data"] = data
        return result

    def call(self, tool, arguments):
        return run_browser_tool(self, tool, arguments if isinstance(arguments, dict) else {})

    def wait_for(self, arguments):
        return wait_for(self, arguments)

    def fill_form(self, arguments):
        return fill_form(self, arguments)

    def close(self):
        for page in list(self.pages):
            try:
                if not page.is_closed():
                    page.close()
            except Exception:
                pass
        self.browser_context.__exit__(None, None, None)


# ---------------------------------------------------------------------------------------------
# Browser tools: the tool dispatch and its tables.
# ---------------------------------------------------------------------------------------------

DEVICE_VIEWPORT_PRESETS = {
    "mobile": (390, 844),
    "mobile-small": (360, 800),
    "mobile-large": (430, 932),
    "tablet": (820, 1180),
    "tablet-small": (768, 1024),
    "laptop": (1280, 800),
    "desktop": (1440, 900),
}
PRESET_NAME_ALIASES = {"phone": "mobile", "iphone": "mobile", "android": "mobile", "ipad": "tablet"}
DEVICE_PRESET_HINT = "mobile, mobile-small, mobile-large, tablet, tablet-small, laptop, desktop"

CONSOLE_LEVEL_ORDER = ("debug", "info", "log", "warn", "warning", "error")
API_REQUEST_PATTERN = re.compile(r"/api/|graphql|fetch|xhr|json", re.I)
DEFAULT_FILE_INPUT_SELECTOR = "input[type='file']"

# Every wait stays inside the executor's 25-second budget.
CLICK_TIMEOUT_MS = 6000
CLICK_LABEL_RETRY_TIMEOUT_MS = 4000
CLICK_FORCED_TIMEOUT_MS = 2000
FILL_TIMEOUT_MS = 6000
HOVER_TIMEOUT_MS = 12000
SELECT_TIMEOUT_MS = 12000
SELECT_LABEL_TIMEOUT_MS = 4000
NAVIGATION_TIMEOUT_MS = 15000
NEW_TAB_NAVIGATION_TIMEOUT_MS = 20000
FORM_FIELD_TIMEOUT_MS = 10000
WAIT_FOR_DEFAULT_MS = 5000
WAIT_FOR_MAX_MS = 15000
WAIT_FOR_BODY_TIMEOUT_MS = 1000
WAIT_FOR_POLL_SECONDS = 0.1
SCROLL_DEFAULT_AMOUNT = 600

RESIZE_NOTE = (
    "Layout and media queries have re-evaluated; take a fresh snapshot before acting again, because element refs and "
    "the previous screenshot describe the old viewport."
)
HANDLE_DIALOG_TEXT = "browser.handle_dialog is not available until a dialog event has been captured."
BODY_TEXT_SCRIPT = "document.body ? document.body.innerText : ''"

ELEMENT_NAMES = ("ref", "selector", "element")


def _clock():
    """The clock of wait_for's polling; tests may replace it together with _pause."""
    return time.monotonic()


def _pause(seconds):
    time.sleep(seconds)


def _integer(value):
    """The integer part of a number or numeric text, or None."""
    if value is None:
        return None
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return int(value) if math.isfinite(value) else None
    if isinstance(value, str):
        try:
            number = float(value.strip())
        except ValueError:
            return None
        return int(number) if math.isfinite(number) else None
    return None


def _text(value):
    return "" if value is None else str(value)


def _pretty(value):
    return json.dumps(value, indent=2)


def _with_title(text, title):
    return "%s \u2014 %s" % (text, title) if title else text


def _first(page, selector):
    return page.locator(normalize_selector(selector)).first


def normalize_device_preset(value):
    """The preset a name or alias means, None for no name; an unknown name raises."""
    name = _text(value).strip().lower().replace("_", "-")
    if not name:
        return None
    name = PRESET_NAME_ALIASES.get(name, name)
    if name not in DEVICE_VIEWPORT_PRESETS:
        raise ValueError("Unknown device preset '%s'. Use one of: %s." % (name, DEVICE_PRESET_HINT))
    return name


def wait_for(session, arguments):
    page = session.active_page()
    timeout = _integer(arguments.get("timeout_ms"))
    if timeout is None:
        timeout = _integer(arguments.get("timeout"))
    if timeout is None:
        timeout = WAIT_FOR_DEFAULT_MS
    timeout = min(max(timeout, 1), WAIT_FOR_MAX_MS)
    selector = selector_arg(arguments, ELEMENT_NAMES)
    text = arguments.get("text")
    gone = arguments.get("textGone")
    if gone is None:
        gone = arguments.get("text_gone")

    if not selector and not text and not gone:
        page.wait_for_timeout(timeout)
        return "Waited %dms" % timeout
    if selector:
        page.wait_for_selector(normalize_selector(selector), timeout=timeout)
        return "Found selector/ref %s" % selector

    deadline = _clock() + timeout / 1000.0
    while True:
        body = _read_body_text(page)
        if text and _text(text) in body:
            return "Found text %s" % _text(text)
        if gone and _text(gone) not in body:
            return "Text disappeared: %s" % _text(gone)
        if _clock() >= deadline:
            break
        _pause(WAIT_FOR_POLL_SECONDS)
    raise TimeoutError("Timed out after %dms waiting for selector/text." % timeout)


def _read_body_text(page):
    try:
        body = page.locator("body").first
        if body.count() == 0:
            return ""
        return body.inner_text(timeout=WAIT_FOR_BODY_TIMEOUT_MS) or ""
    except Exception:
        # The document is being replaced by a navigation; a plain read does not wait for it.
        try:
            text = page.evaluate(BODY_TEXT_SCRIPT)
        except Exception:
            return ""
        return text if isinstance(text, str) else ""


def fill_form(session, arguments):
    page = session.active_page()
    fields = arguments.get("fields")
    if not isinstance(fields, list) or not fields:
        raise ValueError("browser.fill_form requires at least one field")
    results = []
    for field in fields:
        if not isinstance(field, dict):
            continue
        selector = field.get("selector")
        if not selector and field.get("ref"):
            selector = '[data-velkor-ref="%s"]' % field["ref"]
        if not selector:
            results.append({"ok": False, "name": field.get("name") or "", "error": "missing selector/ref"})
            continue
        name = field.get("name") or selector
        try:
            target = _first(page, _text(selector))
            value = field.get("value")
            kind = _text(field.get("type")).lower()
            if kind in ("checkbox", "radio"):
                target.set_checked(bool(value), timeout=FORM_FIELD_TIMEOUT_MS)
            elif kind in ("select", "combobox"):
                values = [_text(item) for item in value] if isinstance(value, list) else _text(value)
                target.select_option(value=values, timeout=FORM_FIELD_TIMEOUT_MS)
            else:
                target.fill(_text(value), timeout=FORM_FIELD_TIMEOUT_MS)
        except Exception as error:
            results.append({"ok": False, "name": name, "error": str(error)})
            continue
        results.append({"ok": True, "name": name})
    return results


def _tool_navigate(session, page, arguments):
    url = coerce_navigable_url(_text(arguments.get("url")))
    if not url:
        raise ValueError("browser.navigate requires url")
    page.goto(url, wait_until="domcontentloaded", timeout=NAVIGATION_TIMEOUT_MS)
    session._clear_pointer()
    final = _safe_page_url(page) or url
    return {"ok": True, "output": _with_title("Navigated to %s" % final, _safe_page_title(page))}


def _tool_snapshot(session, page, arguments):
    text = session.snapshot()
    return {"ok": True, "output": text, "data": session.last_snapshot_data}


def _tool_screenshot(session, page, arguments):
    if "fullPage" in arguments:
        full_page = bool(arguments["fullPage"])
    elif "full_page" in arguments:
        full_page = bool(arguments["full_page"])
    else:
        full_page = True
    image = page.screenshot(full_page=full_page, type="png")
    return {"ok": True, "output": "Screenshot captured", "screenshotBase64": base64.b64encode(image).decode("ascii")}


def _tool_click(session, page, arguments):
    selector = selector_arg(arguments, ELEMENT_NAMES)
    if selector is None and arguments.get("text"):
        selector = "text=%s" % arguments["text"]
    if selector is None:
        raise ValueError("browser.click requires ref, selector, element, or text")
    normalized = normalize_selector(selector)
    target = page.locator(normalized).first
    session._pointer_target(target, "click")
    try:
        target.click(timeout=CLICK_TIMEOUT_MS)
    except Exception as first_error:
        if not _click_retries(page, target, normalized):
            raise first_error
    return {"ok": True, "output": "Clicked element %s" % selector}


def _click_retries(page, target, normalized):
    """The fallbacks of a failed click, in order; true when one of them clicked."""
    # Snapshot labels come from visible text, which is not always an accessible name.
    label = _snapshot_label_inner(normalized)
    if label:
        try:
            page.locator(_exact_text_selector(label)).first.click(timeout=CLICK_LABEL_RETRY_TIMEOUT_MS)
            return True
        except Exception:
            pass
    try:
        target.click(timeout=CLICK_FORCED_TIMEOUT_MS, force=True)
        return True
    except Exception:
        pass
    try:
        target.evaluate(SCROLL_INTO_VIEW_CLICK_SCRIPT)
        return True
    except Exception:
        return False


def _tool_type(session, page, arguments):
    selector = selector_arg(arguments, ELEMENT_NAMES)
    if selector is None:
        raise ValueError("browser.type requires ref, selector, or element")
    if arguments.get("text") is None:
        raise ValueError("browser.type requires text")
    text = _text(arguments["text"])
    normalized = normalize_selector(selector)
    target = page.locator(normalized).first
    session._pointer_target(target, "type")
    try:
        target.click(timeout=CLICK_TIMEOUT_MS)
        target.fill(text, timeout=FILL_TIMEOUT_MS)
    except Exception as first_error:
        replacement = _labelled_field(page, (_snapshot_label_inner(normalized), text))
        if replacement is None:
            raise first_error
        replacement.click(timeout=CLICK_TIMEOUT_MS)
        replacement.fill(text, timeout=FILL_TIMEOUT_MS)
        target = replacement
    if arguments.get("submit"):
        target.press("Enter")
    return {"ok": True, "output": "Typed text into element %s" % selector}


def _labelled_field(page, candidates):
    """The first match of a placeholder or aria-label equal to a candidate, or None."""
    for candidate in candidates:
        if not candidate:
            continue
        for attribute in ("placeholder", "aria-label"):
            selector = '[%s="%s"]' % (attribute, candidate)
            try:
                found = page.locator(selector).count() > 0
            except Exception:
                found = False
            if found:
                return page.locator(selector).first
    return None


def _tool_evaluate(session, page, arguments):
    result = page.evaluate(evaluate_script(arguments))
    return {"ok": True, "output": stringify(result), "data": result}


def _tool_wait_for(session, page, arguments):
    return {"ok": True, "output": session.wait_for(arguments)}


def _history_step(session, page, script, fallback):
    # The script returns at once when the browser restores the entry from its cache, where the
    # page's own navigation would wait for a load that never comes.
    try:
        page.evaluate(script)
    except Exception:
        fallback(wait_until="domcontentloaded", timeout=NAVIGATION_TIMEOUT_MS)
    session._clear_pointer()


def _tool_go_back(session, page, arguments):
    _history_step(session, page, "history.back()", page.go_back)
    return {"ok": True, "output": "Navigated back"}


def _tool_go_forward(session, page, arguments):
    _history_step(session, page, "history.forward()", page.go_forward)
    return {"ok": True, "output": "Navigated forward"}


def _tool_scroll(session, page, arguments):
    direction = _text(arguments.get("direction")).lower() or "down"
    amount = _integer(arguments.get("amount")) or SCROLL_DEFAULT_AMOUNT
    distance = abs(amount)
    delta = {"left": (-distance, 0), "right": (distance, 0), "up": (0, -distance)}.get(direction, (0, distance))
    page.mouse.wheel(delta[0], delta[1])
    return {"ok": True, "output": "Scrolled %s" % direction}


def _tool_hover(session, page, arguments):
    selector = selector_arg(arguments, ELEMENT_NAMES)
    if selector is None:
        raise ValueError("browser.hover requires ref, selector, or element")
    target = _first(page, selector)
    session._pointer_target(target, "hover")
    target.hover(timeout=HOVER_TIMEOUT_MS)
    return {"ok": True, "output": "Hovered element %s" % selector}


def _tool_press_key(session, page, arguments):
    key = string_arg(arguments, ("key", "keys"))
    if key is None:
        raise ValueError("browser.press_key requires key")
    page.keyboard.press(key)
    return {"ok": True, "output": "Pressed key %s" % key}


def _drop_closed_pages(session, wanted_index):
    session.pages = [page for page in session.pages if not _page_closed(page)]
    session.active_index = min(max(wanted_index, 0), len(session.pages) - 1) if session.pages else 0


def _tool_close(session, page, arguments):
    page.close()
    _drop_closed_pages(session, session.active_index)
    return {"ok": True, "output": "Closed page"}


def _tool_tab_list(session, page, arguments):
    tabs = session.tabs_data()
    return {"ok": True, "output": _pretty(tabs), "data": {"tabs": tabs}}


def _tool_tab_new(session, page, arguments):
    page = session._new_page()
    url = coerce_navigable_url(_text(arguments.get("url")))
    if url:
        page.goto(url, wait_until="domcontentloaded", timeout=NEW_TAB_NAVIGATION_TIMEOUT_MS)
    tab = {"targetId": str(session.active_index), "url": _safe_page_url(page), "title": _safe_page_title(page)}
    return {"ok": True, "output": "Opened new browser tab", "data": {"tab": tab}}


def _tab_index(raw):
    index = _integer(raw)
    return index, (raw if index is None else index)


def _tool_tab_close(session, page, arguments):
    raw = arguments.get("index")
    index, shown = _tab_index(session.active_index if raw is None else raw)
    if index is None or not 0 <= index < len(session.pages):
        raise ValueError("No browser tab at index %s." % shown)
    session.pages[index].close()
    _drop_closed_pages(session, index)
    return {"ok": True, "output": "Closed browser tab"}


def _tool_tab_select(session, page, arguments):
    raw = arguments.get("index")
    if raw is None:
        raise ValueError("browser.tab_select requires index")
    index, shown = _tab_index(raw)
    if index is None or not 0 <= index < len(session.pages):
        raise ValueError("No browser tab at index %s. Open tabs: %s" % (shown, _pretty(session.tabs_data())))
    selected = session.pages[index]
    if _page_closed(selected):
        raise ValueError("Browser tab at index %d is closed." % index)
    session.active_index = index
    session.page = selected
    try:
        selected.bring_to_front()
    except Exception:
        pass
    session._clear_pointer()
    output = _with_title("Selected tab %d: %s" % (index, _safe_page_url(selected)), _safe_page_title(selected))
    return {"ok": True, "output": output, "data": {"tabs": session.tabs_data(), "activeIndex": index}}


def _tool_file_upload(session, page, arguments):
    selector = selector_arg(arguments, ELEMENT_NAMES) or DEFAULT_FILE_INPUT_SELECTOR
    paths = arguments.get("paths")
    if not isinstance(paths, list) or not paths:
        raise ValueError("browser.file_upload requires at least one path")
    _first(page, selector).set_input_files([_text(path) for path in paths])
    return {"ok": True, "output": "Uploaded %d file(s)" % len(paths)}


def _tool_fill_form(session, page, arguments):
    return {"ok": True, "output": _pretty(session.fill_form(arguments))}


def _tool_select_option(session, page, arguments):
    raw_values = arguments.get("values")
    values = [_text(value) for value in raw_values] if isinstance(raw_values, list) else None
    selector = selector_arg(arguments, ELEMENT_NAMES)
    if selector is None:
        raise ValueError("browser.select_option requires ref, selector, or element")
    if not values:
        raise ValueError("browser.select_option requires values")
    target = _first(page, selector)
    try:
        target.select_option(value=values, timeout=SELECT_TIMEOUT_MS)
    except Exception:
        target.select_option(label=values, timeout=SELECT_LABEL_TIMEOUT_MS)
    return {"ok": True, "output": "Selected %d option(s)" % len(values)}


def _tool_resize(session, page, arguments):
    preset = normalize_device_preset(arguments.get("preset"))
    orientation = _text(arguments.get("orientation")).strip().lower()
    if preset is not None:
        width, height = DEVICE_VIEWPORT_PRESETS[preset]
        if (orientation == "landscape" and width < height) or (orientation == "portrait" and width > height):
            width, height = height, width
    else:
        width = _integer(arguments.get("width")) or 0
        height = _integer(arguments.get("height")) or 0
    if width <= 0 or height <= 0:
        raise ValueError("browser.resize requires positive width and height, or a preset (%s)" % DEVICE_PRESET_HINT)
    page.set_viewport_size({"width": width, "height": height})
    label = ""
    if preset is not None:
        label = " (%s, %s)" % (preset, orientation) if orientation else " (%s)" % preset
    output = "Resized browser viewport to %dx%d%s. %s" % (width, height, label, RESIZE_NOTE)
    return {"ok": True, "output": output, "data": {"viewport": {"width": width, "height": height, "preset": preset}}}


def _tool_drag(session, page, arguments):
    start = selector_arg(arguments, ("startRef", "startSelector", "startElement"))
    end = selector_arg(arguments, ("endRef", "endSelector", "endElement"))
    if start is None or end is None:
        raise ValueError("browser.drag requires startRef/startSelector and endRef/endSelector")
    _first(page, start).drag_to(_first(page, end))
    return {"ok": True, "output": "Dragged element"}


def _tool_console_messages(session, page, arguments):
    level = _text(arguments.get("level")).strip().lower()
    messages = list(session.console_messages)
    if level:
        minimum = CONSOLE_LEVEL_ORDER.index(level) if level in CONSOLE_LEVEL_ORDER else 0
        messages = [
            entry
            for entry in messages
            if (entry.get("level") or "log") in CONSOLE_LEVEL_ORDER
            and CONSOLE_LEVEL_ORDER.index(entry.get("level") or "log") >= minimum
        ]
    return {"ok": True, "output": _pretty(messages), "data": {"messages": messages}}


def _tool_network_requests(session, page, arguments):
    requests = list(session.network_requests)
    pattern = _text(arguments.get("filter")).strip().strip("/")
    if pattern:
        try:
            expression = re.compile(pattern)
        except re.error as error:
            raise ValueError("Invalid network filter regular expression: %s" % error) from None
        requests = [entry for entry in requests if expression.search(_text(entry.get("url")))]
    if not arguments.get("static"):
        requests = [
            entry
            for entry in requests
            if API_REQUEST_PATTERN.search(_text(entry.get("url"))) or entry.get("source") == "playwright"
        ]
    requests = requests[-MAX_OBSERVER_ENTRIES:]
    return {"ok": True, "output": _pretty(requests), "data": {"requests": requests}}


def _tool_handle_dialog(session, page, arguments):
    # Dialogs are dismissed the moment they open; there is never one left to handle.
    return {"ok": False, "output": HANDLE_DIALOG_TEXT}


def _tool_run_code(session, page, arguments):
    code = arguments.get("code")
    if code is None and arguments.get("filename"):
        with open(_text(arguments["filename"]), encoding="utf-8") as source:
            code = source.read()
    if not code:
        raise ValueError("browser.run_code requires code or filename")
    result = page.evaluate(_text(code))
    return {"ok": True, "output": stringify(result), "data": result}


BROWSER_TOOLS = {
    "browser.navigate": _tool_navigate,
    "browser.snapshot": _tool_snapshot,
    "browser.screenshot": _tool_screenshot,
    "browser.click": _tool_click,
    "browser.type": _tool_type,
    "browser.typeText": _tool_type,
    "browser.evaluate": _tool_evaluate,
    "browser.wait_for": _tool_wait_for,
    "browser.go_back": _tool_go_back,
    "browser.go_forward": _tool_go_forward,
    "browser.scroll": _tool_scroll,
    "browser.hover": _tool_hover,
    "browser.press_key": _tool_press_key,
    "browser.close": _tool_close,
    "browser.tab_list": _tool_tab_list,
    "browser.tab_new": _tool_tab_new,
    "browser.tab_close": _tool_tab_close,
    "browser.tab_select": _tool_tab_select,
    "browser.file_upload": _tool_file_upload,
    "browser.fill_form": _tool_fill_form,
    "browser.select_option": _tool_select_option,
    "browser.resize": _tool_resize,
    "browser.drag": _tool_drag,
    "browser.console_messages": _tool_console_messages,
    "browser.network_requests": _tool_network_requests,
    "browser.handle_dialog": _tool_handle_dialog,
    "browser.run_code": _tool_run_code,
}


def run_browser_tool(session, tool, arguments):
    """The tool dispatch behind CamoufoxSession.call: every tool runs on the active page, which is
    looked up (and opened when none is left) before the name is checked."""
    page = session.active_page()
    handler = BROWSER_TOOLS.get(tool)
    if handler is None:
        raise ValueError("Unsupported Camoufox browser tool: %s" % tool)
    return handler(session, page, arguments)


# ---------------------------------------------------------------------------------------------
# Serving: job executor, HTTP API, parent watchdog, main.
# ---------------------------------------------------------------------------------------------

MAX_REQUEST_BODY_BYTES = 64 * 1024 * 1024
# How long, and how much, an unread request body is drained after its reply, so closing the
# connection does not reset it before the client has read the reply.
_UNREAD_BODY_DRAIN_SECONDS = 1.0
_UNREAD_BODY_DRAIN_BYTES = 1024 * 1024

# Anyone on the machine can connect to the loopback port, so a connection costs no thread until
# its request line and headers are in: it waits in the gatekeeper, which closes it when they take
# longer than REQUEST_HEAD_SECONDS or grow past REQUEST_HEAD_MAX_BYTES.
REQUEST_HEAD_SECONDS = 5.0
REQUEST_HEAD_MAX_BYTES = 64 * 1024
# Requests served at once, each on a thread of its own; a connection past them is answered 503.
MAX_SERVED_CONNECTIONS = 16
# Connections waiting for their headers (or for their refusal to be read) at once; one past them is
# answered 503 at once. Below the process's descriptor limit, and select()'s on Windows.
MAX_WAITING_CONNECTIONS = 400 if sys.platform.startswith("win") else 768
# How long a request being served may pause while its body is read or its reply written.
REQUEST_IO_SECONDS = 30.0

_STOP = object()
_NOT_FOUND = {"ok": False, "error": "not found"}
_UNAUTHORIZED = {"ok": False, "error": "unauthorized"}
_BUSY = {"ok": False, "error": "too many connections"}
_HEAD_TOO_LARGE = {"ok": False, "error": "request header fields too large"}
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

    def _carries_token(headers):
        provided = headers.get("Authorization", "")
        return hmac.compare_digest(provided.encode("utf-8", "surrogateescape"), expected_authorization)

    class BridgeRequestHandler(http.server.BaseHTTPRequestHandler):
        server_version = "VelkorCamoufoxBridge"
        sys_version = ""
        timeout = REQUEST_IO_SECONDS

        def setup(self):
            super().setup()
            # The gatekeeper already took the request line and headers off the connection.
            unused, self.rfile = self.rfile, io.BufferedReader(
                _HeadThenSocket(self.server.take_head(self.connection), self.connection)
            )
            unused.close()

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
            return _carries_token(self.headers)

        @staticmethod
        def head_is_authorized(head):
            """Whether a request line and headers carry the token, parsed as the handler parses them,
            so the gatekeeper refuses a request without it before the request costs a thread."""
            lines = io.BytesIO(head)
            lines.readline(65537)
            try:
                return _carries_token(http.client.parse_headers(lines))
            except (http.client.HTTPException, ValueError):
                return False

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


def _plain_reply(status, reason, payload):
    """A whole HTTP reply that closes its connection, for the gatekeeper's refusals."""
    body = _encode(payload)
    head = "HTTP/1.0 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n"
    return head.format(status, reason, len(body)).encode("ascii") + body


def _head_end(head, data):
    """How many bytes of `data`, read after `head`, finish the request line and headers (which end
    with an empty line, its line break alone or after a carriage return), or -1."""
    before = bytes(head[-2:])
    joined = before + data
    ends = [at + len(mark) for mark in (b"\n\n", b"\n\r\n") for at in [joined.find(mark)] if at >= 0]
    return min(ends) - len(before) if ends else -1


class _HeadThenSocket(io.RawIOBase):
    """A connection's bytes: the request line and headers the gatekeeper took, then the socket's."""

    def __init__(self, head, connection):
        super().__init__()
        self._head = memoryview(head)
        self._connection = connection

    def readable(self):
        return True

    def readinto(self, buffer):
        if self._head:
            count = min(len(buffer), len(self._head))
            buffer[:count] = self._head[:count]
            self._head = self._head[count:]
            return count
        return self._connection.recv_into(buffer)


class _Waiting:
    __slots__ = ("address", "deadline", "head", "drained")

    def __init__(self, address, deadline):
        self.address = address
        self.deadline = deadline
        self.head = bytearray()
        self.drained = 0


class _Gatekeeper:
    """Holds every new connection on one thread, with no thread of its own, until its request line
    and headers are in, then hands it to the server when they carry the token. It takes those bytes
    and nothing after them (the body stays unread until the token is checked); closes, unanswered,
    a connection whose head is late; answers 401 to one without the token, 431 to one whose head
    is too large and 503 past the caps. A refusal of a connection that sent its head is drained for
    a bounded time after its reply, in the same loop, so the close does not reset the connection
    under the reply. So only the host's own requests ever take a thread."""

    def __init__(self, server):
        self._server = server
        self._selector = selectors.DefaultSelector()
        self._wake_reader, self._wake_writer = socket.socketpair()
        self._wake_reader.setblocking(False)
        self._wake_writer.setblocking(False)
        self._selector.register(self._wake_reader, selectors.EVENT_READ)
        self._lock = threading.Lock()
        self._arrived = []
        self._count = 0  # arrived, waiting and draining connections
        self._closed = False
        # Deadlines grow in insertion order in each, so the first entry is always the earliest.
        self._waiting = {}
        self._draining = {}
        self._thread = threading.Thread(target=self._run, name="camoufox-gatekeeper", daemon=True)
        self._thread.start()

    def admit(self, connection, address):
        """Takes a connection the listener accepted; never blocks."""
        with self._lock:
            refused = self._closed or self._count >= self._server.max_waiting
            if not refused:
                self._count += 1
                self._arrived.append((connection, address))
        if refused:
            # No thread and no wait for this one: the reply goes out with what the socket takes.
            try:
                connection.setblocking(False)
                connection.send(_plain_reply(503, "Service Unavailable", _BUSY))
            except OSError:
                pass
            connection.close()
            return
        self._wake()

    def close(self):
        with self._lock:
            self._closed = True
        self._wake()
        self._thread.join(10)

    def _wake(self):
        try:
            self._wake_writer.send(b"x")
        except OSError:
            pass  # a full wake-up socket already wakes the loop

    def _run(self):
        try:
            while self._serve_once():
                pass
        finally:
            with self._lock:
                self._closed = True
                left = [connection for connection, _ in self._arrived]
                self._arrived = []
            for connection in left + list(self._waiting) + list(self._draining):
                connection.close()
            self._selector.close()
            self._wake_reader.close()
            self._wake_writer.close()

    def _serve_once(self):
        deadlines = [next(iter(table.values())).deadline for table in (self._waiting, self._draining) if table]
        timeout = max(0.0, min(deadlines) - time.monotonic()) if deadlines else None
        for key, _ in self._selector.select(timeout):
            if key.fileobj is self._wake_reader:
                if not self._take_arrivals():
                    return False
            elif key.fileobj in self._draining:
                self._drain(key.fileobj)
            elif key.fileobj in self._waiting:
                self._read_head(key.fileobj)
        now = time.monotonic()
        for table in (self._waiting, self._draining):
            while table and next(iter(table.values())).deadline <= now:
                self._forget(next(iter(table)))
        return True

    def _take_arrivals(self):
        try:
            while self._wake_reader.recv(4096):
                pass
        except OSError:
            pass
        with self._lock:
            arrived, self._arrived = self._arrived, []
            closed = self._closed
        for connection, address in arrived:
            if closed:
                self._forget(connection)
                continue
            connection.setblocking(False)
            self._waiting[connection] = _Waiting(address, time.monotonic() + self._server.head_seconds)
            self._selector.register(connection, selectors.EVENT_READ)
        return not closed

    def _forget(self, connection):
        self._waiting.pop(connection, None)
        self._draining.pop(connection, None)
        try:
            self._selector.unregister(connection)
        except (KeyError, ValueError):
            pass
        connection.close()
        with self._lock:
            self._count -= 1

    def _read_head(self, connection):
        waiting = self._waiting[connection]
        room = REQUEST_HEAD_MAX_BYTES - len(waiting.head)
        try:
            # Looked at before it is taken, so nothing after the empty line is ever taken here.
            data = connection.recv(room, socket.MSG_PEEK)
            end = _head_end(waiting.head, data)
            wanted = len(data) if end < 0 else end
            while data and wanted > 0:
                taken = connection.recv(wanted)
                if not taken:
                    break
                waiting.head += taken
                wanted -= len(taken)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self._forget(connection)  # closed, or reset, before its request was complete
        elif end >= 0:
            del self._waiting[connection]
            self._selector.unregister(connection)
            connection.setblocking(True)
            head = bytes(waiting.head)
            if not self._server.RequestHandlerClass.head_is_authorized(head):
                self._refuse(connection, waiting, 401, "Unauthorized", _UNAUTHORIZED)
            elif self._server.serve_connection(connection, waiting.address, head):
                with self._lock:
                    self._count -= 1
            else:
                self._refuse(connection, waiting, 503, "Service Unavailable", _BUSY)
        elif len(waiting.head) >= REQUEST_HEAD_MAX_BYTES:
            del self._waiting[connection]
            self._selector.unregister(connection)
            self._refuse(connection, waiting, 431, "Request Header Fields Too Large", _HEAD_TOO_LARGE)

    def _refuse(self, connection, waiting, status, reason, payload):
        try:
            connection.setblocking(False)
            connection.send(_plain_reply(status, reason, payload))
            connection.shutdown(socket.SHUT_WR)
        except OSError:
            with self._lock:
                self._count -= 1
            connection.close()
            return
        waiting.deadline = time.monotonic() + _UNREAD_BODY_DRAIN_SECONDS
        self._draining[connection] = waiting
        self._selector.register(connection, selectors.EVENT_READ)

    def _drain(self, connection):
        waiting = self._draining[connection]
        try:
            chunk = connection.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        waiting.drained += len(chunk)
        if not chunk or waiting.drained >= _UNREAD_BODY_DRAIN_BYTES:
            self._forget(connection)


class _BridgeServer(http.server.ThreadingHTTPServer):
    """The bridge's HTTP server: the listener's thread accepts, the gatekeeper holds each connection
    until its request line and headers are in, and at most `max_served` requests are served at
    once, each on a thread of its own."""

    daemon_threads = True
    # Room for a burst of connections, so one from the host is not left to the client's retries.
    request_queue_size = 128
    max_served = MAX_SERVED_CONNECTIONS
    max_waiting = MAX_WAITING_CONNECTIONS
    head_seconds = REQUEST_HEAD_SECONDS

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._served_lock = threading.Lock()
        self._served = 0
        self._heads = {}
        self._gatekeeper = _Gatekeeper(self)

    def server_bind(self):
        # The server's own bind looks up the host name of the address; the loopback needs none.
        super(http.server.HTTPServer, self).server_bind()
        self.server_name = "127.0.0.1"
        self.server_port = self.server_address[1]

    def process_request(self, request, client_address):
        self._gatekeeper.admit(request, client_address)

    def serve_connection(self, request, client_address, head):
        """Serves a connection whose request line and headers are in `head` on a thread of its own;
        False, with nothing started, when `max_served` are being served already."""
        with self._served_lock:
            if self._served >= self.max_served:
                return False
            self._served += 1
            self._heads[request] = head
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._done_serving(request)
            raise
        return True

    def take_head(self, request):
        with self._served_lock:
            return self._heads.pop(request, b"")

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._done_serving(request)

    def _done_serving(self, request):
        with self._served_lock:
            self._served -= 1
            self._heads.pop(request, None)

    def server_close(self):
        self._gatekeeper.close()
        super().server_close()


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
