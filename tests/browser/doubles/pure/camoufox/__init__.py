"""The pure test double of the Camoufox Python package: scripted fakes, no browser.

It stands in for the real package when the bridge program's tests put
tests/browser/doubles/pure first on PYTHONPATH. It offers only what the bridge uses:
`camoufox.sync_api.Camoufox` (the launcher), the error classes, and the members of
`camoufox.pkgman`, `camoufox.multiversion` and `camoufox.utils` that the bridge's load-time set-up
replaces. The launcher reads its plan per launch (see sync_api); the fake context, pages and
locators it returns live in `camoufox._fake_pages`.

Untested against a real release: whether these package members exist there, what the launch
options do, and the browser interface's own error texts.
"""


class Error(Exception):
    """An error of the browser interface; str() is its message."""


class TimeoutError(Error):  # noqa: A001 - the browser interface's own name
    """A browser operation that ran out of time."""


__all__ = ["Error", "TimeoutError"]
