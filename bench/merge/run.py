"""Merge benchmark: `tavelin merge` against the peer pipelines a user would otherwise script, side
by side in one run. Whole-process wall times (median of RUNS), ratios peer/ours (above 1 means we
are faster) and the peak memory of both (maximum resident set of the whole process).

  /usr/bin/python3 bench/merge/run.py [BUILD_DIR] [RUNS] [OTHER_TAVELIN]

The runs alternate (ours, peer, ours, peer, ...) so that a machine whose speed drifts weighs on
both alike. OTHER_TAVELIN, an earlier build's executable, is timed in the same alternation and
shown beside ours (other/ours above 1: ours is faster).

Cases: 300 small Parquet files (1,000 rows x 5 columns) and, separately, 4 large ones (2,500,000
rows x 4 columns, one with a column the others lack) into one Parquet file (one DuckDB process:
COPY (SELECT * FROM read_parquet([...], union_by_name = true, filename = true)) TO ...);
300 small MAT files into one MAT file (scipy: loadmat each, savemat of the dictionary of structs);
300 small table-layout HDF5 files into one table (h5py reads + pandas.concat + h5py write of the
same layout)."""
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PY = "/usr/bin/python3"
NODE_MODULES = os.path.join(ROOT, "tests", "interop", "node", "node_modules")


def timed(cmds, runs, env=None):
    """Median wall time of each command, the commands run in turn within each round."""
    times = [[] for _ in cmds]
    for _ in range(runs):
        for k, cmd in enumerate(cmds):
            t0 = time.perf_counter()
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, env=env)
            times[k].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def peak_mb(cmd, env=None):
    r = subprocess.run(["/usr/bin/time", "-v", *cmd], capture_output=True, text=True, check=True, env=env)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1)) / 1024


DUCKDB = """
const { DuckDBInstance } = require('@duckdb/node-api');
(async () => {
  const db = await DuckDBInstance.create(':memory:');
  const c = await db.connect();
  for (const s of JSON.parse(process.argv[1])) await c.run(s);
})();
"""

SCIPY_MAT = """
import sys, glob, os, scipy.io
files = sorted(glob.glob(os.path.join(sys.argv[1], '*.mat')))
out = {}
for f in files:
    s = scipy.io.loadmat(f)
    s = {k: v for k, v in s.items() if not k.startswith('__')}
    s['source_name'] = os.path.basename(f); s['source_path'] = f; s['mat_format'] = 'classic'
    out[os.path.splitext(os.path.basename(f))[0]] = s
out['n_files'] = len(files)
scipy.io.savemat(sys.argv[2], out, do_compression=True)
"""

PANDAS_H5 = """
import sys, glob, os, h5py, numpy as np, pandas as pd
frames = []
for f in sorted(glob.glob(os.path.join(sys.argv[1], '*.h5'))):
    with h5py.File(f, 'r') as h:
        d = {k: h['variables'][k][()] for k in h['variables']}
    df = pd.DataFrame(d)
    df.insert(0, 'source_path', f); df.insert(0, 'source_name', os.path.basename(f))
    frames.append(df)
m = pd.concat(frames, ignore_index=True)
with h5py.File(sys.argv[2], 'w') as h:
    g = h.create_group('variables')
    for c in m.columns:
        v = m[c].to_numpy()
        if v.dtype == object:
            g.create_dataset(c, data=v.astype(str).astype(object), dtype=h5py.string_dtype(), compression='gzip', compression_opts=4)
        else:
            g.create_dataset(c, data=v, compression='gzip', compression_opts=4)
    h.create_dataset('variable_names', data=list(m.columns), dtype=h5py.string_dtype())
"""

MAKE_SMALL = """
import sys, os, numpy as np, scipy.io, h5py
mats, h5s = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(1)
for i in range(300):
    x = rng.standard_normal(1000)
    scipy.io.savemat(os.path.join(mats, f'run_{i:03d}.mat'), {'x': x.reshape(-1, 1), 'fs': 1000.0, 'gain': 2.5})
    with h5py.File(os.path.join(h5s, f'run_{i:03d}.h5'), 'w') as f:
        g = f.create_group('variables')
        for k in range(5):
            g.create_dataset(f'c{k}', data=rng.standard_normal(1000))
        f.create_dataset('variable_names', data=[f'c{k}' for k in range(5)], dtype=h5py.string_dtype())
"""


def duckdb(statements, env):
    subprocess.run(["node", "-e", DUCKDB, json.dumps(statements)], check=True, env=env)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    other = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    tavelin = os.path.join(build, "tavelin")
    env = {**os.environ, "NODE_PATH": NODE_MODULES}
    work = tempfile.mkdtemp(prefix="th_bench_merge_")
    try:
        small_pq, large_pq, mats, h5s = (os.path.join(work, d) for d in ("small_pq", "large_pq", "mats", "h5s"))
        for d in (small_pq, large_pq, mats, h5s):
            os.makedirs(d)
        duckdb([f"COPY (SELECT i AS a, i * 0.5 AS b, 'r' || (i % 7) AS c, i % 2 = 0 AS d, random() AS e "
                f"FROM range(1000) t(i)) TO '{small_pq}/p_{k:03d}.parquet' (FORMAT parquet)" for k in range(300)]
               + [f"COPY (SELECT i AS a, i * 0.25 AS b, random() AS c, i % 1000 AS d"
                  + (", i * 2 AS extra" if k == 3 else "")
                  + f" FROM range(2500000) t(i)) TO '{large_pq}/big_{k}.parquet' (FORMAT parquet)" for k in range(4)],
               env)
        subprocess.run([PY, "-c", MAKE_SMALL, mats, h5s], check=True)

        cases = []
        for label, src in (("300 small Parquet files", small_pq), ("4 large Parquet files", large_pq)):
            files = sorted(glob.glob(os.path.join(src, "*.parquet")))
            out_peer = os.path.join(work, "peer.parquet")
            sql = (f"COPY (SELECT * FROM read_parquet({json.dumps(files).replace(chr(34), chr(39))}, "
                   f"union_by_name = true, filename = true)) TO '{out_peer}' (FORMAT parquet)")
            cases.append((label, [tavelin, "merge", src, os.path.join(work, "ours.parquet"), "--from", "parquet",
                                  "--to", "parquet", "--quiet"],
                          ["node", "-e", DUCKDB, json.dumps([sql])], "DuckDB"))
        cases.append(("300 small MAT files", [tavelin, "merge", mats, os.path.join(work, "ours.mat"), "--from", "mat",
                                              "--to", "mat", "--quiet"],
                      [PY, "-c", SCIPY_MAT, mats, os.path.join(work, "peer.mat")], "scipy"))
        cases.append(("300 small HDF5 tables", [tavelin, "merge", h5s, os.path.join(work, "ours.h5"), "--from", "hdf5",
                                                "--to", "hdf5", "--quiet"],
                      [PY, "-c", PANDAS_H5, h5s, os.path.join(work, "peer.h5")], "h5py+pandas"))

        head = f"{'case':28} {'ours s':>8} {'peer s':>8} {'ratio':>6} {'ours MB':>8} {'peer MB':>8}"
        if other:
            head += f" {'other s':>8} {'oth/ours':>8} {'other MB':>8}"
        print(head + "  peer")
        for label, ours, peer, peer_name in cases:
            cmds = [ours, peer] + ([[other] + ours[1:]] if other else [])
            t = timed(cmds, runs, env)
            m = [peak_mb(c, env) for c in cmds]
            line = f"{label:28} {t[0]:8.3f} {t[1]:8.3f} {t[1] / t[0]:6.2f} {m[0]:8.0f} {m[1]:8.0f}"
            if other:
                line += f" {t[2]:8.3f} {t[2] / t[0]:8.2f} {m[2]:8.0f}"
            print(line + f"  {peer_name}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
