#!/usr/bin/python3
"""Holds the code to the table of docs/architecture.md: what each folder
may use.

Two checks, both read from that one table, so the document and the build
cannot drift apart:
- every `#include "FOLDER/..."` in a folder's files names its own folder
  or one it may use;
- every folder the build links a layer to (pelorin_layer's USES, which
  CMake writes to a file) is one that layer may use.

"May use" reaches further down: a folder that may use codecs may use
platform too, since codecs may. "everything above" is every folder of the
rows above; a row of a subfolder (`codecs/wmf/`) is held to its folder's
row. Words in parentheses are reasons, not folders; the rest of a cell
(Qt modules, system libraries) names no folder and is not checked here.

Usage: check_layers.py ROOT [LAYER_USES_FILE]
Prints each crossing and exits 1 if there is one, 0 otherwise.
"""

import os
import re
import sys

TABLE = os.path.join("docs", "architecture.md")
SOURCE_SUFFIXES = (".h", ".cpp")
# Folders whose files are not a layer's: the tests use whatever they test.
UNCHECKED = {"tests"}
ROW = re.compile(r"^\|\s*`([a-z_]+(?:/[a-z_]+)*)/`\s*\|[^|]*\|([^|]*)\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def parse_table(text):
    """Returns {folder: set of folders it names directly}, in table order,
    for the top-level folders; a subfolder's row must not allow more than
    its folder's (it is "as FOLDER"), which parse_table checks."""
    rows = []
    for line in text.splitlines():
        m = ROW.match(line)
        if m:
            rows.append((m.group(1), m.group(2)))
    if not rows:
        raise ValueError("no table of folders found")
    folders = [name for name, _ in rows if "/" not in name]
    direct = {}
    for index, (name, cell) in enumerate(rows):
        cell = re.sub(r"\([^)]*\)", " ", cell)
        if "/" in name:
            parent = name.split("/")[0]
            if not re.search(r"\bas " + re.escape(parent) + r"\b", cell):
                raise ValueError(f"the row of {name}/ must say 'as {parent}'")
            continue
        named = set()
        if "everything above" in cell:
            named.update(f for f, _ in rows[:index] if "/" not in f)
        words = set(re.findall(r"[a-z_]+", cell))
        named.update(f for f in folders if f in words and f != name)
        direct[name] = named
    return direct


def closure(direct):
    """{folder: every folder it may use, directly or through another}."""
    allowed = {}
    for folder in direct:
        seen, todo = set(), list(direct[folder])
        while todo:
            f = todo.pop()
            if f in seen or f not in direct:
                continue
            seen.add(f)
            todo.extend(direct[f])
        allowed[folder] = seen
    return allowed


def include_crossings(root, allowed):
    """Yields (file, line number, included path, folder) for each include
    of a folder the file's folder may not use."""
    for folder in sorted(allowed):
        if folder in UNCHECKED:
            continue
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, filename)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue
                        target = m.group(1).split("/")[0]
                        if target in allowed and target != folder and target not in allowed[folder]:
                            yield os.path.relpath(path, root), number, m.group(1), folder


def parse_uses(text):
    """The file CMake writes: one "folder:used,used" line per layer."""
    uses = {}
    for line in text.splitlines():
        if not line.strip():
            continue
        folder, _, used = line.partition(":")
        uses[folder.strip()] = {u for u in used.split(",") if u}
    return uses


def link_crossings(uses, allowed):
    """Yields (folder, used folder) for each link the table does not allow,
    and (folder, None) for a layer the table has no row for."""
    for folder in sorted(uses):
        if folder not in allowed:
            yield folder, None
            continue
        for used in sorted(uses[folder] - allowed[folder]):
            yield folder, used


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    root = argv[1]
    with open(os.path.join(root, TABLE), encoding="utf-8") as f:
        allowed = closure(parse_table(f.read()))
    failures = 0
    for path, number, included, folder in include_crossings(root, allowed):
        may = ", ".join(sorted(allowed[folder])) or "nothing"
        print(f"{path}:{number}: includes {included}, but {folder}/ may use only: {may} ({TABLE})")
        failures += 1
    if len(argv) == 3:
        with open(argv[2], encoding="utf-8") as f:
            uses = parse_uses(f.read())
        for folder, used in link_crossings(uses, allowed):
            if used is None:
                print(f"the build makes a layer of {folder}/, which {TABLE} has no row for")
            else:
                print(f"{folder}/ links {used}/, which {TABLE} does not let it use")
            failures += 1
    checked = "includes and links" if len(argv) == 3 else "includes"
    print(f"{failures} crossing(s) of {TABLE} in the {checked} of {len(allowed)} folders")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
