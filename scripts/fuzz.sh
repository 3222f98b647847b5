#!/bin/bash
# Runs the libFuzzer harnesses (fuzz/fuzz_*.cpp) of the clang sanitised build, each for as long
# as asked, and prints the executions each reached.
#   scripts/fuzz.sh [seconds-per-harness] [harness...]     harness names without "fuzz_"
# The repository's seeds (fuzz/corpus/<harness>) are only read; new inputs and any failing input
# go under FUZZ_WORK (default build-fuzz/fuzz-work). FUZZ_RUNS=N also ends a harness after N
# executions.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    harnesses+=("${name#fuzz_}")
  done
fi

bash scripts/install-deps.sh --fuzz
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNELL_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
nice -n 10 cmake --build build-fuzz -j2 --target "${targets[@]}"

work=${FUZZ_WORK:-$root/build-fuzz/fuzz-work}
status=0
summary=()
for h in "${harnesses[@]}"; do
  dir=$work/$h
  mkdir -p "$dir/corpus" "$dir/artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$dir/artifacts/")
  [ -f "fuzz/dict/$h.dict" ] && args+=(-dict="fuzz/dict/$h.dict")
  [ -n "${FUZZ_RUNS:-}" ] && args+=(-runs="$FUZZ_RUNS")
  echo "== $h: $seconds s"
  result=ok
  # Short allocation stacks and a small quarantine triple the executions per second; rerun a
  # failing input with the default options for the full report.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:malloc_context_size=0:max_malloc_fill_size=0:quarantine_size_mb=16} \
    nice -n 10 "build-fuzz/fuzz/fuzz_$h" "${args[@]}" "$dir/corpus" "fuzz/corpus/$h" >"$dir/log" 2>&1 \
    || { result="FAILED (see $dir/log and $dir/artifacts)"; status=1; }
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$dir/log" | tail -1)
  summary+=("$(printf '%-18s %12s executions  %s' "$h" "${execs:-?}" "$result")")
  echo "${summary[-1]}"
done
echo "== executions per harness"
printf '%s\n' "${summary[@]}"
exit $status
