#!/usr/bin/env bash
# Analysis of generated CM sessions of 100,000 and 1,000,000 orders, with and without the pacing
# sleeps; each analysis runs in a process of its own (peak RSS).
#   bench/analysis.sh [BUILD_DIR] [ORDERS...]     (BUILD_DIR default build-rel, a Release build)
set -euo pipefail
build=${1:-build-rel}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
tool="$build/bin/bench_analysis"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for orders in "${sizes[@]}"; do
  rm -rf "$work/day"
  "$tool" generate "$work/day" "$orders"
  for pace in 0 1; do
    rm -rf "$work/day/out"
    "$tool" analyse "$work/day" "$pace"
  done
done
