#!/usr/bin/env bash
# scripts/check-layers on copies of src/: clean as it is, and failing, with the line that
# names the fault, on an include that reaches upward, on a file of no layer, on layers that
# use each other in a circle, and (on a copy of the project) on a target that links a layer
# its layer does not use or does not link one it does.
#   check-layers-test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
check="${source_dir}/scripts/check-layers"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh() {
  rm -rf "${work}/src"
  cp -r "${source_dir}/src" "${work}/src"
}

# expect_fault NAME TEXT: the check fails and prints TEXT.
expect_fault() {
  local out rc=0
  out=$("$check" "${work}/src" 2>&1) || rc=$?
  if [ "$rc" -ne 1 ] || ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL $1: exit ${rc}, wanted 1 and \"$2\"; output:"
    echo "$out"
    exit 1
  fi
  echo "ok   $1"
}

fresh
"$check" "${work}/src" >/dev/null || { echo "FAIL the tree as it is does not pass"; exit 1; }
echo "ok   the tree as it is passes"

fresh
echo '#include "netinfo/QXNetcomSDK.h"' >>"${work}/src/mcu/McuReport.h"
expect_fault "MCU code including the SDK worker" \
  "layer mcu includes netinfo/QXNetcomSDK.h of layer netinfo, which it does not use"

fresh
echo '#include "session/QXMediaPlaySession.h"' >>"${work}/src/netinfo/NetworkInfo.cpp"
expect_fault "the network record including the session" \
  "layer base includes session/QXMediaPlaySession.h of layer session"

fresh
echo '#include "session/QXFrameLogger.h"' >>"${work}/src/airplay/QXMediaAirPlayServer.cpp"
expect_fault "AirPlay reaching past the session contracts" \
  "layer airplay includes session/QXFrameLogger.h of layer session"

fresh
: >"${work}/src/Stray.h"
expect_fault "a file of no layer" "src/Stray.h: belongs to no layer"

fresh
sed -i 's/^layer mcu QXMcu uses base$/layer mcu QXMcu uses base netcom/' "${work}/src/layers.txt"
expect_fault "layers in a circle" "the layers form a cycle"

# The targets' links, on a copy of the project that CMake can configure.
project="${work}/project"
fresh_project() {
  rm -rf "$project"
  mkdir -p "$project"
  cp -r "${source_dir}/CMakeLists.txt" "${source_dir}/cmake" "${source_dir}/src" \
    "${source_dir}/apps" "$project/"
}
expect_project_fault() {
  local out rc=0
  out=$("$check" "${project}/src" 2>&1) || rc=$?
  if [ "$rc" -ne 1 ] || ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL $1: exit ${rc}, wanted 1 and \"$2\"; output:"
    echo "$out"
    exit 1
  fi
  echo "ok   $1"
}

fresh_project
"$check" "${project}/src" | grep -qF "no include and no target link crosses" ||
  { echo "FAIL the project as it is does not pass the link check"; exit 1; }
echo "ok   the project's links as they are pass"

fresh_project
sed -i 's/^target_link_libraries(QXMcu PUBLIC QXMediaPlayBase)$/target_link_libraries(QXMcu PUBLIC QXMediaPlayBase QXMediaAirPlayService)/' \
  "${project}/src/CMakeLists.txt"
expect_project_fault "the MCU target linking a layer it does not use" \
  "CMake: QXMcu links QXMediaAirPlayService of layer airplay, which layer mcu does not use"

fresh_project
sed -i 's/^target_link_libraries(QXNetcom PUBLIC QXMcu)$/target_link_libraries(QXNetcom PUBLIC QXMediaPlayBase)/' \
  "${project}/src/CMakeLists.txt"
expect_project_fault "a declared use the target does not link" \
  "CMake: layer netcom uses mcu, but QXNetcom does not link QXMcu"
