"""Writes the benchmark input: 1,000,000 rows x 8 numeric columns (about 90 MB) with a header.

Two integer columns and six float columns of mixed magnitude, as a logger writes them."""
import sys
import numpy as np

def main(path, rows=1_000_000):
    rng = np.random.default_rng(42)
    t = np.arange(rows, dtype=np.int64)
    counts = rng.integers(-50_000, 50_000, rows)
    cols = [rng.normal(0, 1, rows), rng.uniform(0, 1000, rows), rng.normal(1e-3, 1e-4, rows),
            rng.uniform(-1, 1, rows), rng.normal(20, 5, rows), rng.exponential(3, rows)]
    with open(path, "w") as f:
        f.write("t,count,a,b,c,d,e,f\n")
        block = 100_000
        for s in range(0, rows, block):
            e = min(rows, s + block)
            lines = []
            for i in range(s, e):
                lines.append("%d,%d,%.9f,%.8f,%.8e,%.9f,%.8f,%.8f" % (
                    t[i], counts[i], cols[0][i], cols[1][i], cols[2][i], cols[3][i], cols[4][i], cols[5][i]))
            f.write("\n".join(lines) + "\n")

if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000)
