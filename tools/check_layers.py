#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Holds src/ to the layering of tools/layers.txt.

Reads every `#include "folder/..."` line of src/ and every link between the
libraries the CMake files of src/ define (upd_add_module's DEPS and
target_link_libraries), and fails on
  - an edge to a higher layer (upward) or to another folder of the same layer
    (sideways),
  - a src/ folder the layers file does not name,
  - a loop between the files of one folder (x.h and x.cpp count as one unit).
Edges listed in the allow file are let through; an allowed edge that no
longer occurs is an error, so that the list only shrinks.

  tools/check_layers.py [--root DIR] [--layers FILE] [--allow FILE]

Exit status: 0 all edges allowed, 1 violations (one line each), 2 bad input.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
SOURCE_EXT = (".h", ".hpp", ".c", ".cpp", ".in")
# CMake commands that define a library or program, and those that link one.
DEFINE = ("upd_add_module", "add_library", "add_executable")
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "DEPS", "EXCLUDE", "STATIC", "SHARED", "OBJECT"}


class BadInput(Exception):
    pass


def read_layers(path):
    """[(layer name, [folder...])], lowest first."""
    layers, seen = [], set()
    with open(path) as f:
        for no, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, sep, dirs = line.partition(":")
            dirs = dirs.split()
            if not sep or not name.strip() or not dirs:
                raise BadInput("%s:%d: expected \"layer: folder...\"" % (path, no))
            for d in dirs:
                if d in seen:
                    raise BadInput("%s:%d: folder %s named twice" % (path, no, d))
                seen.add(d)
            layers.append((name.strip(), dirs))
    if not layers:
        raise BadInput("%s: no layers" % path)
    return layers


def read_allow(path):
    """Set of (from, to) pairs; a missing file allows nothing."""
    allowed = set()
    if not path or not os.path.exists(path):
        return allowed
    with open(path) as f:
        for no, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = [p.strip() for p in line.split("->")]
            if len(parts) != 2 or not all(parts):
                raise BadInput("%s:%d: expected \"from -> to\"" % (path, no))
            allowed.add(tuple(parts))
    return allowed


def cmake_commands(text):
    """(command name, [arguments]) of a CMake file, comments dropped."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)", text):
        yield m.group(1).lower(), re.findall(r'"[^"]*"|[^\s"]+', m.group(2))


def scan(root, folders):
    """Include edges {(from dir, to dir): [where]}, unit edges
    {(from unit, to unit): [where]} and link edges {(from, to): [where]}."""
    src = os.path.join(root, "src")
    includes, units, links = {}, {}, {}
    targets, link_lines = {}, []
    for d in sorted(os.listdir(src)):
        top = os.path.join(src, d)
        if not os.path.isdir(top):
            continue
        for base, _, files in os.walk(top):
            for name in sorted(files):
                path = os.path.join(base, name)
                rel = os.path.relpath(path, root)
                text = open(path, encoding="utf-8", errors="replace").read()
                if name == "CMakeLists.txt":
                    for cmd, args in cmake_commands(text):
                        if cmd in DEFINE and args:
                            targets[args[0]] = d
                        if cmd == "upd_add_module" and args:
                            deps, on = [], False
                            for a in args[1:]:
                                if a in LINK_KEYWORDS:
                                    on = a == "DEPS"
                                elif on:
                                    deps.append(a)
                            link_lines.append((args[0], deps, rel))
                        elif cmd == "target_link_libraries" and args:
                            link_lines.append((args[0], [a for a in args[1:] if a not in LINK_KEYWORDS], rel))
                    continue
                if not name.endswith(SOURCE_EXT):
                    continue
                unit = d + "/" + name.split(".", 1)[0]
                for m in INCLUDE.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    where = "%s:%d" % (rel, line)
                    inc = m.group(1)
                    if "/" not in inc:
                        continue  # a generated header of the build folder
                    to = inc.split("/", 1)[0]
                    if to not in folders and not os.path.isdir(os.path.join(src, to)):
                        continue  # a library's own folder, e.g. "openssl/evp.h" given in quotes
                    includes.setdefault((d, to), []).append(where)
                    if to == d:
                        to_unit = d + "/" + inc.split("/", 1)[1].split(".", 1)[0]
                        if to_unit != unit:
                            units.setdefault((unit, to_unit), []).append(where)
    for target, deps, where in link_lines:
        if target not in targets:
            continue
        for dep in deps:
            if dep in targets:
                links.setdefault((targets[target], targets[dep]), []).append("%s: %s -> %s" % (where, target, dep))
    return includes, units, links


def loops(edges):
    """The loops of a graph given as a set of (from, to): each a sorted list
    of the nodes of one strongly connected part with more than one node."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, []).append(b)
        graph.setdefault(b, [])
    index, low, stack, on, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def check(root, layers_path, allow_path):
    """The violation lines (empty when every edge is allowed) and the number of edges checked."""
    layers = read_layers(layers_path)
    allowed = read_allow(allow_path)
    level = {}
    layer_of = {}
    for i, (name, dirs) in enumerate(layers):
        for d in dirs:
            level[d] = i
            layer_of[d] = name
    src = os.path.join(root, "src")
    if not os.path.isdir(src):
        raise BadInput("%s: no src folder" % root)
    problems = []
    for d in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, d)) and d not in level:
            problems.append("src/%s: folder in no layer of %s" % (d, layers_path))
    includes, units, links = scan(root, level)
    used = set()
    for kind, edges in (("includes", includes), ("links", links)):
        for (a, b), where in sorted(edges.items()):
            if a == b or a not in level or b not in level:
                continue
            if level[b] < level[a]:
                continue
            if (a, b) in allowed:
                used.add((a, b))
                continue
            how = ("sideways (both in layer %s)" % layer_of[a] if level[a] == level[b]
                   else "upward (%s is below %s)" % (layer_of[a], layer_of[b]))
            for w in where:
                problems.append("%s: %s %s -> %s: %s" % (w, kind, a, b, how))
    unit_edges = set()
    for edge in units:
        if edge in allowed:
            used.add(edge)
        else:
            unit_edges.add(edge)
    for part in loops(unit_edges):
        where = sorted(w for (a, b), ws in units.items() if a in part and b in part and (a, b) in unit_edges
                       for w in ws)
        problems.append("loop between %s: %s" % (" ".join(part), ", ".join(where)))
    for a, b in sorted(allowed - used):
        problems.append("%s: allowed edge %s -> %s no longer occurs: remove it" % (allow_path, a, b))
    return problems, len(includes) + len(links) + len(units)


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description="Checks the include and link edges of src/ against the layers.")
    ap.add_argument("--root", default=os.path.dirname(here), help="source tree (default: this checkout)")
    ap.add_argument("--layers", help="layers file (default: ROOT/tools/layers.txt)")
    ap.add_argument("--allow", help="allowed edges (default: ROOT/tools/layers-allow.txt, if there)")
    args = ap.parse_args(argv)
    layers = args.layers or os.path.join(args.root, "tools", "layers.txt")
    allow = args.allow or os.path.join(args.root, "tools", "layers-allow.txt")
    try:
        problems, count = check(args.root, layers, allow)
    except (BadInput, OSError) as e:
        print("check_layers: %s" % e, file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    if problems:
        print("check_layers: %d edges not allowed by %s" % (len(problems), layers), file=sys.stderr)
        return 1
    print("check_layers: %d edges, all allowed" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
