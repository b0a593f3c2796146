#!/usr/bin/env python3
# The Windows half of scripts/check-tsa: compiles every source of the windows compile
# database again with clang for x86_64-w64-mingw32, syntax only, with the thread-safety
# analysis as errors.
#   check-tsa-windows.py COMPILE_COMMANDS.JSON JOBS
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from mingw_headers import mingw_libstdcxx

database, jobs = sys.argv[1], int(sys.argv[2])
entries = json.load(open(database))
if not entries:
    sys.exit("check-tsa: the windows compile database lists no source")


def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


mingw_cxx = arguments(entries[0])[0]
libstdcxx = mingw_libstdcxx(mingw_cxx)
if not libstdcxx:
    sys.exit("check-tsa: " + mingw_cxx + " names no libstdc++ include directory")

clang = ["clang++", "--target=x86_64-w64-mingw32", "--sysroot=/usr/x86_64-w64-mingw32",
         "-nostdinc++"] + libstdcxx + ["-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta",
                                    "-Werror"]


def command(entry):
    # The preset's defines, include paths, language level and warnings; no output, no code.
    args, kept, i = arguments(entry)[1:], [], 0
    while i < len(args):
        arg = args[i]
        if arg in ("-isystem", "-I", "-D", "-include") and i + 1 < len(args):
            kept += [arg, args[i + 1]]
            i += 2
            continue
        if arg in ("-o", "-c"):
            i += 2
            continue
        if arg.startswith(("-D", "-I", "-std=", "-W")):
            kept.append(arg)
        i += 1
    return clang + kept + [entry["file"]]


def check(entry):
    done = subprocess.run(command(entry), cwd=entry["directory"], capture_output=True,
                          text=True)
    return entry["file"], done.returncode, done.stderr


bad = 0
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for path, code, errors in pool.map(check, entries):
        if code != 0:
            bad += 1
            sys.stdout.write(errors)
if bad:
    print("check-tsa: %d of the %d windows sources failed (the errors above)" % (bad, len(entries)))
    sys.exit(1)
print("check-tsa: the windows sources are clean (%d files, clang for x86_64-w64-mingw32)"
      % len(entries))
