"""Hybrid test double of the Camoufox package: its Playwright objects drive a real engine.

Test code only. `sync_api.Camoufox` starts a Node process (peer.mjs) that runs playwright-core
with Debian chromium (tests/browser/npm holds the pinned playwright-core); `pkgman`, `multiversion`
and `utils` carry the members the bridge's load-time set-up replaces.

Not covered by this double, so untested on Linux: the real Camoufox launch and what its options do
("executable_path", Firefox preferences, "virtual" headless, "humanize"), whether the replaced
package members exist in a real release, Playwright for Python's thread rules and error texts,
Gecko's own behaviour (popups, crashes, profile locks) and a real start-up time.
"""

from .sync_api import Error, TimeoutError  # noqa: F401,A004

__all__ = ["Error", "TimeoutError"]
