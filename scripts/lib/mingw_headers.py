"""The mingw-w64 g++'s own libstdc++ include directories, for clang runs against its headers.

clang finds the Windows headers in the mingw-w64 sysroot but not a libstdc++ under a version
directory such as 12-posix, so the scripts that compile for x86_64-w64-mingw32 with clang
pass these directories themselves.
"""
import os
import subprocess


def mingw_libstdcxx(cxx):
    """The -isystem flags of the libstdc++ directories that `cxx` searches."""
    search = subprocess.run([cxx, "-xc++", "-E", "-v", os.devnull], capture_output=True,
                            text=True).stderr.splitlines()
    flags, inside = [], False
    for line in search:
        if line.startswith("#include <...>"):
            inside = True
        elif line.startswith("End of search list"):
            inside = False
        elif inside and "/include/c++" in line:
            flags += ["-isystem", os.path.normpath(line.strip())]
    return flags
