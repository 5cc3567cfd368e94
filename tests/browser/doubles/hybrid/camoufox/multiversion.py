"""Stand-in for camoufox.multiversion: the install folder and the active browser's path."""

from . import pkgman

INSTALL_DIR = pkgman.INSTALL_DIR


def get_active_path():
    return INSTALL_DIR
