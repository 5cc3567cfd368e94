#!/usr/bin/env python3
"""Velkor Desktop's Camoufox bridge.

One bridge process serves one browser session: it launches one Camoufox browser on a persistent
profile folder and drives it for the host over a small JSON API on the loopback address
(GET /health, POST /tool, POST /shutdown). Every browser call runs on one browser thread; request
threads queue jobs for it and wait a bounded time.

Python 3 standard library only: the host stores this file as text and runs it with the Python of
the Camoufox runtime folder.
"""

import argparse
import base64
import datetime
import fnmatch
import hmac
import http.server
import json
import math
import os
import platform
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# ---------------------------------------------------------------------------------------------
# Process side, part 1: constants, environment helpers, profile folder, load-time set-up.
# ---------------------------------------------------------------------------------------------

TOOL_JOB_WAIT_SECONDS = 25
MAX_PENDING_JOBS = 8
PARENT_WATCH_INTERVAL_SECONDS = 5.0

# (process side, part 1: to be written)


# ---------------------------------------------------------------------------------------------
# Browser session: pages, observers, snapshots, refs, pointer and inspector captures.
# ---------------------------------------------------------------------------------------------

MAX_OPEN_PAGES = 2
MAX_OBSERVER_ENTRIES = 200

# (browser session: to be written)


# ---------------------------------------------------------------------------------------------
# Browser tools: the tool dispatch and its tables.
# ---------------------------------------------------------------------------------------------

# (browser tools: to be written)


# ---------------------------------------------------------------------------------------------
# Process side, part 2: job executor, HTTP API, parent watchdog, main.
# ---------------------------------------------------------------------------------------------

# (process side, part 2: to be written)


if __name__ == "__main__":
    sys.exit(main())
