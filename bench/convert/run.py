"""Conversion benchmark: `tavelin convert` / `tavelin batch` against the peer pipelines a user
would otherwise script, side by side in one run. Whole-process wall times (median of RUNS),
ratios peer/ours (above 1 means we are faster) and our peak memory (maximum resident set of the
whole process) beside the decoded data it converts, and their ratio (the target is at most 2).

  /usr/bin/python3 bench/convert/run.py [BUILD_DIR] [RUNS]

Cases: a 1,000,000 x 8 numeric CSV to HDF5 (pandas.read_csv + h5py, gzip 4), to MAT
(pandas.read_csv + scipy.io.savemat, compressed; both peers also write the "data" matrix that
our outputs hold) and to Parquet (DuckDB COPY from read_csv);
50,000,000 int16 raw samples to HDF5 (numpy.fromfile + h5py, gzip 4); a folder of 300 small
CSV files to Parquet with --jobs 2 (one DuckDB process converting them in a loop) and to MAT
(one Python process running the pandas + scipy conversion above in a loop)."""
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


def timed(cmd, runs, env=None, cwd=None):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, env=env, cwd=cwd)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def peak_mb(cmd):
    r = subprocess.run(["/usr/bin/time", "-v", *cmd], capture_output=True, text=True, check=True)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1)) / 1024


PANDAS_H5 = """
import sys, pandas as pd, h5py
df = pd.read_csv(sys.argv[1], comment='#')
with h5py.File(sys.argv[2], 'w') as f:
    g = f.create_group('variables')
    for c in df.columns:
        g.create_dataset(c, data=df[c].to_numpy(), compression='gzip', compression_opts=4, chunks=True)
    # the same content as ours: the columns side by side as one matrix too
    f.create_dataset('data', data=df.to_numpy(), compression='gzip', compression_opts=4, chunks=True)
"""
PANDAS_MAT = """
import sys, pandas as pd, scipy.io
df = pd.read_csv(sys.argv[1], comment='#')
v = {c: df[c].to_numpy().reshape(-1, 1) for c in df.columns}
v['data'] = df.to_numpy()  # the same content as ours: the columns side by side as one matrix too
scipy.io.savemat(sys.argv[2], v, do_compression=True)
"""
PANDAS_MAT_LOOP = """
import sys, os, glob, pandas as pd, scipy.io
for f in sorted(glob.glob(os.path.join(sys.argv[1], '*.csv'))):
    df = pd.read_csv(f, comment='#')
    v = {c: df[c].to_numpy().reshape(-1, 1) for c in df.columns}
    v['data'] = df.to_numpy()
    scipy.io.savemat(os.path.join(sys.argv[2], os.path.basename(f)[:-4] + '.mat'), v, do_compression=True)
"""
NUMPY_H5 = """
import sys, numpy as np, h5py
x = np.fromfile(sys.argv[1], dtype='<i2')
with h5py.File(sys.argv[2], 'w') as f:
    f.create_dataset('signal', data=x, compression='gzip', compression_opts=4, chunks=True)
"""
DUCK = """
const { DuckDBInstance } = require('@duckdb/node-api');
(async () => {
  const db = await DuckDBInstance.create(':memory:');
  const c = await db.connect();
  const [mode, src, dst] = process.argv.slice(2);
  if (mode === 'one') {
    await c.run(`COPY (SELECT * FROM read_csv('${src}')) TO '${dst}' (FORMAT parquet, COMPRESSION snappy)`);
  } else {
    const fs = require('fs');
    for (const f of fs.readdirSync(src).filter(n => n.endsWith('.csv')).sort()) {
      await c.run(`COPY (SELECT * FROM read_csv('${src}/${f}')) TO '${dst}/${f.replace(/\\.csv$/, '.parquet')}' (FORMAT parquet, COMPRESSION snappy)`);
    }
  }
})();
"""


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    tav = os.path.join(build, "tavelin")
    node_modules = os.path.join(ROOT, "tests", "interop", "node", "node_modules")
    env = dict(os.environ, NODE_PATH=node_modules)
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "big.csv")
        subprocess.run([PY, os.path.join(ROOT, "bench", "csv", "make_input.py"), csv], check=True)
        raw = os.path.join(tmp, "big.sig")
        subprocess.run([PY, "-c", f"import numpy as np; np.random.default_rng(1).integers(-3000, 3000, 50_000_000,"
                                  f" dtype='<i2').tofile('{raw}')"], check=True)
        small = os.path.join(tmp, "small")
        os.makedirs(small)
        subprocess.run([PY, "-c", "import numpy as np, sys\n"
                        "rng = np.random.default_rng(2)\n"
                        "for i in range(300):\n"
                        "    np.savetxt(f'{sys.argv[1]}/f{i:03d}.csv', rng.normal(size=(2000, 4)), delimiter=',',"
                        " header='a,b,c,d', comments='', fmt='%.6f')\n", small], check=True)
        scripts = {}
        for name, text in (("pd_h5.py", PANDAS_H5), ("pd_mat.py", PANDAS_MAT), ("pd_mat_loop.py", PANDAS_MAT_LOOP),
                           ("np_h5.py", NUMPY_H5)):
            scripts[name] = os.path.join(tmp, name)
            with open(scripts[name], "w") as f:
                f.write(text)
        duck = os.path.join(tmp, "duck.js")
        with open(duck, "w") as f:
            f.write(DUCK)
        out = os.path.join(tmp, "out")
        os.makedirs(out)

        big_mb, raw_mb, small_mb = 8 * 8 * 1_000_000 / 1e6, 2 * 50_000_000 / 1e6, 300 * 2000 * 4 * 8 / 1e6
        cases = [
            ("CSV -> HDF5", [tav, "convert", csv, f"{out}/a.h5", "--to", "hdf5", "--quiet"],
             [PY, scripts["pd_h5.py"], csv, f"{out}/b.h5"], "pandas.read_csv + h5py", big_mb),
            ("CSV -> MAT", [tav, "convert", csv, f"{out}/a.mat", "--to", "mat", "--quiet"],
             [PY, scripts["pd_mat.py"], csv, f"{out}/b.mat"], "pandas.read_csv + scipy.io.savemat", big_mb),
            ("CSV -> Parquet", [tav, "convert", csv, f"{out}/a.parquet", "--to", "parquet", "--quiet"],
             ["node", duck, "one", csv, f"{out}/b.parquet"], "DuckDB COPY", big_mb),
            ("raw -> HDF5 (50M int16)", [tav, "convert", raw, f"{out}/r.h5", "--to", "hdf5", "--fs", "1000", "--quiet"],
             [PY, scripts["np_h5.py"], raw, f"{out}/r2.h5"], "numpy.fromfile + h5py", raw_mb),
        ]
        print(f"{'case':28} {'ours s':>8} {'peer s':>8} {'peer/ours':>10} {'peak MB':>8} {'decoded':>8} {'peak/dec':>8}  peer")

        def row(title, ours, peer, peak, decoded, peer_name):
            print(f"{title:28} {ours:8.2f} {peer:8.2f} {peer / ours:10.2f} {peak:8.0f} {decoded:8.0f} {peak / decoded:8.2f}"
                  f"  {peer_name}")

        for title, ours_cmd, peer_cmd, peer_name, decoded in cases:
            ours = timed(ours_cmd, runs)
            peer = timed(peer_cmd, runs, env=env)
            row(title, ours, peer, peak_mb(ours_cmd), decoded, peer_name)
        pq_a, pq_b = os.path.join(tmp, "pq_a"), os.path.join(tmp, "pq_b")
        os.makedirs(pq_b)
        ours_cmd = [tav, "batch", small, pq_a, "--from", "csv", "--to", "parquet", "--jobs", "2", "--quiet"]
        ours = timed(ours_cmd, runs)
        peer = timed(["node", duck, "dir", small, pq_b], runs, env=env)
        row("300 CSV -> Parquet, --jobs 2", ours, peer, peak_mb(ours_cmd), small_mb, "DuckDB loop")
        mat_a, mat_b = os.path.join(tmp, "mat_a"), os.path.join(tmp, "mat_b")
        os.makedirs(mat_b)
        ours_cmd = [tav, "batch", small, mat_a, "--from", "csv", "--to", "mat", "--quiet"]
        ours = timed(ours_cmd, runs)
        peer = timed([PY, scripts["pd_mat_loop.py"], small, mat_b], runs)
        row("300 CSV -> MAT", ours, peer, peak_mb(ours_cmd), small_mb, "pandas + scipy loop")
        print("decoded: MB of typed values (the 300 small files: all of them together); peak: our whole process")
        shutil.rmtree(out)


if __name__ == "__main__":
    main()
