// DuckDB writes a matrix of Parquet files (types x codecs x dictionary on/off x page v1/v2 x
// nulls x several row groups, plus files with "pandas" index metadata) and the values it reads
// back from them, in manifest.json, for check_read to compare value by value.
//   node make_files.cjs OUTDIR
const { DuckDBInstance } = require('@duckdb/node-api');
const fs = require('fs');
const path = require('path');

const out = process.argv[2];
fs.mkdirSync(out, { recursive: true });

// name, SQL expression, vector dtype we expect, how check_read compares the values, and the SQL
// that gives DuckDB's reading of the stored column in that form.
const N = 4500;  // three row groups of DuckDB's minimum size 2048
const cols = [
  ['id', 'i::BIGINT', 'int64', 'int', 'CAST(id AS VARCHAR)'],
  ['i8', '(i % 200 - 100)::TINYINT', 'int8', 'int', 'CAST(i8 AS VARCHAR)'],
  ['i16', '(i * 7 % 60000 - 30000)::SMALLINT', 'int16', 'int', 'CAST(i16 AS VARCHAR)'],
  ['i32', '(i * 100003 - 2000000000)::INTEGER', 'int32', 'int', 'CAST(i32 AS VARCHAR)'],
  ['i32n', 'CASE WHEN i % 5 = 0 THEN NULL ELSE i * 3 END::INTEGER', 'float64', 'float', 'CAST(i32n AS VARCHAR)'],
  ['u8', '(i % 256)::UTINYINT', 'uint8', 'int', 'CAST(u8 AS VARCHAR)'],
  ['u16', '(i * 13 % 65536)::USMALLINT', 'uint16', 'int', 'CAST(u16 AS VARCHAR)'],
  ['u32', '(i::UBIGINT * 859000)::UINTEGER', 'uint32', 'int', 'CAST(u32 AS VARCHAR)'],
  ['u64', '(18446744073709551615::UBIGINT - i::UBIGINT * 1000000007)', 'uint64', 'int', 'CAST(u64 AS VARCHAR)'],
  ['f32', '(i * 0.1 - 7)::FLOAT', 'float64', 'float32', 'CAST(f32 AS VARCHAR)'],
  ['f64', "CASE WHEN i % 7 = 0 THEN NULL WHEN i = 1 THEN 'inf'::DOUBLE WHEN i = 2 THEN 'nan'::DOUBLE ELSE i / 3.0 END::DOUBLE",
   'float64', 'float', 'CAST(f64 AS VARCHAR)'],
  ['b', 'i % 3 = 0', 'bool', 'bool', 'CAST(b AS VARCHAR)'],
  ['bn', 'CASE WHEN i % 4 = 0 THEN NULL ELSE i % 2 = 0 END', 'object', 'bool', 'CAST(bn AS VARCHAR)'],
  ['s_dict', "'text_' || (i % 13)", 'object', 'text', 's_dict'],
  ['s_plain', "CASE WHEN i % 6 = 0 THEN NULL ELSE md5(i::VARCHAR) || 'é' END", 'object', 'text', 's_plain'],
  ['blob', "CASE WHEN i % 9 = 0 THEN NULL ELSE ('\\x00\\xFF' || i::VARCHAR)::BLOB END", 'object', 'hex', 'hex(blob)'],
  ['d', "DATE '1969-12-25' + i::INTEGER", 'object', 'text', "strftime(d, '%Y-%m-%d')"],
  ['tm', "TIME '00:00:00' + INTERVAL (i * 17123457) MICROSECOND", 'object', 'time_us',
   'CAST(epoch_us(DATE \'1970-01-01\' + tm) AS VARCHAR)'],
  ['ts', "TIMESTAMP '2024-02-28 23:59:00' + INTERVAL (i * 1001) MILLISECOND", 'datetime64[ns]', 'int', 'CAST(epoch_ns(ts) AS VARCHAR)'],
  ['ts_ms', "CASE WHEN i % 8 = 0 THEN NULL ELSE (TIMESTAMP '1960-01-01' + INTERVAL (i) HOUR)::TIMESTAMP_MS END",
   'datetime64[ns]', 'int', 'CAST(epoch_ns(ts_ms) AS VARCHAR)'],
  ['ts_ns', "(TIMESTAMP '2024-01-01' + INTERVAL (i) MICROSECOND)::TIMESTAMP_NS", 'datetime64[ns]', 'int', 'CAST(epoch_ns(ts_ns) AS VARCHAR)'],
  ['tstz', "(TIMESTAMP '2024-01-01' + INTERVAL (i) MINUTE)::TIMESTAMPTZ", 'datetime64[ns]', 'int', 'CAST(epoch_ns(tstz) AS VARCHAR)'],
  ['dec9', '(i * 1.37 - 3000)::DECIMAL(9,2)', 'object', 'text', 'CAST(dec9 AS VARCHAR)'],
  ['dec18', '(i * 12345.6789 - 1)::DECIMAL(18,4)', 'object', 'text', 'CAST(dec18 AS VARCHAR)'],
  ['dec38', "CASE WHEN i % 10 = 0 THEN NULL ELSE (i * 123456789.123 - 99999999999)::DECIMAL(38,10) END", 'object', 'text', 'CAST(dec38 AS VARCHAR)'],
  ['uid', 'md5(i::VARCHAR)::UUID', 'object', 'text', 'CAST(uid AS VARCHAR)'],
  ['lst', 'CASE WHEN i % 11 = 0 THEN NULL WHEN i % 11 = 1 THEN [] ELSE [i, NULL, i + 1] END', 'object', 'json', 'to_json(lst)'],
  ['st', "CASE WHEN i % 12 = 0 THEN NULL ELSE {'x': i, 'y': [i % 3], 'z': CASE WHEN i % 2 = 0 THEN NULL ELSE 'q' END} END", 'object', 'json', 'to_json(st)'],
  ['mp', "MAP(['k' || (i % 4)], [i])", 'object', 'map', 'to_json(map_entries(mp))'],
];

(async () => {
  const db = await DuckDBInstance.create(':memory:');
  const c = await db.connect();
  await c.run(`CREATE TABLE t AS SELECT ${cols.map(([n, e]) => `${e} AS ${n}`).join(', ')} FROM range(${N}) r(i) ORDER BY i`);
  const files = [];
  // Every page layout and encoding choice with two codecs; every codec with both page versions.
  const variants = [];
  for (const codec of ['uncompressed', 'snappy'])
    for (const version of ['V1', 'V2']) for (const dict of [true, false]) variants.push([codec, version, dict]);
  for (const codec of ['gzip', 'zstd', 'lz4_raw', 'brotli']) variants.push([codec, 'V1', true], [codec, 'V2', false]);
  {
    for (const [codec, version, dict] of variants) {
      {
        const name = `t_${codec}_${version}_${dict ? 'dict' : 'plain'}.parquet`;
        await c.run(`COPY t TO '${path.join(out, name)}' (FORMAT PARQUET, COMPRESSION ${codec}, PARQUET_VERSION ${version},
                     ROW_GROUP_SIZE 2048${dict ? '' : ', DICTIONARY_SIZE_LIMIT 1'})`);
        files.push(name);
      }
    }
  }
  const first = path.join(out, files[0]);
  const expected = [];
  for (const [name, , dtype, form, sql] of cols) {
    const r = await c.runAndReadAll(`SELECT ${sql} FROM '${first}'`);
    expected.push({ name, dtype, form, values: r.getRows().map((row) => (row[0] === null ? null : String(row[0]))) });
  }
  const rg = await c.runAndReadAll(`SELECT count(DISTINCT row_group_id) FROM parquet_metadata('${first}')`);
  const manifest = { matrix: { files, row_groups: Number(rg.getRows()[0][0]), columns: expected }, pandas: [] };

  // ---- "pandas" metadata written by hand (no pandas Parquet writer on this system) ----
  const pandas = (index, columns) =>
    JSON.stringify({ index_columns: index, column_indexes: [], columns, creator: { library: 'pyarrow', version: '14.0.0' },
                     pandas_version: '2.1.0' });
  const col = (name, field, pt, nt) => ({ name, field_name: field, pandas_type: pt, numpy_type: nt, metadata: null });
  const cases = [
    { file: 'idx_ts_unnamed', sql: `SELECT (TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND)::TIMESTAMP_NS AS __index_level_0__, (i * 0.5)::DOUBLE AS x FROM range(5) r(i)`,
      meta: pandas(['__index_level_0__'], [col('x', 'x', 'float64', 'float64'), col(null, '__index_level_0__', 'datetime', 'datetime64[ns]')]),
      names: ['timestamp', 'x'], dtypes: ['datetime64[ns]', 'float64'] },
    { file: 'idx_ts_exists', sql: `SELECT (TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND) AS __index_level_0__, i AS timestamp, (i * 0.5)::DOUBLE AS x FROM range(5) r(i)`,
      meta: pandas(['__index_level_0__'], [col('timestamp', 'timestamp', 'int64', 'int64'), col('x', 'x', 'float64', 'float64'),
                                           col(null, '__index_level_0__', 'datetime', 'datetime64[ns]')]),
      names: ['timestamp', 'x'], dtypes: ['int64', 'float64'] },
    { file: 'idx_named', sql: `SELECT 'r' || i AS time, (i * 0.5)::DOUBLE AS x FROM range(5) r(i)`,
      meta: pandas(['time'], [col('x', 'x', 'float64', 'float64'), col('time', 'time', 'unicode', 'object')]),
      names: ['time', 'x'], dtypes: ['object', 'float64'] },
    { file: 'idx_range', sql: `SELECT (i * 0.5)::DOUBLE AS x FROM range(5) r(i)`,
      meta: pandas([{ kind: 'range', name: null, start: 0, stop: 5, step: 1 }], [col('x', 'x', 'float64', 'float64')]),
      names: ['x'], dtypes: ['float64'] },
    { file: 'idx_range_named', sql: `SELECT (i * 0.5)::DOUBLE AS x FROM range(5) r(i)`,
      meta: pandas([{ kind: 'range', name: 'row', start: 10, stop: 20, step: 2 }], [col('x', 'x', 'float64', 'float64')]),
      names: ['row', 'x'], dtypes: ['int64', 'float64'], first: ['10', '12', '14', '16', '18'] },
    { file: 'idx_multi', sql: `SELECT i AS a, i + 1 AS b, (i * 0.5)::DOUBLE AS x FROM range(5) r(i)`,
      meta: pandas(['a', 'b'], [col('x', 'x', 'float64', 'float64'), col('a', 'a', 'int64', 'int64'), col('b', 'b', 'int64', 'int64')]),
      names: ['x'], dtypes: ['float64'] },
    { file: 'nullable', sql: `SELECT CASE WHEN i = 1 THEN NULL ELSE i END AS n, CASE WHEN i = 2 THEN NULL ELSE i % 2 = 0 END AS nb,
                                     i::INTEGER AS m, CASE WHEN i = 3 THEN NULL ELSE i % 2 = 0 END AS plain_b FROM range(5) r(i)`,
      meta: pandas([{ kind: 'range', name: null, start: 0, stop: 5, step: 1 }],
                   [col('n', 'n', 'int64', 'Int64'), col('nb', 'nb', 'boolean', 'boolean'), col('m', 'm', 'int32', 'Int32'),
                    col('plain_b', 'plain_b', 'bool', 'bool')]),
      names: ['n', 'nb', 'm', 'plain_b'], dtypes: ['float64', 'float64', 'int32', 'object'],
      meta_dtypes: ['Int64', 'boolean', 'Int32', 'object'], first: ['0.0', null, '2.0', '3.0', '4.0'],
      second: ['1.0', '0.0', null, '0.0', '1.0'] },
    { file: 'idx_ts_named_clash', sql: `SELECT (TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND) AS t2, i AS t, (i * 0.5)::DOUBLE AS x FROM range(3) r(i)`,
      meta: pandas(['t2'], [col('t', 't', 'int64', 'int64'), col('x', 'x', 'float64', 'float64'), col('t', 't2', 'datetime', 'datetime64[ns]')]),
      error: 'InvalidValueError' },
  ];
  for (const cs of cases) {
    const file = `${cs.file}.parquet`;
    const kv = cs.meta.replace(/'/g, "''");
    await c.run(`COPY (${cs.sql}) TO '${path.join(out, file)}' (FORMAT PARQUET, KV_METADATA {pandas: '${kv}'})`);
    const { sql, meta, ...rest } = cs;
    manifest.pandas.push({ ...rest, file });
  }
  fs.writeFileSync(path.join(out, 'manifest.json'), JSON.stringify(manifest));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
