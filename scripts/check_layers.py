#!/usr/bin/env python3
"""Checks that every component includes only itself and the components its CMake target links.

The allowed edges are read from the tavo_link(...) lines of the top-level CMakeLists.txt, so the
layering written there is the one the sources are held to. Exits 1 and names each offending
include otherwise.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
cmake = (root / "CMakeLists.txt").read_text()

allowed = {}
for m in re.finditer(r"tavo_link\(tavo_(\w+)([^)]*)\)", cmake, re.S):
    allowed.setdefault(m.group(1), {m.group(1)}).update(re.findall(r"\btavo_(\w+)", m.group(2)))

failures = []
for component, deps in sorted(allowed.items()):
    for src in sorted((root / "src" / component).rglob("*")):
        if src.suffix not in (".h", ".cpp"):
            continue
        for n, line in enumerate(src.read_text().splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"(\w+)/', line)
            if m and (root / "src" / m.group(1)).is_dir() and m.group(1) not in deps:
                failures.append(f"{src.relative_to(root)}:{n}: {component} may not include {m.group(1)}/")

leftover = root / "src" / "comm"
if leftover.exists():
    failures.append("src/comm/ is back; give each file the component of its concern")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
