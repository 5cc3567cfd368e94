"""What a test needs from the machine, and the one way to skip without it.

A skip always says why. Under CI (CI=true) scripts/install-deps has run, so a missing thing that it
installs is a fault of the set-up, not a reason: the test fails instead of skipping. What no set-up
can change here (an older Node.js than Debian's, a kernel switch) still skips, saying so."""
import ctypes
import os
import shutil
import subprocess

import pytest

IN_CI = os.environ.get("CI") == "true"

# Node.js versions: the MCP peers, the browser bridge's double and the URL table need 20;
# Personal Chrome's pinned chrome-devtools-mcp asks for 20.19.
NODE_PEERS = (20, 0)
NODE_PERSONAL_CHROME = (20, 19)


def need(condition, reason, installed_by_set_up=True, module=False):
    """Skips with the reason unless the condition holds; under CI fails instead when set-up installs
    the missing thing."""
    if condition:
        return
    if IN_CI and installed_by_set_up:
        pytest.fail(f"{reason} (scripts/install-deps provides it, so CI does not skip)", pytrace=False)
    pytest.skip(reason, allow_module_level=module)


def need_tools(*tools, module=False):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    need(not missing, f"{', '.join(missing)} not installed: run scripts/install-deps", module=module)


def node_version():
    """The (major, minor) of the node on PATH, or None without one."""
    node = shutil.which("node")
    if node is None:
        return None
    try:
        out = subprocess.run([node, "-p", "process.versions.node"], capture_output=True, text=True, timeout=30).stdout
        major, minor = out.strip().split(".")[:2]
        return int(major), int(minor)
    except (OSError, ValueError, subprocess.SubprocessError):
        return None


def need_node(minimum=NODE_PEERS, what="this test", module=False):
    """Node.js on PATH at that version or later; an older one skips even under CI (Debian's own is
    18 and no set-up here brings a newer one)."""
    version = node_version()
    need(version is not None, "node is not on PATH: run scripts/install-deps", module=module)
    if version < minimum:
        pytest.skip(f"{what} needs Node.js {minimum[0]}.{minimum[1]} or later; node on PATH is "
                    f"{version[0]}.{version[1]}", allow_module_level=module)


def need_paths(*paths, what, module=False):
    """Files that set-up installs (npm packages pinned by their lockfiles)."""
    missing = [path for path in paths if not os.path.exists(path)]
    need(not missing, f"{what} missing ({missing[0] if missing else ''}): run scripts/install-deps", module=module)


def kernel_landlock_abi():
    """The Landlock ABI the running kernel offers and, when it offers none, why: asked of the kernel
    itself (landlock_create_ruleset with its version flag, system call 444 on every architecture),
    never of the host, so that a host whose own probe misses Landlock fails a test instead of
    skipping it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    abi = libc.syscall(ctypes.c_long(444), None, ctypes.c_size_t(0), ctypes.c_uint32(1))
    if abi > 0:
        return abi, ""
    return 0, os.strerror(ctypes.get_errno())
