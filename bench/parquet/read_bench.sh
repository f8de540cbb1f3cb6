#!/usr/bin/env bash
# Reading a 10,000,000-row Parquet file (int64, double, double, text of 100 distinct values;
# snappy; written by DuckDB) into vectors: our `tavelin read` against DuckDB materialising every
# column in memory, side by side, each as a whole process. Prints medians and ratios.
#   bench/parquet/read_bench.sh [RUNS]     (build/tavelin must exist)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
runs="${1:-5}"
tavelin="$here/build/tavelin"
export NODE_PATH="${TAVELIN_NODE_MODULES:-$here/tests/interop/node/node_modules}"
work="${BENCH_DIR:-/tmp/tavelin_bench_parquet}"
mkdir -p "$work"
file="$work/read_10m.parquet"

if [ ! -f "$file" ]; then
  node -e "
    const { DuckDBInstance } = require('@duckdb/node-api');
    (async () => {
      const c = await (await DuckDBInstance.create(':memory:')).connect();
      await c.run(\`COPY (SELECT i::BIGINT AS id, random() AS x, random() * 1000 - 500 AS y,
                          'sensor_' || (hash(i) % 100)::VARCHAR AS name FROM range(10000000) r(i))
                   TO '$file' (FORMAT PARQUET, COMPRESSION snappy)\`);
    })();"
fi
cat > "$work/duckdb_read.cjs" <<'JS'
const { DuckDBInstance } = require('@duckdb/node-api');
(async () => {
  const c = await (await DuckDBInstance.create(':memory:')).connect();
  const t0 = process.hrtime.bigint();
  await c.run(`CREATE TABLE t AS SELECT * FROM read_parquet('${process.argv[2]}')`);
  const t1 = process.hrtime.bigint();
  console.error(`duckdb query ${(Number(t1 - t0) / 1e9).toFixed(3)}`);
})();
JS

measure() {  # prints "seconds peak_kb cpu_seconds"
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" > /dev/null 2> "$work/err.txt" || { cat "$work/err.txt"; exit 1; }
  awk '{print $1, $2, $3 + $4}' "$work/time.txt"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

: > "$work/ours.txt"; : > "$work/duck.txt"
for ((i = 0; i < runs; i++)); do
  measure "$tavelin" read --max-names 0 "$file" >> "$work/ours.txt"
  measure node "$work/duckdb_read.cjs" "$file" >> "$work/duck.txt"
done
ours_t=$(cut -d' ' -f1 "$work/ours.txt" | median); ours_m=$(cut -d' ' -f2 "$work/ours.txt" | median)
duck_t=$(cut -d' ' -f1 "$work/duck.txt" | median); duck_m=$(cut -d' ' -f2 "$work/duck.txt" | median)
ours_c=$(cut -d' ' -f3 "$work/ours.txt" | median); duck_c=$(cut -d' ' -f3 "$work/duck.txt" | median)
# Decoded data: three 8-byte columns plus one generic value (112 bytes, short text inline) per row.
decoded_mb=$(awk 'BEGIN {print 10000000 * (8 * 3 + 112) / 1048576}')
echo "file: $(du -h "$file" | cut -f1)  runs: $runs"
printf "tavelin read : %6.2f s wall  %6.2f s cpu  peak %7.0f MB\n" "$ours_t" "$ours_c" "$(awk "BEGIN {print $ours_m / 1024}")"
printf "duckdb       : %6.2f s wall  %6.2f s cpu  peak %7.0f MB\n" "$duck_t" "$duck_c" "$(awk "BEGIN {print $duck_m / 1024}")"
printf "wall ratio (ours / duckdb): %.2f   cpu ratio: %.2f\n" "$(awk "BEGIN {print $ours_t / $duck_t}")" "$(awk "BEGIN {print $ours_c / $duck_c}")"
printf "peak memory / decoded data (%.0f MB): %.2f\n" "$decoded_mb" "$(awk "BEGIN {print $ours_m / 1024 / $decoded_mb}")"
