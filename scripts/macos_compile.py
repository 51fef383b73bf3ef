#!/usr/bin/env python3
"""Type-checks the sources of the macOS build on Linux.

This machine has no Apple SDK, so the macOS sources would otherwise first meet a compiler on a
Mac. Every source the macOS build compiles and Linux does not (src/platform/posix with
__APPLE__ set, src/platform/macos, src/inventory/macos) goes through clang++ -fsyntax-only
against the declaration-only headers in tests/macos_sdk, which stand first on the include path
so that they replace or extend glibc's where macOS differs. Warnings count as errors: this is
the only compiler these files see here.

Usage: macos_compile.py [source root]. Exits 77 (skipped) without clang++, 1 on any error.
"""
import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import sys

SKIPPED = 77

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
clang = shutil.which("clang++")
if not clang:
    print("SKIPPED: clang++ is not installed (scripts/install-deps.sh installs it)")
    sys.exit(SKIPPED)

sources = []
for folder in ("src/platform/posix", "src/platform/macos", "src/inventory/macos"):
    sources += sorted((root / folder).glob("*.cpp"))

flags = [
    "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Wno-unused-parameter",
    "-Wno-missing-field-initializers", "-Werror",
    # What Apple's compiler defines; the Linux target's own macros stay, as nothing of ours
    # tests them before __APPLE__.
    "-D__APPLE__", "-D__MACH__",
    "-isystem", str(root / "tests/macos_sdk"),
    "-I", str(root / "src"),
]
try:
    flags += subprocess.run(["pkg-config", "--cflags", "libplist-2.0"], capture_output=True,
                            text=True, check=True).stdout.split()
except (OSError, subprocess.CalledProcessError):
    pass  # the header is looked for in the default places, as on a Mac with it installed


def check(source):
    run = subprocess.run([clang, *flags, str(source)], capture_output=True, text=True)
    return source, run.returncode, run.stdout + run.stderr


failed = 0
jobs = min(len(sources), os.cpu_count() or 1) or 1
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for source, rc, output in pool.map(check, sources):
        name = source.relative_to(root)
        print(f"{'ok' if rc == 0 else 'FAILED'}: {name}")
        if rc != 0:
            failed += 1
            print(output, end="")

print(f"{len(sources) - failed} of {len(sources)} macOS sources type-check")
sys.exit(1 if failed or not sources else 0)
