#!/usr/bin/env python3
"""MAT benchmark: ours against scipy.io, side by side in one run.

Makes a ~200 MB compressed level-5 file of large double vectors and a matrix (signal plus
noise, which deflate shrinks only a little), then, alternating the two tools each round:
  read:  read_mat_file            vs scipy.io.loadmat
  write: write_mat_file (zlib)    vs scipy.io.savemat(do_compression=True)
  inflate limit: every compressed element inflated by libdeflate alone on two threads (no
         parsing), the least time any reader could take, beside our read
  write v7.3: write_mat_file(mat_version="7.3") vs our level-5 write, by round (no peer in this
         row: scipy does not write v7.3)
With --huge GIB it only writes one float64 variable of GIB GiB (past the 4 GiB of a level-5
element, so mat_version "auto" writes v7.3) and reports the time and the peak resident memory
beside the payload; not run by default (it needs a few GiB of memory and disk).
Times are taken inside each process around the call alone (medians of the rounds); peak memory
is each read process's maximum resident set, from /usr/bin/time -v.

Each tool reads twice in a row, and both reads are reported: the first comes after the other
tool's run, the second right after its own. On a virtual machine that hands freed memory back
to its host, the first touch of memory that has been free for a while costs far more than
usual (the host must supply the page again); the repeated read shows each tool without that
cost, as on a machine that keeps its memory.

usage: bench_mat.py BUILD_DIR/bench/mat/bench_mat [--rounds N] [--mb SIZE] [--huge GIB]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

PY = "/usr/bin/python3"

PEER = r"""
import sys, time
import scipy.io as sio
if sys.argv[1] == "read":
    t = time.perf_counter(); d = sio.loadmat(sys.argv[2]); s = time.perf_counter() - t
    print(s, sum(v.nbytes for k, v in d.items() if not k.startswith("__")))
else:
    d = {k: v for k, v in sio.loadmat(sys.argv[2]).items() if not k.startswith("__")}
    t = time.perf_counter(); sio.savemat(sys.argv[3], d, do_compression=True); print(time.perf_counter() - t)
"""


def timed(cmd):
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, capture_output=True, text=True, check=True)
    rss = next(int(l.split(":")[1]) for l in r.stderr.splitlines() if "Maximum resident set size" in l)
    return r.stdout.split(), rss * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ours")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--huge", type=float, help="write one variable of this many GiB as MAT (auto) and stop")
    a = ap.parse_args()
    if a.huge:
        return huge(a.ours, a.huge)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "input.mat")
        gen = r"""
import sys, numpy as np, scipy.io as sio
mb = int(sys.argv[2]); rng = np.random.default_rng(1)
n = mb * 1024 * 1024 // 8 // 10
t = np.arange(n) / 1000.0
d = {"sig%d" % i: np.sin(t * (i + 1)) + 0.01 * rng.standard_normal(n) for i in range(8)}
side = int((2 * n) ** 0.5)
d["matrix"] = rng.standard_normal((side, side))
sio.savemat(sys.argv[1], d, do_compression=True)
"""
        subprocess.run([PY, "-c", gen, src, str(a.mb)], check=True)
        print("input: %.1f MB compressed" % (os.path.getsize(src) / 1e6))
        peer = os.path.join(tmp, "peer.py")
        with open(peer, "w") as f:
            f.write(PEER)
        rt = {"ours": [], "scipy": []}
        rt2 = {"ours": [], "scipy": []}
        wt = {"ours": [], "scipy": []}
        w73 = []
        limit = []  # libdeflate alone, two threads: how near the reader is to the machine's limit
        rss = {"ours": [], "scipy": []}
        decoded = 0
        for _ in range(a.rounds):
            out, m = timed([a.ours, "read", src])
            rt["ours"].append(float(out[0])); rss["ours"].append(m); decoded = int(out[1])
            out, _ = timed([a.ours, "read", src])
            rt2["ours"].append(float(out[0]))
            r = subprocess.run([a.ours, "inflate", src], capture_output=True, text=True)
            if r.returncode == 0:
                limit.append(float(r.stdout.split()[0]))
            out, m = timed([PY, peer, "read", src])
            rt["scipy"].append(float(out[0])); rss["scipy"].append(m)
            out, _ = timed([PY, peer, "read", src])
            rt2["scipy"].append(float(out[0]))
            out, _ = timed([a.ours, "write", src, os.path.join(tmp, "ours.mat")])
            wt["ours"].append(float(out[0]))
            out, _ = timed([PY, peer, "write", src, os.path.join(tmp, "peer.mat")])
            wt["scipy"].append(float(out[0]))
            out, _ = timed([a.ours, "write", src, os.path.join(tmp, "ours73.mat"), "7.3"])
            w73.append(float(out[0]))
        wmed = {k: statistics.median(v) for k, v in wt.items()}
        print("decoded data: %.1f MB" % (decoded / 1e6))
        # The host's speed drifts between rounds; each round's own ratio shows how far.
        for label, t in (("first read   ", rt), ("repeated read", rt2)):
            m = {k: statistics.median(v) for k, v in t.items()}
            print("%s: ours %.3f s  scipy %.3f s  ratio %.2fx  (by round: %s)" % (
                label, m["ours"], m["scipy"], m["scipy"] / m["ours"],
                " ".join("%.2f" % (p / o) for o, p in zip(t["ours"], t["scipy"]))))
        if limit:
            lim = statistics.median(limit)
            print("inflate limit (libdeflate, two threads): %.3f s; reads at %.2fx (first) / %.2fx (repeated) of it" % (
                lim, statistics.median(rt["ours"]) / lim, statistics.median(rt2["ours"]) / lim))
        print("write: ours %.3f s  scipy %.3f s  ratio %.2fx" % (wmed["ours"], wmed["scipy"], wmed["scipy"] / wmed["ours"]))
        print("write v7.3: %.3f s  level 5 %.3f s  v7.3/level-5 %.2fx  (by round: %s)" % (
            statistics.median(w73), wmed["ours"], statistics.median(w73) / wmed["ours"],
            " ".join("%.2f" % (v / o) for v, o in zip(w73, wt["ours"]))))
        print("written sizes: ours %.1f MB  v7.3 %.1f MB  scipy %.1f MB" % (
            os.path.getsize(os.path.join(tmp, "ours.mat")) / 1e6, os.path.getsize(os.path.join(tmp, "ours73.mat")) / 1e6,
            os.path.getsize(os.path.join(tmp, "peer.mat")) / 1e6))
        print("read peak RSS: ours %.1f MB (%.2fx decoded)  scipy %.1f MB (%.2fx decoded)" % (
            max(rss["ours"]) / 1e6, max(rss["ours"]) / decoded, max(rss["scipy"]) / 1e6, max(rss["scipy"]) / decoded))


def huge(ours, gib):
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as tmp:
        out = os.path.join(tmp, "huge.mat")
        r = subprocess.run([ours, "huge", str(gib), out], capture_output=True, text=True, check=True)
        seconds, payload, peak = r.stdout.split()
        with open(out, "rb") as f:
            head = f.read(20)
        print("huge variable: %.2f GiB written in %.1f s as %s, file %.2f GiB" % (
            int(payload) / 2**30, float(seconds), head.decode("latin-1")[:10], os.path.getsize(out) / 2**30))
        print("peak resident memory: %.2f GiB = %.3fx the payload" % (int(peak) / 2**30, int(peak) / int(payload)))


if __name__ == "__main__":
    sys.exit(main())
