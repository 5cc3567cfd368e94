"""The layer-order check: the real tree passes, and a planted upward include or a cycle between
rooms of one rank fails with a line naming it."""
import os
import subprocess
import sys

REPO = os.environ.get("VELKOR_REPO", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CHECK = os.path.join(REPO, "scripts", "check-layers")


def run(src):
    return subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True, timeout=60)


def plant(root, files):
    for relative, text in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return root


def test_the_source_tree_keeps_its_layers():
    result = run(os.path.join(REPO, "src"))
    assert result.returncode == 0, result.stderr
    assert "all downward" in result.stdout


def test_an_upward_include_fails(tmp_path):
    src = plant(str(tmp_path), {
        "store/a.cpp": '#include "common/text.h"\n#include "worker/executor.h"\n',
        "worker/executor.h": '#include "store/a.h"\n',
    })
    result = run(src)
    assert result.returncode == 1
    assert "store/a.cpp:2: store/ includes the higher room worker/" in result.stderr


def test_the_operating_system_room_may_not_reach_the_window_shells(tmp_path):
    src = plant(str(tmp_path), {
        "os/process.cpp": '#include "os/process.h"\n#include "window/headless_shell.h"\n',
        "window/headless_shell.h": '#include "ipc/ipc_server.h"\n',
        "ipc/ipc_server.h": '#include "app/window_shell.h"\n#include "os/unix_socket.h"\n',
        "app/window_shell.h": '#include "common/result.h"\n',
    })
    result = run(src)
    assert result.returncode == 1
    assert "os/process.cpp:2: os/ includes the higher room window/" in result.stderr
    assert "ipc/" not in result.stderr
    os.remove(os.path.join(src, "os", "process.cpp"))
    result = run(src)
    assert result.returncode == 0, result.stderr


def test_rooms_of_one_rank_may_not_include_each_other_both_ways(tmp_path):
    src = plant(str(tmp_path), {
        "mcp/a.cpp": '#include "console/b.h"\n',
        "console/b.cpp": '#include "mcp/a.h"\n',
    })
    result = run(src)
    assert result.returncode == 1
    assert "cycle" in result.stderr


def test_a_room_outside_the_order_fails(tmp_path):
    src = plant(str(tmp_path), {"gadgets/a.cpp": '#include "common/text.h"\n'})
    result = run(src)
    assert result.returncode == 1
    assert "room gadgets/ has no place in the layer order" in result.stderr


def test_a_room_opening_another_rooms_namespace_fails(tmp_path):
    src = plant(str(tmp_path), {
        "os/a.cpp": "namespace velkor::os {\n}\n",
        "ipc/b.h": "#include \"os/a.h\"\nnamespace velkor::platform {\n}\n",
        "common/c.h": "namespace velkor::url {\n}\n",
    })
    result = run(src)
    assert result.returncode == 1
    assert "ipc/b.h:2: ipc/ opens another room's namespace" in result.stderr
    assert "os/a.cpp" not in result.stderr and "common/c.h" not in result.stderr
