#!/usr/bin/env python3
"""Compiles the portable sources with clang and libc++ (the C++ library Apple ships) in
syntax-only mode, so that what a Mac's compiler refuses shows up on Linux first.

Usage: check-libcxx.py BUILD_DIR SOURCE_DIR

Every C++ source of the product in BUILD_DIR/compile_commands.json that is not a *_linux.* file,
with the flags the build gives it, and every *_mac.cpp file of the product that needs no Apple
SDK, with the flags of its *_linux.cpp twin (or of a neighbour in its folder). Debian's libc++ lacks std::jthread and
std::stop_token; libcxx-shim/ declares them for the check only (the configure step checks the
real ones on a Mac). Exits 77 when clang or libc++ is missing.
"""

import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

# What only Apple's SDK offers; a *_mac.cpp file using any of it is left to the Mac.
APPLE_SDK = re.compile(
    r"#import|<CoreFoundation/|<Security/|<AppKit/|<Foundation/|<ServiceManagement/"
    r"|<SystemConfiguration/|<IOKit/|<Network/|<dispatch/|<mach-o/|<sys/event\.h>|<sysdir\.h>"
    r"|kqueue|kevent|F_GETPATH"
    r"|F_FULLFSYNC|PT_DENY_ATTACH|POSIX_SPAWN_CLOEXEC_DEFAULT"
)
# The product's folders; the tests and benchmarks are left to the Mac's own build, which keeps
# the check within minutes.
PRODUCT = ("core/", "worker/", "server/", "storage/", "agent/", "app/", "ui/", "cli/", "devkit/",
           "entry/")
SHIM = pathlib.Path(__file__).resolve().parent / "libcxx-shim"
LIBCXX_FLAGS = ["-stdlib=libc++", "-fsyntax-only", "-isystem", str(SHIM),
                "-include", str(SHIM / "kesto_libcxx_shim.hpp")]


def find_clang():
    for name in (os.environ.get("KESTO_CLANGXX"), "clang++", "clang++-14"):
        if name and shutil.which(name):
            probe = subprocess.run(
                [name, "-std=c++20", *LIBCXX_FLAGS, "-x", "c++", "-"],
                input="#include <vector>\n#include <stop_token>\nint main() {}\n",
                capture_output=True, text=True)
            if probe.returncode == 0:
                return name
            print(f"{name} cannot compile against libc++:\n{probe.stderr}", file=sys.stderr)
    return None


def syntax_command(clang, arguments, source):
    """The build's command for one file, turned into a libc++ syntax check of `source`."""
    result = [clang]
    skip = False
    for argument in arguments[1:]:
        if skip:
            skip = False
            continue
        if argument in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if argument in ("-c", "-MD", "-MMD") or argument.endswith((".cpp", ".cc", ".cxx")):
            continue
        result.append(argument)
    return result + LIBCXX_FLAGS + [str(source)]


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, source_root = (pathlib.Path(p).resolve() for p in sys.argv[1:])
    clang = find_clang()
    if clang is None:
        print("SKIPPED: no clang++ with libc++ (apt-get install clang libc++-dev libc++abi-dev)")
        return 77

    entries = json.loads((build / "compile_commands.json").read_text())
    by_file = {}
    for entry in entries:
        path = pathlib.Path(entry["file"]).resolve()
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        by_file[path] = (arguments, entry["directory"])

    def portable_mac(path):
        relative = path.relative_to(source_root).as_posix()
        return relative.startswith(PRODUCT) and not APPLE_SDK.search(path.read_text())

    def portable(path):
        relative = path.relative_to(source_root).as_posix()
        return relative.startswith(PRODUCT) and "_linux." not in path.name

    jobs = []
    for path, (arguments, directory) in sorted(by_file.items()):
        if path.is_relative_to(source_root) and not path.is_relative_to(build) and portable(path):
            jobs.append((path, syntax_command(clang, arguments, path), directory))

    folders = {}
    for path in by_file:
        folders.setdefault(path.parent, []).append(path)
    for path in sorted(source_root.glob("**/*_mac.cpp")):
        if path.is_relative_to(build) or not portable_mac(path):
            continue
        twin = path.with_name(path.name.replace("_mac.", "_linux."))
        donor = twin if twin in by_file else next(iter(sorted(folders.get(path.parent, []))), None)
        if donor is None:
            print(f"no compile flags for {path.relative_to(source_root)}", file=sys.stderr)
            return 1
        arguments, directory = by_file[donor]
        jobs.append((path, syntax_command(clang, arguments, path), directory))

    def check(job):
        path, command, directory = job
        run = subprocess.run(command, cwd=directory, capture_output=True, text=True)
        return path, run.returncode, run.stderr

    workers = int(os.environ.get("KESTO_CHECK_JOBS", min(os.cpu_count() or 1, 4)))
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for path, status, errors in pool.map(check, jobs):
            if status != 0:
                failed.append(path)
                print(f"--- {path.relative_to(source_root)}\n{errors}", file=sys.stderr)
    print(f"{len(jobs) - len(failed)} of {len(jobs)} sources compile with {clang} and libc++")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
