#!/bin/bash
# One harness for a bounded time over a scratch copy of its seeds: the repository's corpus only
# changes by hand. Usage: run-bounded.sh <harness-binary> <fuzz-dir> <name> <seconds>
set -euo pipefail
binary=$1 dir=$2 name=$3 seconds=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/corpus"
cp "$dir/corpus/$name/"* "$scratch/corpus/" 2>/dev/null || true
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$scratch/")
[ -f "$dir/dict/$name.dict" ] && args+=(-dict="$dir/dict/$name.dict")
status=0
"$binary" "${args[@]}" "$scratch/corpus" || status=$?
if [ $status -ne 0 ]; then
  for crash in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
    [ -f "$crash" ] && { echo "failing input ($crash), base64:"; base64 -w0 "$crash"; echo; }
  done
fi
exit $status
