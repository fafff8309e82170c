#!/usr/bin/env python3
"""Keeps the house's boundaries true.

    check_boundaries.py includes SOURCE_DIR
    check_boundaries.py exports LIBNIVOSYS DELIVERY_MODULE SOURCE_DIR

includes: every quoted #include of a folder names only what that folder may
see: a module (src/) the platform's public headers (include/nivo) and its
own files; the notification service (notify/) those, its own tree and the
system library's base headers (platform/syslib/base_headers.txt); the system
library and the host never the service's or a module's internals.

exports: the system library's dynamic symbols are the C functions that
include/nivo declares, the host's entry points (nivosys_host.h) and the few
C++ readers its map names for the host;
the delivery module's are exactly what the host looks up.
"""
import pathlib
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = ("*.h", "*.cpp")


def files_under(folder):
    for pattern in SOURCES:
        yield from sorted(folder.rglob(pattern))


def check_includes(root):
    syslib = root / "platform/syslib"
    notify = root / "notify"
    base = set((syslib / "base_headers.txt").read_text().split())
    faults = []
    used_base = set()

    def resolve(source, name):
        for folder in (source.parent, notify, syslib, root / "include",
                       root / "src/mail", root / "src/module"):
            if (folder / name).is_file():
                return (folder / name).resolve()
        return None

    def inside(path, folder):
        return path is not None and folder.resolve() in path.parents

    rules = {
        "src": lambda s, n, p: n.startswith("nivo/") or inside(p, root / "src"),
        "notify": lambda s, n, p: (n.startswith("nivo/") or inside(p, notify) or
                                   (n in base and inside(p, syslib))),
        "platform/syslib": lambda s, n, p: not inside(p, notify) and
                                           not inside(p, root / "src"),
        "platform/webapi": lambda s, n, p: not inside(p, notify) and
                                           not inside(p, root / "src"),
    }
    for folder, allowed in rules.items():
        for source in files_under(root / folder):
            for name in INCLUDE.findall(source.read_text(errors="replace")):
                path = resolve(source, name)
                if folder == "notify" and name in base:
                    used_base.add(name)
                if not allowed(source, name, path):
                    faults.append(f"{source.relative_to(root)}: "
                                  f'#include "{name}" is outside what '
                                  f"{folder}/ may see")
    for name in sorted(base):
        if not (syslib / name).is_file():
            faults.append(f"base_headers.txt names {name}, which does not exist")
        elif name not in used_base:
            faults.append(f"base_headers.txt names {name}, which the service "
                          "does not include: drop it")
    return faults


def dynamic_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", "--demangle", library],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) == 3 and parts[1] not in ("A",):
            names.add(parts[2])
    return names


def check_exports(libnivosys, module, root):
    declared = set()
    # The public headers, and the host's own entry points (nivosys_host.h).
    headers = list((root / "include/nivo").glob("*.h"))
    headers.append(root / "platform/syslib/nivosys_host.h")
    for header in headers:
        declared |= set(re.findall(r"NIVO_EXPORT\s[^;(]*?\b(\w+)\s*\(",
                                   header.read_text()))
    cxx = re.compile(r"^nivo::syslib::(ReadRecentEvents|RenderEventMessage|"
                     r"Utf8CharLength|IsUtf8|TerminalSafe|UtcTime)"
                     r"(\[abi:cxx11\])?\(")
    faults = []
    for name in sorted(dynamic_symbols(libnivosys)):
        if name not in declared and not cxx.match(name):
            faults.append(f"libnivosys.so exports {name}, which include/nivo "
                          "does not declare")
    wanted = {"GetAPITable", "NIVOModuleStart", "NIVOModuleStop"}
    got = dynamic_symbols(module)
    if got != wanted:
        faults.append(f"the delivery module exports {sorted(got)}, not "
                      f"{sorted(wanted)}")
    return faults


def main(argv):
    if len(argv) == 3 and argv[1] == "includes":
        faults = check_includes(pathlib.Path(argv[2]))
    elif len(argv) == 5 and argv[1] == "exports":
        faults = check_exports(argv[2], argv[3], pathlib.Path(argv[4]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
