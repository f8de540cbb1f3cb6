"""Every conversion output read back by the tool a user would open it with.

MAT outputs by scipy.io.loadmat and GNU Octave, HDF5 outputs by h5py, Parquet outputs by
DuckDB; and round trips CSV -> HDF5 -> Parquet -> HDF5 and MAT -> HDF5 keep names, types and
values. Usage: check_conversions.py TAVELIN NODE_MODULES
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


def run(*args, status=0):
    r = subprocess.run([TAVELIN, *args], capture_output=True, text=True)
    if r.returncode != status:
        raise SystemExit(f"tavelin {' '.join(args)} failed:\n{r.stdout}\n{r.stderr}")
    return r.stdout


def duckdb(sql):
    script = (
        "const { DuckDBInstance } = require('@duckdb/node-api');"
        "(async () => { const db = await DuckDBInstance.create(':memory:'); const c = await db.connect();"
        f"const r = await c.runAndReadAll({json.dumps(sql)});"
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
        return ""
    r = subprocess.run(["octave-cli", "--no-gui", "--quiet", "--eval", script], capture_output=True, text=True)
    if r.returncode != 0:
        failures.append("octave: " + r.stderr.strip())
    return r.stdout


work = tempfile.mkdtemp(prefix="th_conv_")
os.chdir(work)
csv = os.path.join(work, "run_01.csv")
with open(csv, "w") as f:
    f.write("# Device: logger 7\n# Rate: 10 Hz\n")
    f.write("time,pressure,count,ok,label,a b,a-b\n")
    for i in range(5):
        f.write(f"{i * 0.1:.1f},{101.25 + i},{i * 2},{'True' if i % 2 else 'False'},s{i},{i},{-i}\n")

# ---- CSV -> MAT: scipy and Octave ---------------------------------------------------------------
run("convert", csv, "out", "--to", "mat")
m = scipy.io.loadmat("out/run_01.mat")
check(m["time"].shape == (5, 1) and m["time"].dtype == np.float64, "csv->mat time is 5x1 double")
check(m["count"].dtype == np.int64 and m["count"][3, 0] == 6, "csv->mat count int64")
check(m["ok"].dtype == np.uint8 or m["ok"].dtype == bool, "csv->mat ok logical")
check(m["label"].dtype == object and m["label"].shape == (5, 1) and m["label"][2, 0][0] == "s2", "csv->mat text cells")
check("a_b" in m and "a_b_2" in m, "csv->mat safe names a_b, a_b_2")
check(m["data"].shape == (5, 7) and m["data"].dtype == object, "csv->mat data is a 5x7 cell matrix")
check([c[0] for c in m["mat_variable_names"][:, 0]] == ["time", "pressure", "count", "ok", "label", "a_b", "a_b_2"],
      "csv->mat mat_variable_names")
check([c[0] for c in m["comments"][:, 0]] == ["Device: logger 7", "Rate: 10 Hz"], "csv->mat comments")
check(m["delimiter"][0] == "," and m["n_rows"][0, 0] == 5 and m["n_rows"].dtype == np.int64, "csv->mat fixed vars")
check(m["has_header"][0, 0] == 1, "csv->mat has_header")
out = octave("s = load('out/run_01.mat'); printf('%s|%s|%s|%s|%d\\n', class(s.time), class(s.count), class(s.ok),"
             " class(s.label), rows(s.time));")
if out:
    check(out.strip() == "double|int64|logical|cell|5", "octave classes: " + out.strip())

# Numeric-only CSV: the "data" matrix is numeric in MAT and in HDF5.
num = os.path.join(work, "num.csv")
with open(num, "w") as f:
    f.write("x,n\n1.5,1\n2.5,2\n")
run("convert", num, "out", "--to", "mat")
check(scipy.io.loadmat("out/num.mat")["data"].dtype == np.float64, "numeric csv: double data matrix")

# Text cells as scipy reads them: a missing text (also an empty quoted one) is a NaN double;
# non-ASCII and long texts whole.
texts = os.path.join(work, "texts.csv")
long_text = "µ" * 5000 + "end"
with open(texts, "w", encoding="utf-8") as f:
    f.write(f'k,t\n1,a\n2,\n3,""\n4,Ω°C 温度\n5,{long_text}\n')
run("convert", texts, "out", "--to", "mat")
t = scipy.io.loadmat("out/texts.mat")["t"][:, 0]
check(t[0][0] == "a" and np.isnan(t[1][0, 0]) and np.isnan(t[2][0, 0]), f"csv->mat missing texts {t[:3]}")
check(t[3][0] == "Ω°C 温度" and t[4][0] == long_text, "csv->mat non-ASCII and long texts")
d = scipy.io.loadmat("out/texts.mat")["data"]
check(d.shape == (5, 2) and d[4, 0][0, 0] == 5 and d[3, 1][0] == "Ω°C 温度", "csv->mat data cells")

# ---- CSV -> HDF5: h5py ------------------------------------------------------------------------
run("convert", csv, "out", "--to", "hdf5")
with h5py.File("out/run_01.h5", "r") as h:
    check(list(h.attrs) == ["description", "source_format", "source_path", "source_name", "n_samples",
                            "n_variables", "has_header", "delimiter"], f"csv->h5 root attrs {list(h.attrs)}")
    check(h.attrs["source_format"] == "csv" and h.attrs["delimiter"] == ",", "csv->h5 attr values")
    check([s.decode() for s in h["header"][()]][:2] == ["time", "pressure"], "csv->h5 header dataset")
    check(h["comments"].shape == (2,) and h["comments"].compression is None, "csv->h5 comments unfiltered")
    check("data" not in h, "csv->h5 no data matrix with a text column")
    check(h["variables/count"].dtype == np.int64 and h["variables/time"].compression == "gzip", "csv->h5 columns")
run("convert", num, "out", "--to", "hdf5")
with h5py.File("out/num.h5", "r") as h:
    check(h["data"].shape == (2, 2) and h["data"].dtype == np.float64, "numeric csv -> h5 data matrix")

# ---- CSV -> Parquet: DuckDB ---------------------------------------------------------------------
run("convert", csv, "out", "--to", "parquet")
r = duckdb("select * from 'out/run_01.parquet'")
check(r["cols"] == ["time", "pressure", "count", "ok", "label", "a b", "a-b"], f"csv->parquet names {r['cols']}")
check(r["types"][:5] == ["DOUBLE", "DOUBLE", "BIGINT", "BOOLEAN", "VARCHAR"], f"csv->parquet types {r['types']}")
check(len(r["rows"]) == 5 and r["rows"][4][4] == "s4", "csv->parquet values")

# ---- raw -> MAT, HDF5, Parquet -----------------------------------------------------------------
sig = np.array([1, -2, 32767, -32768], dtype="<i2")
sig.tofile("rec01.sig")
run("convert", "rec01.sig", "out", "--to", "mat", "--fs", "1024")
m = scipy.io.loadmat("out/rec01.mat")
check(m["rec01"].dtype == np.int16 and m["rec01"].shape == (4, 1), "raw->mat signal int16 4x1")
check(m["fs"][0, 0] == 1024.0 and m["dt"][0, 0] == 1 / 1024 and m["n_samples"].dtype == np.int64, "raw->mat params")
run("convert", "rec01.sig", "out", "--to", "hdf5", "--fs", "1024")
with h5py.File("out/rec01.h5", "r") as h:
    check(h["fs"][()] == 1024.0 and h["n_samples"][()] == 4 and h["variables/rec01"].dtype == np.int16, "raw->h5")
    check(h.attrs["source_format"] == "raw_signal" and h.attrs["n_variables"] == 1, "raw->h5 attrs")
run("convert", "rec01.sig", "out", "--to", "parquet", "--fs", "1024")
r = duckdb("select * from 'out/rec01.parquet'")
check(r["cols"] == ["rec01", "fs", "dt", "T"] and r["types"][0] == "SMALLINT" and len(r["rows"]) == 4, "raw->parquet")

# ---- MAT -> HDF5 (nested) and MAT -> Parquet ---------------------------------------------------
scipy.io.savemat("src.mat", {"x": np.arange(6, dtype=float), "fs": 1000.0, "name": "probe",
                             "y": np.arange(12, dtype=np.int32).reshape(6, 2),
                             "s": {"a": np.arange(3.0), "b": "text"}})
run("convert", "src.mat", "out", "--to", "hdf5")
with h5py.File("out/src.h5", "r") as h:
    check(h.attrs["mat_format"] == "classic", "mat->h5 mat_format")
    check(h["variables/x"].shape == (6,) and list(h["variables/x"].attrs["shape"]) == [6], "mat->h5 vector")
    check(h["variables/fs"].shape == () and h["variables/y"].shape == (6, 2), "mat->h5 scalar and matrix")
    check(h["variables/s"].attrs["kind"] == "struct" and h["variables/s/b"][()].decode() == "text", "mat->h5 struct")
    check([v.decode() for v in h["variable_names"][()]] == ["x", "fs", "name", "y", "s"], "mat->h5 names")
    # Values, types and shapes as scipy wrote them (y row-major again after MATLAB's column order).
    x, fs, y, a = h["variables/x"], h["variables/fs"], h["variables/y"], h["variables/s/a"]
    check(x.dtype == np.float64 and np.array_equal(x[()], np.arange(6.0)), "mat->h5 vector values")
    check(fs.dtype == np.float64 and fs[()] == 1000.0, "mat->h5 scalar value")
    check(h["variables/name"][()].decode() == "probe", "mat->h5 text value")
    check(y.dtype == np.int32 and np.array_equal(y[()], np.arange(12, dtype=np.int32).reshape(6, 2)),
          "mat->h5 matrix values")
    check(a.dtype == np.float64 and a.shape == (3,) and np.array_equal(a[()], [0.0, 1.0, 2.0]),
          "mat->h5 struct field values")
run("convert", "src.mat", "out", "--to", "parquet")
r = duckdb("select * from 'out/src.parquet'")
check(r["cols"] == ["x", "fs", "y_0", "y_1"] and len(r["rows"]) == 6, f"mat->parquet columns {r['cols']}")

# ---- round trips --------------------------------------------------------------------------------
run("convert", "out/num.h5", "rt/num.parquet", "--to", "parquet")
run("convert", "rt/num.parquet", "rt2", "--to", "hdf5")
with h5py.File("rt2/num.h5", "r") as h:
    check(list(h["variables"]) == ["n", "x"] and h["variables/n"].dtype == np.int64, "csv->h5->pq->h5 names/types")
    check(np.array_equal(h["variables/x"][()], [1.5, 2.5]), "csv->h5->pq->h5 values")

# ---- byte arrays without a text annotation keep every byte, NULs included ----------------------
duckdb(r"COPY (SELECT * FROM (VALUES ('a\x00b'::BLOB, 1), ('a\x00c'::BLOB, 2), (''::BLOB, 3), "
       r"('\xFF\xFE'::BLOB, 4)) t(b, i)) TO 'blobs.parquet' (FORMAT parquet)")
want = [r[0] for r in duckdb("select hex(b) from 'blobs.parquet' order by i")["rows"]]
run("convert", "blobs.parquet", "bl", "--to", "hdf5")
with h5py.File("bl/blobs.h5", "r") as h:
    got = [bytes(x).hex().upper() for x in h["variables/b"][()]]
check(got == want and len(set(want)) == 4, f"parquet bytes -> h5 (h5py): {got} vs {want}")
run("convert", "bl/blobs.h5", "bl2/blobs.parquet", "--to", "parquet")
back = [r[0] for r in duckdb("select hex(b) from 'bl2/blobs.parquet' order by i")["rows"]]
check(back == want, f"parquet bytes -> h5 -> parquet (DuckDB): {back} vs {want}")

# ---- folder conversion with a bad file ---------------------------------------------------------
os.makedirs("many", exist_ok=True)
for i in range(3):
    shutil.copy(num, f"many/f{i}.csv")
open("many/bad.csv", "w").close()
# Exit status 3: finished, but files were skipped.
report = run("batch", "many", "outdir", "--from", "csv", "--to", "parquet", "--skip-invalid", "--jobs", "2", status=3)
check("SKIP bad.csv (InvalidValueError: Empty CSV file: many/bad.csv)" in report, "batch skip line")
check(report.strip().endswith("Skipped 1 invalid CSV file(s)."), "batch skipped line")
check(sorted(os.listdir("outdir")) == ["f0.parquet", "f1.parquet", "f2.parquet"], "batch outputs")

shutil.rmtree(work)
if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("all conversion outputs read back by their peers")
