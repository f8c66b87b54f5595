#!/usr/bin/env python3
"""Lists every header that the objects of one library compile, as the
compiler sees them (its -M list, from the build's compile database), and
fails when one of them is forbidden there.

  core-headers.py BUILD_DIR TARGET PATTERN...

Exit 0: none of the headers matches a PATTERN (a substring of its path);
1: some do (each printed with the source that pulls it in); 77: the build
has no compile database (a generator that writes none)."""

import json
import os
import shlex
import subprocess
import sys

# Options of the compile command that write files or name them: the header
# list goes to standard output instead.
DROPPED_WITH_VALUE = {"-o", "-MT", "-MF", "-MQ"}
DROPPED = {"-c", "-MD", "-MMD"}


def header_list(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in DROPPED_WITH_VALUE:
            skip = True
        elif a not in DROPPED:
            kept.append(a)
    done = subprocess.run(kept + ["-M"], cwd=entry["directory"], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"can't list the headers of {entry['file']}:\n{done.stderr}")
    # "object: source header header \" rules, one or more lines.
    words = done.stdout.replace("\\\n", " ").split()
    return [w for w in words[1:] if w != "\\"]


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    build, target, patterns = sys.argv[1], sys.argv[2], sys.argv[3:]
    database = os.path.join(build, "compile_commands.json")
    if not os.path.exists(database):
        print(f"no {database}: this generator writes no compile database")
        return 77
    with open(database) as f:
        entries = json.load(f)
    marker = f"/CMakeFiles/{target}.dir/"
    mine = [e for e in entries if marker in e.get("output", e.get("command", ""))]
    if not mine:
        print(f"no object of {target} in {database}")
        return 1
    found = 0
    for entry in mine:
        for header in header_list(entry):
            if any(p in header for p in patterns):
                print(f"{entry['file']}: compiles {header}")
                found += 1
    print(f"{len(mine)} objects of {target}: {found} forbidden headers")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
