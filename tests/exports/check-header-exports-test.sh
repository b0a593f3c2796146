#!/usr/bin/env bash
# check-header-exports.py on the built libraries: it passes on the installed headers as they
# are, and fails, naming the function, once one more header declares a function that no
# library exports.
#   check-header-exports-test.sh CHECK_ARGS...   (the arguments check-header-exports.py takes)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=("${PYTHON3:-python3}" "$here/check-header-exports.py")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"${check[@]}" "$@" >/dev/null || { echo "FAIL the installed headers as they are do not pass"; exit 1; }
echo "ok   the installed headers pass"

mkdir -p "$work/extra"
printf '#pragma once\nnamespace extra {\nvoid NotInTheLibrary(int n);\ninline void Defined() {}\n}\n' \
  >"$work/extra/Declared.h"
source_dir=""
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --source) source_dir=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
mapfile -t headers < <("${PYTHON3:-python3}" "$here/../install/public_headers.py" "$source_dir")
rc=0
out=$("${check[@]}" "${args[@]}" --include "$work" --headers "${headers[@]}" extra/Declared.h 2>&1) || rc=$?
if [ "$rc" -ne 1 ] || ! grep -qF "declared in extra/Declared.h but exported by no installed library: extra::NotInTheLibrary" <<<"$out" ||
  grep -qF "Defined" <<<"$out"; then
  echo "FAIL an unexported declaration: exit $rc, output:"
  echo "$out"
  exit 1
fi
echo "ok   an unexported declaration is named"
