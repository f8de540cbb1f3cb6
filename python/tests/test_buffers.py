"""Arrays share the library's buffers: no copy, and the buffer lives as long as an array uses it."""

import gc

import numpy as np
import scipy.io

import tavelin_halvern as th


def test_array_outlives_its_record(tmp_path):
    p = tmp_path / "big.sig"
    samples = np.arange(1 << 20, dtype=np.int16)
    samples.tofile(p)
    rec = th.read_raw(p, fs=1000, register=False)
    signal = rec.signal
    assert not signal.flags.owndata and signal.base is not None
    del rec
    gc.collect()
    # Allocations that would reuse freed memory, then the values must still be there.
    junk = [np.ones(1 << 20, dtype=np.int16) for _ in range(8)]
    np.testing.assert_array_equal(signal, samples)
    del junk


def test_record_and_registry_share_one_buffer(tmp_path, csv_file):
    rec = th.read_csv(csv_file)
    registered = th.get_data_vector("ch1", "run_01")
    assert np.shares_memory(rec["ch1"], registered)
    again = th.data_vectors()["run_01"]["ch1"]
    assert np.shares_memory(registered, again)


def test_mat_arrays_and_struct_fields_are_not_copied(tmp_path):
    p = tmp_path / "m.mat"
    scipy.io.savemat(p, {"x": np.arange(1000.0), "s": {"v": np.arange(50.0)}})
    rec = th.read_mat(p)
    assert np.shares_memory(rec["x"], th.get_data_vector("x", "m"))
    v = rec["s"]["v"]
    assert not v.flags.owndata


def test_writer_takes_numpy_buffers_and_leaves_them_alone(tmp_path):
    x = np.arange(10_000, dtype=np.float64)
    before = x.copy()
    th.write_parquet(tmp_path / "x.parquet", {"x": x[::1]})
    np.testing.assert_array_equal(x, before)
    np.testing.assert_array_equal(th.read_parquet(tmp_path / "x.parquet")["x"], before)


def test_non_contiguous_and_foreign_byte_order_columns(tmp_path):
    base = np.arange(20, dtype=">i4")
    th.write_parquet(tmp_path / "s.parquet", {"every_other": base[::2]})
    got = th.read_parquet(tmp_path / "s.parquet")["every_other"]
    np.testing.assert_array_equal(got, np.arange(0, 20, 2))
    assert got.dtype == np.int32


def test_stubs_name_every_public_name():
    import ast
    import pathlib

    stub = pathlib.Path(th.__file__).with_suffix(".pyi")
    tree = ast.parse(stub.read_text())
    declared = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    public = {n for n in dir(th) if not n.startswith("_") and callable(getattr(th, n))}
    assert public - declared == set()
