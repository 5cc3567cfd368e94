"""Stand-in for camoufox.multiversion: the install folder and the active-browser lookup the bridge's
set-up replaces."""

INSTALL_DIR = "/nonexistent/camoufox-double/install"


def get_active_path():
    """The package's own answer: the folder of the active browser version."""
    return INSTALL_DIR
