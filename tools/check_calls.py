#!/usr/bin/env python3
"""Refuse a call circle between the files of a folder library.

usage: check_calls.py [--nm NM] OBJECT...

OBJECT... are compiled objects (path/CMakeFiles/<target>.dir/<source>.o),
as $<TARGET_OBJECTS:...> lists them. From `nm` of each, a file uses another
when it leaves undefined a global symbol that the other defines (weak
definitions, the copies of inline functions and templates every user emits,
make no edge). Every group of files that reach each other through such uses
is a circle: printed with the symbols of each edge inside it. Exits 1 when
there is one.

Include order (check_layers.py) cannot see these: a header may sit low and
its definition high, or a file may declare what another defines.
"""
import os
import re
import subprocess
import sys

# Global definitions in nm's POSIX format; lower case is local, W and V weak.
STRONG = set("ABCDGRST")


def source_name(obj):
    """measurement/pn_measure.cpp for .../CMakeFiles/dfw_measurement.dir/measurement/pn_measure.cpp.o"""
    path = os.path.normpath(obj).replace(os.sep, "/")
    m = re.search(r"(?:^|/)CMakeFiles/[^/]+\.dir/(.*)$", path)
    name = m.group(1) if m else os.path.basename(path)
    return name[:-2] if name.endswith(".o") else name


def symbols(nm, objects):
    """{object: (defined strong globals, undefined globals)}, one nm for all."""
    found = {obj: (set(), set()) for obj in objects}
    out = subprocess.run([nm, "-P", "-g", "-A", *objects], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        obj, _, rest = line.partition(": ")
        fields = rest.split()
        if obj not in found or len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind == "U":
            found[obj][1].add(name)
        elif kind in STRONG:
            found[obj][0].add(name)
    return found


def graph(nm, objects):
    """{file: {used file: [symbols]}}"""
    files = {source_name(o): syms for o, syms in symbols(nm, objects).items()}
    definer = {}
    for name, (defined, _) in files.items():
        for sym in defined:
            definer[sym] = name
    edges = {name: {} for name in files}
    for name, (_, undefined) in files.items():
        for sym in undefined:
            to = definer.get(sym)
            if to is not None and to != name:
                edges[name].setdefault(to, []).append(sym)
    return edges


def circles(edges):
    """Strongly connected groups of more than one file (Tarjan), sorted."""
    index, low, stack, on, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        # Iterative: a long chain of files must not reach Python's recursion limit.
        work = [(v, iter(sorted(edges[v])))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        while work:
            node, it = work[-1]
            pushed = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(edges[w]))))
                    pushed = True
                    break
                if w in on:
                    low[node] = min(low[node], index[w])
            if pushed:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    group.append(w)
                    if w == node:
                        break
                if len(group) > 1:
                    found.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return sorted(found)


def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
        return out.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return names


def main():
    args = sys.argv[1:]
    nm = "nm"
    if "--nm" in args:
        i = args.index("--nm")
        if i + 1 >= len(args):
            sys.exit(__doc__)
        nm = args[i + 1]
        del args[i:i + 2]
    if not args:
        sys.exit(__doc__)
    # A generator expression's list may arrive as one argument.
    objects = [o for a in args for o in a.split(";") if o]
    edges = graph(nm, objects)
    found = circles(edges)
    for group in found:
        print("call circle: " + " <-> ".join(group))
        members = set(group)
        for a in group:
            for b in sorted(edges[a]):
                if b in members:
                    syms = sorted(edges[a][b])
                    print(f"  {a} -> {b}: {', '.join(demangle(syms))}")
    uses = sum(len(e) for e in edges.values())
    print(f"{len(edges)} file(s), {uses} file-to-file use(s); {len(found)} call circle(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
