"""The library's error kinds as the exceptions Python code already catches."""

import builtins

import numpy as np
import pytest

import tavelin_halvern as th


@pytest.fixture
def files(tmp_path, csv_file):
    (tmp_path / "folder.csv").mkdir()
    (tmp_path / "bad.h5").write_bytes(b"not hdf5 at all")
    th.convert_csv_file_to_mat(csv_file, tmp_path / "done.mat", out=lambda text: None)
    return tmp_path


CASES = [
    ("NotFoundError", builtins.FileNotFoundError, lambda d: th.read_csv(d / "missing.csv"),
     "Path not found: {d}/missing.csv"),
    ("IsADirectoryError", builtins.IsADirectoryError, lambda d: th.read_csv(d / "folder.csv"),
     "Expected a CSV file, got a directory: {d}/folder.csv"),
    ("NotADirectoryError", builtins.NotADirectoryError,
     lambda d: th.convert_csv_directory_to_mat(d / "run_01.csv", d / "out"), None),
    ("AlreadyExistsError", builtins.FileExistsError,
     lambda d: th.convert_csv_file_to_mat(d / "run_01.csv", d / "done.mat", overwrite=False),
     "Output already exists: {d}/done.mat"),
    ("MissingKeyError", builtins.KeyError, lambda d: th.read_csv(d / "run_01.csv")["nope"],
     "Variable 'nope' not found. Available: ['t', 'ch1', 'ok', 'label']"),
    ("InvalidValueError", builtins.ValueError, lambda d: th.read_csv(d / "run_01.csv", has_header="maybe"),
     "has_header must be 'auto', 'true' or 'false', got 'maybe'"),
    ("WrongTypeError", builtins.TypeError, lambda d: th.write_mat(d / "w.mat", {"x": object()}), None),
    ("RuntimeError", builtins.RuntimeError, lambda d: (th.clear_data_vectors(), th.get_data_vector("t")), None),
    ("Hdf5Error", builtins.RuntimeError, lambda d: th.read_hdf5(d / "bad.h5"), None),
]


@pytest.mark.parametrize("kind,builtin,call,message", CASES, ids=[c[0] for c in CASES])
def test_kind_is_the_builtin_and_an_error(files, kind, builtin, call, message):
    with pytest.raises(builtin) as info:
        call(files)
    e = info.value
    assert isinstance(e, th.Error)
    assert type(e) is getattr(th, kind)
    assert e.kind == kind
    if message is not None:
        assert str(e) == message.format(d=files)


def test_hdf5_error_is_the_library_runtime_error(files):
    with pytest.raises(th.RuntimeError):
        th.read_hdf5(files / "bad.h5")


def test_nothing_written_after_a_failure(tmp_path):
    # Atomic output: a refused value leaves no file and no temporary behind.
    with pytest.raises(th.WrongTypeError):
        th.write_mat(tmp_path / "w.mat", {"ok": np.arange(3.0), "bad": object()})
    assert list(tmp_path.iterdir()) == []


def test_wrong_option_type(csv_file):
    with pytest.raises(TypeError, match="option 'columns'"):
        th.read_csv(csv_file, columns=[1, 2])
