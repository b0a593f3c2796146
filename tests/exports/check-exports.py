#!/usr/bin/env python3
"""Compares what the built QXMediaPlayService library exports with expected-exports.txt.

  check-exports.py --list LIST --dll QXMediaPlayService.dll --objdump OBJDUMP --cxxfilt CXXFILT
  check-exports.py --list LIST --so libQXMediaPlayService.so --nm NM [--outside ARCHIVE...]
  check-exports.py --list LIST --symbols FILE [--outside-symbols FILE]

The DLL's names come from its export table, the shared library's from its dynamic symbols
(defined ones), both demangled. On Linux the outside libraries (QXUtils, QXJMMessage, the
AirPlay and stream-play libraries) are static and built into the shared library, which
therefore also exports what they define: names that one of the --outside archives defines, or
of the message library's namespace, are theirs; instances of standard-library templates are
the compiler's. --symbols reads
demangled names from a file instead, and --dump writes what was read (for the check's own
test). Exit status 1, with the
differences on standard error, when an entry exports nothing or something else is exported.
"""

import argparse
import re
import subprocess
import sys

# Prefixes the demangler puts before the entity a symbol belongs to.
PREFIXES = (
    "typeinfo name for ",
    "typeinfo for ",
    "vtable for ",
    "VTT for ",
    "construction vtable for ",
    "non-virtual thunk to ",
    "virtual thunk to ",
    "covariant return thunk to ",
    "guard variable for ",
)
# Symbols that name a class itself rather than one of its members.
CLASS_PREFIXES = PREFIXES[:5]
STANDARD_SCOPES = ("std", "__gnu_cxx")
# On Linux the message library's classes keep default visibility inside the shared library
# (message/JMMessage.h), so whatever of them is emitted there is exported as theirs.
OUTSIDE_SCOPES = ("JM_Message",)


def split_top(text, sep):
    """Splits at `sep` where it is outside <...> and (...)."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        if depth == 0 and text.startswith(sep, i):
            parts.append(text[start:i])
            i += len(sep)
            start = i
            continue
        if text[i] in "<(":
            depth += 1
        elif text[i] in ">)":
            depth -= 1
        i += 1
    parts.append(text[start:])
    return parts


class Symbol:
    def __init__(self, text):
        self.text = text
        rest, self.names_class = text, False
        for prefix in PREFIXES:
            if rest.startswith(prefix):
                rest = rest[len(prefix):]
                self.names_class = prefix in CLASS_PREFIXES
                break
        if self.names_class:
            rest = rest.split("-in-")[0]  # construction vtable for A-in-B
        # A function returning a reference or pointer to an array: "char (&std::f<...>(...)) [8]".
        rest = re.sub(r"^[^(<]*\((?=[&*])[&*]", "", rest)
        # The qualified name: before the parameters, after any return type.
        before, paren, _ = self.parameters(rest)
        self.is_function = bool(paren)
        name = self.last_name(before)
        name = name.replace("[abi:cxx11]", "")
        self.components = split_top(name, "::")
        self.qualified = "::".join(self.components)
        # The class a member belongs to; for typeinfo and vtables, the class named.
        self.owner = self.qualified if self.names_class else "::".join(self.components[:-1])

    @staticmethod
    def last_name(text):
        """The name after any return type; a space after "operator" belongs to the name."""
        pieces = []
        for piece in split_top(text, " "):
            if pieces and re.search(r"(^|::)operator$", pieces[-1]):
                pieces[-1] += " " + piece
            else:
                pieces.append(piece)
        return pieces[-1]

    @staticmethod
    def parameters(text):
        """(name, "(", rest) split at the first "(" outside <...>."""
        depth = 0
        for i, c in enumerate(text):
            if c == "<":
                depth += 1
            elif c == ">":
                depth -= 1
            elif c == "(" and depth == 0:
                return text[:i], "(", text[i + 1:]
        return text, "", ""

    def is_standard(self):
        return self.components[0] in STANDARD_SCOPES

    def is_outside_scope(self):
        return self.components[0] in OUTSIDE_SCOPES


class Entry:
    def __init__(self, kind, name, line):
        self.kind, self.name, self.line = kind, name, line
        self.matched = []

    def matches(self, symbol):
        if self.kind in ("class", "visible"):
            return symbol.owner == self.name
        if self.kind == "copies":
            short = self.name.split("::")[-1]
            return symbol.text in (
                f"{self.name}::{short}({self.name} const&)",
                f"{self.name}::operator=({self.name} const&)",
            )
        return symbol.is_function and symbol.qualified == self.name  # function

    def missing(self):
        if self.kind == "copies":
            short = self.name.split("::")[-1]
            wanted = {f"{self.name}::{short}({self.name} const&)",
                      f"{self.name}::operator=({self.name} const&)"}
            return sorted(wanted - {s.text for s in self.matched})
        if self.kind == "visible":
            return []  # allowed on Linux, never required
        return [] if self.matched else [f"{self.kind} {self.name}"]


def read_list(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            kind, _, name = line.partition(" ")
            if kind not in ("class", "copies", "function", "visible") or not name.strip():
                sys.exit(f"{path}:{number}: not an entry: {line}")
            entries.append(Entry(kind, name.strip(), number))
    return entries


def run(command):
    result = subprocess.run(command, check=True, capture_output=True, text=True)
    return result.stdout


def demangle(names, cxxfilt):
    return run_input([cxxfilt], "\n".join(names) + "\n").splitlines()


def run_input(command, text):
    result = subprocess.run(command, input=text, check=True, capture_output=True, text=True)
    return result.stdout


def dll_exports(dll, objdump, cxxfilt):
    """The names of the export table ("[Ordinal/Name Pointer] Table"), demangled."""
    names, in_table = [], False
    for line in run([objdump, "-p", dll]).splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            in_table = True
            continue
        if in_table:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s*$", line)
            if not m:
                break
            names.append(m.group(1))
    if not names:
        sys.exit(f"{dll}: no export table found by {objdump} -p")
    return demangle(names, cxxfilt)


def nm_defined(nm, path, dynamic):
    """Demangled names of the symbols `path` defines (its dynamic ones for a shared library)."""
    flags = ["--defined-only", "-C", "--format=posix"] + (["-D"] if dynamic else [])
    names = []
    for line in run([nm] + flags + [path]).splitlines():
        # "<name> <kind> <value> [<size>]"; archive member headers end with ':'.
        # The shortest name that leaves exactly kind, value and size: a value may be
        # letters only ("c"), which a longer name would swallow as a kind.
        m = re.match(r"^(.*?) ([A-Za-z]) [0-9a-fA-F]+( [0-9a-fA-F]+)?$", line)
        if m and m.group(2) not in "Uw":
            names.append(m.group(1))
    return names


def check(entries, exported, outside):
    unexpected = []
    for text in sorted(set(exported)):
        symbol = Symbol(text)
        owners = [e for e in entries if e.matches(symbol)]
        for entry in owners:
            entry.matched.append(symbol)
        if any(e.kind != "visible" for e in owners):
            continue
        if outside is not None and (owners or
                text in outside or symbol.is_standard() or symbol.is_outside_scope()):
            continue
        unexpected.append(text)
    missing = [m for e in entries for m in e.missing()]
    for text in missing:
        print(f"not exported: {text}", file=sys.stderr)
    for text in unexpected:
        print(f"exported but not listed: {text}", file=sys.stderr)
    return not missing and not unexpected


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", required=True)
    parser.add_argument("--dll")
    parser.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    parser.add_argument("--cxxfilt", default="c++filt")
    parser.add_argument("--so")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--outside", nargs="*", default=[])
    parser.add_argument("--symbols")
    parser.add_argument("--outside-symbols")
    parser.add_argument("--dump", help="also write the exported names here, one a line")
    parser.add_argument("--dump-outside", help="also write the outside libraries' names here")
    args = parser.parse_args()

    entries = read_list(args.list)
    outside = None
    if args.dll:
        exported = dll_exports(args.dll, args.objdump, args.cxxfilt)
        what = args.dll
    elif args.so:
        exported = nm_defined(args.nm, args.so, dynamic=True)
        outside = {n for archive in args.outside for n in nm_defined(args.nm, archive, False)}
        what = args.so
    elif args.symbols:
        with open(args.symbols, encoding="utf-8") as f:
            exported = [line.rstrip("\n") for line in f if line.strip()]
        if args.outside_symbols:
            with open(args.outside_symbols, encoding="utf-8") as f:
                outside = {line.rstrip("\n") for line in f if line.strip()}
        what = args.symbols
    else:
        parser.error("one of --dll, --so, --symbols is needed")

    if args.dump:
        with open(args.dump, "w", encoding="utf-8") as f:
            f.writelines(f"{text}\n" for text in sorted(set(exported)))
    if args.dump_outside and outside is not None:
        with open(args.dump_outside, "w", encoding="utf-8") as f:
            f.writelines(f"{text}\n" for text in sorted(outside))
    if not check(entries, exported, outside):
        print(f"{what}: its exports differ from {args.list}", file=sys.stderr)
        return 1
    print(f"{what}: {len(set(exported))} exported names, as {args.list} lists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
