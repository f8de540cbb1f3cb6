// Times DuckDB decoding a whole Parquet file into a table (one run, seconds):
// node duckdb_parquet.mjs FILE
import { DuckDBInstance } from '@duckdb/node-api';
const [file] = process.argv.slice(2);
const instance = await DuckDBInstance.create(':memory:');
const con = await instance.connect();
const t0 = process.hrtime.bigint();
await con.run(`CREATE TABLE t AS SELECT * FROM read_parquet('${file.replaceAll("'", "''")}')`);
const t1 = process.hrtime.bigint();
console.log((Number(t1 - t0) / 1e9).toFixed(4));
