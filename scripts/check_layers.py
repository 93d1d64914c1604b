#!/usr/bin/python3
"""Fails when an include runs from a lower folder to a higher one.

    scripts/check_layers.py [source root]

The layer order is written here once; the top-level CMakeLists.txt adds the
folders in this order and the README draws it. A folder of the gateway's
stack may include its own headers and those of the folders below it; the
programs beside the stack only what they are listed with. tests/<folder>
may include what <folder> may, tests/support and the tests of those folders.
bench/, fuzz/ and packaging/ sit on top and may include any folder, but no
folder may include them. Prints each offending include as
file:line: text, and exits 1 if there is one.
"""
import os
import re
import sys

# The gateway's stack, lowest first: each folder may include the ones before it.
STACK = ["store", "net", "log", "gateway", "maintenance", "service"]
# Programs beside the stack, and the folders each may include.
BESIDE = {
    "configtool": ["store", "net", "gateway"],  # net: address texts; gateway: the list limits
    "migrate": ["store"],
}
# On top: programs and files that use the stack and are used by nothing.
TOP = ["bench", "fuzz", "packaging"]

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")


def allowed_below(folder):
    """The folders a source folder may include besides itself, or None for any."""
    if folder in STACK:
        return set(STACK[:STACK.index(folder)])
    if folder in BESIDE:
        return set(BESIDE[folder])
    return None


def allowed_targets(path):
    """The first path parts an include in the file at path may name."""
    parts = path.split("/")
    sources = STACK + list(BESIDE)
    if parts[0] == "tests" and len(parts) > 2:
        folder = parts[1]
        if folder not in sources:  # tests/support, tests/e2e, ...: the whole stack
            return set(sources) | {"tests/support", "tests/" + folder}
        below = allowed_below(folder)
        return below | {folder, "tests/support"} | {"tests/" + f for f in below | {folder}}
    if parts[0] in TOP:
        return set(sources) | {parts[0]}
    below = allowed_below(parts[0])
    return below | {parts[0]}


def include_target(text):
    """The folder an include names ("tests/x" for the tests' folders), or None
    for a header outside the tree (system, generated, same folder)."""
    parts = text.split("/")
    if ".." in parts:
        return ".."
    if len(parts) < 2:
        return None
    if parts[0] == "tests":
        return "tests/" + parts[1]
    if parts[0] in STACK or parts[0] in BESIDE or parts[0] in TOP:
        return parts[0]
    return None


def source_files(root):
    folders = STACK + list(BESIDE) + TOP + ["tests"]
    for folder in folders:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def offences(root):
    found = []
    for path in source_files(root):
        allowed = allowed_targets(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = include_target(match.group(1))
                if target is not None and target not in allowed:
                    found.append("%s:%d: %s" % (path, number, line.strip()))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = offences(os.path.abspath(root))
    for line in found:
        print(line)
    if found:
        print("layers: %d include(s) from a lower folder to a higher one (order: %s; beside: %s)"
              % (len(found), " < ".join(STACK), ", ".join(sorted(BESIDE))), file=sys.stderr)
        return 1
    print("layers: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
