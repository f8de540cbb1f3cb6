"""scipy.io both ways: files that savemat writes (level 5 compressed and not, level 4) read by
us exactly as loadmat(simplify_cells=True) reads them; files that we write read back by loadmat
with the same names, classes, shapes and values."""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io as sio
import scipy.sparse

sys.path.insert(0, os.path.dirname(__file__))
import matjson  # noqa: E402

tool = sys.argv[1]
failures = []


def ours(path):
    r = subprocess.run([tool, "dump", path], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("mat_tool dump %s failed: %s" % (path, r.stderr))
    return json.loads(r.stdout)


def compare(path):
    got = ours(path)
    want = matjson.expected(path)
    for part in ("variables", "meta"):
        d = matjson.diff(want[part], got[part], part)
        if d:
            failures.append("%s: %s" % (os.path.basename(path), d))


level5 = {
    "x": np.linspace(0, 1, 7),
    "m": np.arange(12.0).reshape(3, 4),
    "m3": np.arange(24, dtype=np.int16).reshape(2, 3, 4),
    "f32": np.array([0.1, 2.5], dtype=np.float32),
    "ints": {t: np.array([np.iinfo(t).min, 0, np.iinfo(t).max], dtype=t)
             for t in ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64")},
    "flags": np.array([True, False, True]),
    "z": np.array([1 + 2j, 3 - 4j]),
    "z64": np.array([1 + 2j], dtype=np.complex64),
    "scalar": 3.5,
    "count": np.int32(-4),
    "s": "hello",
    "u": "grüße ☃",
    "cm": np.array(["abc", "de ", "f  "]),
    "empty": np.zeros((0, 3)),
    "empty_s": "",
    "cell": np.array([1.0, "two", np.arange(3.0)], dtype=object),
    "cell2": np.array([[1.0, "a"], [np.arange(2), "b"]], dtype=object),
    "nested": np.array([np.array([1.0, np.array(["x", 2.0], dtype=object)], dtype=object), "y"], dtype=object),
    "st": {"a": 1.0, "b": "text", "c": {"d": np.arange(3), "e": {"f": "deep"}}},
    "sa": np.array([{"p": 1.0, "q": "one"}, {"p": 2.0, "q": "two"}], dtype=object),
    "cell_of_structs": np.array([{"k": 1.0}, 5.0], dtype=object),
    "sp": scipy.sparse.csc_matrix(np.array([[0, 1.5], [2.0, 0]])),
    "nan": np.array([np.nan, np.inf, -np.inf, 0.0]),
}
sa2 = np.empty((2, 2), dtype=[("v", object)])
for i in range(2):
    for j in range(2):
        sa2[i, j]["v"] = float(10 * i + j)
level5["sa2"] = sa2

with tempfile.TemporaryDirectory() as tmp:
    for name, kw in (("scipy_v5.mat", {}), ("scipy_v5c.mat", {"do_compression": True}),
                     ("scipy_v5_row.mat", {"oned_as": "row"})):
        p = os.path.join(tmp, name)
        sio.savemat(p, level5, **kw)
        compare(p)
    level4 = {"x": np.arange(5.0), "m": np.arange(6.0).reshape(2, 3), "s": "hi", "cm": np.array(["ab", "cd"]),
              "z": np.array([1 + 2j, 3 - 4j]), "one": 2.0, "i": np.array([1, 2], dtype=np.int32),
              "u8": np.array([1, 2], dtype=np.uint8), "sp": scipy.sparse.csc_matrix(np.eye(3))}
    p = os.path.join(tmp, "scipy_v4.mat")
    sio.savemat(p, level4, format="4")
    compare(p)

    # Files we write: loadmat reads them with our names, classes, shapes and values.
    subprocess.run([tool, "write", tmp], check=True)
    for name in ("ours_compressed.mat", "ours_plain.mat"):
        p = os.path.join(tmp, name)
        compare(p)
        raw = sio.loadmat(p, squeeze_me=False, chars_as_strings=False)
        expect = {
            "vec": ("float64", (4, 1)), "mat": ("float64", (2, 3)), "f32": ("float32", (2, 1)),
            "i8": ("int8", (3, 1)), "u8": ("uint8", (2, 1)), "i16": ("int16", (2, 1)), "u16": ("uint16", (2, 1)),
            "i32": ("int32", (2, 1)), "u32": ("uint32", (2, 1)), "i64": ("int64", (2, 1)), "u64": ("uint64", (2, 1)),
            "logical": ("uint8", (3, 1)), "cplx": ("complex128", (2, 1)), "cplx64": ("complex64", (2, 1)),
            "one": ("int64", (1, 1)), "flag": ("uint8", (1, 1)), "text": ("<U1", (1, 11)),
            "empty_text": ("<U1", (0, 0)), "empty": ("float64", (0, 0)), "rows": ("<U1", (3, 5)),
            "cell": ("object", (3, 1)), "cube": ("int32", (2, 3, 4)),
        }
        for var, (dt, shape) in expect.items():
            a = raw[var]
            if a.dtype.str.lstrip("<>|=") != dt.lstrip("<") and a.dtype.name != dt:
                failures.append("%s: %s has dtype %s, expected %s" % (name, var, a.dtype, dt))
            if a.shape != shape:
                failures.append("%s: %s has shape %s, expected %s" % (name, var, a.shape, shape))
        s = sio.loadmat(p, simplify_cells=True)
        checks = [
            ("vec", np.array_equal(s["vec"], [1.5, -2.0, 3.25, np.nan], equal_nan=True)),
            ("mat", np.array_equal(s["mat"], np.arange(6).reshape(2, 3) + 0.5)),
            ("u64", s["u64"].tolist() == [0, 2**64 - 1]),
            ("i64", s["i64"].tolist() == [-2**63, 2**63 - 1]),
            ("text", s["text"] == "héllo wörld"),
            ("rows", s["rows"].tolist() == ["ab   ", "cdefg", "h    "]),
            ("st", s["st"]["inner"]["name"] == "leaf" and s["st"]["inner"]["deep"].tolist() == [9, 8]),
            ("cube", np.array_equal(s["cube"], np.arange(24).reshape(2, 3, 4))),
            ("cell", s["cell"][1] == "x" and s["cell"][2][1] == "in"),
            ("cplx", s["cplx"].tolist() == [1 + 2j, -3 + 0.5j]),
        ]
        for what, ok in checks:
            if not ok:
                failures.append("%s: value of %s differs" % (name, what))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("scipy interop: all files agree")
