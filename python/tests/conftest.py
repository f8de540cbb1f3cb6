import numpy as np
import pytest

import tavelin_halvern as th


@pytest.fixture(autouse=True)
def empty_registry():
    # Every test starts and ends with an empty process-wide registry.
    th.clear_data_vectors()
    yield
    th.clear_data_vectors()


@pytest.fixture
def csv_file(tmp_path):
    """A small CSV with an integer, a float, a boolean and a text column."""
    p = tmp_path / "run_01.csv"
    p.write_text("# rig A\nt,ch1,ok,label\n0,0.5,true,a\n1,-1.25,false,b\n2,3e-5,true,\n")
    return p


@pytest.fixture
def columns():
    """Numpy columns of every plain kind the table formats hold."""
    n = 5
    return {
        "i64": np.arange(n, dtype=np.int64) - 2,
        "i16": np.array([-3, 0, 7, 32767, -32768], dtype=np.int16),
        "u32": np.array([0, 1, 2, 4294967295, 5], dtype=np.uint32),
        "f64": np.array([0.1, -2.5, np.nan, np.inf, 1e300]),
        "f32": np.linspace(0, 1, n, dtype=np.float32),
        "flag": np.array([True, False, True, True, False]),
        "when": np.array(["2024-01-02T03:04:05.123456789", "NaT", "1970-01-01", "2262-04-11", "1900-01-01"],
                         dtype="datetime64[ns]"),
        "text": np.array(["a", "", None, "ünï", "x,y"], dtype=object),
    }
