// DuckDB's side: builds the same table in memory, then times COPY ... TO parquet alone.
//   NODE_PATH=tests/interop/node/node_modules node bench_duckdb.js OUT.parquet [ROWS] [CODEC]
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');
(async () => {
  const out = process.argv[2];
  const n = Number(process.argv[3] || 10000000);
  const codec = process.argv[4] || 'snappy';
  const db = await DuckDBInstance.create(':memory:');
  const con = await db.connect();
  await con.run(`CREATE TABLE t AS SELECT range::BIGINT AS a,
      ((range * 1103515245 + 12345) % 2147483648)::DOUBLE / 2147483648.0 AS b,
      (range % 1000)::DOUBLE * 0.25 AS c,
      'item_' || ((range * 37) % 100)::VARCHAR AS s
    FROM range(${n}) ORDER BY range`);
  const t0 = process.hrtime.bigint();
  await con.run(`COPY t TO '${out.replace(/'/g, "''")}' (FORMAT parquet, COMPRESSION ${codec})`);
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  console.log(`duckdb_copy_s=${secs}`);
})();
