#!/usr/bin/env python3
"""Python module benchmark: tavelin_halvern against the tools Python users read these files with,
side by side in one run (alternating each round; medians of the rounds, in-process times):
  read_mat                          vs scipy.io.loadmat           (compressed level-5 file)
  read_csv                          vs pandas.read_csv            (numeric CSV)
  read_raw + write_hdf5_table       vs numpy.fromfile + h5py      (int16 signal, gzip level 4)
  read_parquet                      vs DuckDB read_parquet        (the CSV's columns; DuckDB's node
                                                                   package from tests/interop/node,
                                                                   left out when not installed)
Prints each pair's times and the ratio peer / ours (above 1: ours is faster): wall-clock time, and
the process's CPU time (every thread), which a machine busy with other work changes far less; ours
spreads over the CPUs it is given, the peers mostly run on one, so on a loaded machine the wall
ratio falls towards the CPU ratio.

usage: PYTHONPATH=build/python /usr/bin/python3 bench/python/run.py [--mb SIZE] [--rounds N]
"""
import argparse
import gc
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import h5py
import numpy as np
import pandas as pd
import scipy.io

import tavelin_halvern as th

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.path.join(HERE, "..", "..", "tests", "interop", "node", "node_modules")


def make_inputs(tmp, mb):
    rng = np.random.default_rng(1)
    n = mb * 1024 * 1024 // 8 // 8
    t = np.arange(n) / 1000.0
    mat = os.path.join(tmp, "input.mat")
    scipy.io.savemat(mat, {f"sig{i}": np.sin(t * (i + 1)) + 0.01 * rng.standard_normal(n) for i in range(8)},
                     do_compression=True)
    rows = mb * 1024 * 1024 // 60
    csv = os.path.join(tmp, "input.csv")
    pd.DataFrame({"time": np.arange(rows) / 1000.0, "a": rng.standard_normal(rows),
                  "b": rng.integers(-1000, 1000, rows), "c": rng.standard_normal(rows)}).to_csv(csv, index=False)
    sig = os.path.join(tmp, "input.sig")
    (rng.standard_normal(mb * 1024 * 1024 // 2) * 1000).astype("<i2").tofile(sig)
    return mat, csv, sig


def raw_ours(sig, out):
    rec = th.read_raw(sig, fs=1000, register=False)
    th.write_hdf5_table(out, {"signal": rec.signal}, compression="gzip", compression_opts=4)


def raw_peer(sig, out):
    x = np.fromfile(sig, dtype="<i2")
    with h5py.File(out, "w") as f:
        f.create_dataset("signal", data=x, chunks=True, compression="gzip", compression_opts=4)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        mat, csv, sig = make_inputs(tmp, a.mb)
        pairs = [
            ("read_mat vs scipy.io.loadmat", lambda: th.read_mat(mat, register=False), lambda: scipy.io.loadmat(mat)),
            ("read_csv vs pandas.read_csv", lambda: th.read_csv(csv, register=False), lambda: pd.read_csv(csv)),
            ("read_raw+HDF5 vs fromfile+h5py", lambda: raw_ours(sig, os.path.join(tmp, "o.h5")),
             lambda: raw_peer(sig, os.path.join(tmp, "p.h5"))),
        ]
        for name, ours, peer in pairs:
            times = {"ours": [], "peer": []}
            cpu = {"ours": [], "peer": []}
            for _ in range(a.rounds):
                for side, fn in (("ours", ours), ("peer", peer)):
                    gc.collect()
                    c = time.process_time()
                    t = time.perf_counter()
                    fn()
                    times[side].append(time.perf_counter() - t)
                    cpu[side].append(time.process_time() - c)
            o, p = statistics.median(times["ours"]), statistics.median(times["peer"])
            oc, pc = statistics.median(cpu["ours"]), statistics.median(cpu["peer"])
            print(f"{name:34s} ours {o:7.3f} s   peer {p:7.3f} s   ratio {p / o:5.2f}x"
                  f"   (CPU: ours {oc:6.3f} s, peer {pc:6.3f} s, {pc / oc:5.2f}x)")
        if os.path.isdir(os.path.join(NODE_MODULES, "@duckdb")) and shutil.which("node"):
            parquet_pair(tmp, csv, a.rounds)


def parquet_pair(tmp, csv, rounds):
    pq = os.path.join(tmp, "input.parquet")
    th.write_parquet(pq, th.read_csv(csv, register=False))
    # The ES module resolves packages from its own folder: run a copy placed beside node_modules.
    duck = os.path.join(os.path.dirname(NODE_MODULES), "_bench_duckdb_parquet.mjs")
    shutil.copyfile(os.path.join(HERE, "duckdb_parquet.mjs"), duck)
    ours, peer = [], []
    try:
        for _ in range(rounds):
            gc.collect()
            t = time.perf_counter()
            th.read_parquet(pq, register=False)
            ours.append(time.perf_counter() - t)
            out = subprocess.run(["node", duck, pq], check=True, capture_output=True, text=True).stdout
            peer.append(float(out.split()[0]))
    finally:
        os.remove(duck)
    o, p = statistics.median(ours), statistics.median(peer)
    print(f"{'read_parquet vs DuckDB':34s} ours {o:7.3f} s   peer {p:7.3f} s   ratio {p / o:5.2f}x")


if __name__ == "__main__":
    main()
