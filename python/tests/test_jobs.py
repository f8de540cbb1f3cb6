"""Conversions and merges: by format, reports, progress, and stopping a folder job."""

import os
import signal
import threading

import h5py
import numpy as np
import pytest
import scipy.io

import tavelin_halvern as th


@pytest.fixture
def csv_folder(tmp_path):
    src = tmp_path / "runs"
    src.mkdir()
    for k in range(6):
        t = np.arange(50)
        (src / f"run_{k}.csv").write_text("t,v\n" + "".join(f"{i},{i * k * 0.5}\n" for i in t))
    return src


@pytest.mark.parametrize("to,ext", [("mat", ".mat"), ("hdf5", ".h5"), ("parquet", ".parquet")])
def test_convert_by_target(tmp_path, csv_file, to, ext):
    out = th.convert(csv_file, tmp_path / "out", to=to, out=lambda text: None)
    assert out == tmp_path / "out" / f"run_01{ext}"
    back = th.read(out)
    np.testing.assert_array_equal(np.ravel(back["ch1"]), [0.5, -1.25, 3e-5])


def test_convert_target_from_the_destination(tmp_path, csv_file):
    out = th.convert(csv_file, tmp_path / "x.pq", out=lambda text: None)
    assert out.suffix == ".pq" and th.read_parquet(out)["t"].tolist() == [0, 1, 2]


def test_named_conversion_with_library_options(tmp_path):
    sig = tmp_path / "s.sig"
    samples = np.arange(-100, 100, dtype=np.int16)
    samples.tofile(sig)
    out = th.convert_raw_signal_file_to_hdf5(sig, tmp_path / "s.h5", fs=500, dtype="int16",
                                             compression=None, out=lambda text: None)
    with h5py.File(out, "r") as f:
        np.testing.assert_array_equal(f["variables/s"][()], samples)
        assert f["fs"][()] == 500
        assert f["variables/s"].compression is None


def test_reports_go_to_sys_stdout_or_out(capsys, tmp_path, csv_file):
    th.convert(csv_file, tmp_path / "a.mat")
    printed = capsys.readouterr().out
    assert printed and "a.mat" in printed
    lines = []
    th.convert(csv_file, tmp_path / "b.mat", out=lines.append)
    assert capsys.readouterr().out == ""
    assert "".join(lines) == printed.replace("a.mat", "b.mat")
    th.convert(csv_file, tmp_path / "c.mat", verbose=False)
    assert capsys.readouterr().out == ""


def test_batch_with_jobs_and_progress(tmp_path, csv_folder):
    events = []
    outputs = th.batch(csv_folder, tmp_path / "mats", to="mat", jobs=2,
                       progress=lambda *e: events.append(e), out=lambda text: None)
    assert [p.name for p in outputs] == [f"run_{k}.mat" for k in range(6)]
    assert events[0][:3] == ("total", 0, 6)
    assert sorted(e[1] for e in events if e[0] == "done") == list(range(6))
    m = scipy.io.loadmat(outputs[3], squeeze_me=True)
    np.testing.assert_array_equal(m["v"], np.arange(50) * 1.5)


def test_batch_guesses_the_source(tmp_path, csv_folder):
    outputs = th.batch(csv_folder, tmp_path / "pq", to="parquet", out=lambda text: None)
    assert len(outputs) == 6


@pytest.mark.parametrize("layout", ["table", "nested"])
def test_merge_hdf5(tmp_path, csv_folder, layout):
    h5s = th.batch(csv_folder, tmp_path / "h5", to="hdf5", out=lambda text: None)
    out = th.merge(tmp_path / "h5", tmp_path / "all.h5", source="hdf5", to="hdf5", layout=layout,
                   out=lambda text: None)
    assert out == tmp_path / "all.h5"
    if layout == "table":
        rec = th.read_hdf5(out)
        assert len(rec["v"]) == 6 * 50
    else:
        rec = th.read_quantities(out)
        assert len(rec.variable_names) >= len(h5s)


def test_merge_parquet_rows(tmp_path, csv_folder):
    th.batch(csv_folder, tmp_path / "pq", to="parquet", out=lambda text: None)
    out = th.merge(tmp_path / "pq", tmp_path / "all.parquet", out=lambda text: None)
    rec = th.read_parquet(out)
    np.testing.assert_array_equal(rec["v"][50:100], np.arange(50) * 0.5)


def test_unknown_target(tmp_path, csv_file):
    with pytest.raises(th.InvalidValueError, match="Unknown target format: 'xls'"):
        th.convert(csv_file, tmp_path, to="xls")


def test_a_failed_file_is_reported_with_its_failure(tmp_path, csv_folder):
    (csv_folder / "run_2.csv").write_text("")  # an empty file cannot be read
    events, lines = [], []
    outputs = th.batch(csv_folder, tmp_path / "mats", to="mat", skip_invalid=True,
                       progress=lambda *e: events.append(e), out=lines.append)
    assert len(outputs) == 5
    failed = [e for e in events if e[0] == "failed"]
    assert [(e[1], e[3].name, e[4]) for e in failed] == [(2, "run_2.csv", None)]
    error = failed[0][5]
    assert error.startswith("InvalidValueError: ") and "run_2.csv" in error
    # The same text as the report line of that file.
    assert any(f"SKIP run_2.csv ({error})" in line for line in lines)
    assert all(e[5] is None for e in events if e[0] != "failed")


class Stop(Exception):
    pass


def test_progress_exception_stops_the_job(tmp_path, csv_folder):
    def progress(kind, index, total, source, output, error):
        if kind == "done":
            raise Stop()

    with pytest.raises(Stop):
        th.batch(csv_folder, tmp_path / "mats", to="mat", progress=progress, out=lambda text: None)
    written = sorted(p.name for p in (tmp_path / "mats").iterdir())
    assert len(written) < 6 and all(n.endswith(".mat") for n in written)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
def test_ctrl_c_cancels_a_folder_job(tmp_path, csv_folder):
    interrupted = threading.Event()

    def on_sigint(signum, frame):
        interrupted.set()
        raise KeyboardInterrupt

    def progress(kind, index, total, source, output, error):
        # The first file finished: Ctrl-C, and wait until the main thread has taken it.
        if kind == "done" and index == 0:
            os.kill(os.getpid(), signal.SIGINT)
            assert interrupted.wait(10)

    previous = signal.signal(signal.SIGINT, on_sigint)
    try:
        with pytest.raises(KeyboardInterrupt):
            th.batch(csv_folder, tmp_path / "mats", to="mat", progress=progress, out=lambda text: None)
    finally:
        signal.signal(signal.SIGINT, previous)
    written = sorted(p.name for p in (tmp_path / "mats").iterdir())
    assert 1 <= len(written) < 6
    assert not [n for n in written if not n.endswith(".mat")]  # no partial or temporary file


def test_source_must_be_told_for_a_mixed_folder(tmp_path, csv_folder):
    np.arange(4, dtype=np.int16).tofile(csv_folder / "x.sig")
    with pytest.raises(th.InvalidValueError, match="holds csv and raw files: pass source= to choose"):
        th.batch(csv_folder, tmp_path / "out", to="mat")
    outputs = th.batch(csv_folder, tmp_path / "out", source="csv", to="mat", out=lambda text: None)
    assert len(outputs) == 6


def test_any_other_file_is_delimited_text(tmp_path):
    txt = tmp_path / "export.dat1"
    txt.write_text("a;b\n1;2\n3;4\n")
    assert th.read(txt)["b"].tolist() == [2, 4]
    out = th.convert(txt, tmp_path / "x.parquet", out=lambda text: None)
    assert th.read(out)["a"].tolist() == [1, 3]


def _interrupted(call, armed):
    """Runs call() while another thread sends SIGINT every 20 ms, as a user pressing Ctrl-C; the
    handler raises KeyboardInterrupt once, the first time armed() holds, and ignores the others."""
    stop = threading.Event()
    fired = []

    def on_sigint(signum, frame):
        if not fired and armed():
            fired.append(True)
            raise KeyboardInterrupt

    def press():
        while not stop.wait(0.02):
            os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, on_sigint)
    presser = threading.Thread(target=press)
    presser.start()
    try:
        call()
    finally:
        stop.set()
        presser.join()
        signal.signal(signal.SIGINT, previous)


@pytest.fixture
def long_signal(tmp_path):
    """A raw signal long enough that writing it takes far longer than Ctrl-C takes to be seen: a
    slow wave under a little noise, whose repeats keep every format's coder busy (pure noise goes
    to a coder that is through with it in a few milliseconds)."""
    sig = tmp_path / "long.sig"
    t = np.arange(8_000_000)
    (np.sin(t / 1000) * 1000 + np.random.default_rng(3).standard_normal(t.size) * 20).astype("<i2").tofile(sig)
    return sig


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
@pytest.mark.parametrize("convert", [th.convert_raw_signal_file_to_mat, th.convert_raw_signal_file_to_hdf5,
                                     th.convert_raw_signal_file_to_parquet])
def test_ctrl_c_stops_a_conversion_and_keeps_the_earlier_output(tmp_path, long_signal, convert):
    dest = tmp_path / "out"
    dest.mkdir()
    target = dest / ("long" + {"mat": ".mat", "hdf5": ".h5", "parquet": ".parquet"}[convert.__name__.rsplit("_", 1)[1]])
    target.write_bytes(b"the earlier output")

    def writing():
        # Ctrl-C counts once the conversion's temporary file is there: the call is mid-way.
        return any(p.name != target.name for p in dest.iterdir())

    with pytest.raises(KeyboardInterrupt):
        _interrupted(lambda: convert(long_signal, target, fs=1000, dtype="int16", overwrite=True,
                                     out=lambda text: None), writing)
    assert [p.name for p in dest.iterdir()] == [target.name]  # no partial or temporary file
    assert target.read_bytes() == b"the earlier output"


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
def test_ctrl_c_stops_a_read_which_registers_nothing(tmp_path):
    csv = tmp_path / "big.csv"
    csv.write_text("a,b,c\n" + "1.5,2.25,3.125\n" * 8_000_000)  # long enough to be stopped mid-way
    with pytest.raises(KeyboardInterrupt):
        _interrupted(lambda: th.read_csv(csv), lambda: True)
    assert th.data_vectors() == {}
    assert len(th.read_csv(csv, register=False)["a"]) == 8_000_000  # the next call is not affected
