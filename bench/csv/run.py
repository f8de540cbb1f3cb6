"""CSV read benchmark: ours (read_csv_file) against pandas.read_csv and DuckDB's read_csv on the
same 1,000,000 x 8 numeric file, in one run. Prints median times, ratios and our peak memory.

  /usr/bin/python3 bench/csv/run.py [BUILD_DIR] [RUNS]

Needs build/bench/csv/bench_csv_read (configure with -DTAVELIN_BUILD_BENCH=ON) and the node
peers (cd tests/interop/node && npm ci)."""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def pandas_time(path, runs):
    import pandas as pd
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        df = pd.read_csv(path, sep=",", header=0, comment="#", skip_blank_lines=True, skipinitialspace=True)
        times.append(time.perf_counter() - t0)
        assert len(df) > 0
    return statistics.median(times)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    ours_bin = os.path.join(build, "bench", "csv", "bench_csv_read")
    node_modules = os.path.join(ROOT, "tests", "interop", "node", "node_modules")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench_1m_x8.csv")
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_input.py"), path], check=True)
        size = os.path.getsize(path)
        print(f"input: {path} ({size / 1e6:.1f} MB, 1,000,000 rows x 8 columns)")
        env = dict(os.environ, NODE_PATH=node_modules)
        # Warm the page cache once so that nobody pays for the disk.
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass
        ours = float(subprocess.run([ours_bin, path, str(runs)], check=True, capture_output=True, text=True).stdout.split()[0])
        duck_script = os.path.join(HERE, "duckdb_read.mjs")
        # The ES module resolves packages from its own folder: run a copy placed beside node_modules.
        duck_copy = os.path.join(os.path.dirname(node_modules), "_bench_duckdb_read.mjs")
        with open(duck_script) as src, open(duck_copy, "w") as dst:
            dst.write(src.read())
        try:
            duck = float(subprocess.run(["node", duck_copy, path, str(runs)], check=True, capture_output=True,
                                        text=True, env=env).stdout.split()[0])
        finally:
            os.remove(duck_copy)
        pand = pandas_time(path, runs)
        # Peak memory of one read (whole process).
        tv = subprocess.run(["/usr/bin/time", "-v", ours_bin, path, "1"], capture_output=True, text=True)
        rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", tv.stderr).group(1))
        typed = 1_000_000 * 8 * 8
        print(f"ours   read_csv_file  : {ours:.3f} s")
        print(f"pandas read_csv       : {pand:.3f} s   pandas/ours = {pand / ours:.2f}x (target >= 4)")
        print(f"duckdb read_csv       : {duck:.3f} s   duckdb/ours = {duck / ours:.2f}x (target >= 1)")
        print(f"ours peak RSS         : {rss_kb / 1024:.1f} MiB; limit file + 2 x typed columns = "
              f"{(size + 2 * typed) / 2**20:.1f} MiB")


if __name__ == "__main__":
    main()
