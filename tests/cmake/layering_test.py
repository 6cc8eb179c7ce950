#!/usr/bin/env python3
"""Keeps the libraries in their layers: every link edge of the CMake target
graph and every #include "..." of a library's files must point down.

Usage: layering_test.py SOURCE_DIR GENERATOR C_COMPILER CXX_COMPILER

The tree is configured afresh in a temporary folder (tests and benchmarks
off) with `cmake --graphviz` for the link graph and the CMake file API for
each library's sources and include folders.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Rank of each library: a library may link or include only libraries of a
# lower rank. Libraries of one rank are siblings and use none of each other.
LAYERS = {
    "orvffowner": -1,  # owners of FFmpeg objects, header only, under everything
    "board": 0,        # the simulated board, with the SoC stand-in
    "orvzlog": 0,      # the log back end
    "orvjson": 0,      # JSON documents and Base64
    "orvlog": 1,       # log front end and helpers
    "orvsoc": 1,       # SoC media layer
    "orvcore": 2,      # bus, parameter store, XML, customer and version files
    "orvpicture": 2.5,  # overlay pictures: the web's logo upload and the overlays load them
    "orvstream": 3,
    "orvmedia": 3,
    "orvservices": 3,
    "orvwebs": 3,
    "orvtop": 4,       # supervisor and entry point
    "orvapp": 5,
}
# Object libraries built into a library of the table, and the web request checks
# that the fuzzers take without the rest of the web module.
PARTS = {"boardsoc": "board", "orvxml": "orvcore", "orvavformat": "orvstream",
         "orvwebsrequest": "orvwebs"}
# Headers without a source of their own, in a folder shared by two libraries,
# that belong to the higher one (the others belong to the lowest library of
# their folder).
HEADER_OWNERS = {
    "core/orvmsg.h": "orvcore",
    "core/orvparamdef.h": "orvcore",
    "core/orvframesink.h": "orvcore",
}
OWN_PREFIXES = ("orv", "board")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def owner_of(target):
    return PARTS.get(target, target)


def configure(source, generator, c_compiler, cxx_compiler, build):
    query = os.path.join(build, ".cmake", "api", "v1", "query")
    os.makedirs(query)
    open(os.path.join(query, "codemodel-v2"), "w").close()
    dot = os.path.join(build, "graph", "targets.dot")
    os.makedirs(os.path.dirname(dot))
    subprocess.run(
        ["cmake", "-S", source, "-B", build, "-G", generator,
         "-DCMAKE_C_COMPILER=" + c_compiler, "-DCMAKE_CXX_COMPILER=" + cxx_compiler,
         "-DORV_BUILD_TESTS=OFF", "-DORV_BUILD_BENCH=OFF", "--graphviz=" + dot],
        check=True, stdout=subprocess.DEVNULL)
    return dot


def read_graph(dot):
    """Link edges (from, to) between targets, by target name."""
    text = open(dot).read()
    names = dict(re.findall(r'"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"', text))
    edges = re.findall(r'"(node\d+)"\s*->\s*"(node\d+)"', text)
    return set(names.values()), [(names[a], names[b]) for a, b in edges]


def read_targets(build):
    """Sources and include folders of each target, from the file API."""
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    index = json.load(open(sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1]))
    model = next(o for o in index["objects"] if o["kind"] == "codemodel")
    codemodel = json.load(open(os.path.join(reply, model["jsonFile"])))
    targets = {}
    for ref in codemodel["configurations"][0]["targets"]:
        target = json.load(open(os.path.join(reply, ref["jsonFile"])))
        sources = [s["path"] for s in target.get("sources", []) if not s.get("isGenerated")]
        includes = []
        for group in target.get("compileGroups", []):
            includes += [i["path"] for i in group.get("includes", [])]
        targets[target["name"]] = (sources, includes)
    return targets


def main():
    source, generator, c_compiler, cxx_compiler = sys.argv[1:5]
    source = os.path.realpath(source)
    build = tempfile.mkdtemp(prefix="orv-layering-")
    failures = []
    try:
        dot = configure(source, generator, c_compiler, cxx_compiler, build)
        nodes, edges = read_graph(dot)
        targets = read_targets(build)
    finally:
        shutil.rmtree(build, ignore_errors=True)

    for name in sorted(nodes):
        if name.startswith(OWN_PREFIXES) and owner_of(name) not in LAYERS:
            failures.append("library %s has no layer: give it one in %s" % (name, __file__))
    for name in ("board", "orvzlog", "orvlog", "orvsoc", "orvcore", "orvstream", "orvmedia", "orvservices", "orvtop"):
        if name not in nodes:
            failures.append("library %s is missing from the target graph" % name)

    checked_edges = 0
    for a, b in edges:
        la, lb = owner_of(a), owner_of(b)
        if la not in LAYERS or lb not in LAYERS or la == lb:
            continue
        checked_edges += 1
        if LAYERS[lb] >= LAYERS[la]:
            failures.append("%s links %s, which is not below it" % (a, b))

    # every file of a library: its sources, the headers beside them, and the
    # headers of its folders that have no source
    owners = {}
    include_dirs = {}
    for name, (sources, includes) in targets.items():
        lib = owner_of(name)
        if lib not in LAYERS:
            continue
        include_dirs.setdefault(lib, [])
        include_dirs[lib] += [d for d in includes if d not in include_dirs[lib]]
        for path in sources:
            path = os.path.relpath(os.path.join(source, path), source)
            owners[path] = lib
            header = os.path.splitext(path)[0] + ".h"
            if os.path.exists(os.path.join(source, header)):
                owners[header] = lib
    folders = {}
    for path, lib in owners.items():
        folder = os.path.dirname(path)
        if folder not in folders or LAYERS[lib] < LAYERS[folders[folder]]:
            folders[folder] = lib
    for folder, lib in folders.items():
        for header in glob.glob(os.path.join(source, folder, "*.h")):
            path = os.path.relpath(header, source)
            owners.setdefault(path, HEADER_OWNERS.get(path, lib))
    by_name = {}
    for path in owners:
        by_name.setdefault(os.path.basename(path), []).append(path)

    def allowed(lib, dep):
        return owners[dep] == lib or LAYERS[owners[dep]] < LAYERS[lib]

    checked_includes = 0
    for path, lib in sorted(owners.items()):
        text = open(os.path.join(source, path), errors="replace").read()
        for name in INCLUDE.findall(text):
            found = None
            for folder in [os.path.dirname(os.path.join(source, path))] + include_dirs.get(lib, []):
                candidate = os.path.realpath(os.path.join(folder, name))
                if os.path.exists(candidate) and candidate.startswith(source + os.sep):
                    found = os.path.relpath(candidate, source)
                    break
            # a header the compiler would not find is judged by every file of that name
            candidates = [found] if found in owners else by_name.get(os.path.basename(name), [])
            if not candidates:
                continue
            checked_includes += 1
            if not any(allowed(lib, dep) for dep in candidates):
                dep = candidates[0]
                failures.append("%s (%s) includes %s (%s), which is not below it" % (path, lib, dep, owners[dep]))

    if checked_edges < 10 or checked_includes < 100:
        failures.append("only %d link edges and %d includes were checked: the graph or the file API was not read"
                        % (checked_edges, checked_includes))
    for failure in failures:
        print("FAIL: " + failure)
    print("%d link edges and %d includes checked, %d upward" % (checked_edges, checked_includes, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
