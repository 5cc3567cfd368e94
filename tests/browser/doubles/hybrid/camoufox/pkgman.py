"""Stand-in for camoufox.pkgman: the install folder the bridge's set-up may replace."""

import os
import tempfile

INSTALL_DIR = os.path.join(tempfile.gettempdir(), "velkor-hybrid-double-camoufox")
