#!/usr/bin/env bash
# How scripts/lib/testing.sh turns ctest's output into the totals of the final line
# "tests: N passed, N failed, N skipped": for each kind of ctest ending, the totals it adds,
# and that the totals of several runs add up.
#   testing-lib-test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
# shellcheck source=../../scripts/lib/testing.sh
source scripts/lib/testing.sh
trap qx_cleanup EXIT
log=$qx_tmp/case.log

failures=0
# expect NAME RC "PASSED FAILED SKIPPED" CTEST-OUTPUT: the totals after counting that output
# alone, as a ctest that exited RC printed it.
expect() {
  local name=$1 rc=$2 want=$3 got
  printf '%s\n' "$4" >"$log"
  qx_passed=0 qx_failed=0 qx_skipped=0
  qx_count "$name" "$log" "$rc" >/dev/null
  got="${qx_passed} ${qx_failed} ${qx_skipped}"
  if [ "$got" = "$want" ]; then
    echo "ok   ${name}"
  else
    echo "FAIL ${name}: got ${got}, wanted ${want}"
    failures=$((failures + 1))
  fi
}

expect "all passed" 0 "3 0 0" "$(cat <<'OUT'
1/3 Test #1: A.One ....   Passed    0.01 sec
2/3 Test #2: A.Two ....   Passed    0.01 sec
3/3 Test #3: A.Three ..   Passed    0.01 sec

100% tests passed, 0 tests failed out of 3

Total Test time (real) =   0.05 sec
OUT
)"

expect "skipped tests are neither passed nor failed" 0 "2 0 2" "$(cat <<'OUT'
100% tests passed, 0 tests failed out of 4

Total Test time (real) =   0.05 sec

The following tests did not run:
	  2 - ThreadCheckerDeathTest.ACheckFromAnotherThreadAborts (Skipped)
	 68 - LinuxHidDevices.RealHidrawNodesOpenForQueryThroughSetupApi (Skipped)
OUT
)"

expect "failures, timeouts and skips together" 8 "2 3 1" "$(cat <<'OUT'
50% tests passed, 3 tests failed out of 6

The following tests did not run:
	 91 - CoreText.ConversionTable (Skipped)

The following tests FAILED:
	  1 - ThreadCheckerDeathTest.ACheckFromAnotherThreadAborts (Timeout)
	 75 - CoreTimers.TimerIsLowestPriorityAndNeverPilesUp (Failed)
	175 - NetcomService.DestroyWhileServiceThreadRunsStartupCallback (Timeout)
Errors while running CTest
OUT
)"

# A test that names "(Skipped)" in its own output is no skipped test.
expect "a test's own text is not ctest's list" 0 "1 0 0" "$(cat <<'OUT'
[  SKIPPED ] Foo.Bar (Skipped)
100% tests passed, 0 tests failed out of 1
OUT
)"

expect "no summary: one failure" 0 "0 1 0" "No tests were found!!!"
expect "a build or discovery error before any test: one failure" 8 "0 1 0" \
  "CMake Error at test_platform[1]_include.cmake:5 (if): Error running test executable."
expect "non-zero exit with no failed test still fails" 8 "4 1 0" \
  "100% tests passed, 0 tests failed out of 5"

# Several runs (the presets, then Windows) add to one set of totals.
qx_passed=0 qx_failed=0 qx_skipped=0
printf '%s\n' "100% tests passed, 0 tests failed out of 10" "The following tests did not run:" \
  "	  3 - A.B (Skipped)" >"$log"
qx_count first "$log" 0
printf '%s\n' "80% tests passed, 1 tests failed out of 5" >"$log"
qx_count second "$log" 8
line=$(qx_summary)
if [ "$line" = "tests: 13 passed, 1 failed, 1 skipped" ]; then
  echo "ok   totals of two runs"
else
  echo "FAIL totals of two runs: ${line}"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
