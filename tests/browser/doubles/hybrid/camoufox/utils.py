"""Stand-in for camoufox.utils: the browser properties loader the bridge's set-up may wrap."""

import json


def _load_properties(path=None):
    """Map each entry's "property" to its "type", as the package's loader does; {} without a file."""
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as handle:
            entries = json.load(handle)
    except (OSError, ValueError):
        return {}
    return {entry["property"]: entry["type"] for entry in entries if isinstance(entry, dict) and "property" in entry}
