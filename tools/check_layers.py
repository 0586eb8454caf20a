#!/usr/bin/env python3
"""Refuse an include of a higher layer.

usage: check_layers.py SOURCE_DIR LAYER...

LAYER... are the folders of the tree, bottom first, as CMakeLists.txt lists
them (DEVICEFW_LAYERS). A file in one of them may include headers of its own
folder and of the folders before it; an include of a folder after it is a
back-edge. Prints every back-edge as path:line and exits 1 when there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')
SOURCES = (".h", ".hpp", ".c", ".cpp", ".inc", ".x")


def back_edges(top, layers):
    rank = {name: i for i, name in enumerate(layers)}
    for layer in layers:
        for root, _, files in os.walk(os.path.join(top, layer)):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and rank.get(m.group(1), -1) > rank[layer]:
                            yield os.path.relpath(path, top), lineno, layer, m.group(1)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    top, layers = sys.argv[1], sys.argv[2:]
    found = list(back_edges(top, layers))
    for path, lineno, layer, upper in found:
        print(f"{path}:{lineno}: {layer} includes a header of {upper}, a layer above it")
    print(f"layers (bottom first): {' -> '.join(layers)}; {len(found)} back-edge(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
