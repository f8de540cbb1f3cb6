#!/usr/bin/env bash
# Text columns: a 10,000,000-row Parquet file (int64, double, double and a text column of 100
# distinct 10-character values; snappy; written by DuckDB), the peers side by side, alternating,
# each run as a whole process:
#   read  : `tavelin read` against DuckDB decoding every column (sums of the three numbers and
#           of the texts' lengths, so no column can be skipped);
#   hdf5  : `tavelin convert --to hdf5 --compression none` against DuckDB's decoding (the same
#           query) followed by h5py writing the same four columns, uncompressed and contiguous,
#           the text as fixed-width 10-byte strings (cheaper than the variable-length strings our
#           layout stores). Python has no DuckDB here, so the columns reach h5py as .npy files
#           made once from DuckDB's output before the runs; the peer's time is the sum of the
#           two processes, its peak the larger of the two.
# Prints median wall and CPU seconds, peak memory, the ratio and the peak beside the decoded size.
#   bench/parquet/text_bench.sh [RUNS]      (build/tavelin must exist; TAVELIN=... for another binary)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
runs="${1:-5}"
tavelin="${TAVELIN:-$here/build/tavelin}"
export NODE_PATH="${TAVELIN_NODE_MODULES:-$here/tests/interop/node/node_modules}"
work="${BENCH_DIR:-/tmp/tavelin_bench_text}"
mkdir -p "$work"
file="$work/text_10m.parquet"

if [ ! -f "$file" ]; then
  node -e "
    const { DuckDBInstance } = require('@duckdb/node-api');
    (async () => {
      const c = await (await DuckDBInstance.create(':memory:')).connect();
      await c.run(\`COPY (SELECT i::BIGINT AS id, random() AS x, random() * 1000 - 500 AS y,
                          'sensor_' || lpad((hash(i) % 100)::VARCHAR, 3, '0') AS name FROM range(10000000) r(i))
                   TO '$file' (FORMAT PARQUET, COMPRESSION snappy)\`);
    })();"
fi
cat > "$work/duckdb_read.cjs" <<'JS'
const { DuckDBInstance } = require('@duckdb/node-api');
(async () => {
  const c = await (await DuckDBInstance.create(':memory:')).connect();
  const r = await c.runAndReadAll(`SELECT sum(id), sum(x), sum(y), sum(length(name)), count(name)
                                   FROM read_parquet('${process.argv[2]}')`);
  if (r.getRows().length !== 1) process.exit(1);
})();
JS
# The columns as numpy arrays for h5py, made once (not timed): DuckDB writes CSV, pandas reads it.
if [ ! -f "$work/name.npy" ]; then
  node -e "
    const { DuckDBInstance } = require('@duckdb/node-api');
    (async () => {
      const c = await (await DuckDBInstance.create(':memory:')).connect();
      await c.run(\`COPY (SELECT * FROM read_parquet('$file')) TO '$work/cols.csv' (HEADER)\`);
    })();"
  /usr/bin/python3 -c "
import numpy as np, pandas as pd
d = pd.read_csv('$work/cols.csv', keep_default_na=False)
for n, t in (('id', np.int64), ('x', np.float64), ('y', np.float64)): np.save('$work/' + n + '.npy', d[n].to_numpy(t))
np.save('$work/name.npy', d['name'].to_numpy().astype('S10'))"
  rm -f "$work/cols.csv"
fi
cat > "$work/h5py_write.py" <<'PY'
import sys, numpy as np, h5py
with h5py.File(sys.argv[2], 'w') as f:
    g = f.create_group('variables')
    for n in ('id', 'x', 'y', 'name'):
        g.create_dataset(n, data=np.load(f'{sys.argv[1]}/{n}.npy'))
PY
cat > "$work/peer_h5.sh" <<SH
#!/bin/sh
set -e
export NODE_PATH="$NODE_PATH"
node "$work/duckdb_read.cjs" "$file"
/usr/bin/python3 "$work/h5py_write.py" "$work" "$work/peer.h5"
SH
chmod +x "$work/peer_h5.sh"
measure() {  # prints "seconds peak_kb cpu_seconds"
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" > /dev/null 2> "$work/err.txt" || { cat "$work/err.txt"; exit 1; }
  awk '{print $1, $2, $3 + $4}' "$work/time.txt"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
figures() {  # label file.txt: "wall cpu peak_mb"
  local t m c
  t=$(cut -d' ' -f1 "$2" | median); m=$(cut -d' ' -f2 "$2" | median); c=$(cut -d' ' -f3 "$2" | median)
  printf "%-14s %6.2f s wall %6.2f s cpu peak %6.0f MB (%.2f x decoded)\n" "$1" "$t" "$c" \
    "$(awk "BEGIN {print $m / 1024}")" "$(awk "BEGIN {print $m / 1024 / $decoded_mb}")"
}
ratio() { awk "BEGIN {printf \"%.2f\", $(cut -d' ' -f1 "$1" | median) / $(cut -d' ' -f1 "$2" | median)}"; }
# Decoded compact: three 8-byte columns, a 4-byte code per row and the validity byte.
decoded_mb=$(awk 'BEGIN {print 10000000 * (8 * 3 + 4 + 1) / 1048576}')

: > "$work/read_ours.txt"; : > "$work/read_duck.txt"; : > "$work/h5_ours.txt"; : > "$work/h5_peer.txt"
# The reads first, in their own alternation: a read that follows a write of hundreds of MB
# (the writeback then running beside it) takes up to four times the system time.
for ((i = 0; i < runs; i++)); do
  measure "$tavelin" read --max-names 0 "$file" >> "$work/read_ours.txt"
  measure node "$work/duckdb_read.cjs" "$file" >> "$work/read_duck.txt"
done
for ((i = 0; i < runs; i++)); do
  # Both write a new file: replacing one costs in proportion to its size on ext4, which starts
  # writing back a file renamed (or truncated and written) over another, and ours is the larger.
  rm -rf "$work/ours.h5" "$work/peer.h5"
  measure "$tavelin" convert --quiet --to hdf5 --compression none "$file" "$work/ours.h5" >> "$work/h5_ours.txt"
  measure "$work/peer_h5.sh" >> "$work/h5_peer.txt"
done
echo "file: $(du -h "$file" | cut -f1)  runs: $runs  decoded (compact): ${decoded_mb} MB"
figures "tavelin read" "$work/read_ours.txt"
figures "duckdb read" "$work/read_duck.txt"
echo "read wall ratio (ours / duckdb): $(ratio "$work/read_ours.txt" "$work/read_duck.txt")"
figures "tavelin ->h5" "$work/h5_ours.txt"
figures "duckdb+h5py" "$work/h5_peer.txt"
echo "hdf5 wall ratio (ours / duckdb+h5py): $(ratio "$work/h5_ours.txt" "$work/h5_peer.txt")"
