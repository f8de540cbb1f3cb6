"""Our v7.3 files seen by libmatio and h5py:
- matdump (matio-tools) lists every variable of our v7.3 file with the class and dimensions it
  lists for the level-5 file of the same payload;
- libmatio reads the same values from both (matio_compare, compressed and not);
- h5py sees MATLAB's layout: the 512-byte user block, "MATLAB_class" on every variable,
  dimensions reversed, char data as UTF-16 units, "MATLAB_empty", cells as references into
  "#refs#", structs as groups, complex numbers as {real, imag};
- a v7.3 file written by libmatio, read by us and written again as v7.3, is unchanged for
  libmatio.

usage: check_v73.py MAT_TOOL MATIO_COMPARE MATDUMP"""
import os
import re
import subprocess
import sys
import tempfile

import h5py
import numpy as np

tool, compare, matdump = sys.argv[1:4]
failures = []


def listing(path):
    """Variables as matdump's "whos" lists them: name -> (size, class)."""
    out = subprocess.run([matdump, "-f", "whos", path], capture_output=True, text=True, check=True).stdout
    seen = {}
    for line in out.splitlines()[1:]:
        parts = line.split()
        if len(parts) == 4:
            seen[parts[0]] = (parts[1], parts[3])
    return seen


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    return r.returncode, (r.stdout + r.stderr).strip()


with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([tool, "write", tmp], check=True)
    l5 = os.path.join(tmp, "ours_compressed.mat")
    for name in ("ours_v73.mat", "ours_v73_plain.mat"):
        p = os.path.join(tmp, name)
        want, got = listing(l5), listing(p)
        if len(want) < 20 or want != got:
            failures.append("%s: matdump lists %s, for the level-5 file %s" % (name, got, want))
        rc, text = run([compare, l5, p])
        if rc != 0:
            failures.append("%s: libmatio reads other values than from the level-5 file:\n%s" % (name, text))

    # The layout as h5py sees it.
    p = os.path.join(tmp, "ours_v73.mat")
    with open(p, "rb") as fh:
        head = fh.read(128)
    if not head.startswith(b"MATLAB 7.3 MAT-file") or head[124:128] != b"\x00\x02IM":
        failures.append("header block: %r" % head)
    with h5py.File(p, "r") as f:
        def expect(what, ok):
            if not ok:
                failures.append("h5py: " + what)

        expect("user block of 512 bytes", f.userblock_size == 512)
        for key in f.keys():
            if key != "#refs#":
                expect("%s has MATLAB_class" % key, "MATLAB_class" in f[key].attrs)
        cls = lambda k: f[k].attrs["MATLAB_class"]  # noqa: E731
        expect("mat is a double of (3, 2)", cls("mat") == b"double" and f["mat"].shape == (3, 2))
        expect("mat is stored column-major", list(f["mat"][0, :]) == [0.5, 3.5])
        expect("vec is a column (1, 4)", f["vec"].shape == (1, 4))
        expect("cube (2x3x4) is stored as (4, 3, 2)", f["cube"].shape == (4, 3, 2) and cls("cube") == b"int32")
        expect("text as UTF-16 units", cls("text") == b"char" and f["text"].dtype == np.uint16
               and f["text"].attrs["MATLAB_int_decode"] == 2
               and "".join(map(chr, f["text"][:, 0])) == "héllo wörld")
        expect("logical as uint8", cls("logical") == b"logical" and f["logical"].dtype == np.uint8
               and f["logical"].attrs["MATLAB_int_decode"] == 1)
        expect("complex as {real, imag}", f["cplx"].dtype.names == ("real", "imag"))
        expect("empty marked and holding its dimensions",
               f["empty"].attrs["MATLAB_empty"] == 1 and list(f["empty"][()]) == [0, 0])
        expect("cells as references into #refs#",
               cls("cell") == b"cell" and h5py.check_ref_dtype(f["cell"].dtype) is h5py.Reference
               and all(f[r].name.startswith("/#refs#/") for r in f["cell"][0]))
        expect("structs as groups", isinstance(f["st"], h5py.Group) and cls("st") == b"struct"
               and sorted(f["st"].keys()) == ["a", "c", "inner"])

    # Round trip: libmatio's v7.3 file through our reader and writer, unchanged for libmatio.
    orig, ours = os.path.join(tmp, "matio.mat"), os.path.join(tmp, "rewritten.mat")
    subprocess.run([compare, "--make", orig], check=True)
    subprocess.run([tool, "rewrite", orig, ours, "7.3"], check=True)
    rc, text = run([compare, orig, ours])
    if rc != 0:
        failures.append("libmatio's file rewritten by us differs:\n" + text)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("v7.3 interop: libmatio and h5py agree")
