"""Parquet -> HDF5 with dates, times, timestamps, decimals and nested columns.

DuckDB writes the Parquet file; we convert it; h5py reads the HDF5 file back. Timestamps of
every unit (and with a time zone) must be int64 nanoseconds since 1970 UTC with "units" and
"kind" (not-a-time, -2^63, for nulls and for instants outside the nanosecond range); dates,
times and decimals texts in their documented forms ("YYYY-MM-DD", "HH:MM:SS[.ffffff]", every
digit of the scale); lists and structs texts in the printed form of values. Expected values come
from DuckDB's reading of the file and from the generator, never from our reader.
Usage: check_parquet_to_hdf5.py TAVELIN NODE_MODULES
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import h5py
import numpy as np

TAVELIN, NODE_MODULES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
NAT = -(2**63)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def duckdb(sql):
    script = (
        "const { DuckDBInstance } = require('@duckdb/node-api');"
        "(async () => { const db = await DuckDBInstance.create(':memory:'); const c = await db.connect();"
        f"const r = await c.runAndReadAll({json.dumps(sql)});"
        "console.log(JSON.stringify({cols: r.columnNames(), rows: r.getRowsJson()})); })();"
    )
    r = subprocess.run(["node", "-e", script], capture_output=True, text=True,
                       env={**os.environ, "NODE_PATH": NODE_MODULES})
    if r.returncode != 0:
        raise SystemExit("duckdb failed: " + r.stderr)
    return json.loads(r.stdout)


work = tempfile.mkdtemp(prefix="th_pq2h5_")
os.chdir(work)
# One row per case; row 1 is all nulls. Instants at the edges: before 1970, one unit after it,
# the last microsecond that fits in int64 nanoseconds, and one (2300) that does not.
duckdb("""COPY (SELECT * FROM (VALUES
 (0, DATE '1970-01-01', TIMESTAMP '1970-01-01 00:00:00.000001', TIMESTAMP_NS '2024-02-29 12:34:56.123456789',
  TIMESTAMP_MS '1969-12-31 23:59:59.999', TIMESTAMPTZ '2024-06-01 12:00:00+02', TIME '13:45:01.5',
  -12.3::DECIMAL(4,2), 123456789012.345678::DECIMAL(18,6), -0.0000000001::DECIMAL(38,10),
  [1, 2, NULL], {'a': 1, 'b': 'x'}, [{'k': 'Ω', 'v': 1.5::DOUBLE}]),
 (1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
 (2, DATE '1969-12-31', TIMESTAMP '1900-01-01 00:00:00', TIMESTAMP_NS '1969-12-31 23:59:59.999999999',
  TIMESTAMP_MS '2300-01-01 00:00:00', TIMESTAMPTZ '1970-01-01 00:00:00+00', TIME '00:00:00',
  0.05::DECIMAL(4,2), -1::DECIMAL(18,6), 12345678901234567890.1234567891::DECIMAL(38,10),
  [], {'a': NULL, 'b': 'it''s'}, []),
 (3, DATE '9999-12-31', TIMESTAMP '2262-04-11 23:47:16.854775', TIMESTAMP_NS '2000-01-01 00:00:00',
  TIMESTAMP_MS '2000-01-01 00:00:00.001', NULL, TIME '23:59:59.999999',
  -0.05::DECIMAL(4,2), 0::DECIMAL(18,6), 0::DECIMAL(38,10), [NULL], NULL, NULL)
) t(i, d, ts, tsns, tsms, tstz, tm, dec4, dec18, dec38, lst, st, los)) TO 'typed.parquet' (FORMAT parquet)""")

# DuckDB's reading: texts of dates and decimals, instants as integers of their own unit, times
# as microseconds since midnight.
r = duckdb("SELECT d::VARCHAR, epoch_us(ts)::VARCHAR, epoch_ns(tsns)::VARCHAR, epoch_ms(tsms)::VARCHAR,"
           " epoch_us(tstz)::VARCHAR, (hour(tm) * 3600 + minute(tm) * 60)::BIGINT * 1000000 + microsecond(tm),"
           " dec4::VARCHAR, dec18::VARCHAR, dec38::VARCHAR FROM 'typed.parquet' ORDER BY i")
cols = list(zip(*r["rows"]))


def ns(values, per_unit):
    """Instants as nanoseconds; not-a-time for nulls and for instants outside int64 nanoseconds."""
    out = []
    for v in values:
        n = None if v is None else int(v) * per_unit
        out.append(NAT if n is None or not (NAT < n < 2**63) else n)
    return out


def time_text(us):
    if us is None:
        return ""
    s, f = divmod(int(us), 1_000_000)
    return f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}" + (f".{f:06d}" if f else "")


texts = lambda values: ["" if v is None else v for v in values]  # absent is the empty text
want_instants = {"ts": ns(cols[1], 1000), "tsns": ns(cols[2], 1), "tsms": ns(cols[3], 1_000_000),
                 "tstz": ns(cols[4], 1000)}
want_texts = {
    "d": texts(cols[0]),
    "tm": [time_text(v) for v in cols[5]],
    "dec4": texts(cols[6]), "dec18": texts(cols[7]), "dec38": texts(cols[8]),
    "lst": ["[1, 2, None]", "", "[]", "[None]"],
    "st": ["{'a': 1, 'b': 'x'}", "", "{'a': None, 'b': \"it's\"}", ""],
    "los": ["[{'k': 'Ω', 'v': 1.5}]", "", "[]", ""],
}
check(want_instants["tsms"][2] == NAT and want_instants["ts"][3] == 9223372036854775000,
      f"the edge instants are as meant: {want_instants}")

r = subprocess.run([TAVELIN, "convert", "typed.parquet", "out", "--to", "hdf5", "--quiet"], capture_output=True,
                   text=True)
if r.returncode != 0:
    raise SystemExit("tavelin convert failed: " + r.stderr)
with h5py.File("out/typed.h5", "r") as h:
    names = [n.decode() for n in h["variable_names"][()]]
    check(names == ["i", "d", "ts", "tsns", "tsms", "tstz", "tm", "dec4", "dec18", "dec38", "lst", "st", "los"],
          f"names {names}")
    v = h["variables"]
    check(v["i"].dtype == np.int32 and list(v["i"][()]) == [0, 1, 2, 3], "the integer column")
    for name, want in want_instants.items():
        ds = v[name]
        check(ds.dtype == np.int64 and ds.attrs["units"] == "ns since 1970-01-01"
              and ds.attrs["kind"] == "datetime64[ns]" and ds.attrs["dtype_original"] == "datetime64[ns]",
              f"{name}: {ds.dtype} {dict(ds.attrs)}")
        check([int(x) for x in ds[()]] == want, f"{name}: {list(ds[()])} != {want}")
    for name, want in want_texts.items():
        ds = v[name]
        check(h5py.check_string_dtype(ds.dtype) is not None and h5py.check_string_dtype(ds.dtype).encoding == "utf-8"
              and ds.attrs["kind"] == "string" and ds.attrs["dtype_original"] == "object",
              f"{name}: {ds.dtype} {dict(ds.attrs)}")
        got = [x.decode("utf-8") for x in ds[()]]
        check(got == want, f"{name}: {got} != {want}")

shutil.rmtree(work)
if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("dates, times, timestamps, decimals and nested values reach HDF5 as documented")
