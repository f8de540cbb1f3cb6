"""Converts what scipy.io.loadmat(simplify_cells=True) yields into the JSON form that
`mat_tool dump` prints, so the two readers can be compared value by value."""
import math

import numpy as np
import scipy.io.matlab as sm
import scipy.sparse


def num(x):
    x = float(x)
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return x


def elem(x, dtype):
    if dtype.kind == "c":
        return [num(x.real), num(x.imag)]
    if dtype.kind == "f":
        return num(x)
    if dtype.kind == "b":
        return bool(x)
    if dtype.kind in "iu":
        return int(x)
    if dtype.kind == "U":
        return str(x)
    return conv(x)


def nested_structs(arr):
    # A struct array of two or more dimensions reads as rows of sequences (see the MAT reader).
    if arr.ndim == 1:
        return {"list": [conv(x) for x in arr]}
    return {"list": [nested_structs(row) for row in arr]}


def conv(v):
    if isinstance(v, dict):
        return {"map": [[k, conv(x)] for k, x in v.items()]}
    if isinstance(v, sm.mat_struct):
        return {"map": [[k, conv(getattr(v, k))] for k in v._fieldnames]}
    if isinstance(v, list):
        return {"list": [conv(x) for x in v]}
    if isinstance(v, str):
        return {"text": v}
    if isinstance(v, bool):
        return {"scalar": "bool", "value": v}
    if isinstance(v, int):
        return {"scalar": "int", "value": v}
    if isinstance(v, float):
        return {"scalar": "float", "value": num(v)}
    if isinstance(v, complex):
        return {"scalar": "complex", "value": [num(v.real), num(v.imag)]}
    if scipy.sparse.issparse(v):
        return {"other": "sparse"}
    if isinstance(v, (sm.MatlabFunction,)):
        return {"other": "function_handle"}
    if isinstance(v, (sm.MatlabOpaque,)):
        return {"other": "opaque"}
    if isinstance(v, sm.MatlabObject):
        return {"other": "object"}
    if isinstance(v, np.ndarray):
        if v.dtype == object and v.ndim >= 2 and v.size and isinstance(v.flat[0], sm.mat_struct):
            return nested_structs(v)
        if v.size == 0 and v.dtype.kind in "UO":
            # Our reader yields every empty array, char arrays and cells included, as an empty
            # float64 vector; loadmat keeps empty char arrays and nested empty cells typed.
            v = np.array([])
        flat = v.ravel(order="C")
        return {"array": v.dtype.str.lstrip("<>=|") if v.dtype.kind == "U" else v.dtype.name,
                "shape": list(v.shape), "data": [elem(x, v.dtype) for x in flat]}
    raise TypeError("unexpected value %r" % type(v))


def fix_dtype_names(j):
    """numpy spells fixed-width text 'U3'; the value model spells it '<U3'."""
    if isinstance(j, dict):
        if "array" in j and j["array"].startswith("U"):
            j["array"] = "<" + j["array"]
        for x in j.values():
            fix_dtype_names(x)
    elif isinstance(j, list):
        for x in j:
            fix_dtype_names(x)
    return j


def expected(path):
    d = sm.loadmat(path, simplify_cells=True)
    out = {"variables": {"map": []}, "meta": {"map": []}}
    for k, v in d.items():
        target = out["meta"] if k.startswith("__") else out["variables"]
        if isinstance(v, bytes):
            v = v.decode("latin-1")
        target["map"].append([k, conv(v)])
    return fix_dtype_names(out)


def diff(a, b, path="$"):
    """First difference between two JSON values, or None."""
    if type(a) != type(b):
        return "%s: %r != %r" % (path, a, b)
    if isinstance(a, dict):
        if list(a.keys()) != list(b.keys()):
            return "%s: keys %r != %r" % (path, list(a.keys()), list(b.keys()))
        for k in a:
            d = diff(a[k], b[k], path + "." + k)
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return "%s: length %d != %d" % (path, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            d = diff(x, y, "%s[%d]" % (path, i))
            if d:
                return d
        return None
    return None if a == b else "%s: %r != %r" % (path, a, b)
