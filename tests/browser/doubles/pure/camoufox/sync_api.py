"""Stand-in for camoufox.sync_api: the launcher `Camoufox(**options)`, used as a context manager
whose `__enter__` answers a fake persistent browser context (`camoufox._fake_pages.FakeContext`)
and whose `__exit__` closes it.

The plan of a launch is a JSON object, read each time a `Camoufox` is built: the module attribute
`PLAN` when a test has set it to a dict (in-process tests), else the environment variable
CAMOUFOX_DOUBLE_PLAN holding the JSON text or "@" and a file path (child-process tests). The
launcher's keys (the fake pages read their own keys from the same plan):
  "launch_error"          text: `__enter__` raises Error with it (after recording the launch)
  "launch_delay_seconds"  number: `__enter__` sleeps that long first
  "launch_gate"           path: `__enter__` waits until a file is there (after recording the
                          launch), so that a test holds the launch for as long as it needs
  "record_launch"         path: `__enter__` writes the launch options there as JSON
  "import_error"          text: importing this module raises ImportError with it (read from the
                          environment variable when the module is imported)
"""

import json
import os
import time

from camoufox import Error, TimeoutError  # noqa: F401 - re-exported under the interface's names

# A dict set by an in-process test; it wins over the environment variable while set.
PLAN = None

# The options of every launch entered in this process, oldest first.
LAUNCHES = []


def _environment_plan():
    text = os.environ.get("CAMOUFOX_DOUBLE_PLAN", "").strip()
    if not text:
        return {}
    if text.startswith("@"):
        with open(text[1:], encoding="utf-8") as f:
            text = f.read()
    plan = json.loads(text)
    if not isinstance(plan, dict):
        raise ValueError("CAMOUFOX_DOUBLE_PLAN must hold a JSON object")
    return plan


def current_plan():
    """The plan a launch built now would follow."""
    if isinstance(PLAN, dict):
        return PLAN
    return _environment_plan()


_IMPORT_ERROR = _environment_plan().get("import_error")
if _IMPORT_ERROR:
    raise ImportError(str(_IMPORT_ERROR))


class Camoufox:
    def __init__(self, **options):
        self.options = options
        self.plan = current_plan()
        self.context = None

    def __enter__(self):
        LAUNCHES.append(dict(self.options))
        record = self.plan.get("record_launch")
        if record:
            with open(record, "w", encoding="utf-8") as f:
                json.dump(self.options, f, default=str)
        gate = self.plan.get("launch_gate")
        # Ten minutes only catch a test that never opens the gate.
        waited = 0.0
        while gate and not os.path.exists(gate) and waited < 600:
            time.sleep(0.02)
            waited += 0.02
        delay = float(self.plan.get("launch_delay_seconds") or 0)
        if delay > 0:
            time.sleep(delay)
        if self.plan.get("launch_error"):
            raise Error(str(self.plan["launch_error"]))
        from camoufox._fake_pages import FakeContext

        self.context = FakeContext(self.plan)
        return self.context

    def __exit__(self, exc_type, exc, tb):
        close = getattr(self.context, "close", None)
        self.context = None
        if callable(close):
            close()
        return False
