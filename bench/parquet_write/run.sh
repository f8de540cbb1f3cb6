#!/usr/bin/env bash
# Writing 10,000,000 rows x (int64, double, double, text of 100 distinct values) with snappy:
# our writer against DuckDB's COPY, side by side, 5 runs each alternating; prints the medians
# and the ratio ours/DuckDB (below 1: we are faster), and our peak memory over the data size.
#   bench/parquet_write/run.sh [BUILD_DIR] [ROWS] [CODEC]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
rows="${2:-10000000}"
codec="${3:-snappy}"
runs=5
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export NODE_PATH="$root/tests/interop/node/node_modules"
[ -d "$NODE_PATH/@duckdb/node-api" ] || (cd "$root/tests/interop/node" && npm ci --silent)
cmake --build "$build" --target bench_parquet_write >/dev/null

ours=() duck=() mem=()
for ((i = 0; i < runs; i++)); do
  line="$("$build/bench/parquet_write/bench_parquet_write" "$tmp/ours.parquet" "$rows" "$codec")"
  ours+=("$(sed -E 's/.*ours_write_s=([^ ]+).*/\1/' <<<"$line")")
  mem+=("$(sed -E 's/.*peak_over_data=([^ ]+).*/\1/' <<<"$line")")
  d="$(node "$here/bench_duckdb.js" "$tmp/duck.parquet" "$rows" "$codec")"
  duck+=("$(sed -E 's/.*duckdb_copy_s=([^ ]+).*/\1/' <<<"$d")")
  echo "run $((i + 1)): ours ${ours[-1]} s, duckdb ${duck[-1]} s, ours peak/data ${mem[-1]}  ($line)"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo="$(median "${ours[@]}")"
md="$(median "${duck[@]}")"
echo "rows=$rows codec=$codec"
echo "median ours   : $mo s  ($(stat -c %s "$tmp/ours.parquet") bytes)"
echo "median duckdb : $md s  ($(stat -c %s "$tmp/duck.parquet") bytes)"
echo "ratio ours/duckdb: $(awk -v a="$mo" -v b="$md" 'BEGIN {printf "%.2f", a / b}')"
echo "median ours peak/data: $(median "${mem[@]}")"
