"""CSV read benchmark: ours (read_csv_file) against pandas.read_csv and DuckDB's read_csv on the
same 1,000,000 x 8 numeric file, in one run. Prints median times, ratios and our peak memory.

  /usr/bin/python3 bench/csv/run.py [BUILD_DIR] [RUNS]

Needs build/bench/csv/bench_csv_read (configure with -DTAVELIN_BUILD_BENCH=ON) and the node
peers (cd tests/interop/node && npm ci)."""
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def pandas_once(path):
    import pandas as pd
    c0, t0 = time.process_time(), time.perf_counter()
    df = pd.read_csv(path, sep=",", header=0, comment="#", skip_blank_lines=True, skipinitialspace=True)
    t, c = time.perf_counter() - t0, time.process_time() - c0
    assert len(df) == 1_000_000
    return t, c


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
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
        duck_script = os.path.join(HERE, "duckdb_read.mjs")
        # The ES module resolves packages from its own folder: run a copy placed beside node_modules.
        duck_copy = os.path.join(os.path.dirname(node_modules), "_bench_duckdb_read.mjs")
        with open(duck_script) as src, open(duck_copy, "w") as dst:
            dst.write(src.read())
        # Rounds interleave the three readers, so that the load of a shared machine falls on all
        # of them alike; each round is one read by each, in a fresh process for ours and DuckDB.
        t_ours, t_duck, t_pand = [], [], []
        c_ours, c_duck, c_pand = [], [], []
        try:
            for _ in range(runs):
                c0 = child_cpu()
                out = subprocess.run([ours_bin, path, "1"], check=True, capture_output=True, text=True).stdout
                c_ours.append(child_cpu() - c0)  # the whole process, start-up included
                t_ours.append(float(out.split()[0]))
                out = subprocess.run(["node", duck_copy, path, "1"], check=True, capture_output=True, text=True,
                                     env=env).stdout.split()
                t_duck.append(float(out[0]))
                c_duck.append(float(out[2]))
                t, c = pandas_once(path)
                t_pand.append(t)
                c_pand.append(c)
        finally:
            os.remove(duck_copy)
        ours, duck, pand = statistics.median(t_ours), statistics.median(t_duck), statistics.median(t_pand)
        ratios_p = sorted(p / o for p, o in zip(t_pand, t_ours))
        ratios_d = sorted(d / o for d, o in zip(t_duck, t_ours))
        # Peak memory of one read (whole process).
        tv = subprocess.run(["/usr/bin/time", "-v", ours_bin, path, "1"], capture_output=True, text=True)
        rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", tv.stderr).group(1))
        typed = 1_000_000 * 8 * 8
        print(f"rounds: {runs} (medians; per-round ratios in brackets)")
        print(f"ours   read_csv_file  : {ours:.3f} s")
        print(f"pandas read_csv       : {pand:.3f} s   pandas/ours = {pand / ours:.2f}x (target >= 4) "
              f"[{', '.join(f'{r:.2f}' for r in ratios_p)}]")
        print(f"duckdb read_csv       : {duck:.3f} s   duckdb/ours = {duck / ours:.2f}x (target >= 1) "
              f"[{', '.join(f'{r:.2f}' for r in ratios_d)}]")
        co, cp, cd = statistics.median(c_ours), statistics.median(c_pand), statistics.median(c_duck)
        print(f"CPU seconds (all threads): ours {co:.3f} (whole process), pandas {cp:.3f}, duckdb {cd:.3f}; "
              f"pandas/ours = {cp / co:.2f}x, duckdb/ours = {cd / co:.2f}x")
        print(f"ours peak RSS         : {rss_kb / 1024:.1f} MiB; limit file + 2 x typed columns = "
              f"{(size + 2 * typed) / 2**20:.1f} MiB")


if __name__ == "__main__":
    main()
