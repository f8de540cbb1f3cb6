#!/usr/bin/env bash
# CSV text columns, each run a whole process, the peer alternating with ours in one run:
#   read    : `tavelin read` against pandas.read_csv on 1,000,000 rows x 8 columns, 3 of them text;
#   parquet : `tavelin convert` to Parquet against DuckDB's COPY ... TO (FORMAT PARQUET), same file;
#   mat     : `tavelin convert` to MAT of 3,000,000 rows with one text column against the same
#             rows without it (the text should cost what its bytes cost, not a value per cell);
#             also uncompressed, which leaves out deflating the much larger cells.
# With TAVELIN_OLD set (an earlier build), the numeric read and the numeric CSV -> MAT are paired
# old against new, so that no numeric case gets slower unnoticed.
# Prints median wall and CPU seconds, peak memory and the ratios.
#   bench/csv/text_bench.sh [RUNS]       (build/tavelin must exist; TAVELIN=... for another binary)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
runs="${1:-5}"
tavelin="${TAVELIN:-$here/build/tavelin}"
old="${TAVELIN_OLD:-}"
export NODE_PATH="${TAVELIN_NODE_MODULES:-$here/tests/interop/node/node_modules}"
py=/usr/bin/python3
work="${BENCH_DIR:-/tmp/tavelin_bench_csvtext}"
mkdir -p "$work"
for kind in mixed one_text numeric; do
  [ -f "$work/$kind.csv" ] || "$py" "$here/bench/csv/make_text_input.py" "$kind" "$work/$kind.csv"
done
[ -f "$work/numeric8.csv" ] || "$py" "$here/bench/csv/make_input.py" "$work/numeric8.csv"

cat > "$work/pandas_read.py" <<'PY'
import sys
import pandas as pd
pd.read_csv(sys.argv[1])
PY
cat > "$work/duckdb_copy.cjs" <<'JS'
const { DuckDBInstance } = require('@duckdb/node-api');
(async () => {
  const c = await (await DuckDBInstance.create(':memory:')).connect();
  await c.run(`COPY (SELECT * FROM read_csv('${process.argv[2]}')) TO '${process.argv[3]}' (FORMAT PARQUET)`);
})();
JS
measure() {  # appends "seconds peak_kb cpu_seconds" to $1
  local out="$1"
  shift
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" > /dev/null 2> "$work/err.txt" || { cat "$work/err.txt"; exit 1; }
  awk '{print $1, $2, $3 + $4}' "$work/time.txt" >> "$out"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
figures() {  # label file.txt [decoded_mb]
  local t m c
  t=$(cut -d' ' -f1 "$2" | median); m=$(cut -d' ' -f2 "$2" | median); c=$(cut -d' ' -f3 "$2" | median)
  printf "%-22s %7.2f s wall %7.2f s cpu  peak %6.0f MB" "$1" "$t" "$c" "$(awk "BEGIN {print $m / 1024}")"
  [ -n "${3:-}" ] && printf " (%.2f x decoded)" "$(awk "BEGIN {print $m / 1024 / $3}")"
  echo
}
ratio() { awk "BEGIN {printf \"%.2f\", $(cut -d' ' -f1 "$1" | median) / $(cut -d' ' -f1 "$2" | median)}"; }

# Decoded size of the one-text table: four float64 columns, the texts' bytes, an 8-byte offset
# and a validity byte per row.
rows=$(($(wc -l < "$work/one_text.csv") - 1))
text_bytes=$(awk -F, 'NR > 1 {n += length($5)} END {print n}' "$work/one_text.csv")
decoded_mb=$(awk "BEGIN {print ($rows * (4 * 8 + 8 + 1) + $text_bytes) / 1048576}")
numeric_mb=$(awk "BEGIN {print $rows * 4 * 8 / 1048576}")

files=(read_ours read_pandas pq_ours pq_duck mat_text mat_numeric raw_text raw_numeric old_read new_read old_mat new_mat)
for f in "${files[@]}"; do : > "$work/$f.txt"; done
cat "$work"/*.csv > /dev/null  # the page cache holds every input
for ((i = 0; i < runs; i++)); do
  measure "$work/read_ours.txt" "$tavelin" read --max-names 0 "$work/mixed.csv"
  measure "$work/read_pandas.txt" "$py" "$work/pandas_read.py" "$work/mixed.csv"
  measure "$work/pq_ours.txt" "$tavelin" convert --quiet "$work/mixed.csv" "$work/ours.parquet"
  measure "$work/pq_duck.txt" node "$work/duckdb_copy.cjs" "$work/mixed.csv" "$work/duck.parquet"
  measure "$work/mat_text.txt" "$tavelin" convert --quiet "$work/one_text.csv" "$work/one_text.mat"
  measure "$work/mat_numeric.txt" "$tavelin" convert --quiet "$work/numeric.csv" "$work/numeric.mat"
  measure "$work/raw_text.txt" "$tavelin" convert --quiet --compression none "$work/one_text.csv" "$work/one_text.mat"
  measure "$work/raw_numeric.txt" "$tavelin" convert --quiet --compression none "$work/numeric.csv" "$work/numeric.mat"
  if [ -n "$old" ]; then
    measure "$work/old_read.txt" "$old" read --max-names 0 "$work/numeric8.csv"
    measure "$work/new_read.txt" "$tavelin" read --max-names 0 "$work/numeric8.csv"
    measure "$work/old_mat.txt" "$old" convert --quiet "$work/numeric.csv" "$work/numeric_old.mat"
    measure "$work/new_mat.txt" "$tavelin" convert --quiet "$work/numeric.csv" "$work/numeric.mat"
  fi
done
echo "runs: $runs; mixed.csv $(du -h "$work/mixed.csv" | cut -f1), one_text.csv $(du -h "$work/one_text.csv" | cut -f1)" \
  "($rows rows, decoded ${decoded_mb%.*} MB; without the text ${numeric_mb%.*} MB)"
figures "tavelin read" "$work/read_ours.txt"
figures "pandas.read_csv" "$work/read_pandas.txt"
echo "  read: pandas / ours = $(ratio "$work/read_pandas.txt" "$work/read_ours.txt")"
figures "tavelin -> parquet" "$work/pq_ours.txt"
figures "duckdb COPY" "$work/pq_duck.txt"
echo "  parquet: duckdb / ours = $(ratio "$work/pq_duck.txt" "$work/pq_ours.txt")"
figures "one text -> mat" "$work/mat_text.txt" "$decoded_mb"
figures "numeric only -> mat" "$work/mat_numeric.txt" "$numeric_mb"
echo "  mat: with text / without = $(ratio "$work/mat_text.txt" "$work/mat_numeric.txt")"
figures "one text -> mat, none" "$work/raw_text.txt" "$decoded_mb"
figures "numeric -> mat, none" "$work/raw_numeric.txt" "$numeric_mb"
echo "  uncompressed mat: with text / without = $(ratio "$work/raw_text.txt" "$work/raw_numeric.txt")"
if [ -n "$old" ]; then
  figures "old numeric read" "$work/old_read.txt"
  figures "new numeric read" "$work/new_read.txt"
  echo "  numeric read: new / old = $(ratio "$work/new_read.txt" "$work/old_read.txt")"
  figures "old numeric -> mat" "$work/old_mat.txt"
  figures "new numeric -> mat" "$work/new_mat.txt"
  echo "  numeric mat: new / old = $(ratio "$work/new_mat.txt" "$work/old_mat.txt")"
fi
