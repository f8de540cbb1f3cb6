"""Tavelin Halvern: read, convert and merge CSV, MAT (level 4, 5 and v7.3), HDF5, Parquet and raw
signal files, with numpy arrays out.

    import tavelin_halvern as th
    rec = th.read("run_01.csv")
    rec["ch1"]                      # a numpy array over the library's own buffer
    th.convert("run_01.csv", "out/", to="parquet")

Options are keyword arguments with the library's names (``register`` is the library's
``register_``). Failures raise the library's error kinds, each a subclass of ``Error`` and of the
built-in exception Python code already catches (``NotFoundError`` is a ``FileNotFoundError``).
"""

from __future__ import annotations

import os
from collections.abc import Mapping as _Mapping

from . import _core
from ._core import (
    AlreadyExistsError,
    Cancelled,
    Error,
    Hdf5Error,
    InvalidValueError,
    IsADirectoryError,
    MissingKeyError,
    NotADirectoryError,
    NotFoundError,
    Other,
    RuntimeError,
    WrongTypeError,
    clear_data_vectors,
    data_vectors,
    get_data_vector,
    write_hdf5_table,
    write_mat,
    write_parquet,
)
from ._core import (  # noqa: F401  (the library's operations under their own names)
    convert_csv_directory_to_hdf5,
    convert_csv_directory_to_mat,
    convert_csv_directory_to_parquet,
    convert_csv_file_to_hdf5,
    convert_csv_file_to_mat,
    convert_csv_file_to_parquet,
    convert_hdf5_directory_to_parquet,
    convert_hdf5_file_to_parquet,
    convert_mat_directory_to_parquet,
    convert_mat_file_to_hdf5,
    convert_mat_file_to_parquet,
    convert_parquet_directory_to_hdf5,
    convert_parquet_file_to_hdf5,
    convert_raw_signal_directory_to_hdf5,
    convert_raw_signal_directory_to_mat,
    convert_raw_signal_directory_to_parquet,
    convert_raw_signal_file_to_hdf5,
    convert_raw_signal_file_to_mat,
    convert_raw_signal_file_to_parquet,
    merge_hdf5_directory_to_hdf5,
    merge_mat_directory_to_hdf5,
    merge_mat_directory_to_mat,
    merge_parquet_directory_to_parquet,
)

# KeyError quotes its message when printed; the library's messages are whole sentences.
MissingKeyError.__str__ = BaseException.__str__

__all__ = [
    "read", "read_csv", "read_mat", "read_hdf5", "read_parquet", "read_raw", "read_quantities",
    "convert", "batch", "merge", "write_mat", "write_parquet", "write_hdf5_table",
    "get_data_vector", "data_vectors", "clear_data_vectors", "format_table",
    "Record", "CsvFile", "TableFile", "MatFile", "RawSignalFile", "Hdf5Contents", "Other",
    "Error", "NotFoundError", "IsADirectoryError", "NotADirectoryError", "AlreadyExistsError",
    "MissingKeyError", "InvalidValueError", "WrongTypeError", "RuntimeError", "Hdf5Error", "Cancelled",
]


# ---- records --------------------------------------------------------------------------------------

class Record(_Mapping):
    """A loaded file: its path, its variables by name (mapping access), and its format's fields."""

    def __init__(self, fields: dict):
        self._fields = fields
        self.path = fields["path"]
        self.variable_names = list(fields["variable_names"])
        self.meta = fields["meta"]
        self._variables = fields["variables"]

    def __getitem__(self, name):
        try:
            return self._variables[name]
        except (KeyError, TypeError):
            _core.missing_variable(str(name), self.variable_names)

    def __iter__(self):
        return iter(self._variables)

    def __len__(self):
        return len(self._variables)

    def __contains__(self, name):
        return name in self._variables

    @property
    def n_variables(self) -> int:
        return len(self.variable_names)

    def __repr__(self):
        return f"<{type(self).__name__} {os.fspath(self.path)!r}: {len(self)} variables>"

    def to_pandas(self):
        """The variables as a pandas DataFrame (one-dimensional vectors as columns, no copy where
        pandas allows)."""
        import pandas as pd

        return pd.DataFrame({k: v for k, v in self._variables.items()}, copy=False)


class TableFile(Record):
    """A table file (Parquet, or HDF5 in the table layout): one vector per column."""

    @property
    def n_samples(self) -> int:
        return len(next(iter(self._variables.values()))) if self._variables else 0


class CsvFile(TableFile):
    """A CSV file: its columns, and `header`, `has_header`, `comments` and `delimiter`."""

    def __init__(self, fields: dict):
        super().__init__(fields)
        self.header = fields["header"]
        self.has_header = fields["has_header"]
        self.comments = fields["comments"]
        self.delimiter = fields["delimiter"]


class MatFile(Record):
    """A MAT file: its variables (arrays, scalars, text, structs as dicts, cells), and `format`
    ("classic" or "v7.3")."""

    def __init__(self, fields: dict):
        super().__init__(fields)
        self.format = fields["format"]
        self._native = fields["native"]

    def to_pandas(self):
        """The library's table of a MAT file: vectors as columns, a matrix of k columns as
        "{name}_0" .. "{name}_{k-1}", scalars as constant columns."""
        import pandas as pd

        names, columns = self._native.table()
        return pd.DataFrame({n: columns[n] for n in names}, copy=False)


class RawSignalFile(Record):
    """A raw signal: `signal`, `fs`, `dt`, `T`, `dtype_name`; mapping keys signal, fs, dt, T."""

    def __init__(self, fields: dict):
        fields = dict(fields)
        fields["variables"] = {"signal": fields["signal"], "fs": fields["fs"], "dt": fields["dt"], "T": fields["T"]}
        fields["variable_names"] = list(fields["variables"])
        super().__init__(fields)
        self.signal = fields["signal"]
        self.fs = fields["fs"]
        self.dt = fields["dt"]
        self.T = fields["T"]
        self.dtype_name = fields["dtype_name"]

    @property
    def n_samples(self) -> int:
        return len(self.signal)

    def time(self):
        """k * dt for every sample."""
        import numpy as np

        return np.arange(len(self.signal), dtype=np.float64) * self.dt

    def to_pandas(self):
        import pandas as pd

        return pd.DataFrame({"time": self.time(), "signal": self.signal}, copy=False)


class Hdf5Contents(Record):
    """Any HDF5 file walked: datasets by path ("g/x"; also by unique leaf name), `attributes` by
    object path ("" for the root) and `groups`."""

    def __init__(self, fields: dict):
        super().__init__(fields)
        self.attributes = fields["attributes"]
        self.groups = fields["groups"]

    def _resolve(self, name):
        if name in self._variables:
            return name
        if isinstance(name, str):
            stripped = name.lstrip("/")
            if stripped in self._variables:
                return stripped
            leaves = [k for k in self._variables if k.rsplit("/", 1)[-1] == name]
            if len(leaves) == 1:
                return leaves[0]
        return None

    def __getitem__(self, name):
        key = self._resolve(name)
        if key is None:
            raise MissingKeyError(f"Quantity {name!r} not found. Available paths: {self.variable_names!r}")
        return self._variables[key]

    def __contains__(self, name):
        return self._resolve(name) is not None


# ---- reading --------------------------------------------------------------------------------------

def read_csv(path, **options) -> CsvFile:
    """Reads a delimited text file. Options: has_header ("auto", True, False), delimiter ("auto",
    ",", ";", "\\t", "|", "\\s+"), columns, encoding, store_key, register."""
    return CsvFile(_core.read_csv(path, **options))


def read_parquet(path, **options) -> TableFile:
    """Reads a Parquet file. Options: columns, store_key, register."""
    return TableFile(_core.read_parquet(path, **options))


def read_hdf5(path, **options) -> TableFile:
    """Reads an HDF5 file in the table layout. Options: columns, store_key, register."""
    return TableFile(_core.read_hdf5(path, **options))


def read_mat(path, **options) -> MatFile:
    """Reads a MAT file (level 4, level 5 or v7.3). Options: store_key, register."""
    return MatFile(_core.read_mat(path, **options))


def read_raw(path, **options) -> RawSignalFile:
    """Reads a raw little-endian signal. Options: fs (required), dtype ("int16", "float32", ...
    or a numpy type), store_key, register."""
    return RawSignalFile(_core.read_raw(path, **options))


def read_quantities(path, **options) -> Hdf5Contents:
    """Walks any HDF5 file. Options: names, load_data, store_key, register."""
    return Hdf5Contents(_core.read_quantities(path, **options))


_READERS = {"csv": read_csv, "mat": read_mat, "parquet": read_parquet, "raw": read_raw}


def read(path, **options) -> Record:
    """Reads any supported file, its format told by its extension or else its first bytes (any
    other file reads as delimited text). HDF5 files in the table layout read as tables, any other
    HDF5 file is walked (`read_quantities`)."""
    _core.as_path(path)
    group = _core.source_group(path) or "csv"
    if group == "hdf5":
        return read_hdf5(path, **options) if _core.is_hdf5_table_file(path) else read_quantities(path, **options)
    return _READERS[group](path, **options)


# ---- conversions and merges by format --------------------------------------------------------------

_FORMATS = _core.format_table()


def format_table() -> list:
    """Every format: its group, label, extensions, and the groups its files convert (one file or a
    folder) and merge into."""
    return [dict(f) for f in _FORMATS]


_ALIASES = {"h5": "hdf5", "pq": "parquet"}


def _group(name, what):
    if name is None:
        return None
    key = _ALIASES.get(str(name).lower(), str(name).lower())
    if key not in {f["group"] for f in _FORMATS}:
        raise InvalidValueError(f"Unknown {what} format: {name!r}")
    return key


def _format(group):
    return next(f for f in _FORMATS if f["group"] == group)


def _operation_name(group):
    return "raw_signal" if group == "raw" else group


def _target_of(destination):
    ext = os.path.splitext(os.fspath(destination))[1].lower()
    for f in _FORMATS:
        if ext and ext in f["extensions"]:
            return f["group"]
    return None


def _folder_group(folder, allowed, options):
    """The one source group of a folder's files, as the command line guesses it: by the default
    extensions of each format (any extension of it with a `pattern`), among `allowed` groups."""
    import fnmatch

    pattern = options.get("pattern")
    recursive = options.get("recursive", False)
    groups = set()
    for root, dirs, names in os.walk(folder):
        for name in names:
            if pattern is not None and not fnmatch.fnmatchcase(name, pattern):
                continue
            ext = os.path.splitext(name)[1].lower()
            for f in _FORMATS:
                known = f["extensions"] + (f["other_extensions"] if pattern is not None else [])
                if ext and ext in known and f["group"] in allowed:
                    groups.add(f["group"])
        if not recursive:
            break
    if len(groups) == 1:
        return groups.pop()
    if not groups:
        raise InvalidValueError(f"No {' or '.join(allowed)} files in {os.fspath(folder)}: pass source=")
    raise InvalidValueError(f"{os.fspath(folder)} holds {' and '.join(sorted(groups))} files: pass source= to choose")


def convert(source, destination, to=None, source_format=None, **options):
    """Converts one file: its format from `source_format`, else its extension or first bytes (any
    other file is delimited text); the target from `to` or from the destination's extension.
    Other options go to the conversion by their names."""
    _core.as_path(source)
    src = _group(source_format, "source") or _core.source_group(source) or "csv"
    target = _group(to, "target") or _target_of(destination)
    if target is None:
        raise InvalidValueError("No target format: pass to= or a destination with the target's extension")
    if target not in _format(src)["file_targets"]:
        raise InvalidValueError(f"No conversion from {_format(src)['label']} to {_format(target)['label']}")
    fn = getattr(_core, f"convert_{_operation_name(src)}_file_to_{target}")
    return fn(source, destination, **options)


def batch(source_directory, destination_directory, source=None, to=None, **options):
    """Converts every file of one format in a folder (`source`, guessed when the folder holds one
    kind) into `to`. Options: jobs, pattern, recursive, skip_invalid, ..., out=, progress=."""
    _core.as_path(source_directory)
    src = _group(source, "source") or _folder_group(
        source_directory, [f["group"] for f in _FORMATS if f["folder_targets"]], options)
    target = _group(to, "target")
    if target is None:
        raise InvalidValueError("No target format: pass to=")
    if target not in _format(src)["folder_targets"]:
        raise InvalidValueError(f"No folder conversion from {_format(src)['label']} to {_format(target)['label']}")
    fn = getattr(_core, f"convert_{_operation_name(src)}_directory_to_{target}")
    return fn(source_directory, destination_directory, **options)


def merge(source_directory, destination, source=None, to=None, **options):
    """Merges the files of one format in a folder into one file of `to` (from the destination's
    extension when absent). Options: layout ("table" or "nested" for HDF5), columns, pattern, ...,
    out=, progress=."""
    _core.as_path(source_directory)
    src = _group(source, "source") or _folder_group(
        source_directory, [f["group"] for f in _FORMATS if f["merge_targets"]], options)
    target = _group(to, "target") or _target_of(destination) or (src if src in _format(src)["merge_targets"] else None)
    if target is None:
        raise InvalidValueError("No target format: pass to=")
    if target not in _format(src)["merge_targets"]:
        raise InvalidValueError(f"No merge of {_format(src)['label']} files into {_format(target)['label']}")
    fn = getattr(_core, f"merge_{_operation_name(src)}_directory_to_{target}")
    return fn(source_directory, destination, **options)
