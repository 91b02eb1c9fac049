#!/usr/bin/env python3
"""Checks every project #include against the layer order of the modules.

A module may include its own headers and those of the modules below it; an include that points
up (or sideways to a module it does not build on) is reported and fails the check. The order is
the one design.md gives:

    common <- records <- client <- suites <- agent <- app
    common <- http <- (client, drive);  drive <- agent;  gui -> (agent, suites);  app -> gui

Unit tests and fuzz targets belong to their module; the integration tests and the benchmarks
sit on top and may include anything. Test support (the simulator fixtures under a module's
tests/) is shared by the tests of every module: a test may include it from any module.
"""
import os
import re
import sys

# What each module builds on directly; the check uses the transitive closure.
DEPENDS = {
    "common": [],
    "http": ["common"],
    "records": ["common"],
    "client": ["records", "http"],
    "drive": ["http"],
    "suites": ["client"],
    "agent": ["suites", "drive"],
    "gui": ["agent", "suites"],
    "app": ["gui", "agent"],
    "bench": ["app"],
    "tests": ["app"],
}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SKIPPED_FOLDERS = {"build", ".git", "sim", "scripts", "docs", "resources"}


def module_of(path):
    """The module a project path belongs to, or None outside every module."""
    parts = path.replace(os.sep, "/").split("/")
    if parts[0] == "assets" and len(parts) > 1:
        return {"records": "records", "client": "client"}.get(parts[1])
    return parts[0] if parts[0] in DEPENDS else None


def allowed(module):
    seen, stack = {module}, [module]
    while stack:
        for below in DEPENDS[stack.pop()]:
            if below not in seen:
                seen.add(below)
                stack.append(below)
    return seen


def main(root):
    reach = {m: allowed(m) for m in DEPENDS}
    problems = []
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder == ".":
            dirs[:] = [d for d in dirs if d not in SKIPPED_FOLDERS and not d.startswith(".")]
            continue
        for name in files:
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.join(rel_folder, name)
            module = module_of(rel)
            if module is None:
                continue
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    included = match.group(1)
                    target = module_of(included)
                    if target is None:
                        continue  # a header beside the file, or a generated one
                    if "/tests/" in "/" + rel and "/tests/" in included:
                        continue  # test support, shared by the tests of every module
                    if target not in reach[module]:
                        problems.append(f"{rel}:{number}: {module} includes {match.group(1)} "
                                        f"({target} is not below {module})")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else
                  os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")))
