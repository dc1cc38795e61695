# SPDX-License-Identifier: Apache-2.0
"""tools/check_layers.py on small trees made here: each case names the
files of a tree, the exit status and the lines the check must print."""

import os
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "tools", "check_layers.py")

LAYERS = "base: base\nmid: left right\ntop: top\n"
# A tree that keeps to LAYERS: own folder, lower layers, generated headers,
# libraries outside src/.
GOOD = {
    "src/base/a.h": "#pragma once\n",
    "src/base/a.cpp": '#include "base/a.h"\n#include <vector>\n',
    "src/base/CMakeLists.txt": "upd_add_module(upd_base DEPS Threads::Threads)\n",
    "src/left/l.cpp": '#include "left/l.h"\n#include "base/a.h"\n#include "build_config.h"\n',
    "src/left/l.h": "#pragma once\n",
    "src/left/CMakeLists.txt": "upd_add_module(upd_left DEPS upd_base PkgConfig::CURL)\n",
    "src/right/r.cpp": '#include "base/a.h"\n',
    "src/right/CMakeLists.txt": "upd_add_module(upd_right DEPS upd_base)\n"
                                "add_library(upd_extra STATIC x.cpp)\n"
                                "target_link_libraries(upd_extra PUBLIC upd_right OpenSSL::Crypto)\n",
    "src/top/main.cpp": '#include "left/l.h"\n#include "right/r.h"\n#include "base/a.h"\n',
    "src/top/CMakeLists.txt": "upd_add_module(upd_top DEPS upd_left upd_right upd_base)\n"
                              "add_executable(prog main.cpp)\n"
                              "target_link_libraries(prog PRIVATE upd_top)\n",
}

CASES = [
    # name, files changed from GOOD (None removes one), allow file, exit status, lines expected
    ("the good tree passes", {}, None, 0, ["check_layers: "]),
    ("an upward include fails", {"src/base/a.cpp": '#include "top/t.h"\n'}, None, 1,
     ["src/base/a.cpp:1: includes base -> top: upward (base is below top)"]),
    ("an upward include a few lines down fails at its line",
     {"src/left/l.cpp": '#include "left/l.h"\n\n#  include "top/t.h"\n'}, None, 1,
     ["src/left/l.cpp:3: includes left -> top: upward (mid is below top)"]),
    ("a sideways include fails", {"src/left/l.h": '#pragma once\n#include "right/r.h"\n'}, None, 1,
     ["src/left/l.h:2: includes left -> right: sideways (both in layer mid)"]),
    ("an upward link in DEPS fails",
     {"src/base/CMakeLists.txt": "upd_add_module(upd_base\n  DEPS Threads::Threads upd_left)\n"}, None, 1,
     ["src/base/CMakeLists.txt: upd_base -> upd_left: links base -> left: upward (base is below mid)"]),
    ("an upward target_link_libraries fails",
     {"src/right/CMakeLists.txt": "upd_add_module(upd_right DEPS upd_base)\n"
                                  "# target_link_libraries(upd_right PUBLIC upd_base)\n"
                                  "if(X)\n  target_link_libraries(upd_right\n    PUBLIC upd_top)\nendif()\n"},
     None, 1, ["src/right/CMakeLists.txt: upd_right -> upd_top: links right -> top: upward (mid is below top)"]),
    ("a folder in no layer fails", {"src/new/n.cpp": '#include "base/a.h"\n'}, None, 1,
     ["src/new: folder in no layer of "]),
    ("a loop between two files of a folder fails",
     {"src/left/m.h": '#include "left/l.h"\n', "src/left/l.cpp": '#include "left/m.h"\n'}, None, 1,
     ["loop between left/l left/m: src/left/l.cpp:1, src/left/m.h:1"]),
    ("an allowed edge passes", {"src/left/l.h": '#include "right/r.h"\n'}, "left -> right\n", 0, []),
    ("an allowed loop passes",
     {"src/left/m.h": '#include "left/l.h"\n', "src/left/l.cpp": '#include "left/m.h"\n'}, "left/m -> left/l\n",
     0, []),
    ("an allowed edge that no longer occurs fails", {}, "# old\nleft -> right\n", 1,
     ["allowed edge left -> right no longer occurs: remove it"]),
]


def make_tree(base, changes, allow):
    files = dict(GOOD)
    files.update(changes)
    for rel, text in files.items():
        if text is None:
            continue
        path = base / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (base / "tools").mkdir()
    (base / "tools" / "layers.txt").write_text(LAYERS)
    if allow is not None:
        (base / "tools" / "layers-allow.txt").write_text(allow)


def run(*args):
    return subprocess.run(["/usr/bin/python3", SCRIPT] + list(args), capture_output=True, text=True)


@pytest.mark.parametrize("name,changes,allow,status,expected", CASES, ids=[c[0] for c in CASES])
def test_tree(tmp_path, name, changes, allow, status, expected):
    make_tree(tmp_path, changes, allow)
    res = run("--root", str(tmp_path))
    out = res.stdout + res.stderr
    assert res.returncode == status, out
    for line in expected:
        assert line in out, out


def test_every_violation_is_reported_not_only_the_first(tmp_path):
    make_tree(tmp_path, {"src/base/a.cpp": '#include "top/t.h"\n#include "left/l.h"\n'}, None)
    res = run("--root", str(tmp_path))
    assert res.returncode == 1
    assert "base -> top" in res.stdout and "base -> left" in res.stdout


@pytest.mark.parametrize("layers,message", [
    ("", "no layers"),
    ("base base\n", 'expected "layer: folder..."'),
    ("base: base\nmid: base left\n", "folder base named twice"),
])
def test_a_bad_layers_file_is_bad_input(tmp_path, layers, message):
    make_tree(tmp_path, {}, None)
    (tmp_path / "tools" / "layers.txt").write_text(layers)
    res = run("--root", str(tmp_path))
    assert res.returncode == 2
    assert message in res.stderr


def test_this_tree_keeps_to_its_layers():
    res = run()
    assert res.returncode == 0, res.stdout + res.stderr
