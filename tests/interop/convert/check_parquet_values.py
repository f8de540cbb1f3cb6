"""Every value of MAT -> Parquet, raw -> Parquet and HDF5 -> Parquet as DuckDB reads it back.

Sources are generated here by the peers (scipy for MAT, numpy for raw signals, h5py for the
HDF5 table layout) with NaN, infinities, negative zero, each integer type's extremes, logical
values and non-ASCII text; DuckDB reads each output and every column is compared, value by
value and type by type, with the generator's own values (not with our reading of the source).
Usage: check_parquet_values.py TAVELIN NODE_MODULES
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

import h5py
import numpy as np
import scipy.io

TAVELIN, NODE_MODULES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
failures = []

DUCK_TYPE = {"float64": "DOUBLE", "float32": "FLOAT", "int8": "TINYINT", "int16": "SMALLINT", "int32": "INTEGER",
             "int64": "BIGINT", "uint8": "UTINYINT", "uint16": "USMALLINT", "uint32": "UINTEGER",
             "uint64": "UBIGINT", "bool": "BOOLEAN", "text": "VARCHAR"}


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    r = subprocess.run([TAVELIN, *args, "--quiet"], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"tavelin {' '.join(args)} failed:\n{r.stdout}\n{r.stderr}")


def duckdb_table(path):
    """Names, types and every value (as DuckDB's text, NULL as None) of a Parquet file, in file order."""
    script = (
        "const { DuckDBInstance } = require('@duckdb/node-api');"
        "(async () => { const db = await DuckDBInstance.create(':memory:'); const c = await db.connect();"
        f"const p = {json.dumps(path)};"
        "const d = (await c.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet('${p}')`)).getRowObjectsJson();"
        "const cols = d.map(r => '\"' + r.column_name.replace(/\"/g, '\"\"') + '\"::VARCHAR');"
        "const r = await c.runAndReadAll(`SELECT ${cols.join(', ')} FROM read_parquet('${p}', file_row_number = true)"
        " ORDER BY file_row_number`);"
        "console.log(JSON.stringify({names: d.map(x => x.column_name), types: d.map(x => x.column_type),"
        " rows: r.getRowsJson()})); })();"
    )
    r = subprocess.run(["node", "-e", script], capture_output=True, text=True,
                       env={**os.environ, "NODE_PATH": NODE_MODULES})
    if r.returncode != 0:
        raise SystemExit("duckdb failed: " + r.stderr)
    t = json.loads(r.stdout)
    cols = {n: [row[i] for row in t["rows"]] for i, n in enumerate(t["names"])}
    return t["names"], dict(zip(t["names"], t["types"])), cols


def same(kind, want, got):
    """DuckDB's text of one value against the generator's value."""
    if got is None:
        return want is None
    if kind in ("float64", "float32"):
        g = float(got)  # DuckDB prints the shortest text that reads back: nan, inf, -inf, -0.0 included
        w = float(want)
        if kind == "float32":
            g, w = np.float32(g), np.float32(w)
        if math.isnan(w):
            return math.isnan(g)
        return g == w and math.copysign(1, g) == math.copysign(1, w)
    if kind == "bool":
        return got == ("true" if want else "false")
    if kind == "text":
        return got == want
    return int(got) == int(want)


def compare(label, path, expected):
    """expected: ordered (name, kind, values); the output must hold exactly these columns."""
    names, types, cols = duckdb_table(path)
    check(names == [n for n, _, _ in expected], f"{label}: columns {names}")
    for name, kind, values in expected:
        if name not in cols:
            continue
        check(types[name] == DUCK_TYPE[kind], f"{label}: {name} is {types[name]}, want {DUCK_TYPE[kind]}")
        got = cols[name]
        check(len(got) == len(values), f"{label}: {name} has {len(got)} rows, want {len(values)}")
        bad = [(i, g, w) for i, (g, w) in enumerate(zip(got, values)) if not same(kind, w, g)]
        check(not bad, f"{label}: {name} differs at (row, DuckDB, source) {bad[:4]}")


work = tempfile.mkdtemp(prefix="th_pqvals_")
os.chdir(work)
rows = 8
f64 = np.array([0.5, -1.25, np.nan, np.inf, -np.inf, -0.0, 5e-324, 1.7976931348623157e308])
f32 = np.array([0.1, -3.5, np.nan, np.inf, -np.inf, -0.0, 1e-45, 3.4028235e38], dtype=np.float32)


def extremes(t):
    info = np.iinfo(t)
    v = [info.min, info.max, 0, 1, info.max - 1, info.min + 1, -1 if info.min < 0 else 2, 42]
    return np.array(v, dtype=t)


ints = {t: extremes(t) for t in ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]}
flags = np.array([True, False, False, True, True, False, True, False])

# ---- MAT -> Parquet -----------------------------------------------------------------------------
# Vectors are columns, an 8x2 matrix gives two, 1x1 values become constant columns of a plain
# type (whole numbers int64, reals float64); texts and structs have no column. Logical data is
# read as MAT stores it, as uint8 (a 1x1 logical: a whole number). A char matrix is a text
# column of its rows, blank-padded to the longest as MATLAB stores them.
names = ["Ωmega", "a", "温度 °C", "naïve", "", "x y", "tab\tin", "end"]
mat_vars = {"f64": f64, "f32": f32, **{f"v_{t}": v for t, v in ints.items()}, "flag": flags,
            "names": np.array(names), "m": np.column_stack([f64[::-1], np.arange(rows) * -2.5]),
            "k": 2.5, "n": np.int16(-7), "on": np.array([[True]]), "label": "ignored", "s": {"a": 1.0}}
for compress in (False, True):
    scipy.io.savemat("src.mat", mat_vars, do_compression=compress, oned_as="column")
    run("convert", "src.mat", "out/src.parquet", "--to", "parquet")
    compare(f"mat->parquet (compressed={compress})", os.path.join(work, "out/src.parquet"), [
        ("f64", "float64", f64), ("f32", "float32", f32),
        *[(f"v_{t}", t, v) for t, v in ints.items()],
        ("flag", "uint8", flags.astype(np.uint8)),
        ("names", "text", [t.ljust(max(map(len, names))) for t in names]),
        ("m_0", "float64", f64[::-1]), ("m_1", "float64", np.arange(rows) * -2.5),
        ("k", "float64", [2.5] * rows), ("n", "int64", [-7] * rows), ("on", "int64", [1] * rows),
    ])

# ---- raw -> Parquet -----------------------------------------------------------------------------
fs = 1000.5
dt = 1 / fs
i16 = extremes("int16")
i16.astype("<i2").tofile("s16.sig")
f32.astype("<f4").tofile("s32.sig")
run("convert", "s16.sig", "out/s16.parquet", "--to", "parquet", "--fs", str(fs), "--signal-name", "Δp (kPa)")
compare("raw int16->parquet", os.path.join(work, "out/s16.parquet"), [
    ("Δp (kPa)", "int16", i16), ("fs", "float64", [fs] * rows), ("dt", "float64", [dt] * rows),
    ("T", "float64", [rows * dt] * rows)])
run("convert", "s32.sig", "out/s32.parquet", "--to", "parquet", "--fs", str(fs), "--dtype", "float32")
compare("raw float32->parquet", os.path.join(work, "out/s32.parquet"), [
    ("s32", "float32", f32), ("fs", "float64", [fs] * rows), ("dt", "float64", [dt] * rows),
    ("T", "float64", [rows * dt] * rows)])

# ---- HDF5 (table layout, written by h5py) -> Parquet --------------------------------------------
texts = ["plain", "", "Ωmega", "温度 °C", "tab\there", "quote ' \"", "a" * 300, "naïve"]
h5_cols = [("f64", "float64", f64), ("f32", "float32", f32), *[(t, t, v) for t, v in ints.items()],
           ("flag", "bool", flags), ("label", "text", texts)]
with h5py.File("src.h5", "w") as h:
    g = h.create_group("variables")
    for name, kind, values in h5_cols:
        if kind == "text":
            ds = g.create_dataset(name, data=np.array(texts, dtype=object), dtype=h5py.string_dtype("utf-8"))
            ds.attrs["kind"] = "string"
        else:
            ds = g.create_dataset(name, data=np.asarray(values))  # numpy bool: h5py's FALSE/TRUE enum
        ds.attrs["original_name"] = name
    # The file's order, not the group's alphabetical listing, is the column order.
    h.create_dataset("variable_names", data=[n for n, _, _ in h5_cols], dtype=h5py.string_dtype("utf-8"))
run("convert", "src.h5", "out/h5.parquet", "--to", "parquet")
compare("hdf5->parquet", os.path.join(work, "out/h5.parquet"), h5_cols)

shutil.rmtree(work)
if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("every MAT, raw and HDF5 value read back by DuckDB from our Parquet files")
