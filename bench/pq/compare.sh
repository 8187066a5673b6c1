#!/usr/bin/env bash
# ML-KEM-768 key generation, encapsulation and decapsulation, ours beside
# @noble/post-quantum's, in one run on one machine.
#   bash bench/pq/compare.sh [build dir, configured with -DNEVRIK_BENCH=ON]
# The npm package (pinned by package-lock.json here) goes into <build>/noble.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/bench}
cmake --build "$build" --target pq_bench
mkdir -p "$build/noble"
cp "$here/package.json" "$here/package-lock.json" "$build/noble/"
npm ci --prefix "$build/noble" --no-audit --no-fund >/dev/null
"$build/bench/pq/pq_bench" --benchmark_filter=MlKem --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
node "$here/noble_bench.mjs" "$build/noble/node_modules"
