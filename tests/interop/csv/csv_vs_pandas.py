"""Differential test of the CSV reader against pandas.read_csv.

Generates files of every dialect (comma, semicolon, tab, pipe, white space; with and without
header rows; comments, blank lines, quotes, CR LF, missing-value words, every column type,
several encodings), reads each with csv_dump (our reader) and with pandas.read_csv told the
generator's own delimiter and header flag plus comment="#", skip_blank_lines, skipinitialspace and
strict decoding. Our inspection must find that delimiter and header; names must keep every unique
name pandas gives; types and values must match exactly.

  python3 csv_vs_pandas.py path/to/csv_dump
"""
import io
import json
import math
import os
import random
import subprocess
import sys
import tempfile
import warnings

import pandas as pd

warnings.simplefilter("ignore")

DUMP = sys.argv[1]


def name_faults(ours, raw, has_header):
    """What is wrong with our names, given the names pandas gives the columns. Not a copy of our
    renaming rule, only what any right answer satisfies: every name pandas gives that is unique and
    not blank once trimmed is kept trimmed; a blank one becomes "col_..."; a name repeated once
    trimmed keeps its first place and is numbered "{name}_..." after it; all names are unique."""
    faults = []
    if len(ours) != len(raw):
        return ["%d names for %d columns" % (len(ours), len(raw))]
    if len(set(ours)) != len(ours):
        faults.append("names not unique: %r" % ours)
    trimmed = [str(n).strip() if has_header and not (isinstance(n, float) and math.isnan(n)) else "" for n in raw]
    first = {}
    for i, t in enumerate(trimmed):
        if not t:
            if not ours[i].startswith("col_"):
                faults.append("column %d without a name became %r" % (i, ours[i]))
        elif t not in first:
            first[t] = i
            if ours[i] != t:
                faults.append("column %d named %r became %r" % (i, t, ours[i]))
        elif not ours[i].startswith(t + "_"):
            faults.append("repeated name %r of column %d became %r" % (t, i, ours[i]))
    return faults


def pandas_side(path, delim, has_header, encoding):
    options = dict(sep=r"\s+" if delim == "\\s+" else delim, comment="#", skip_blank_lines=True,
                   skipinitialspace=True, encoding=encoding, encoding_errors="strict")
    df = pd.read_csv(path, header=0 if has_header else None, float_precision="round_trip", **options)
    # The names as pandas gives them ("Unnamed: 2" for an empty cell, "a.1" for a repeated name).
    raw = list(df.columns) if has_header else [None] * len(df.columns)
    dtypes, columns = [], []
    for c in df.columns:
        s = df[c]
        dtypes.append(str(s.dtype))
        vals = []
        for v in s.tolist():
            if str(s.dtype).startswith("float"):
                vals.append(repr(float(v)) if not math.isnan(v) else "nan")
            elif isinstance(v, float) and math.isnan(v):
                vals.append(None)
            elif isinstance(v, str) and (v == "" or v in MISSING + MISSING_HASH):
                # pandas keeps the raw token of a missing value in a column of whole numbers
                # beyond int64 that it leaves as text; we read it as missing like everywhere else.
                vals.append(None)
            else:
                vals.append(v)
        columns.append(vals)
    return {"raw_names": raw, "dtypes": dtypes, "columns": columns}


def ours_side(path, encoding):
    out = subprocess.run([DUMP, path, encoding], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


# ---- generated content ----------------------------------------------------------------------

def rand_float(rng):
    k = rng.randrange(6)
    if k == 0:
        return repr(rng.uniform(-1e6, 1e6))
    if k == 1:
        return repr(rng.random() * 10 ** rng.randrange(-300, 300))
    if k == 2:
        return "%.3f" % rng.uniform(-100, 100)
    if k == 3:
        return "%.6e" % rng.uniform(-1, 1)
    if k == 4:
        return repr(struct_double(rng))
    return rng.choice(["inf", "-inf", "Infinity", "-0.0", "0.1", ".5", "5.", "1E5", "+2.5"])


def struct_double(rng):
    import struct
    while True:
        v = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if math.isfinite(v):
            return v


MISSING = ["", "NA", "N/A", "NaN", "nan", "NULL", "null", "<NA>", "n/a", "-NaN", "-nan"]
# Only quoted: unquoted, "#" starts a comment ("1.#IND" reads as 1.0; see the fixed cases).
MISSING_HASH = ["#N/A", "#NA", "#N/A N/A", "1.#IND", "1.#QNAN", "-1.#IND", "-1.#QNAN"]
TEXTS = ["alpha", "beta gamma", "caf\u00e9", "\u6e2c\u5b9a", "x\"y", "a,b", "semi;colon", "tab\there", "pipe|x",
         "line\nbreak", "#hash", "  lead", "trail  "]


def cell(rng, kind, quote_all, delim):
    if rng.random() < 0.08:
        m = rng.choice(MISSING + MISSING_HASH)
        return '"%s"' % m if "#" in m or (quote_all and m) else m
    if kind == "int":
        v = str(rng.randrange(-10 ** rng.randrange(1, 19), 10 ** rng.randrange(1, 19)))
    elif kind == "float":
        v = rand_float(rng)
    elif kind == "bool":
        v = rng.choice(["True", "TRUE", "true", "False", "FALSE", "false"])
    elif kind == "uint":
        v = str(rng.randrange(2 ** 63, 2 ** 64))
    else:
        v = rng.choice(TEXTS + [rand_float(rng), "True"])
    needs_quotes = any(ch in v for ch in (delim, '"', "\n", "#")) or v != v.strip(" ")
    if kind == "text" and v.startswith("  "):
        needs_quotes = True
    if needs_quotes or quote_all:
        return '"' + v.replace('"', '""') + '"'
    return v


def make_table(rng, delim, header, rows, cols, crlf=False, comments=True, quote=True):
    kinds = [rng.choice(["int", "float", "bool", "text", "int", "float", "uint"]) for _ in range(cols)]
    if rng.random() < 0.3:
        kinds = ["float"] * cols
    nl = "\r\n" if crlf else "\n"
    lines = []
    if comments:
        lines += ["# Device: test rig", "## Rate: 10 Hz", "#", ""]
    if header:
        choices = ["time", "p", "value", "a b", "T", "x", "x", ""] if quote else ["time", "p", "value", "T", "x"]
        names = [rng.choice(choices) for _ in range(cols)]
        if names[0] == "":
            names[0] = "t0"
        lines.append(delim.join('"%s"' % n if (quote and rng.random() < 0.3 and n) else n for n in names))
    for r in range(rows):
        if comments and rng.random() < 0.05:
            lines.append("# interleaved comment, with \" a quote")
        if rng.random() < 0.03:
            lines.append("")
        fields = []
        for c in range(cols):
            if not quote and kinds[c] in ("text",):
                fields.append(rng.choice(["alpha", "beta", "x1"]))
                continue
            if not quote:
                v = cell(rng, kinds[c], False, delim)
                fields.append(v if '"' not in v and " " not in v and "\t" not in v else "0")
                continue
            fields.append(cell(rng, kinds[c], rng.random() < 0.05, delim))
        if header or r > 0:
            line = delim.join(fields)
        else:  # the first data row of a headerless file must read as numbers
            line = delim.join(str(rng.randrange(100)) for _ in range(cols))
        if comments and rng.random() < 0.05:
            # pandas reads "inf " (with a blank after it) as text, unlike "1.5 "; we read both as numbers.
            line += "# trailing note" if line.lower().endswith(("inf", "infinity")) else " # trailing note"
        lines.append(line)
    return nl.join(lines) + nl


def cases():
    rng = random.Random(20240611)
    out = []
    # Fixed cases: the documented behaviours that pandas shares.
    out.append(("basic", "time,pressure,temperature\n0,1.5,20\n1,2.5,21\n", "utf-8", ",", True, True))
    out.append(("numbers_only", "1,2,3\n4,5,6\n", "utf-8", ",", False, True))
    out.append(("dup_names", "a,a,a.1,,b\n1,2,3,4,5\n", "utf-8", ",", True, True))
    out.append(("trim_dups", "a ,a,\" \",b\n1,2,3,4\n", "utf-8", ",", True, True))
    out.append(("bool_missing", "f,g\nTrue,1\n,2\nfalse,3\n", "utf-8", ",", True, True))
    out.append(("short_rows", "a,b,c\n1,2\n3\n4,5,6\n", "utf-8", ",", True, True))
    out.append(("header_only", "a,b\n", "utf-8", ",", True, True))
    out.append(("trailing_comment", "a,b\n1.5,2.5 # calibrated\n3,4\n", "utf-8", ",", True, True))
    out.append(("ws_marker", "a b  c\n1 2   3\n 4   5 6 \n", "utf-8", "\\s+", True, True))
    out.append(("latin1", "name;value\ncaf\u00e9;1\n\u00e9t\u00e9;2\n".encode("latin-1"), "latin-1", ";", True, True))
    out.append(("utf8_sig", "\ufeffa,b\n1,2\n".encode("utf-8"), "utf-8-sig", ",", True, True))
    out.append(("cr_only", "a,b\r1,2\r3,4\r", "utf-8", ",", True, True))
    out.append(("hash_words", "a,b,c\n1.5,1.#IND,3\n2,#N/A,4\n", "utf-8", ",", True, True))
    out.append(("uint", "u,v,w\n18446744073709551615,1,18446744073709551615\n5,,2.5\n", "utf-8", ",", True, True))
    # Generated dialects.
    for i in range(60):
        delim = [",", ";", "\t", "|", ","][i % 5]
        header = rng.random() < 0.7
        cols = rng.randrange(1, 7)
        # A single column has no delimiter, so it reads in whitespace mode, where quotes mean nothing.
        out.append(("gen%d_%s" % (i, {"\t": "tab"}.get(delim, delim)),
                    make_table(rng, delim, header, rng.randrange(1, 60), cols, crlf=rng.random() < 0.3,
                               quote=cols > 1),
                    "utf-8", delim, header, cols > 1))
    for i in range(10):
        header = rng.random() < 0.5
        rows = rng.randrange(1, 40)
        out.append(("gen_ws%d" % i, make_table(rng, " ", header, rows, rng.randrange(1, 5), comments=True, quote=False),
                    "utf-8", "\\s+", header, True))
    # One big-ish file to cross the chunk boundaries of the parallel reader.
    out.append(("big", make_table(rng, ",", True, 40000, 5), "utf-8", ",", True, True))
    return out


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        tmp = os.environ.get("CSV_INTEROP_KEEP", tmp)
        os.makedirs(tmp, exist_ok=True)
        # Each case carries the generator's truth: its delimiter, whether it has a header row, and
        # whether the delimiter can be seen at all (a single column has none).
        for name, content, encoding, delim, has_header, delim_visible in cases():
            path = os.path.join(tmp, name + ".csv")
            data = content if isinstance(content, bytes) else content.encode("utf-8")
            with open(path, "wb") as f:
                f.write(data)
            ours = ours_side(path, encoding)
            if "error" in ours:
                print("FAIL %s: our reader failed: %s" % (name, ours["error"]))
                failures += 1
                continue
            if (delim_visible and ours["delimiter"] != delim) or ours["has_header"] != has_header:
                print("FAIL %s: inspection found delimiter %r, header %r; the file has %r, %r"
                      % (name, ours["delimiter"], ours["has_header"], delim, has_header))
                failures += 1
                continue
            try:
                theirs = pandas_side(path, delim, has_header, encoding)
            except Exception as e:  # noqa: BLE001
                print("FAIL %s: pandas failed (%s); ours read %s" % (name, e, ours["names"]))
                failures += 1
                continue
            faults = name_faults(ours["names"], theirs["raw_names"], has_header)
            for fault in faults:
                print("FAIL %s: %s" % (name, fault))
            failures += len(faults)
            if ours["dtypes"] != theirs["dtypes"]:
                print("FAIL %s: dtypes differ: ours %r, pandas %r" % (name, ours["dtypes"], theirs["dtypes"]))
                failures += 1
            elif not faults:
                for n, a, b in zip(ours["names"], ours["columns"], theirs["columns"]):
                    if a != b:
                        diffs = [(i, x, y) for i, (x, y) in enumerate(zip(a, b)) if x != y][:3]
                        print("FAIL %s: column %r differs (%d vs %d values), first: %r" % (name, n, len(a), len(b), diffs))
                        failures += 1
        print("%d cases, %d failures" % (len(cases()), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
