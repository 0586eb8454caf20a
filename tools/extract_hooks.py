#!/usr/bin/env python3
"""One-off: draft the device hook table description from the design document.

usage: extract_hooks.py DOCUMENT > device/device_fptrs.def

Reads the grouped list of slot names (the bullets after "All slot names,
grouped by what they control") and, for the signatures, every typed-node row of
the command tables ("| header | node kind | slots |" and the "typed <kind>:
<slots>" cells). Each slot named there gets the signature its typed node calls
it with; every other slot is written with "-" (unknown). Conflicting signatures
for one slot are reported on stderr and left "-".

The output is a draft: device/device_fptrs.def is maintained by hand after it.
"""
import re
import sys

PREFIXES = ("Device_", "Automeasure_", "DevHc_")

# typed node kind -> (getter-type signature, setter signature); the boolean
# kinds give (state, enable/disable). "I" marks the index argument.
KINDS = {
    "boolean": ("int32_t(DeviceRecord*)", "int32_t(DeviceRecord*)"),
    "indexed boolean": ("int32_t(DeviceRecord*, int32_t)", "int32_t(DeviceRecord*, int32_t)"),
    "uint32": ("uint32_t(DeviceRecord*)", "int32_t(DeviceRecord*, uint32_t)"),
    "unsigned 32-bit": ("uint32_t(DeviceRecord*)", "int32_t(DeviceRecord*, uint32_t)"),
    "indexed uint32": ("uint32_t(DeviceRecord*, int32_t)", "int32_t(DeviceRecord*, int32_t, uint32_t)"),
    "int32": ("int32_t(DeviceRecord*)", "int32_t(DeviceRecord*, int32_t)"),
    "int": ("int32_t(DeviceRecord*)", "int32_t(DeviceRecord*, int32_t)"),
    "double": ("double(DeviceRecord*)", "int32_t(DeviceRecord*, double)"),
    "indexed double": ("double(DeviceRecord*, int32_t)", "int32_t(DeviceRecord*, int32_t, double)"),
    "frequency": ("const tq_freq*(DeviceRecord*)", "int32_t(DeviceRecord*, const tq_freq*)"),
    "time": ("const tq_time*(DeviceRecord*)", "int32_t(DeviceRecord*, const tq_time*)"),
    "power": ("const tq_pow*(DeviceRecord*)", "int32_t(DeviceRecord*, const tq_pow*)"),
    "angle": ("const double*(DeviceRecord*)", "int32_t(DeviceRecord*, const double*)"),
}


def kind_of(cell):
    cell = cell.strip()
    if cell.startswith("double with"):
        return "double"
    return cell if cell in KINDS else None


def read_groups(lines):
    """[(title, count, [names])] from the grouped list."""
    groups = []
    start = None
    for i, line in enumerate(lines):
        if line.startswith("All slot names, grouped by what they control"):
            start = i + 1
            break
    if start is None:
        sys.exit("grouped slot list not found")
    bullet = re.compile(r"^- (.+?) \((\d+)\): (.*)$")
    for line in lines[start:]:
        if line.startswith("**"):
            break
        m = bullet.match(line)
        if not m:
            continue
        title = m.group(1).replace("`", "").replace("…", "").strip()
        title = title.replace("_ slots", " slots")
        names = re.findall(r"`([A-Za-z0-9_]+)`", m.group(3))
        groups.append((title, int(m.group(2)), names))
    return groups


def common_stem(names):
    """Longest substring shared by every name (after the prefix) that starts
    a camel-case word."""
    bodies = [n.split("_", 1)[1] for n in names]
    first = min(bodies, key=len)
    for size in range(len(first), 0, -1):
        for pos in range(len(first) - size + 1):
            cand = first[pos:pos + size]
            if cand[0].isupper() and all(cand in b for b in bodies):
                return cand
    return ""


def expand(token, base, known):
    """Resolve an abbreviated name `…Tail` against the full name before it."""
    tail = token.lstrip("…")
    cands = {base + tail}
    words = re.findall(r"[A-Z][a-z0-9]*|[a-z0-9]+|_", base)
    if words:
        cands.add(base[: len(base) - len(words[-1])] + tail)
    hits = [c for c in cands if c in known]
    return hits[0] if len(hits) == 1 else None


def positions(cell, known):
    """Split a slots cell into per-position lists of slot names, one list of
    positions per command joined in the cell (';' or 'and likewise')."""
    cell = re.sub(r"\((?:PN: none|query only|set only|query forms[^)]*|the words[^)]*)\)", "", cell)
    commands = []
    for part in cell.split(";"):
        likewise = []
        m = re.search(r"\band likewise (.*)$", part)
        if m:
            likewise = re.findall(r"`…([A-Za-z0-9_]+)…`", m.group(1))
            part = part[: m.start()]
        pos = []
        for item in part.split(","):
            names = []
            for tok in re.findall(r"`([^`]+)`", item):
                if tok.startswith(PREFIXES):
                    names.append(tok)
                elif tok.startswith("…") and names:
                    full = expand(tok, names[0], known)
                    if full:
                        names.append(full)
                    else:
                        print(f"unresolved {tok} after {names[0]}", file=sys.stderr)
            pos.append(names if names else [])
        commands.append(pos)
        flat = [n for p in pos for n in p]
        if likewise and flat:
            stem = common_stem(flat)
            for other in likewise:
                commands.append([[n.replace(stem, other) for n in p] for p in pos])
    return commands


def read_typed(lines, known):
    """{slot: signature} from the typed-node rows."""
    sigs = {}
    conflicts = set()

    def put(name, sig):
        if name not in known:
            print(f"not a slot: {name}", file=sys.stderr)
            return
        if name in sigs and sigs[name] != sig:
            conflicts.add(name)
        sigs.setdefault(name, sig)

    def take(kind, cell):
        getter, setter = KINDS[kind]
        boolean = "boolean" in kind
        for pos in positions(cell, known):
            for idx, names in enumerate(pos):
                for n in names:
                    if boolean:
                        put(n, getter if idx == 0 else setter)
                    else:
                        put(n, getter if idx < 3 else setter)

    for line in lines:
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 3 and kind_of(cells[1]):
            take(kind_of(cells[1]), cells[2])
            continue
        for c in cells:
            m = re.match(r"typed ([a-z0-9 -]+?): (.*)$", c)
            if m and m.group(1) in KINDS:
                take(m.group(1), m.group(2))
    for n in conflicts:
        print(f"conflicting signatures: {n}", file=sys.stderr)
        sigs.pop(n)
    return sigs


def read_registrants(lines, known):
    """{slot: registration function} from the bullets that list, per
    registration function, the slots it fills (in the order start-up runs
    them)."""
    regs = {}
    order = []
    start = None
    for i, line in enumerate(lines):
        if line.startswith("Operations registered into slots, by registration function"):
            start = i + 1
            break
    if start is None:
        sys.exit("registration list not found")
    for line in lines[start:]:
        if line.startswith("Slots whose operation"):
            break
        if not line.startswith("- `"):
            continue
        toks = re.findall(r"`([A-Za-z0-9_]+)`", line)
        fn, slots = toks[0], [t for t in toks[1:] if t.startswith(PREFIXES) and t not in PREFIXES]
        if fn not in order:
            order.append(fn)
        for n in slots:
            if n not in known:
                print(f"not a slot: {n}", file=sys.stderr)
            elif regs.setdefault(n, fn) != fn:
                print(f"registered twice: {n}", file=sys.stderr)
    return regs, order


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().splitlines()
    groups = read_groups(lines)
    known = {n for _, _, names in groups for n in names}
    sigs = read_typed(lines, known)
    regs, order = read_registrants(lines, known)
    width = max(len(n) for n in known) + 2
    rwidth = max(len(r) for r in order) + 2
    print("registrants " + " ".join(order))
    for title, count, names in groups:
        print(f"\ngroup {count} {title}")
        for n in names:
            print(f"{n:<{width}}{regs.get(n, '-'):<{rwidth}}{sigs.get(n, '-')}")
    typed = sum(1 for _, _, names in groups for n in names if n in sigs)
    print(f"{len(known)} slots, {typed} typed, {len(regs)} registered", file=sys.stderr)


if __name__ == "__main__":
    main()
