#!/usr/bin/env python3
"""Refuse an include of a higher layer or of a side folder.

usage: check_layers.py SOURCE_DIR LAYER... [--side NAME:USES...]

LAYER... are the product's folders, bottom first, as CMakeLists.txt lists
them (DEVICEFW_LAYERS). A file in one of them may include headers of its own
folder and of the folders before it; an include of a folder after it is a
back-edge.

Each --side NAME:USES (DEVICEFW_SIDE_LAYERS) is a folder beside the product,
such as the simulator, with the comma-separated folders it may use besides
itself. No product file includes it, except the program entries
(*_entry.cpp, which stay out of the folder libraries); it includes no folder
but its own and those it lists.

Prints every offending include as path:line and exits 1 when there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">/]+)/')
SOURCES = (".h", ".hpp", ".c", ".cpp", ".inc", ".x")
ENTRY = "_entry.cpp"


def includes(top, folder):
    """(path, line number, included folder) of every include below folder."""
    for root, _, files in os.walk(os.path.join(top, folder)):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        yield os.path.relpath(path, top), lineno, m.group(1)


def offences(top, layers, sides):
    rank = {name: i for i, name in enumerate(layers)}
    for layer in layers:
        for path, lineno, used in includes(top, layer):
            if rank.get(used, -1) > rank[layer]:
                yield path, lineno, f"{layer} includes a header of {used}, a layer above it"
            elif used in sides and not path.endswith(ENTRY):
                yield path, lineno, f"{layer} includes a header of {used}, which stands beside the product"
    known = set(layers) | set(sides)
    for side, uses in sides.items():
        for path, lineno, used in includes(top, side):
            if used in known and used != side and used not in uses:
                yield path, lineno, f"{side} includes a header of {used}, which it does not use"


def main():
    args = sys.argv[1:]
    sides = {}
    while "--side" in args:
        i = args.index("--side")
        if i + 1 >= len(args) or ":" not in args[i + 1]:
            sys.exit(__doc__)
        name, uses = args[i + 1].split(":", 1)
        sides[name] = set(filter(None, uses.split(",")))
        del args[i:i + 2]
    if len(args) < 2:
        sys.exit(__doc__)
    top, layers = args[0], args[1:]
    found = list(offences(top, layers, sides))
    for path, lineno, what in found:
        print(f"{path}:{lineno}: {what}")
    beside = "".join(f"; {name} beside, using {', '.join(sorted(uses)) or 'nothing'}"
                     for name, uses in sides.items())
    print(f"layers (bottom first): {' -> '.join(layers)}{beside}; {len(found)} offending include(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
