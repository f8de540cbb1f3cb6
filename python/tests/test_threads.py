"""Reads on several Python threads at once, the registry included."""

import threading

import numpy as np

import tavelin_halvern as th


def test_two_threads_read_and_register(tmp_path):
    paths = []
    for k in range(2):
        p = tmp_path / f"sig_{k}.sig"
        (np.arange(200_000, dtype=np.int16) * (k + 1)).tofile(p)
        paths.append(p)
    failures = []

    def work(k):
        try:
            for _ in range(20):
                rec = th.read_raw(paths[k], fs=100)
                assert rec.signal[1] == k + 1
                assert th.get_data_vector("signal", f"sig_{k}")[1] == k + 1
        except BaseException as e:  # reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert set(th.data_vectors()) == {"sig_0", "sig_1"}


def test_threads_read_csv_while_converting(tmp_path, csv_file):
    errors = []

    def convert():
        try:
            for k in range(10):
                th.convert_csv_file_to_parquet(csv_file, tmp_path / f"c{k}.parquet", out=lambda text: None)
        except BaseException as e:
            errors.append(e)

    t = threading.Thread(target=convert)
    t.start()
    for _ in range(50):
        assert th.read_csv(csv_file)["t"].tolist() == [0, 1, 2]
    t.join()
    assert errors == []
    assert len(list(tmp_path.glob("c*.parquet"))) == 10
