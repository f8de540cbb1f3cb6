// Reads back every file that parquet_write_matrix wrote, with DuckDB, and compares names,
// types, values, row counts, row groups, codecs, encodings and the key-value metadata with
// the manifest.
//
//   NODE_PATH=tests/interop/node/node_modules node check_duckdb.js DIR
'use strict';
const fs = require('fs');
const path = require('path');
const { DuckDBInstance } = require('@duckdb/node-api');

const dir = process.argv[2];
const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
const failures = [];
const fail = (file, msg) => failures.push(`${file}: ${msg}`);
const sqlText = (s) => `'${s.replace(/'/g, "''")}'`;
const ident = (s) => `"${s.replace(/"/g, '""')}"`;

function same(expected, actual) {
  if (expected === null) return actual === null;
  if (actual === null) return false;
  if (typeof expected === 'number' || ['NaN', 'Infinity', '-Infinity'].includes(expected) && typeof actual !== 'boolean') {
    const e = Number(expected), a = Number(actual);
    if (Number.isNaN(e)) return Number.isNaN(a);
    return Object.is(e, a);
  }
  if (typeof expected === 'boolean') return actual === expected;
  return String(actual) === expected;
}

const CODEC = { snappy: 'SNAPPY', gzip: 'GZIP', zstd: 'ZSTD', lz4: 'LZ4_RAW', brotli: 'BROTLI', none: 'UNCOMPRESSED' };

(async () => {
  const db = await DuckDBInstance.create(':memory:');
  const con = await db.connect();
  const all = async (sql) => (await con.runAndReadAll(sql)).getRowObjectsJson();

  for (const entry of manifest) {
    const file = entry.file;
    const p = sqlText(path.join(dir, file));
    try {
      // Names and types, in order (the index column comes last when it is written).
      const described = await all(`DESCRIBE SELECT * FROM read_parquet(${p})`);
      const names = Object.keys(entry.columns);
      const wantNames = entry.index ? [...names, '__index_level_0__'] : names;
      const gotNames = described.map((r) => r.column_name);
      if (JSON.stringify(gotNames) !== JSON.stringify(wantNames))
        fail(file, `names ${JSON.stringify(gotNames)} != ${JSON.stringify(wantNames)}`);
      for (const r of described) {
        const want = entry.columns[r.column_name] ? entry.columns[r.column_name].type : 'BIGINT';
        if (r.column_type !== want) fail(file, `column ${r.column_name}: type ${r.column_type} != ${want}`);
      }

      const count = (await all(`SELECT count(*)::VARCHAR AS n FROM read_parquet(${p})`))[0].n;
      if (Number(count) !== entry.rows) fail(file, `rows ${count} != ${entry.rows}`);

      // Values, in file order.
      const select = names.map((n) => {
        const t = entry.columns[n].type;
        if (t.startsWith('TIMESTAMP')) return `epoch_ns(${ident(n)})::VARCHAR AS ${ident(n)}`;
        if (t === 'BLOB') return `hex(${ident(n)}) AS ${ident(n)}`;
        return ident(n);
      });
      if (entry.index) select.push('__index_level_0__::VARCHAR AS __index_level_0__');
      if (select.length && entry.rows) {
        const rows = await all(`SELECT ${select.join(', ')} FROM read_parquet(${p}, file_row_number = true) ORDER BY file_row_number`);
        for (const n of names) {
          const want = entry.columns[n].values;
          let bad = 0;
          for (let i = 0; i < entry.rows; ++i) {
            if (!same(want[i], rows[i][n])) {
              if (bad++ < 3) fail(file, `column ${n} row ${i}: ${JSON.stringify(rows[i][n])} != ${JSON.stringify(want[i])}`);
            }
          }
        }
        if (entry.index) {
          for (let i = 0; i < entry.rows; ++i)
            if (rows[i].__index_level_0__ !== String(i)) { fail(file, `index row ${i}: ${rows[i].__index_level_0__}`); break; }
        }
      }

      // Layout: row groups, codec, dictionary or plain text.
      const meta = await all(`SELECT row_group_id::VARCHAR AS rg, path_in_schema, compression, encodings
                              FROM parquet_metadata(${p})`);
      if (entry.row_groups !== undefined) {
        const groups = new Set(meta.map((m) => m.rg)).size;
        if (groups !== entry.row_groups) fail(file, `row groups ${groups} != ${entry.row_groups}`);
      }
      for (const m of meta)
        if (m.compression !== CODEC[entry.compression]) fail(file, `${m.path_in_schema}: codec ${m.compression}`);
      for (const col of entry.dictionary || [])
        for (const m of meta.filter((x) => x.path_in_schema === col))
          if (!String(m.encodings).includes('RLE_DICTIONARY')) fail(file, `${col}: encodings ${m.encodings}, want dictionary`);
      for (const col of entry.plain || [])
        for (const m of meta.filter((x) => x.path_in_schema === col))
          if (String(m.encodings).includes('DICTIONARY')) fail(file, `${col}: encodings ${m.encodings}, want plain`);

      // Key-value metadata: the pandas description and the table metadata entries.
      const kv = await all(`SELECT decode(key) AS k, decode(value) AS v FROM parquet_kv_metadata(${p})`);
      const kvs = Object.fromEntries(kv.map((r) => [r.k, r.v]));
      if (!kvs.pandas) {
        fail(file, 'no pandas metadata');
      } else {
        const pandas = JSON.parse(kvs.pandas);
        const fields = pandas.columns.map((c) => c.field_name);
        if (JSON.stringify(fields) !== JSON.stringify(wantNames)) fail(file, `pandas columns ${JSON.stringify(fields)}`);
        const idx = pandas.index_columns;
        if (entry.index) {
          if (JSON.stringify(idx) !== '["__index_level_0__"]') fail(file, `pandas index ${JSON.stringify(idx)}`);
          const ic = pandas.columns[pandas.columns.length - 1];
          if (ic.name !== null || ic.pandas_type !== 'int64') fail(file, `pandas index column ${JSON.stringify(ic)}`);
        } else if (idx.length !== 1 || idx[0].kind !== 'range' || idx[0].start !== 0 || idx[0].stop !== entry.rows ||
                   idx[0].step !== 1) {
          fail(file, `pandas range index ${JSON.stringify(idx)}`);
        }
        for (const c of pandas.columns) {
          if (!c.pandas_type || !c.numpy_type) fail(file, `pandas column without types ${JSON.stringify(c)}`);
          if (entry.columns[c.field_name] && c.name !== c.field_name) fail(file, `pandas name ${JSON.stringify(c)}`);
        }
      }
      for (const [k, v] of Object.entries(entry.metadata || {})) {
        if (!(k in kvs)) { fail(file, `metadata ${k} missing`); continue; }
        if (JSON.stringify(JSON.parse(kvs[k])) !== JSON.stringify(v)) fail(file, `metadata ${k}: ${kvs[k]}`);
      }
    } catch (e) {
      fail(file, `DuckDB failed: ${e.message}`);
    }
  }
  if (failures.length) {
    console.error(failures.join('\n'));
    console.error(`${failures.length} failure(s)`);
    process.exit(1);
  }
  console.log(`DuckDB read back ${manifest.length} files`);
})();
