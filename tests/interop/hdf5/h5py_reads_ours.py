#!/usr/bin/python3
"""h5py and h5dump read the table-layout files we write: types, shapes, attributes in order,
the boolean enumeration, variable-length UTF-8 strings and the deflate filter."""
import subprocess
import sys
import tempfile

import h5py
import numpy as np

tool, tavelin = sys.argv[1], sys.argv[2]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def is_vlen_utf8(dtype):
    info = h5py.check_string_dtype(dtype)
    return info is not None and info.encoding == "utf-8" and info.length is None


with tempfile.TemporaryDirectory() as d:
    out = f"{d}/table.h5"
    subprocess.run([tool, "write-table", out], check=True)
    with h5py.File(out, "r") as f:
        # Root attributes: the common six in order, then the writer's own.
        check(list(f.attrs) == ["description", "source_format", "source_path", "source_name", "n_samples",
                                "n_variables", "fs"], f"root attribute order {list(f.attrs)}")
        check(f.attrs["source_path"] == "source dir/run_01.parquet", "source_path")
        check(f.attrs["source_name"] == "run_01.parquet", "source_name")
        for name in ("description", "source_format", "source_path", "source_name"):
            check(is_vlen_utf8(f.attrs.get_id(name).dtype), f"{name} is a vlen UTF-8 string")
            check(f.attrs.get_id(name).shape == (), f"{name} is scalar")
        for name in ("n_samples", "n_variables"):
            check(f.attrs.get_id(name).dtype == np.int64 and f.attrs.get_id(name).shape == (), f"{name} int64 scalar")
        check(f.attrs["n_samples"] == 3 and f.attrs["n_variables"] == 10, "counts")
        check(f.attrs.get_id("fs").dtype == np.float64, "fs float64")

        v = f["variables"]
        check(sorted(v) == list(v), "members listed by name")
        check(set(v) == {"time", "P_T", "P_T_2", "flag", "f32", "i8", "u16", "i64", "unnamed", "température"},
              f"members {list(v)}")
        expect = {
            "time": (np.int64, [1700000000000000000, -2**63, 1700000000000000001]),
            "P_T": (np.float64, [1.5, np.nan, -2.25]),
            "flag": (np.bool_, [True, False, True]),
            "f32": (np.float32, [np.float32(0.1), 2, 3]),
            "i8": (np.int8, [-128, 0, 127]),
            "u16": (np.uint16, [0, 1, 65535]),
            "i64": (np.int64, [-2**63, 0, 2**63 - 1]),
            "unnamed": (np.uint32, [1, 2, 3]),
        }
        for name, (dtype, values) in expect.items():
            ds = v[name]
            check(ds.dtype == dtype, f"{name} dtype {ds.dtype}")
            check(ds.shape == (3,), f"{name} shape")
            check(np.array_equal(ds[...], np.array(values, dtype=dtype), equal_nan=dtype == np.float64), f"{name} values")
            check(ds.compression == "gzip" and ds.compression_opts == 4, f"{name} gzip 4")
            check(ds.shuffle is False and ds.fletcher32 is False, f"{name} no other filter")
        # The boolean enumeration FALSE = 0, TRUE = 1 over int8.
        t = v["flag"].id.get_type()
        check(isinstance(t, h5py.h5t.TypeEnumID) and t.get_super().get_size() == 1, "flag is an int8 enum")
        check({t.get_member_name(i): t.get_member_value(i) for i in range(t.get_nmembers())} == {b"FALSE": 0, b"TRUE": 1},
              "flag members")
        s = v["P_T_2"]
        check(is_vlen_utf8(s.dtype), "texts are vlen UTF-8")
        check(list(s.asstr()[...]) == ["é ü", "", "True"], f"texts {list(s.asstr()[...])}")
        # Per-dataset attributes in order, with their types.
        check(list(v["time"].attrs) == ["original_name", "shape", "dtype_original", "units", "kind"], "time attrs order")
        check(list(s.attrs) == ["original_name", "shape", "dtype_original", "kind"], "text attrs order")
        check(list(v["P_T"].attrs) == ["original_name", "shape", "dtype_original"], "plain attrs order")
        check(v["P_T"].attrs["original_name"] == "P/T" and s.attrs["original_name"] == "P:T", "original names")
        check(v["unnamed"].attrs["original_name"] == "...", "unnamed original name")
        sh = v["time"].attrs.get_id("shape")
        check(sh.dtype == np.int64 and sh.shape == (1,) and list(v["time"].attrs["shape"]) == [3], "shape attribute")
        check(v["time"].attrs["units"] == "ns since 1970-01-01" and v["time"].attrs["kind"] == "datetime64[ns]", "time units")
        check(v["flag"].attrs["dtype_original"] == "bool" and s.attrs["dtype_original"] == "object", "dtype_original")
        # The name list: vlen UTF-8, never filtered.
        names = f["variable_names"]
        check(is_vlen_utf8(names.dtype) and names.compression is None and names.chunks is None, "variable_names plain")
        check(list(names.asstr()[...]) == ["time", "P/T", "P:T", "flag", "f32", "i8", "u16", "i64", "...", "température"],
              "names")
        check(v.id.links.get_info("température".encode()).cset == h5py.h5t.CSET_UTF8, "names are marked UTF-8")
        # Root datasets of the general writer: scalars are never filtered.
        check(f["fs"].shape == () and f["fs"][()] == 250.0 and f["fs"].compression is None, "scalar root dataset")
        check(list(f["header"].asstr()[...]) == ["a", "b"] and f["header"].compression == "gzip", "header dataset")
    with h5py.File(out + ".empty.h5", "r") as f:
        e = f["variables/nothing"]
        check(e.shape == (0,) and e[...].size == 0 and e.compression == "gzip", "empty vector with a filter")

    dump = subprocess.run(["h5dump", "-p", "-H", "-d", "/variables/P_T", out], capture_output=True, text=True, check=True).stdout
    check("DEFLATE" in dump and "LEVEL 4" in dump, "h5dump shows the deflate filter with its level")
    dump = subprocess.run(["h5dump", "-p", "-H", "-d", "/variable_names", out], capture_output=True, text=True, check=True).stdout
    check("DEFLATE" not in dump, "h5dump shows no filter on variable_names")

    r = subprocess.run([tavelin, "read", out], capture_output=True, text=True)
    check(r.returncode == 0 and "P/T" in r.stdout and r.stderr == "", f"tavelin read: {r.stdout} {r.stderr}")

# Texts stored uncompressed, whose heap objects the writer lays out itself: h5py reads every
# element, h5dump the contiguous layout, and the file still takes new members through libhdf5.
with tempfile.TemporaryDirectory() as d:
    out = subprocess.run([tool, "write-texts", f"{d}/texts.h5"], check=True, capture_output=True,
                         text=True).stdout.strip()
    texts = ["", "a", "Grüße, 日本", "L" * 5000, "sensor_042", "x\ty", "W" * 70000]
    want = ["" if i % 5 == 4 else texts[i % 7] for i in range(20000)]
    generic = ["" if i % 5 == 4 else str(i) if i % 7 == 1 else texts[i % 7] for i in range(20000)]
    with h5py.File(out, "r") as f:
        for name, expected in (("compact", want), ("generic", generic)):
            ds = f["variables/" + name]
            check(is_vlen_utf8(ds.dtype) and ds.compression is None, f"{name}: uncompressed vlen UTF-8")
            got = list(ds.asstr()[...])
            check(got == expected, f"{name}: texts differ at {next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), len(got))}")
    dump = subprocess.run(["h5dump", "-p", "-H", "-d", "/variables/compact", out], capture_output=True, text=True,
                          check=True).stdout
    check("CONTIGUOUS" in dump, "h5dump shows the contiguous layout")
    with h5py.File(out, "r+") as f:
        f["variables/compact"][0:3] = ["changed", "", "é" * 3000]
        f["added"] = np.array(["p", "q"], dtype=object)
    with h5py.File(out, "r") as f:
        got = list(f["variables/compact"].asstr()[...])
        check(got == ["changed", "", "é" * 3000] + want[3:], "elements rewritten through libhdf5")
        check(list(f["variables/generic"].asstr()[...]) == generic, "other dataset intact after the rewrite")
        check(list(f["added"].asstr()[...]) == ["p", "q"], "a member added through libhdf5")

# Large deflate datasets: chunks of noisy samples are compressed by the fast coder, chunks with
# long repeats as the level asks, and a signal that turns from one into the other mixes both.
# zlib (through h5py) inflates every chunk; a size within 1% of zlib's own level 4 shows that
# repetitive data did not go to the fast coder.
with tempfile.TemporaryDirectory() as d:
    import zlib
    n = 20 * 2**20  # 40 chunks of 1 MiB
    rng = np.random.default_rng(7)
    noisy = rng.integers(-3000, 3000, n, dtype="<i2")
    t = np.arange(n) / 1000.0
    smooth = (1000 * np.sin(t * 3) + 20 * rng.standard_normal(n)).astype("<i2")
    mixed = np.concatenate([noisy[: n // 2], smooth[: n // 2]])
    for name, x in (("noisy", noisy), ("smooth", smooth), ("mixed", mixed)):
        src, out = f"{d}/{name}.sig", f"{d}/{name}.h5"
        x.tofile(src)
        subprocess.run([tavelin, "convert", src, out, "--to", "hdf5", "--fs", "1000", "--quiet"], check=True)
        with h5py.File(out, "r") as f:
            ds = f["variables/" + name]
            check(ds.compression == "gzip" and ds.compression_opts == 4, f"{name}: gzip 4")
            check(np.array_equal(ds[...], x), f"{name}: samples read back by h5py")
            stored = sum(ds.id.get_chunk_info(i).size for i in range(ds.id.get_num_chunks()))
            raw = x.tobytes()
            step = ds.chunks[0] * 2
            zlib4 = sum(len(zlib.compress(raw[i:i + step], 4)) for i in range(0, len(raw), step))
        if name != "mixed":
            check(stored <= 1.01 * zlib4, f"{name}: {stored} bytes stored, zlib level 4 makes {zlib4}")

if failures:
    print("FAILED:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("ok")
