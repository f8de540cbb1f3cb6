// Times DuckDB's read_csv into a table (median of N runs, seconds; then rows and the CPU seconds
// of the last run): node duckdb_read.mjs FILE RUNS
import { DuckDBInstance } from '@duckdb/node-api';
const [file, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 5);
const instance = await DuckDBInstance.create(':memory:');
const con = await instance.connect();
const times = [];
let rows = 0;
let cpu = 0;
for (let i = 0; i < runs; i++) {
  await con.run('DROP TABLE IF EXISTS t');
  const c0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  await con.run(`CREATE TABLE t AS SELECT * FROM read_csv('${file.replaceAll("'", "''")}', header=true, delim=',')`);
  const t1 = process.hrtime.bigint();
  const c1 = process.cpuUsage(c0);
  times.push(Number(t1 - t0) / 1e9);
  cpu = (c1.user + c1.system) / 1e6;
  const r = await con.runAndReadAll('SELECT count(*) FROM t');
  rows = Number(r.getRows()[0][0]);
}
times.sort((a, b) => a - b);
console.log(`${times[Math.floor(times.length / 2)].toFixed(4)} ${rows} ${cpu.toFixed(4)}`);
