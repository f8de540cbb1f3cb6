#!/usr/bin/python3
"""The command line links its own copy of libhdf5; filters that the system's libhdf5 loads as
plugins (LZ4 and BZIP2 from Debian's hdf5-filter-plugin) must still decode. h5py writes a table
with both filters, `tavelin convert` makes Parquet of it and HDF5 again of that, h5py compares
every value."""
import os
import subprocess
import sys
import tempfile

import h5py
import numpy as np

tavelin = sys.argv[1]
rng = np.random.default_rng(7)
want = {"lz4": rng.standard_normal(50000), "bz2": np.arange(50000, dtype=np.int32) * 3}
with tempfile.TemporaryDirectory() as d:
    src, mid, out = (os.path.join(d, n) for n in ("filtered.h5", "filtered.parquet", "back"))
    with h5py.File(src, "w") as f:
        g = f.create_group("variables")
        g.create_dataset("lz4", data=want["lz4"], chunks=(8192,), compression=32004)
        g.create_dataset("bz2", data=want["bz2"], chunks=(8192,), compression=307, compression_opts=(9,))
        f.create_dataset("variable_names", data=["lz4", "bz2"], dtype=h5py.string_dtype())
    # Parquet to HDF5 writes into a folder. The plugins are found where libhdf5 looks by default.
    for a, b, to in ((src, mid, "parquet"), (mid, out, "hdf5")):
        r = subprocess.run([tavelin, "convert", "--quiet", "--to", to, a, b], capture_output=True, text=True)
        if r.returncode != 0:
            print(f"FAILED: {a}: exit {r.returncode}: {r.stderr}")
            sys.exit(1)
    with h5py.File(os.path.join(out, "filtered.h5"), "r") as f:
        got = {name: f["variables"][name][()] for name in want}
    for name, values in want.items():
        if got[name].dtype != values.dtype or not np.array_equal(got[name], values):
            print(f"FAILED: {name} differs")
            sys.exit(1)
print("ok")
