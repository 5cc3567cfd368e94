"""Stand-in for camoufox.pkgman: only the install folder the bridge's set-up replaces."""

INSTALL_DIR = "/nonexistent/camoufox-double/install"
