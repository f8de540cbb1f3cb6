#!/usr/bin/python3
"""HDF5 benchmark: our table writer/reader next to h5py, same data, chunks and gzip level 4.

usage: run.py BUILD_DIR [ROWS] [REPEATS]
Prints the timed sections (median of REPEATS), the ratios, and peak memory of each process.
"""
import os
import statistics
import subprocess
import sys
import tempfile

build = sys.argv[1]
rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
ours = os.path.join(build, "bench", "hdf5", "bench_hdf5")
names = ["f0", "f1", "f2", "f3", "i0", "i1", "i2", "i3"]
CHUNK = 131072  # 1 MiB of 8-byte elements, as our writer chooses

PEER = r'''
import sys, time, numpy as np, h5py
mode, d, out = sys.argv[1], sys.argv[2], sys.argv[3]
names = %r
if mode == "write":
    cols = [np.fromfile(f"{d}/{n}.bin", dtype="<f8" if n[0] == "f" else "<i8") for n in names]
    t0, c0 = time.perf_counter(), time.process_time()
    with h5py.File(out, "w") as f:
        g = f.create_group("variables")
        for n, c in zip(names, cols):
            g.create_dataset(n, data=c, chunks=(min(%d, len(c)),), compression="gzip", compression_opts=4)
        f.create_dataset("variable_names", data=np.array(names, dtype=object), dtype=h5py.string_dtype())
    print(f"{time.perf_counter() - t0:.4f} {time.process_time() - c0:.4f}")
else:
    t0, c0 = time.perf_counter(), time.process_time()
    with h5py.File(out, "r") as f:
        cols = [f["variables"][n][...] for n in names]
    t, c = time.perf_counter() - t0, time.process_time() - c0
    print(f"{t:.4f} {c:.4f} {sum(float(c[-1]) for c in cols):g}")
''' % (names, CHUNK)


def run(cmd):
    """Runs a command under /usr/bin/time -v; returns (wall s, cpu s, peak RSS in MiB)."""
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, capture_output=True, text=True, check=True)
    rss = next(int(l.split()[-1]) for l in p.stderr.splitlines() if "Maximum resident" in l) / 1024
    wall, cpu = p.stdout.split()[:2]
    return float(wall), float(cpu), rss


with tempfile.TemporaryDirectory() as d:
    subprocess.run([ours, "gen", d, str(rows)], check=True)
    data_mib = sum(os.path.getsize(f"{d}/{n}.bin") for n in names) / 2**20
    peer_py = os.path.join(d, "peer.py")
    open(peer_py, "w").write(PEER)
    res = {k: [] for k in ("ow", "pw", "or", "pr", "zl")}
    cpu = {k: [] for k in res}
    rss = {k: 0.0 for k in res}
    for _ in range(repeats):
        for key, cmd in (("ow", [ours, "write", d, f"{d}/ours.h5"]),
                         ("pw", ["/usr/bin/python3", peer_py, "write", d, f"{d}/peer.h5"]),
                         ("or", [ours, "read", f"{d}/ours.h5"]),
                         ("pr", ["/usr/bin/python3", peer_py, "read", d, f"{d}/peer.h5"]),
                         ("zl", [ours, "zlib", d])):
            t, c, m = run(cmd)
            res[key].append(t)
            cpu[key].append(c)
            rss[key] = max(rss[key], m)
    med = {k: statistics.median(v) for k, v in res.items()}
    mcpu = {k: statistics.median(v) for k, v in cpu.items()}
    print(f"rows={rows} columns=8 data={data_mib:.1f} MiB gzip level 4, chunks of {CHUNK} elements, "
          f"median of {repeats}, cores={os.cpu_count()}")
    print(f"file size: ours {os.path.getsize(d + '/ours.h5') / 2**20:.1f} MiB, "
          f"h5py {os.path.getsize(d + '/peer.h5') / 2**20:.1f} MiB")
    print(f"write: ours {med['ow']:.3f} s  h5py {med['pw']:.3f} s  ratio {med['pw'] / med['ow']:.2f}x "
          f"(plain zlib level 4 over the same chunks on all cores: {med['zl']:.3f} s)")
    print(f"read : ours {med['or']:.3f} s  h5py {med['pr']:.3f} s  ratio {med['pr'] / med['or']:.2f}x")
    print(f"processor time (all threads): write ours {mcpu['ow']:.3f} s h5py {mcpu['pw']:.3f} s "
          f"ratio {mcpu['pw'] / mcpu['ow']:.2f}x; read ours {mcpu['or']:.3f} s h5py {mcpu['pr']:.3f} s "
          f"ratio {mcpu['pr'] / mcpu['or']:.2f}x")
    print(f"peak RSS: ours write {rss['ow']:.0f} MiB ({rss['ow'] / data_mib:.2f}x data), "
          f"ours read {rss['or']:.0f} MiB ({rss['or'] / data_mib:.2f}x data); "
          f"h5py write {rss['pw']:.0f} MiB, read {rss['pr']:.0f} MiB")
