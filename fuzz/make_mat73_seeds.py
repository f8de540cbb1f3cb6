#!/usr/bin/env python3
"""Writes the MAT v7.3 seeds of fuzz/seeds/mat73 (rerun with /usr/bin/python3 from this folder).

Small files in MATLAB's v7.3 layout, written with h5py: the 512-byte MAT header block before the
HDF5 data, "MATLAB_class" attributes, char data as UTF-16 codes, cells and struct-array fields as
object references into "#refs#", a sparse matrix group, empty values, and a reference cycle.
Each seed exercises one part of the decoder, so that mutations stay near it. The genuine libmatio
file of tests/data/mat is a seed too (copied beside these).
"""
import os
import shutil
import struct

import h5py
import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "seeds", "mat73")
os.makedirs(out, exist_ok=True)


def header():
    text = b"MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: Mon Jan  1 00:00:00 2024 HDF5 schema 1.00 ."
    return text.ljust(116, b" ") + b"\x00" * 8 + struct.pack("<H", 0x0200) + b"IM"


def mat73(name, fill, libver="earliest"):
    path = os.path.join(out, name)
    with h5py.File(path, "w", userblock_size=512, libver=libver) as f:
        fill(f)
    with open(path, "r+b") as f:
        f.write(header())


def tag(ds, cls, **attrs):
    ds.attrs["MATLAB_class"] = np.bytes_(cls)
    for k, v in attrs.items():
        ds.attrs[k] = v
    return ds


def numbers(f):
    tag(f.create_dataset("x", data=np.arange(6.0).reshape(3, 2)), "double")  # MATLAB 2x3
    tag(f.create_dataset("k", data=np.array([[0.25]])), "double")
    tag(f.create_dataset("i8", data=np.array([[-128, 127, 0]], dtype=np.int8)), "int8")
    tag(f.create_dataset("u64", data=np.array([[0, 2**64 - 1]], dtype=np.uint64)), "uint64")
    tag(f.create_dataset("f", data=np.array([[np.nan, -np.inf, 1.5]], dtype=np.float32)), "single")
    tag(f.create_dataset("lg", data=np.array([[1], [0]], dtype=np.uint8)), "logical")
    z = np.array([[(1.0, -2.0), (0.5, 0.0)]], dtype=[("real", "<f8"), ("imag", "<f8")])
    tag(f.create_dataset("z", data=z), "double")
    tag(f.create_dataset("empty", data=np.array([0, 0], dtype=np.uint64)), "double", MATLAB_empty=np.uint8(1))


def texts(f):
    tag(f.create_dataset("s", data=np.array([[ord(c)] for c in "hello"], dtype=np.uint16)), "char")
    codes = [ord(c) for c in "Ωμ"] + [0xD83D, 0xDE00]  # a surrogate pair
    tag(f.create_dataset("u", data=np.array([codes], dtype=np.uint16).T), "char", MATLAB_int_decode=np.int32(2))
    tag(f.create_dataset("cm", data=np.array([[97, 100], [98, 101], [99, 102]], dtype=np.uint16)), "char")
    f.create_dataset("vlen", data="plain vlen text", dtype=h5py.string_dtype("utf-8"))
    f.create_dataset("fixed", data=np.array([b"fixed", b"bytes"], dtype="S5"))


def cells(f):
    refs = f.create_group("#refs#")
    a = tag(refs.create_dataset("a", data=np.arange(3.0).reshape(3, 1)), "double")
    b = tag(refs.create_dataset("b", data=np.array([[ord("z")]], dtype=np.uint16)), "char")
    inner = tag(refs.create_dataset("c", data=np.array([[b.ref]], dtype=h5py.ref_dtype)), "cell")
    tag(f.create_dataset("c", data=np.array([[a.ref], [inner.ref], [h5py.Reference()]], dtype=h5py.ref_dtype)),
        "cell")
    # A cell that holds itself: the decoder stops at the cycle.
    loop = tag(refs.create_dataset("loop", shape=(1, 1), dtype=h5py.ref_dtype), "cell")
    loop[0, 0] = loop.ref
    tag(f.create_dataset("cyclic", data=np.array([[loop.ref]], dtype=h5py.ref_dtype)), "cell")


def structs(f):
    s = tag(f.create_group("s"), "struct")
    tag(s.create_dataset("t", data=np.array([[ord(c)] for c in "ok"], dtype=np.uint16)), "char")
    tag(s.create_dataset("v", data=np.array([[3.0]])), "double")
    inner = tag(s.create_group("inner"), "struct")
    tag(inner.create_dataset("deep", data=np.array([[1.0]])), "double")
    refs = f.create_group("#refs#")
    p1 = tag(refs.create_dataset("p1", data=np.array([[10.0]])), "double")
    p2 = tag(refs.create_dataset("p2", data=np.array([[ord(c)] for c in "twenty"], dtype=np.uint16)), "char")
    sa = tag(f.create_group("sa"), "struct")
    sa.create_dataset("p", data=np.array([[p1.ref], [p2.ref]], dtype=h5py.ref_dtype))
    sub = f.create_group("#subsystem#")
    sub.create_dataset("MCOS", data=np.zeros((1, 1), dtype=np.uint8))


def sparse(f):
    # A 3x3 sparse matrix with three stored values, as MATLAB writes it.
    g = tag(f.create_group("sp"), "double", MATLAB_sparse=np.uint64(3))
    g.create_dataset("data", data=np.array([1.0, 2.0, 3.0]))
    g.create_dataset("ir", data=np.array([0, 2, 1], dtype=np.uint64))
    g.create_dataset("jc", data=np.array([0, 2, 2, 3], dtype=np.uint64))
    tag(f.create_dataset("after", data=np.array([[7.0]])), "double")


mat73("numbers.mat", numbers)
mat73("texts.mat", texts, libver="latest")
mat73("cells.mat", cells)
mat73("structs.mat", structs, libver="latest")
mat73("sparse.mat", sparse)
shutil.copy(os.path.join(here, "..", "tests", "data", "mat", "matio_v73.mat"), os.path.join(out, "matio_v73.mat"))
