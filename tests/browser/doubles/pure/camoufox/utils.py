"""Stand-in for camoufox.utils: the browser's property-table loader, which records each call so a
test can tell whether the bridge's wrapper fell back to it."""

# One entry per call of the package's own loader: the argument it was given (None when omitted).
LOAD_PROPERTIES_CALLS = []

# What the package's own loader answers, recognisable in tests.
ORIGINAL_PROPERTIES = {"double.original": "str"}


def _load_properties(path=None):
    LOAD_PROPERTIES_CALLS.append(path)
    return dict(ORIGINAL_PROPERTIES)
