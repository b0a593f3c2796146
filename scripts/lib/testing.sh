#!/usr/bin/env bash
# Sourced by scripts/test and scripts/test-windows, never run alone: the totals of the final
# line "tests: N passed, N failed, N skipped", how a ctest run adds to them, and the Windows
# run (the windows preset's tests under Wine in a throwaway prefix, then the cross-system
# test). Expects the caller's working directory to be the tree's root.

qx_passed=0
qx_failed=0
qx_skipped=0
qx_tmp=$(mktemp -d "${TMPDIR:-/tmp}/qx-test.XXXXXX")

# Stops the throwaway prefix's wineserver (only that prefix's: WINEPREFIX names it) and
# removes the scratch files. The callers install it as their EXIT trap.
qx_cleanup() {
  if [ -n "${WINEPREFIX:-}" ] && [ "${WINEPREFIX#"$qx_tmp"/}" != "${WINEPREFIX}" ]; then
    wineserver -k >/dev/null 2>&1 || true
  fi
  rm -rf "$qx_tmp"
}

# qx_count NAME LOG RC: adds the ctest output in LOG, of a ctest that exited RC, to the
# totals. No summary line ("100% tests passed, 0 tests failed out of 387") counts as one
# failure, and so does a non-zero exit with no failed test (a discovery that failed, say).
# Skipped tests are those ctest lists as "(Skipped)" among the tests that did not run.
qx_count() {
  local name=$1 log=$2 rc=$3 line total bad skip
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "=== ${name}: ctest printed no summary (exit ${rc})"
    qx_failed=$((qx_failed + 1))
    return 0
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  if [ "$bad" -eq 0 ] && [ "$rc" -ne 0 ]; then bad=1; fi
  skip=$(grep -cE '^[[:space:]]+[0-9]+ - .*\(Skipped\)$' "$log" || true)
  qx_passed=$((qx_passed + total - bad - skip))
  qx_failed=$((qx_failed + bad))
  qx_skipped=$((qx_skipped + skip))
}

# qx_ctest PRESET JOBS [ctest options]: runs the preset's tests; a failing test does not end
# the caller (every preset runs and the totals count it).
qx_ctest() {
  local preset=$1 jobs=$2 log rc=0
  shift 2
  log=$qx_tmp/ctest-${preset}.log
  echo "=== preset ${preset}: test"
  ctest --preset "${preset}" -j "${jobs}" "$@" >"$log" 2>&1 || rc=$?
  cat "$log"
  qx_count "preset ${preset}" "$log" "$rc"
}

# A Wine prefix of its own under the scratch folder, with Wine's null graphics driver (the
# hidden windows of the message loops need no display) and no debugger on a crash (a
# crashing test ends at once instead of waiting in winedbg until its timeout). The Mono and
# Gecko installers are never offered.
qx_wine_prefix() {
  export WINEPREFIX=$qx_tmp/wine
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  echo "=== preset windows: Wine prefix"
  wineboot -i >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d false /f >/dev/null 2>&1
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 1 /f >/dev/null 2>&1
  wineserver -w
  # Wine starts its background programs (services.exe, and explorer.exe for the desktop of
  # the hidden windows) from the first program that needs them, and they keep that program's
  # standard output open until they end: ctest then waits for them, not for the test, until
  # the test's timeout. A program that holds the desktop for the whole run (Wine's notepad,
  # invisible with the null driver) starts them here, with no output of ours, and keeps them
  # up; the prefix's wineserver -k ends it.
  wine notepad </dev/null >/dev/null 2>&1 &
  local waited=0
  until qx_wine_runs 'explorer.exe'; do
    if [ "$waited" -ge 300 ]; then
      echo "=== preset windows: Wine's desktop did not start within 30 s"
      return 0
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# qx_wine_runs NAME: a program of this prefix (WINEPREFIX in its environment) whose command
# line holds NAME runs. Other prefixes on the machine (other users' runs) do not count.
qx_wine_runs() {
  local proc
  for proc in /proc/[0-9]*; do
    if grep -qzxF "WINEPREFIX=${WINEPREFIX}" "$proc/environ" 2>/dev/null &&
      grep -qaF "$1" "$proc/cmdline" 2>/dev/null; then
      return 0
    fi
  done
  return 1
}

# qx_windows JOBS: builds the windows preset (scripts/setup-deps windows has run), runs its
# tests under Wine, then scripts/e2e-windows, which counts as one test. The Linux qxmp-client
# of that test comes from the default preset: when that preset is built already only the
# client's target is checked, nothing is configured again.
qx_windows() {
  local jobs=$1
  [ "$jobs" -gt 6 ] && jobs=6
  echo "=== preset windows: configure and build"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "${jobs}"
  qx_wine_prefix
  # Wine now and then fails to start a test program (exit 1 in milliseconds, no output at
  # all); a failing test runs once more, and fails the run only if it fails again. The same
  # tests run without a second try in the Linux presets.
  qx_ctest windows "${jobs}" --repeat until-pass:2

  echo "=== cross-system: Linux qxmp-client against qxmp-host.exe under Wine"
  [ -f build/default/CMakeCache.txt ] || cmake --preset default >/dev/null
  cmake --build --preset default --target qxmp-client -j "${jobs}" >/dev/null
  if scripts/e2e-windows; then
    qx_passed=$((qx_passed + 1))
  else
    qx_failed=$((qx_failed + 1))
  fi
}

# qx_took NAME START: notes for the "times:" line how long NAME took since START ($SECONDS).
qx_times=()
qx_took() {
  qx_times+=("${1} $((SECONDS - $2))s")
}

qx_summary() {
  [ ${#qx_times[@]} -eq 0 ] || echo "times: ${qx_times[*]}"
  echo "tests: ${qx_passed} passed, ${qx_failed} failed, ${qx_skipped} skipped"
}
