#!/usr/bin/env python3
"""Generate the command tree's table from its description.

usage: gen_scpi_tree.py DESCRIPTION OUTDIR
       gen_scpi_tree.py --reference DESCRIPTION FILE.md
       gen_scpi_tree.py --check-reference DESCRIPTION FILE.md
       gen_scpi_tree.py --check-complete DESCRIPTION

Writes into OUTDIR:
  scpi_tree_table.cpp     the node table and the handler rows (scpi/scpi_tree.h)
  scpi_tree_handlers.h    prototypes of the direct handlers the description names
  scpi_tree_headers.inc   SCPI_TREE_HEADER(text, node, forms, legacy) per description
                          line, for the tree's tests
  scpi_tree_notices.h     SCPI_NOTICE_<name>: the index of each front-panel notice

--reference writes the command reference for users (docs/commands.md) from
the rows and their companion files (scpi/scpi_tree*.ref, one per .def; the
format is described in tools/gen_command_reference.py).
--check-reference fails when FILE.md differs from what it would write or a
companion file is wrong; --check-complete fails while a row has no entry.

The description format is documented at the top of scpi/scpi_tree.def.
Children are numbered breadth-first, so the children of a node are
consecutive; their order is the order in which the description first names
them. Files are rewritten only when their text changes.
"""
import os
import re
import sys

from gen_common import write_if_changed

KEYWORD = re.compile(r"^\*?[A-Z][A-Za-z0-9]*$")
SLOT = re.compile(r"^(Device_|Automeasure_)[A-Za-z0-9_]+$")
NOTICE = re.compile(r"^[a-z][A-Za-z0-9]*$")
NOTICE_FAMILIES = {"freq": "SCPI_PANEL_FREQ", "pow": "SCPI_PANEL_POW", "time": "SCPI_PANEL_TIME",
                   "double": "SCPI_PANEL_DOUBLE", "uint32": "SCPI_PANEL_UINT32", "state": "SCPI_PANEL_STATE"}
FUNCTION = re.compile(r"^scpi_[A-Za-z0-9_]+$")
UNIT_TABLE = re.compile(r"^unit[A-Z][A-Za-z]*$")

PLAIN, SUFFIX, OPTIONAL, BRANCH, LEGACY = range(5)
KIND_NAMES = ["SCPI_TREE_PLAIN", "SCPI_TREE_SUFFIX", "SCPI_TREE_OPTIONAL",
              "SCPI_TREE_BRANCH", "SCPI_TREE_LEGACY"]

# pattern -> (enum name, row table, row type, slot count, has unit table)
TYPED = {
    "bool": ("SCPI_PATTERN_BOOL", "scpi_tree_boolRows", "scpi_tree_boolRow", 3, False),
    "index_bool": ("SCPI_PATTERN_INDEX_BOOL", "scpi_tree_indexBoolRows", "scpi_tree_indexBoolRow", 3, False),
    "uint32": ("SCPI_PATTERN_UINT32", "scpi_tree_uint32Rows", "scpi_tree_uint32Row", 4, False),
    "index_uint32": ("SCPI_PATTERN_INDEX_UINT32", "scpi_tree_indexUint32Rows",
                     "scpi_tree_indexUint32Row", 4, False),
    "int32": ("SCPI_PATTERN_INT32", "scpi_tree_int32Rows", "scpi_tree_int32Row", 4, False),
    "int": ("SCPI_PATTERN_INT", "scpi_tree_intRows", "scpi_tree_int32Row", 4, False),
    "double": ("SCPI_PATTERN_DOUBLE", "scpi_tree_doubleRows", "scpi_tree_doubleRow", 4, False),
    "index_double": ("SCPI_PATTERN_INDEX_DOUBLE", "scpi_tree_indexDoubleRows",
                     "scpi_tree_indexDoubleRow", 4, False),
    "dblunit": ("SCPI_PATTERN_DBLUNIT", "scpi_tree_dblunitRows", "scpi_tree_dblunitRow", 4, True),
    "angle": ("SCPI_PATTERN_ANGLE", "scpi_tree_angleRows", "scpi_tree_angleRow", 4, False),
    "time": ("SCPI_PATTERN_TIME", "scpi_tree_timeRows", "scpi_tree_timeRow", 4, False),
    "pow": ("SCPI_PATTERN_POW", "scpi_tree_powRows", "scpi_tree_powRow", 4, False),
    "freq": ("SCPI_PATTERN_FREQ", "scpi_tree_freqRows", "scpi_tree_freqRow", 4, False),
}


class DescriptionError(Exception):
    pass


class Node:
    def __init__(self, kind, keyword, alternative):
        self.kind = kind
        self.keyword = keyword
        self.alternative = alternative
        self.children = []
        self.handler = None  # (pattern, row, forms, notice)
        self.index = None

    def find(self, keyword, kind):
        # KEYword and KEYword<n> are different siblings (PN:FD, PN:FD<n>).
        for c in self.children:
            if c.keyword == keyword and (c.kind == SUFFIX) == (kind == SUFFIX):
                return c
        return None


def check_keyword(word):
    if not KEYWORD.match(word):
        raise DescriptionError(f"not a keyword: {word!r}")


def parse_segment(text, optional):
    """One node of a header: KEYword, KEYword<n>, A|B (inside [] when optional)."""
    words = [w[1:] if w.startswith(":") else w for w in text.split("|")]
    suffix = False
    for i, w in enumerate(words):
        if w.endswith("<n>"):
            if len(words) > 1:
                raise DescriptionError("a node with a suffix takes no alternative")
            words[i] = w[:-3]
            suffix = True
    if len(words) > 2:
        raise DescriptionError("at most two keywords per node")
    for w in words:
        check_keyword(w)
    if optional:
        kind = BRANCH if suffix else OPTIONAL
    else:
        kind = SUFFIX if suffix else PLAIN
    return kind, words[0], (words[1] if len(words) == 2 else None)


def parse_header(header):
    """SYSTem:ERRor[:NEXT] -> [(kind, keyword, alternative), ...]."""
    segments = []
    i = 0
    while i < len(header):
        c = header[i]
        if c == ":":
            i += 1
            continue
        if c == "[":
            end = header.find("]", i)
            if end < 0:
                raise DescriptionError("unclosed '['")
            segments.append(parse_segment(header[i + 1:end], True))
            i = end + 1
            continue
        end = i
        while end < len(header) and header[end] not in ":[":
            end += 1
        segments.append(parse_segment(header[i:end], False))
        i = end
    if not segments:
        raise DescriptionError("empty header")
    return segments


def parse_forms(text):
    forms = 0
    legacy = False
    for c in text:
        if c == "S":
            forms |= 1
        elif c == "Q":
            forms |= 2
        elif c == "+":
            forms |= 4
        elif c == "L":
            legacy = True
        else:
            raise DescriptionError(f"unknown form {c!r}")
    if legacy:
        if forms:
            raise DescriptionError("a legacy prefix takes the form L alone")
        forms = 1  # the prefix counts as a set; its handler reads the rest
    elif forms & 3 == 0:
        raise DescriptionError("forms need S, Q or both")
    return forms, legacy


def slot(text):
    if text == "-":
        return None
    if not SLOT.match(text):
        raise DescriptionError(f"not a slot: {text!r}")
    return text


class Tree:
    def __init__(self):
        self.root = Node(PLAIN, "", None)
        self.direct = []          # function names, row order
        self.notices = [None]     # notice names; 0 is none
        self.notice_defs = {}     # name -> (family, header, slot or members)
        self.rows = {k: [] for k in TYPED}
        self.enums = []           # (first, count)
        self.enum_words = []      # (word, alternative, set, is, reply)
        self.headers = []         # (text, node, forms, legacy)
        self.lines = []           # (text, forms, legacy, pattern, args, notice name) for the reference
        self.line_files = []      # per line of self.lines: the description file that holds it
        self.files = []           # the description files read, in order

    def notice(self, name):
        if name not in self.notices:
            self.notices.append(name)
        return self.notices.index(name)

    def add_notice(self, fields):
        if len(fields) < 2 or not NOTICE.match(fields[0]):
            raise DescriptionError("expected: notice <name> <family> ...")
        name, family, args = fields[0], fields[1], fields[2:]
        if name in self.notice_defs:
            raise DescriptionError(f"notice {name} twice")
        if family == "named":
            if args:
                raise DescriptionError("a named notice takes nothing more")
            self.notice_defs[name] = ("SCPI_PANEL_NAMED", None, None)
        elif family == "enum":
            if len(args) < 2:
                raise DescriptionError("expected: enum <header> <word>=<is slot> ...")
            members = []
            for a in args[1:]:
                word, _, is_slot = a.partition("=")
                if not word or slot(is_slot) is None:
                    raise DescriptionError(f"not a member: {a!r}")
                members.append((f"{args[0]} {word}", is_slot))
            self.notice_defs[name] = ("SCPI_PANEL_ENUM", args[0], members)
        elif family in NOTICE_FAMILIES:
            if len(args) != 2 or slot(args[1]) is None:
                raise DescriptionError(f"expected: {family} <header> <getter slot>")
            self.notice_defs[name] = (NOTICE_FAMILIES[family], args[0], args[1])
        else:
            raise DescriptionError(f"unknown notice family {family!r}")

    def add_line(self, fields):
        if fields and fields[0] == "notice":
            return self.add_notice(fields[1:])
        if len(fields) < 3:
            raise DescriptionError("expected: <header> <forms> <handler> ...")
        header, forms_text, pattern = fields[0], fields[1], fields[2]
        args = fields[3:]
        notice = 0
        if args and args[-1].startswith("panel="):
            name = args.pop()[len("panel="):]
            if not NOTICE.match(name):
                raise DescriptionError(f"not a front-panel notice: {name!r}")
            notice = self.notice(name)
        forms, legacy = parse_forms(forms_text)

        if legacy:
            if not header or header.strip() != header:
                raise DescriptionError("bad legacy prefix")
            if any(c.kind == LEGACY and c.keyword == header for c in self.root.children):
                raise DescriptionError(f"legacy prefix {header} twice")
            node = Node(LEGACY, header, None)
            self.root.children.append(node)
        else:
            node = self.root
            for kind, keyword, alternative in parse_header(header):
                child = node.find(keyword, kind)
                if child is None:
                    if any(c.kind == LEGACY for c in node.children):
                        raise DescriptionError("nodes must come before the legacy prefixes")
                    child = Node(kind, keyword, alternative)
                    node.children.append(child)
                elif child.kind != kind or child.alternative != alternative:
                    raise DescriptionError(f"{keyword} written differently before")
                node = child
        if node.handler is not None:
            raise DescriptionError(f"a second handler for {header}")

        if pattern == "direct":
            if len(args) != 1 or not FUNCTION.match(args[0]):
                raise DescriptionError("expected: direct <function>")
            if args[0] not in self.direct:
                self.direct.append(args[0])
            node.handler = ("SCPI_PATTERN_DIRECT", self.direct.index(args[0]), forms, notice)
        elif pattern == "enum":
            if not args:
                raise DescriptionError("an enumeration needs words")
            first = len(self.enum_words)
            for a in args:
                self.enum_words.append(parse_enum_word(a))
            self.enums.append((first, len(args)))
            node.handler = ("SCPI_PATTERN_ENUM", len(self.enums) - 1, forms, notice)
        elif pattern in TYPED:
            name, _, _, count, has_table = TYPED[pattern]
            row = []
            if has_table:
                if not args or not UNIT_TABLE.match(args[0]):
                    raise DescriptionError(f"{pattern} needs a unit table first")
                row.append(args[0])
                args = args[1:]
            if len(args) != count:
                raise DescriptionError(f"{pattern} takes {count} slots")
            if forms & 3 != 3:
                raise DescriptionError("typed handlers take both forms (SQ)")
            row += [slot(a) for a in args]
            self.rows[pattern].append(row)
            node.handler = (name, len(self.rows[pattern]) - 1, forms, notice)
        else:
            raise DescriptionError(f"unknown handler pattern {pattern!r}")
        self.headers.append((header, node, forms, legacy))
        self.lines.append((header, forms, legacy, pattern, list(fields[3:]), notice and self.notices[notice]))

    def number(self):
        order = [self.root]
        i = 0
        while i < len(order):
            order.extend(order[i].children)
            i += 1
        for n, node in enumerate(order):
            node.index = n
        if len(order) > 0xFFFF:
            raise DescriptionError("too many nodes")
        return order


def parse_enum_word(text):
    """WORD=set/is[/reply], WORD|SYNONYM=..., "-" for no slot."""
    if "=" not in text:
        raise DescriptionError(f"expected WORD=set/is: {text!r}")
    words, rest = text.split("=", 1)
    parts = rest.split("/")
    if len(parts) not in (2, 3):
        raise DescriptionError(f"expected WORD=set/is[/reply]: {text!r}")
    names = words.split("|")
    if len(names) > 2:
        raise DescriptionError("at most one synonym")
    for w in names:
        if not re.match(r"^[A-Z0-9][A-Za-z0-9]*$", w):
            raise DescriptionError(f"not an enumeration word: {w!r}")
    short = re.match(r"^[^a-z]*", names[0]).group(0)
    reply = parts[2] if len(parts) == 3 else short
    return (names[0], names[1] if len(names) == 2 else None, slot(parts[0]), slot(parts[1]), reply)


def parse(path, tree=None):
    """Reads a description; "include <file>" reads another one (named relative
    to this file) at that place, so each root can keep its rows in a file of
    its own while the matching order stays the order of the lines."""
    tree = tree or Tree()
    tree.files.append(path)
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if words[0] == "include" and len(words) == 2:
                parse(os.path.join(os.path.dirname(path), words[1]), tree)
                continue
            try:
                count = len(tree.lines)
                tree.add_line(words)
                if len(tree.lines) > count:
                    tree.line_files.append(path)
            except DescriptionError as e:
                sys.exit(f"{path}:{lineno}: {e}")
    return tree


def short_form(keyword):
    return re.match(r"^[^a-z]*", keyword).group(0)


def keyword_index(order):
    """Per node: the keyword forms of its children (the node tests of the
    lexer: short form, long form when longer, both for an alternative), upper
    case, sorted by length, bytes and child; and its children that are tested
    by their position rather than their word (optional nodes, which may also be
    implied, branch nodes and legacy prefixes), in order. Returns the flat key
    list, the flat list of those children and per node (first key, key count,
    first of them, their count)."""
    keys, specials, ranges = [], [], {}
    for node in order:
        mine = []
        first_special = len(specials)
        for child in node.children:
            if child.kind in (OPTIONAL, BRANCH, LEGACY):
                specials.append(child.index)
            if child.kind in (BRANCH, LEGACY):
                continue
            flags = (1 if child.kind == SUFFIX else 0) | (2 if child.keyword.startswith("*") else 0)
            for word in (child.keyword, child.alternative):
                if word is None:
                    continue
                short = short_form(word)
                if not short or len(word) > 255:
                    raise DescriptionError(f"keyword {word!r} has no short form")
                forms = {short}
                if len(word) > len(short):
                    forms.add(word.upper())
                for form in forms:
                    mine.append((len(form), form.encode("ascii"), child.index, flags, form))
        mine.sort()
        ranges[node.index] = (len(keys), len(mine), first_special, len(specials) - first_special)
        keys.extend(mine)
    if len(keys) > 0xFFFF or len(specials) > 0xFFFF:
        raise DescriptionError("index too large")
    return keys, specials, ranges


def c_string(text):
    if text is None:
        return "nullptr"
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def c_slot(name):
    return "nullptr" if name is None else f"&{name}"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, outdir = sys.argv[1], sys.argv[2]
    tree = parse(src)
    for name in tree.notices[1:]:
        if name not in tree.notice_defs:
            sys.exit(f"{src}: panel={name} names no notice")
    for name in tree.notice_defs:
        tree.notice(name)
    order = tree.number()
    os.makedirs(outdir, exist_ok=True)
    head = "// Generated by tools/gen_scpi_tree.py from scpi/scpi_tree.def: do not edit.\n"

    handlers = [head, "#pragma once\n\n", '#include "scpi/scpi_parser.h"\n\n']
    for name in tree.direct:
        handlers.append(f"void {name}(scpi_unit_state* unit);\n")

    out = [head,
           '#include "scpi/scpi_panel.h"\n',
           '#include "scpi/scpi_tree.h"\n',
           '#include "scpi/scpi_tree_handlers.h"\n',
           '#include "scpi/scpi_units.h"\n\n']

    keys, specials, ranges = keyword_index(order)
    out.append("const scpi_tree_node scpi_tree_nodes[] = {\n")
    for node in order:
        if node.handler is None:
            pattern, row, forms, notice = "SCPI_PATTERN_NONE", 0, 0, 0
        else:
            pattern, row, forms, notice = node.handler
        first = node.children[0].index if node.children else 0
        branch = "SCPI_TREE_BRANCH_SOURCE" if node.keyword == "SOURce" else "SCPI_TREE_BRANCH_SEQUENCE"
        if node.kind != BRANCH:
            branch = "0"
        label = node.keyword if node.index else "(root)"
        out.append(f"  /* {node.index:4d} {label} */ {{{c_string(node.keyword)}, {c_string(node.alternative)}, "
                   f"{first}, {len(node.children)}, {row}, {KIND_NAMES[node.kind]}, {pattern}, "
                   f"{forms}, {notice}, {branch}, {', '.join(str(v) for v in ranges[node.index])}}},\n")
    out.append("};\n")
    out.append(f"const uint16_t scpi_tree_nodeCount = {len(order)};\n\n")

    out.append("const scpi_keyword_key scpi_tree_keys[] = {\n")
    for length, data, child, flags, form in keys:
        order = int.from_bytes((data[:4] + b"\0\0\0\0")[:4], "big")
        out.append(f"  {{{c_string(form)}, 0x{order:08X}u, {child}, {length}, {flags}}},\n")
    out.append("  {nullptr, 0, 0, 0, 0},\n};\n")
    out.append("const uint16_t scpi_tree_specials[] = {\n")
    for i in range(0, len(specials), 16):
        out.append("  " + ", ".join(str(c) for c in specials[i:i + 16]) + ",\n")
    out.append("  0,\n};\n\n")

    out.append("const scpi_direct_handler scpi_tree_direct[] = {\n")
    for name in tree.direct:
        out.append(f"  {name},\n")
    out.append("  nullptr,\n};\n\n")

    # The getter of a value notice goes into the field of its family.
    fields = ["SCPI_PANEL_FREQ", "SCPI_PANEL_POW", "SCPI_PANEL_TIME", "SCPI_PANEL_DOUBLE",
              "SCPI_PANEL_UINT32", "SCPI_PANEL_STATE"]
    members = []
    out.append("const scpi_panel_notice scpi_tree_panelNotices[] = {\n"
               "  {nullptr, SCPI_PANEL_NAMED, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0},\n")
    for name in tree.notices[1:]:
        family, header, what = tree.notice_defs[name]
        getters = ["nullptr"] * len(fields)
        first, count = 0, 0
        if family in fields:
            getters[fields.index(family)] = f"&{what}"
        elif family == "SCPI_PANEL_ENUM":
            first, count = len(members), len(what)
            members += what
        out.append(f"  {{{c_string(name)}, {family}, {c_string(header)}, {', '.join(getters)}, {first}, {count}}},\n")
    out.append("};\n")
    out.append(f"const uint16_t scpi_tree_panelNoticeCount = {len(tree.notices)};\n")
    out.append("const scpi_panel_member scpi_tree_panelMembers[] = {\n")
    for line, is_slot in members:
        out.append(f"  {{{c_string(line)}, &{is_slot}}},\n")
    out.append("  {nullptr, nullptr},\n};\n\n")
    notices = [head, "#pragma once\n\n#include <cstdint>\n\n"]
    for i, name in enumerate(tree.notices[1:], 1):
        notices.append(f"constexpr uint16_t SCPI_NOTICE_{name} = {i};\n")

    out.append("const scpi_tree_enumRow scpi_tree_enums[] = {\n")
    for first, count in tree.enums:
        out.append(f"  {{{first}, {count}}},\n")
    out.append("  {0, 0},\n};\n")
    out.append("const scpi_tree_enumWord scpi_tree_enumWords[] = {\n")
    for word, alternative, set_slot, is_slot, reply in tree.enum_words:
        out.append(f"  {{{c_string(word)}, {c_string(alternative)}, {c_slot(set_slot)}, "
                   f"{c_slot(is_slot)}, {c_string(reply)}}},\n")
    out.append("  {nullptr, nullptr, nullptr, nullptr, nullptr},\n};\n\n")

    for pattern, (_, table, rowtype, count, has_table) in TYPED.items():
        out.append(f"const {rowtype} {table}[] = {{\n")
        for row in tree.rows[pattern]:
            cells = []
            if has_table:
                cells.append(f"&{row[0]}")
                row = row[1:]
            cells += [c_slot(s) for s in row]
            out.append("  {" + ", ".join(cells) + "},\n")
        empty = ["nullptr"] * (count + (1 if has_table else 0))
        out.append("  {" + ", ".join(empty) + "},\n};\n")

    inc = [head, "// SCPI_TREE_HEADER(header as described, node of its handler, forms, legacy)\n"]
    for text, node, forms, legacy in tree.headers:
        inc.append(f"SCPI_TREE_HEADER({c_string(text)}, {node.index}, {forms}, {int(legacy)})\n")

    write_if_changed(os.path.join(outdir, "scpi_tree_handlers.h"), "".join(handlers))
    write_if_changed(os.path.join(outdir, "scpi_tree_table.cpp"), "".join(out))
    write_if_changed(os.path.join(outdir, "scpi_tree_headers.inc"), "".join(inc))
    write_if_changed(os.path.join(outdir, "scpi_tree_notices.h"), "".join(notices))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] in ("--reference", "--check-reference"):
        from gen_command_reference import reference
        sys.exit(reference(parse(sys.argv[2]), sys.argv[2], sys.argv[3], sys.argv[1] == "--check-reference"))
    if len(sys.argv) == 3 and sys.argv[1] == "--check-complete":
        from gen_command_reference import complete
        sys.exit(complete(parse(sys.argv[2])))
    main()
