"""Writes the inputs of the text-column benchmarks (text_bench.sh):

  mixed PATH [ROWS]     8 columns, 3 of them text (a label from 40 values, a free comment of
                        10 to 40 characters with gaps, a unit with non-ASCII symbols), 1,000,000 rows
  one_text PATH [ROWS]  a logger's table with one text column (an event label, some gaps),
                        3,000,000 rows (about 125 MB)
  numeric PATH [ROWS]   the same table without its text column
"""
import sys

import numpy as np


def write_rows(path, header, columns, rows, block=100_000):
    with open(path, "w", encoding="utf-8") as f:
        f.write(",".join(header) + "\n")
        for s in range(0, rows, block):
            e = min(rows, s + block)
            parts = [c(s, e) for c in columns]
            f.write("\n".join(",".join(cells) for cells in zip(*parts)) + "\n")


def main(kind, path, rows=None):
    rng = np.random.default_rng(42)
    if kind == "mixed":
        rows = rows or 1_000_000
        labels = np.array([f"condition_{k:02d}" for k in range(40)])
        units = np.array(["µV", "°C", "m/s²", "Ω", "mV", "kPa"])
        words = np.array(["ok", "drift", "spike", "saturated", "re-zeroed", "noise", "gap", "check"])
        lab = labels[rng.integers(0, 40, rows)]
        uni = units[rng.integers(0, len(units), rows)]
        n_words = rng.integers(1, 5, rows)
        w = words[rng.integers(0, len(words), (rows, 4))]
        comment = np.array([" ".join(w[i, : n_words[i]]) if i % 7 else "" for i in range(rows)])
        x = [rng.normal(0, 1, rows), rng.uniform(0, 1000, rows), rng.normal(20, 5, rows), rng.exponential(3, rows)]
        cols = [
            lambda s, e: map(str, range(s, e)),
            lambda s, e: lab[s:e],
            lambda s, e: ("%.6f" % v for v in x[0][s:e]),
            lambda s, e: comment[s:e],
            lambda s, e: ("%.4f" % v for v in x[1][s:e]),
            lambda s, e: uni[s:e],
            lambda s, e: ("%.5f" % v for v in x[2][s:e]),
            lambda s, e: ("%.6f" % v for v in x[3][s:e]),
        ]
        write_rows(path, ["id", "label", "a", "comment", "b", "unit", "c", "d"], cols, rows)
        return
    rows = rows or 3_000_000
    events = np.array(["baseline", "stim_on", "stim_off", "artifact", "rest", "task_A", "task_B", ""])
    ev = events[rng.integers(0, len(events), rows)]
    x = [rng.normal(0, 20, rows), rng.normal(0, 20, rows), rng.uniform(-1, 1, rows)]
    cols = [
        lambda s, e: ("%.3f" % (i / 1000) for i in range(s, e)),
        lambda s, e: ("%.4f" % v for v in x[0][s:e]),
        lambda s, e: ("%.4f" % v for v in x[1][s:e]),
        lambda s, e: ("%.7f" % v for v in x[2][s:e]),
    ]
    header = ["t", "ch1", "ch2", "ref"]
    if kind == "one_text":
        cols.append(lambda s, e: ev[s:e])
        header.append("event")
    write_rows(path, header, cols, rows)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else None)
