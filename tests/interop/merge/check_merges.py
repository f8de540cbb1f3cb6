"""Every merge output read back by the tool a user would open it with, from sources the peers wrote.

MAT sources written by scipy, merged into one MAT file (scipy.io.loadmat, GNU Octave) and into one
HDF5 file (h5py); HDF5 table-layout sources written by h5py, merged in both layouts (h5py); Parquet
sources written by DuckDB, merged and read back by DuckDB with the union of columns, nulls and
types. Usage: check_merges.py TAVELIN NODE_MODULES
"""
import json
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


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    r = subprocess.run([TAVELIN, *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"tavelin {' '.join(args)} failed:\n{r.stdout}\n{r.stderr}")
    return r.stdout


def duckdb(sql):
    script = (
        "const { DuckDBInstance } = require('@duckdb/node-api');"
        "(async () => { const db = await DuckDBInstance.create(':memory:'); const c = await db.connect();"
        f"for (const s of {json.dumps(sql[:-1])}) await c.run(s);"
        f"const r = await c.runAndReadAll({json.dumps(sql[-1])});"
        "console.log(JSON.stringify({cols: r.columnNames(), types: r.columnTypes().map(t => t.toString()),"
        " rows: r.getRowsJson()})); })();"
    )
    r = subprocess.run(["node", "-e", script], capture_output=True, text=True,
                       env={**os.environ, "NODE_PATH": NODE_MODULES})
    if r.returncode != 0:
        raise SystemExit("duckdb failed: " + r.stderr)
    return json.loads(r.stdout)


def octave(script):
    if not shutil.which("octave-cli"):
        failures.append("octave-cli missing: the Octave checks cannot run (run scripts/setup)")
        return None
    r = subprocess.run(["octave-cli", "--no-gui", "--quiet", "--eval", script], capture_output=True, text=True)
    if r.returncode != 0:
        failures.append("octave: " + r.stderr.strip())
    return r.stdout


def texts(ds):
    return [t.decode() if isinstance(t, bytes) else t for t in ds[()]]


work = tempfile.mkdtemp(prefix="th_merge_")
os.chdir(work)

# ---- MAT sources (scipy) -> one MAT file: scipy and Octave ----------------------------------------
os.makedirs("mats/sub")
scipy.io.savemat("mats/a.mat", {"x": np.arange(5.0).reshape(5, 1), "fs": 100.0})
scipy.io.savemat("mats/n_files.mat", {"y": np.array([[1, 2, 3]], dtype=np.int16)})
scipy.io.savemat("mats/sub/a.mat", {"x": np.ones((2, 1))})
run("merge", "mats", "out", "--from", "mat", "--to", "mat", "--recursive")
merged = "out/all_files_mats_mat.mat"
m = scipy.io.loadmat(merged)
check([k for k in m if not k.startswith("__")] ==
      ["a", "n_files_2", "a_2", "n_files", "file_names", "source_paths", "source_directory"], "mat->mat variable order")
check(m["n_files"].dtype == np.int32 and m["n_files"][0, 0] == 3, "mat->mat n_files is int32 3")
check(m["file_names"].shape == (3, 1) and [c[0] for c in m["file_names"][:, 0]] == ["a", "n_files_2", "a_2"],
      "mat->mat file_names cell 3x1")
a = m["a"][0, 0]
check(list(a.dtype.names) == ["x", "fs", "source_name", "source_path", "mat_format"], "mat->mat struct fields")
check(np.array_equal(a["x"].ravel(), np.arange(5.0)) and a["source_name"][0] == "a.mat", "mat->mat struct values")
check(m["n_files_2"][0, 0]["y"].dtype == np.int16, "mat->mat keeps int16")
out = octave(f"s = load('{merged}'); printf('%g|%s|%d|%s\\n', s.a.x(5), s.a_2.source_path, s.n_files, class(s.n_files));")
if out is not None:
    check(out.strip() == "4|mats/sub/a.mat|3|int32", "octave reads the merged MAT file: " + out.strip())

# ---- MAT sources -> one HDF5 table: h5py ----------------------------------------------------------
run("merge", "mats", "out/t.h5", "--from", "mat", "--to", "hdf5", "--quiet")
with h5py.File("out/t.h5", "r") as f:
    names = texts(f["variable_names"])
    check(names[:4] == ["source_name", "source_path", "signal_variable", "signal"], f"mat->h5 columns {names}")
    check(f.attrs["n_files"] == 2 and f.attrs["n_samples"] == 8 and f.attrs["source_format"] == "mat",
          "mat->h5 root attributes")
    check(texts(f["file_names"]) == ["a.mat", "n_files.mat"], "mat->h5 file_names")

# ---- HDF5 table sources (h5py) -> table and nested layouts: h5py, and our readers ------------------
os.makedirs("h5s")
for name, cols in {"a.h5": {"t": [1.0, 2.0], "p": [3, 4]}, "b.h5": {"t": [5.0], "q": [True]}}.items():
    with h5py.File("h5s/" + name, "w") as f:
        g = f.create_group("variables")
        for k, v in cols.items():
            g.create_dataset(k, data=np.array(v))
        f.create_dataset("variable_names", data=list(cols), dtype=h5py.string_dtype())
        f.attrs["source_name"] = name
run("merge", "h5s", "out/table.h5", "--from", "hdf5", "--to", "hdf5", "--quiet")
with h5py.File("out/table.h5", "r") as f:
    check(texts(f["variable_names"]) == ["source_name", "source_path", "t", "p", "q"], "h5->h5 table columns")
    p = f["variables/p"][()]
    check(p.dtype == np.float64 and p[0] == 3 and np.isnan(p[2]), "h5->h5 integer column with a gap is float64/NaN")
    check(texts(f["variables/source_name"]) == ["a.h5", "a.h5", "b.h5"], "h5->h5 origin column")
    check(f.attrs["description"] == "Multiple HDF5 (.h5) tables combined into one HDF5 file", "h5->h5 description")
run("read", "out/table.h5")  # our table reader opens it
run("merge", "h5s", "out/nested.h5", "--from", "hdf5", "--to", "hdf5", "--layout", "nested", "--quiet")
with h5py.File("out/nested.h5", "r") as f:
    check(list(f["files"]) == ["a", "b"] and texts(f["file_names"]) == ["a", "b"], "h5 nested groups")
    check(list(f["files/a/variables/p"][()]) == [3, 4] and f["files/a/variables/p"].dtype == np.int64,
          "h5 nested copies datasets as stored")
    g = f["files/b"].attrs
    check(g["source_name"] == "b.h5" and g["n_top_items"] == 2 and g["source_path"] == "h5s/b.h5",
          "h5 nested group attributes replace the copied ones")
    check(f.attrs["layout"] == "nested" and f.attrs["n_files"] == 2, "h5 nested root attributes")
run("read", "out/nested.h5")  # and our quantities reader the nested one

# ---- Parquet sources (DuckDB) -> one Parquet file: DuckDB --------------------------------------
os.makedirs("pq")
duckdb([
    "COPY (SELECT i::BIGINT AS id, (i * 0.5)::DOUBLE AS v, 'r' || i AS label FROM range(3) t(i)) TO 'pq/a.parquet' (FORMAT parquet)",
    "COPY (SELECT 9::BIGINT AS id, NULL::BIGINT AS v2, true AS ok, TIMESTAMP '2024-01-02 03:04:05' AS ts) "
    "TO 'pq/b.parquet' (FORMAT parquet)",
    "SELECT 1",
])
run("merge", "pq", "out", "--from", "parquet", "--to", "parquet", "--quiet")
r = duckdb(["SELECT * FROM read_parquet('out/all_files_pq_parquet.parquet')"])
check(r["cols"] == ["source_name", "source_path", "id", "v", "label", "v2", "ok", "ts"], f"parquet columns {r['cols']}")
types = dict(zip(r["cols"], r["types"]))
check(types["id"] == "BIGINT" and types["v"] == "DOUBLE" and types["label"] == "VARCHAR" and types["ok"] == "BOOLEAN"
      and types["ts"].startswith("TIMESTAMP") and types["v2"] == "BIGINT", f"parquet types {types}")
rows = r["rows"]
check(len(rows) == 4 and rows[0][0] == "a.parquet" and rows[3][0] == "b.parquet", "parquet origin column")
check(rows[3][4] is None and rows[3][3] is None and rows[0][6] is None, "parquet nulls where a source lacked a column")
check(rows[3][2] == "9" and rows[1][4] == "r1" and rows[3][6] is True, f"parquet values {rows}")

shutil.rmtree(work)
if failures:
    raise SystemExit(f"{len(failures)} check(s) failed")
print("all merge outputs read back by the peers")
