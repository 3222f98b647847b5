#!/usr/bin/env bash
# Builds the benchmarks optimised in their own build directory and runs the link latency bench.
# Usage: bench/run.sh [rings]   (default 1000)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target bench_link_latency vornell-devhub
"$build/bench/bench_link_latency" "$@"
