"""Round trips: files written with numpy, scipy, h5py or the library, read back with the module."""

import os

import h5py
import numpy as np
import pytest
import scipy.io

import tavelin_halvern as th


def assert_same(got, want):
    if want.dtype == object:
        assert got.dtype == object
        assert list(got) == list(want)
    else:
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


class TestCsv:
    def test_columns_and_fields(self, csv_file):
        rec = th.read_csv(csv_file)
        assert isinstance(rec, th.CsvFile)
        assert rec.path == csv_file
        assert rec.variable_names == ["t", "ch1", "ok", "label"]
        assert rec.header == ["t", "ch1", "ok", "label"] and rec.has_header
        assert rec.comments == ["rig A"] and rec.delimiter == ","
        assert_same(rec["t"], np.array([0, 1, 2], dtype=np.int64))
        assert_same(rec["ch1"], np.array([0.5, -1.25, 3e-5]))
        assert_same(rec["ok"], np.array([True, False, True]))
        label = rec["label"]
        assert label.dtype == object and list(label[:2]) == ["a", "b"]
        assert label[2] != label[2]  # a missing text is NaN, as in pandas
        assert rec.meta["n_rows"] == 3

    def test_options_by_library_names(self, csv_file):
        rec = th.read_csv(csv_file, columns=["ch1", "t"], delimiter=",", has_header="true", register=False)
        assert rec.variable_names == ["ch1", "t"]
        assert th.data_vectors() == {}

    def test_registered_under_the_store_key(self, csv_file):
        th.read_csv(csv_file, store_key="k1")
        assert list(th.data_vectors()) == ["k1"]
        assert th.get_data_vector("t", "k1").tolist() == [0, 1, 2]
        th.clear_data_vectors("k1")
        assert th.data_vectors() == {}

    def test_unknown_option_is_a_type_error(self, csv_file):
        with pytest.raises(TypeError, match="unexpected keyword argument 'colums'"):
            th.read_csv(csv_file, colums=["t"])

    def test_mapping_access(self, csv_file):
        rec = th.read_csv(csv_file)
        assert len(rec) == 4 and "ch1" in rec and "nope" not in rec
        assert list(rec.keys()) == rec.variable_names
        assert [k for k, _ in rec.items()] == rec.variable_names

    def test_to_pandas(self, csv_file):
        df = th.read_csv(csv_file).to_pandas()
        assert list(df.columns) == ["t", "ch1", "ok", "label"]
        np.testing.assert_array_equal(df["ch1"].to_numpy(), [0.5, -1.25, 3e-5])


class TestMat:
    def test_scipy_written_values(self, tmp_path):
        p = tmp_path / "m.mat"
        x = np.arange(6, dtype=np.float64).reshape(2, 3)
        scipy.io.savemat(p, {
            "x": x,
            "i": np.array([1, -2, 3], dtype=np.int32),
            "z": np.array([1 + 2j, -0.5j]),
            "name": "signal one",
            "s": {"a": 1.5, "b": "text", "inner": {"v": np.array([1.0, 2.0])}},
            "c": np.array([np.array([1.0, 2.0]), "two"], dtype=object),
        })
        rec = th.read_mat(p)
        assert rec.format == "classic"
        assert rec.variable_names == ["x", "i", "z", "name", "s", "c"]
        assert_same(rec["x"], x)
        np.testing.assert_array_equal(np.ravel(rec["i"]), [1, -2, 3])
        assert rec["i"].dtype == np.int32
        np.testing.assert_array_equal(np.ravel(rec["z"]), [1 + 2j, -0.5j])
        assert rec["name"] == "signal one"
        s = rec["s"]
        assert isinstance(s, dict) and list(s) == ["a", "b", "inner"]
        assert s["a"] == 1.5 and s["b"] == "text"
        np.testing.assert_array_equal(np.ravel(s["inner"]["v"]), [1.0, 2.0])
        cell = rec["c"]
        flat = list(np.ravel(cell)) if isinstance(cell, np.ndarray) else list(cell)
        np.testing.assert_array_equal(np.ravel(flat[0]), [1.0, 2.0])
        assert flat[1] == "two"

    def test_v73_written_with_h5py(self, tmp_path):
        p = tmp_path / "v73.mat"
        x = np.arange(6.0).reshape(2, 3)
        with h5py.File(p, "w", userblock_size=512) as f:
            d = f.create_dataset("x", data=x.T)  # column-major on disk, as MATLAB writes it
            d.attrs["MATLAB_class"] = np.bytes_("double")
            t = f.create_dataset("name", data=np.array([ord(c) for c in "hi"], dtype=np.uint16).reshape(2, 1))
            t.attrs["MATLAB_class"] = np.bytes_("char")
        with open(p, "r+b") as fh:
            fh.write(b"MATLAB 7.3 MAT-file, Platform: GLNXA64, HDF5 schema 1.00 .".ljust(116) + bytes(8) + b"\x00\x02IM")
        rec = th.read(p)
        assert type(rec) is th.MatFile and rec.format == "v7.3"
        assert_same(rec["x"], x)
        assert rec["name"] == "hi"

    def test_written_by_the_module_reads_back_in_scipy(self, tmp_path):
        p = tmp_path / "w.mat"
        x = np.linspace(0, 1, 7)
        th.write_mat(p, {"x": x, "n": np.int32(4), "s": {"a": 1.0, "label": "abc"}, "t": "hello"})
        got = scipy.io.loadmat(p, squeeze_me=True)
        np.testing.assert_array_equal(got["x"], x)
        assert got["n"] == 4 and got["t"] == "hello"
        assert got["s"]["label"].item() == "abc"
        back = th.read_mat(p)
        np.testing.assert_array_equal(np.ravel(back["x"]), x)
        assert back["s"]["label"] == "abc"

    def test_char_matrix_sparse_and_empty(self, tmp_path):
        import scipy.sparse

        p = tmp_path / "c.mat"
        scipy.io.savemat(p, {"names": np.array(["ab", "cd"]), "sp": scipy.sparse.csc_matrix(np.eye(3)),
                             "e": np.zeros((0,))})
        rec = th.read_mat(p)
        assert_same(rec["names"], np.array(["ab", "cd"]))  # fixed-width text over the library's buffer
        assert rec["names"].base is not None
        sp = rec["sp"]
        assert isinstance(sp, th.Other) and sp.kind == "sparse"
        assert repr(sp) == "<3x3 sparse matrix of type 'float64' with 3 stored elements in Compressed Sparse Column format>"
        assert rec["e"].size == 0

    def test_to_pandas_uses_the_table_mapping(self, tmp_path):
        p = tmp_path / "m.mat"
        scipy.io.savemat(p, {"a": np.arange(4.0), "m": np.arange(8.0).reshape(4, 2), "fs": 100.0})
        df = th.read_mat(p).to_pandas()
        assert {"a", "m_0", "m_1", "fs"} <= set(df.columns)
        np.testing.assert_array_equal(df["m_1"], [1.0, 3.0, 5.0, 7.0])


class TestTables:
    @pytest.fixture
    def written(self, tmp_path, columns):
        pq = th.write_parquet(tmp_path / "t.parquet", columns)
        h5 = th.write_hdf5_table(tmp_path / "t.h5", {k: v for k, v in columns.items()})
        return pq, h5

    @pytest.mark.parametrize("reader", ["read_parquet", "read_hdf5"])
    def test_every_column_kind(self, written, columns, reader):
        path = written[0] if reader == "read_parquet" else written[1]
        rec = getattr(th, reader)(path)
        assert rec.variable_names == list(columns)
        for name, want in columns.items():
            got = rec[name]
            if name == "text":
                # HDF5 stores texts as strings, where a missing text is empty.
                missing = None if reader == "read_parquet" else ""
                assert list(got) == ["a", "", missing, "ünï", "x,y"]
            elif name == "f32" and reader == "read_parquet":
                # The table reader's column rule widens floating columns to float64.
                assert_same(got, want.astype(np.float64))
            else:
                assert_same(got, want)

    def test_hdf5_table_read_by_h5py(self, written, columns):
        with h5py.File(written[1], "r") as f:
            np.testing.assert_array_equal(f["variables/f64"][()], columns["f64"])
            np.testing.assert_array_equal(f["variables/i16"][()], columns["i16"])

    @pytest.mark.parametrize("writer,reader,ext", [("write_parquet", "read_parquet", ".parquet"),
                                                    ("write_hdf5_table", "read_hdf5", ".h5")])
    def test_dataframe_written_and_read(self, tmp_path, writer, reader, ext):
        import pandas as pd

        df = pd.DataFrame({"a": np.arange(3.0), "b": ["x", "y", "z"],
                           "when": pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-03"])})
        getattr(th, writer)(tmp_path / f"d{ext}", df)
        back = getattr(th, reader)(tmp_path / f"d{ext}").to_pandas()
        pd.testing.assert_frame_equal(back, df)


class TestRaw:
    @pytest.mark.parametrize("dtype", [np.int16, np.float32])
    def test_samples(self, tmp_path, dtype):
        p = tmp_path / "s.sig"
        samples = (np.arange(-50, 50) * 3).astype(dtype)
        samples.tofile(p)
        rec = th.read_raw(p, fs=250, dtype=dtype)
        assert_same(rec.signal, samples)
        assert rec["signal"] is rec.signal
        assert rec.fs == 250.0 and rec.dt == 1 / 250 and rec.T == 100 / 250
        assert rec.dtype_name == np.dtype(dtype).name
        np.testing.assert_array_equal(rec.time(), np.arange(100) * (1 / 250))

    def test_fs_is_required(self, tmp_path):
        p = tmp_path / "s.sig"
        np.zeros(4, np.int16).tofile(p)
        with pytest.raises(TypeError, match="'fs'"):
            th.read_raw(p)


class TestQuantities:
    def test_any_hdf5_layout(self, tmp_path):
        p = tmp_path / "q.h5"
        with h5py.File(p, "w") as f:
            f.attrs["rig"] = "A"
            g = f.create_group("run")
            g.create_dataset("x", data=np.arange(10, dtype=np.int32))
            g.create_dataset("m", data=np.ones((2, 3)))
            g["x"].attrs["units"] = "V"
        rec = th.read_quantities(p)
        assert rec.variable_names == ["run/m", "run/x"]
        assert_same(rec["run/x"], np.arange(10, dtype=np.int32))
        assert_same(rec["x"], np.arange(10, dtype=np.int32))  # a unique leaf name
        assert_same(rec["/run/m"], np.ones((2, 3)))
        assert rec.attributes[""]["rig"] == "A"
        assert rec.attributes["run/x"]["units"] == "V"
        assert rec.groups == ["run"]
        with pytest.raises(KeyError):
            rec["y"]


class TestReadChoosesTheReader:
    def test_by_extension_and_signature(self, tmp_path, csv_file, columns):
        pq = th.write_parquet(tmp_path / "t.parquet", columns)
        h5 = th.write_hdf5_table(tmp_path / "t.h5", {"f64": columns["f64"]})
        nc = tmp_path / "walk.nc"  # no known extension: HDF5 by its first bytes
        with h5py.File(nc, "w") as f:
            f["v"] = np.arange(3.0)
        sig = tmp_path / "x.sig"
        np.arange(4, dtype=np.int16).tofile(sig)
        assert type(th.read(csv_file)) is th.CsvFile
        assert type(th.read(pq)) is th.TableFile
        assert type(th.read(h5)) is th.TableFile
        assert type(th.read(nc)) is th.Hdf5Contents
        assert type(th.read(sig, fs=10)) is th.RawSignalFile
        assert os.fspath(th.read(nc).path) == os.fspath(nc)
