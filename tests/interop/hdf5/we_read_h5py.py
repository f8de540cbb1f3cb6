#!/usr/bin/python3
"""We read what h5py writes: the fixture script makes the files with the installed h5py and
the views our readers must give; our tool's views must match them exactly. The committed
golden copies in tests/data/hdf5 are checked the same way."""
import json
import os
import subprocess
import sys
import tempfile

tool, fixtures, golden = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def diff(a, b, where=""):
    if type(a) != type(b):
        return [f"{where}: {a!r} != {b!r}"]
    if isinstance(a, dict):
        out = [] if list(a) == list(b) else [f"{where}: keys {list(a)} != {list(b)}"]
        for k in a:
            if k in b:
                out += diff(a[k], b[k], f"{where}/{k}")
        return out
    if isinstance(a, list):
        if len(a) != len(b):
            return [f"{where}: {a!r} != {b!r}"]
        return [d for i, (x, y) in enumerate(zip(a, b)) for d in diff(x, y, f"{where}[{i}]")]
    return [] if a == b else [f"{where}: {a!r} != {b!r}"]


def compare(folder):
    for h5, view, mode in (("h5py_generic.h5", "h5py_generic.quantities.json", "dump-quantities"),
                           ("h5py_table.h5", "h5py_table.table.json", "dump-table")):
        r = subprocess.run([tool, mode, os.path.join(folder, h5)], capture_output=True, text=True)
        if r.returncode != 0 or r.stderr:
            failures.append(f"{folder}/{h5}: exit {r.returncode}: {r.stderr}")
            continue
        ours = json.loads(r.stdout)
        with open(os.path.join(folder, view), encoding="utf-8") as fh:
            want = json.load(fh)
        failures.extend(f"{h5}{d}" for d in diff(ours, want))


with tempfile.TemporaryDirectory() as d:
    subprocess.run([sys.executable, fixtures, d], check=True)
    compare(d)
compare(golden)
if failures:
    print("FAILED:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("ok")
