#!/usr/bin/env python3
"""Every function that the installed headers declare and do not define must be exported by
one of the installed libraries: a host that calls it would otherwise not link.

  check-header-exports.py --source SOURCE_DIR --include DIR... \\
      (--so LIB... --nm NM | --dll DLL... --objdump OBJDUMP) [--target TRIPLE --mingw-cxx CXX]

The installed headers are those tests/install/public_headers.py lists for SOURCE_DIR (or
--headers H...); --include gives the folders they are found in (src/ and the generated one).

The declarations come from clang's syntax tree of one file that includes every installed
header (clang++ -Xclang -ast-dump=json): functions, members, constructors and destructors
declared in those headers without a body, not pure, defaulted, deleted, nor part of a template
(the export list checks the template instances the library exports). Their mangled names are
looked up among the dynamic symbols of the shared libraries (nm -D --defined-only) or the
export tables of the DLLs (objdump -p). For the Windows build clang compiles for the mingw
target with the mingw g++'s own libstdc++ headers (--target, --mingw-cxx). Exit status 1,
naming each missing function and the header that declares it.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts", "lib"))
from mingw_headers import mingw_libstdcxx  # noqa: E402

SKIP_KINDS = ("ClassTemplateDecl", "FunctionTemplateDecl", "ClassTemplatePartialSpecializationDecl",
              "TypeAliasTemplateDecl", "VarTemplateDecl")
FUNCTION_KINDS = ("FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl",
                  "CXXConversionDecl")


def run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"check-header-exports: {' '.join(command[:3])} ... failed:\n{result.stderr}")
    return result.stdout


def syntax_tree(args):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as tu:
        for header in args.headers:
            tu.write(f'#include "{header}"\n')
    command = ["clang++", "-std=c++17", "-fsyntax-only", "-Xclang", "-ast-dump=json"]
    if args.target:
        command += [f"--target={args.target}", f"--sysroot=/usr/{args.target}", "-nostdinc++"]
        command += mingw_libstdcxx(args.mingw_cxx)
    for folder in args.include:
        command += ["-I", folder]
    try:
        return json.loads(run(command + [tu.name]))
    finally:
        os.unlink(tu.name)


def declared(tree, folders):
    """{mangled name: (header, qualified name)} of the functions the headers declare only."""
    folders = [os.path.realpath(f) + os.sep for f in folders]
    bodies, decls = set(), {}
    # clang writes a location's file only where it changes, in document order.
    state = {"file": ""}

    def place(node):
        for loc in (node.get("loc", {}), node.get("loc", {}).get("expansionLoc", {})):
            if "file" in loc:
                state["file"] = loc["file"]
        return state["file"]

    # The members a class template defines in its body, by template: an instance's copies of
    # them are inline too (clang's tree gives the instance's members without their bodies).
    inline_in_template = {}

    def walk(node, scope, in_template, inline_names=frozenset()):
        kind = node.get("kind", "")
        where = place(node)
        name = node.get("name", "")
        if kind == "ClassTemplateDecl":
            for pattern in node.get("inner", []):
                if pattern.get("kind") == "CXXRecordDecl":
                    # The pattern's constructors and destructor are named with <T>.
                    inline_in_template[name] = {
                        re.sub(r"<.*>$", "", m.get("name", "")) for m in pattern.get("inner", [])
                        if m.get("inline") or m.get("explicitlyDefaulted")
                        or any(c.get("kind") == "CompoundStmt" for c in m.get("inner", []))}
        if kind == "ClassTemplateSpecializationDecl":
            inline_names = frozenset(inline_in_template.get(name, ()))
        elif kind in SKIP_KINDS:
            in_template = True
        if kind in FUNCTION_KINDS and name in inline_names:
            return
        if kind in FUNCTION_KINDS and not in_template and not node.get("isImplicit"):
            mangled = node.get("mangledName")
            has_body = any(c.get("kind") == "CompoundStmt" for c in node.get("inner", []))
            if mangled and (has_body or node.get("inline") or node.get("explicitlyDefaulted")
                            or node.get("explicitlyDeleted") or node.get("constexpr")):
                bodies.add(mangled)
            elif mangled and not node.get("pure"):
                real = os.path.realpath(where) if where else ""
                for folder in folders:
                    if real.startswith(folder):
                        decls.setdefault(mangled, (real[len(folder):], "::".join(scope + [name])))
        inner_scope = scope + [name] if kind in ("NamespaceDecl", "CXXRecordDecl") and name else scope
        if kind == "ClassTemplateSpecializationDecl":
            inner_scope = scope + [name]
        for child in node.get("inner", []):
            walk(child, inner_scope, in_template, inline_names)

    walk(tree, [], False)
    return {m: d for m, d in decls.items() if m not in bodies}


def exported(args):
    names = set()
    if args.so:
        for lib in args.so:
            for line in run([args.nm, "-D", "--defined-only", lib]).splitlines():
                parts = line.split()
                if len(parts) >= 3:
                    names.add(parts[2].split("@")[0])
    for dll in args.dll or []:
        inside = False
        for line in run([args.objdump, "-p", dll]).splitlines():
            if "[Ordinal/Name Pointer] Table" in line:
                inside = True
            elif inside:
                m = re.match(r"\s*\[\s*\d+\]\s+(?:\+base\[\s*\d+\]\s+\w+\s+)?(\S+)", line)
                if m:
                    names.add(m.group(1))
                elif line.strip():
                    inside = False
    return names


def alternatives(mangled):
    """The names a compiler may emit for one declaration: constructors and destructors come
    as complete (C1, D1) and base-object (C2, D2) variants, either of which may be the one
    emitted when the two are the same."""
    out = {mangled}
    for a, b in (("C1E", "C2E"), ("C2E", "C1E"), ("D1E", "D2E"), ("D2E", "D1E")):
        if a in mangled:
            out.add(mangled.replace(a, b))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--include", action="append", required=True)
    p.add_argument("--headers", nargs="+")
    p.add_argument("--source")
    p.add_argument("--so", nargs="+")
    p.add_argument("--nm")
    p.add_argument("--dll", nargs="+")
    p.add_argument("--objdump")
    p.add_argument("--target")
    p.add_argument("--mingw-cxx")
    args = p.parse_args()
    if not args.headers:
        lister = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "install",
                              "public_headers.py")
        args.headers = run([sys.executable, lister, args.source]).split()

    decls = declared(syntax_tree(args), args.include)
    if not decls:
        sys.exit("check-header-exports: the headers declare no function (the syntax tree was not read)")
    names = exported(args)
    missing = sorted((header, qualified, mangled) for mangled, (header, qualified) in decls.items()
                     if not alternatives(mangled) & names)
    for header, qualified, mangled in missing:
        print(f"declared in {header} but exported by no installed library: {qualified} ({mangled})",
              file=sys.stderr)
    print(f"check-header-exports: {len(decls)} functions declared, {len(missing)} not exported")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
