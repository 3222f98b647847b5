#!/usr/bin/env bash
# Builds the benchmarks optimised in their own build directory and runs them.
# Usage: bench/run.sh [rings]   (link bench: default 1000 rings; alarm bench: 200 live rings, then
# bursts of 10 to 10000 late events and a replay of 1000)
# The program bench (vornell against the floor program) takes 7-8 minutes, 5 of them idle.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNELL_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target bench_link_latency bench_alarm_latency bench_program bench_floor_tray \
  vornell vornell-devhub
"$build/bench/bench_link_latency" "$@"
# The alarm bench needs a session bus and a sound server.
bash "$root/scripts/headless.sh" "$build/bench/bench_alarm_latency"
# The real program against the floor program: start-up, ring to screen, idle memory and CPU.
bash "$root/scripts/headless.sh" "$build/bench/bench_program"
