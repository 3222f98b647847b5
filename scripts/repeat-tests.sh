#!/bin/bash
# Runs test programs of a built tree again and again to find faults that show once in many runs
# (a crash at exit, a race), each run in the headless desktop, and counts how each run ended.
#   scripts/repeat-tests.sh BUILD_DIR RUNS [-j JOBS] TEST...
# JOBS copies run side by side (default 2), so the tests load each other as a busy machine
# would. The log of every failed run is kept under $REPEAT_LOGS (default /tmp/vornell-repeat).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = --inside ]; then
  shift
  build=$1 runs=$2 jobs=$3 logs=$4; shift 4
  one() {  # test, run number
    local test=$1 n=$2 log=$logs/$1.$2.log rc
    (cd "$build/tests" && QT_QPA_PLATFORM=offscreen timeout 300 "./$test" >"$log" 2>&1)
    rc=$?
    if [ $rc -eq 0 ]; then rm -f "$log"; echo "$test ok"; else echo "$test rc=$rc"; fi
  }
  export -f one
  export build logs
  for test in "$@"; do
    for n in $(seq "$runs"); do echo "$test $n"; done
  done | xargs -P "$jobs" -n 2 bash -c 'one "$0" "$1"' | sort | uniq -c
  exit 0
fi

[ $# -ge 3 ] || { echo "usage: $0 BUILD_DIR RUNS [-j JOBS] TEST..." >&2; exit 2; }
build=$(cd "$1" && pwd) runs=$2; shift 2
jobs=2
if [ "${1:-}" = -j ]; then jobs=$2; shift 2; fi
logs=${REPEAT_LOGS:-/tmp/vornell-repeat}
mkdir -p "$logs"
echo "$runs runs of each of: $*  ($jobs at a time; failed runs' logs in $logs)"
bash "$here/headless.sh" bash "$here/repeat-tests.sh" --inside "$build" "$runs" "$jobs" "$logs" "$@"
