"""read_parquet(...).to_pandas() against DuckDB reading the same file (pandas itself needs pyarrow
for Parquet, which Debian 12 does not package). DuckDB's node package from tests/interop/node."""

import json
import math
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tavelin_halvern as th

NODE_MODULES = Path(__file__).resolve().parents[2] / "tests" / "interop" / "node" / "node_modules"

pytestmark = pytest.mark.skipif(not shutil.which("node") or not (NODE_MODULES / "@duckdb" / "node-api").is_dir(),
                                reason="node or @duckdb/node-api not installed")

# Every kind of column, with missing cells (NULL) in some of each kind.
TABLE = """SELECT i::BIGINT AS i64, (i * 1000 - 2000)::INTEGER AS i32, (i - 2)::SMALLINT AS i16,
  CASE i WHEN 1 THEN 'nan'::DOUBLE WHEN 2 THEN NULL WHEN 3 THEN '-inf'::DOUBLE ELSE i / 3 END AS f64,
  CASE i WHEN 0 THEN NULL ELSE i * 0.25 END::FLOAT AS f32, i % 2 = 0 AS flag,
  CASE WHEN i = 2 THEN NULL ELSE i % 3 = 0 END AS nflag,
  CASE i WHEN 1 THEN NULL WHEN 3 THEN 'ünï' WHEN 4 THEN '' ELSE 'x' || i END AS s,
  CASE i WHEN 4 THEN NULL ELSE TIMESTAMP '2024-01-02 03:04:05.123456' + INTERVAL (i) DAY END AS ts,
  CASE i WHEN 0 THEN NULL ELSE i * 7 END::BIGINT AS ni
  FROM range(5) t(i)"""


def duckdb(script):
    r = subprocess.run(["node", "-e", "const { DuckDBInstance } = require('@duckdb/node-api');"
                        "(async () => { const db = await DuckDBInstance.create(':memory:');"
                        "const c = await db.connect();" + script + "})();"],
                       capture_output=True, text=True, env={**os.environ, "NODE_PATH": str(NODE_MODULES)})
    assert r.returncode == 0, r.stderr
    return r.stdout


def duckdb_frame(path):
    """The file as DuckDB reads it: names, types, and every value as DuckDB's text (None for NULL)."""
    p = json.dumps(str(path))
    out = duckdb(
        f"const p = {p};"
        "const d = (await c.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet('${p}')`)).getRowObjectsJson();"
        "const cols = d.map(r => '\"' + r.column_name + '\"::VARCHAR');"
        "const r = await c.runAndReadAll(`SELECT ${cols.join(', ')} FROM read_parquet('${p}', file_row_number = true)"
        " ORDER BY file_row_number`);"
        "console.log(JSON.stringify({names: d.map(x => x.column_name), types: d.map(x => x.column_type),"
        " rows: r.getRowsJson()}));")
    t = json.loads(out)
    return t["names"], t["types"], {n: [row[i] for row in t["rows"]] for i, n in enumerate(t["names"])}


# DuckDB's type -> the column's type in the frame (integers and booleans with a missing cell become
# float64 and object columns; a float32 column reads as float64).
DTYPES = {"BIGINT": "int64", "INTEGER": "int32", "SMALLINT": "int16", "DOUBLE": "float64", "FLOAT": "float64",
          "BOOLEAN": "bool", "VARCHAR": "object", "TIMESTAMP": "datetime64[ns]"}
NULLABLE = {"int64": "float64", "int32": "float64", "int16": "float64", "bool": "object"}


def value_of(text, duck_type):
    if duck_type in ("DOUBLE", "FLOAT"):
        return float(text)
    if duck_type in ("BIGINT", "INTEGER", "SMALLINT"):
        return int(text)
    if duck_type == "BOOLEAN":
        return text == "true"
    if duck_type == "TIMESTAMP":
        return pd.Timestamp(text)
    return text


def test_read_parquet_to_pandas_matches_duckdb(tmp_path):
    path = tmp_path / "duck.parquet"
    duckdb(f"await c.run(`COPY ({TABLE}) TO '{path}' (FORMAT parquet)`);")
    names, types, cols = duckdb_frame(path)
    df = th.read_parquet(path).to_pandas()

    assert list(df.columns) == names
    assert len(df) == 5
    for name, duck_type in zip(names, types):
        expected = DTYPES[duck_type]
        if None in cols[name]:
            expected = NULLABLE.get(expected, expected)
        assert str(df[name].dtype) == expected, name
        for row, text in enumerate(cols[name]):
            got = df[name].iloc[row]
            if text is None:
                assert pd.isna(got), (name, row, got)
                continue
            want = value_of(text, duck_type)
            if isinstance(want, float) and math.isnan(want):
                assert np.isnan(got), (name, row)
            elif duck_type == "FLOAT":
                assert got == np.float32(want), (name, row, got, want)
            else:
                assert got == want, (name, row, got, want)
