"""GNU Octave both ways: files that Octave saves (-v7, -v6, -v4) read by us as scipy.io reads
them, and every file we write loads in Octave with the right classes and shapes."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import matjson  # noqa: E402

tool, octave = sys.argv[1], sys.argv[2]
failures = []

GENERATE = r"""
x = linspace(0, 1, 5)'; m = reshape(1:6, 2, 3); m3 = reshape(int16(1:24), 2, 3, 4);
s = 'hello'; cm = ['abc'; 'def'; 'g  ']; e = []; es = ''; lg = logical([1 0 1]); lg1 = true;
i8 = int8([-128 0 127]); u8 = uint8([0 255]); i16 = int16([-32768 32767]); u16 = uint16([0 65535]);
i32 = int32([-2147483648 2147483647]); u32 = uint32([0 4294967295]);
i64 = int64([-9007199254740992 9007199254740992]); u64 = uint64([0 18446744073709551615]);
z = [1+2i; 3-4i]; zs = single(1.5-2i); f = single([1.5 2.5]); n = 42; sp = sparse([0 1.5; 2 0]);
st.a = 1; st.b = 'txt'; st.c.d = [1 2 3]; st.c.e = {1, 'x'};
sa(1).p = 1; sa(2).p = 'two'; sa(3).p = [1 2];
sa2 = repmat(struct('v', 0), 2, 2); sa2(1,2).v = 12; sa2(2,1).v = 21;
c = {1, 'two', [3 4]}; cc = {{1, 'a'}, {2, {3}}}; c2 = {1, 'a'; [2 3], {}};
cs = {struct('k', 1), 5};
save('-v7', 'octave_v7.mat'); save('-v6', 'octave_v6.mat');
save('-v4', 'octave_v4.mat', 'x', 'm', 's', 'cm', 'z', 'e', 'sp', 'n');
"""

# Octave's own check of our files: name, class and size of each variable.
LOAD = r"""
d = load('%s'); names = fieldnames(d);
for k = 1:numel(names)
  v = d.(names{k});
  printf('%%s %%s %%s\n', names{k}, class(v), mat2str(size(v)));
end
printf('check:st.inner.name %%s\n', d.st.inner.name);
printf('check:text %%s\n', d.text);
printf('check:rows2 %%s\n', d.rows(2,:));
printf('check:cell3 %%s\n', class(d.cell{3}));
"""

LOAD73 = r"""
warning('off', 'all'); d = load('ours_v73.mat');
for name = {'vec', 'mat', 'i8', 'u8', 'i16', 'u16', 'i32', 'u32', 'i64', 'u64', 'cplx', 'cube', 'one'}
  v = d.(name{1}); printf('%s %s %s\n', name{1}, class(v), mat2str(size(v)));
end
printf('check:mat%s\n', sprintf(' %g', d.mat'));
"""

EXPECT73 = {
    "vec": ("double", "[4 1]"), "mat": ("double", "[2 3]"), "i8": ("int8", "[3 1]"), "u8": ("uint8", "[2 1]"),
    "i16": ("int16", "[2 1]"), "u16": ("uint16", "[2 1]"), "i32": ("int32", "[2 1]"), "u32": ("uint32", "[2 1]"),
    "i64": ("int64", "[2 1]"), "u64": ("uint64", "[2 1]"), "cplx": ("double", "[2 1]"), "cube": ("int32", "[2 3 4]"),
    "one": ("int64", "[1 1]"),
}

EXPECT = {
    "vec": ("double", "[4 1]"), "mat": ("double", "[2 3]"), "f32": ("single", "[2 1]"),
    "i8": ("int8", "[3 1]"), "u8": ("uint8", "[2 1]"), "i16": ("int16", "[2 1]"), "u16": ("uint16", "[2 1]"),
    "i32": ("int32", "[2 1]"), "u32": ("uint32", "[2 1]"), "i64": ("int64", "[2 1]"), "u64": ("uint64", "[2 1]"),
    "logical": ("logical", "[3 1]"), "cplx": ("double", "[2 1]"), "cplx64": ("single", "[2 1]"),
    "one": ("int64", "[1 1]"), "flag": ("logical", "[1 1]"), "text": ("char", None),
    "empty_text": ("char", "[0 0]"), "empty": ("double", "[0 0]"), "rows": ("char", "[3 5]"),
    "cell": ("cell", "[3 1]"), "st": ("struct", "[1 1]"), "cube": ("int32", "[2 3 4]"),
}


def octave_run(script, cwd):
    r = subprocess.run([octave, "-q", "--no-gui", "--norc", "--eval", script], cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("octave failed: " + r.stderr)
    return r.stdout


with tempfile.TemporaryDirectory() as tmp:
    octave_run(GENERATE, tmp)
    for name in ("octave_v7.mat", "octave_v6.mat", "octave_v4.mat"):
        p = os.path.join(tmp, name)
        r = subprocess.run([tool, "dump", p], capture_output=True, text=True)
        if r.returncode != 0:
            failures.append("%s: our reader failed: %s" % (name, r.stderr.strip()))
            continue
        got = json.loads(r.stdout)
        want = matjson.expected(p)
        d = matjson.diff(want["variables"], got["variables"], "variables")
        if d:
            failures.append("%s: %s" % (name, d))

    subprocess.run([tool, "write", tmp], check=True)
    for name in ("ours_compressed.mat", "ours_plain.mat"):
        out = octave_run(LOAD % name, tmp)
        seen, checks = {}, {}
        for line in out.splitlines():
            if line.startswith("check:"):
                key, _, value = line[6:].partition(" ")
                checks[key] = value
                continue
            parts = line.split(" ", 2)
            if len(parts) == 3:
                seen[parts[0]] = (parts[1], parts[2])
            elif len(parts) == 2:
                seen[parts[0]] = (parts[1], None)
        for var, (cls, size) in EXPECT.items():
            got = seen.get(var)
            if not got or got[0] != cls or (size and got[1] != size):
                failures.append("%s: Octave sees %s as %s, expected %s %s" % (name, var, got, cls, size))
        for key, want in (("st.inner.name", "leaf"), ("text", "héllo wörld"), ("rows2", "cdefg"), ("cell3", "cell")):
            if checks.get(key) != want:
                failures.append("%s: Octave reads %s as %r, expected %r" % (name, key, checks.get(key), want))

    # Octave's load reads a v7.3 file as plain HDF5: it knows no "MATLAB_class" (chars come as
    # their uint16 codes, singles as doubles) and no cells, but every numeric array must have its
    # MATLAB size, orientation and values.
    out = octave_run(LOAD73, tmp)
    for var, (cls, size) in EXPECT73.items():
        if ("%s %s %s" % (var, cls, size)) not in out.splitlines():
            failures.append("ours_v73.mat: Octave does not see %s as %s %s:\n%s" % (var, cls, size, out))
    if "check:mat 0.5 1.5 2.5 3.5 4.5 5.5" not in out.splitlines():
        failures.append("ours_v73.mat: Octave reads mat in another order:\n" + out)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("octave interop: all files agree")
