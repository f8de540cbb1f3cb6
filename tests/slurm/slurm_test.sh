#!/usr/bin/env bash
# Folder conversions and merges as Slurm job arrays, on a real one-node Slurm started here: munged,
# slurmctld and slurmd with a minimal configuration in a temporary folder. Checks that
#  - an array of four tasks writes the same files as one process, and batch-collect prints the
#    same report;
#  - a task stopped mid-file (scancel) leaves no partial output, and the array run again with
#    --skip-existing converts only what was left;
#  - a sharded Parquet merge plus merge-collect equals the merge of the whole folder.
# Every daemon it started is stopped on exit and the temporary folder removed.
#   slurm_test.sh TAVELIN SCRIPTS_DIR [NODE_MODULES]
set -euo pipefail
export PATH=/usr/sbin:/sbin:$PATH
tavelin=$(realpath "$1")
scripts=$(realpath "$2")
node_modules=${3:-}
started=$(date +%s.%N)

if [ "$(id -u)" != 0 ]; then
  # The daemons need root: through sudo where it asks no password (as scripts/setup uses it).
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    exec sudo -n "$0" "$@"
  fi
  echo "slurm test: must run as root, or with sudo that asks no password (it starts munged, slurmctld and slurmd)"
  exit 1
fi

tmp=$(mktemp -d /tmp/tavelin-slurm.XXXXXX)
chmod 755 "$tmp"  # the tasks and munge's clients reach into it
daemons=()
cleanup() {
  local status=$?
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${daemons[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ "$status" != 0 ]; then
    for log in "$tmp"/*.log; do [ -f "$log" ] && { echo "== $log"; tail -n 20 "$log"; }; done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}
seconds_since() { python3 -c "import sys,time; print(f'{time.time() - float(sys.argv[1]):.1f}')" "$1"; }
free_port() { python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"; }

# ---- the daemons ---------------------------------------------------------------------------------
host=$(hostname -s)
cpus=$(nproc)
key=/etc/munge/munge.key
if [ ! -r "$key" ]; then
  key=$tmp/munge.key
  mungekey --create --keyfile="$key"
fi
ctld_port=$(free_port)
slurmd_port=$(free_port)
while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done
mkdir -p "$tmp/state" "$tmp/spool"
export SLURM_CONF=$tmp/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=tavelintest
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge.sock
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
MpiDefault=none
ReturnToService=2
KillWait=10
MaxArraySize=100
NodeName=$host CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF

daemons_from=$(date +%s.%N)
munged --force --socket="$tmp/munge.sock" --pid-file="$tmp/munged.pid" --log-file="$tmp/munged.log" \
  --seed-file="$tmp/munged.seed" --key-file="$key"
daemons+=("$(cat "$tmp/munged.pid")")
slurmctld -D -c -i -f "$SLURM_CONF" >"$tmp/slurmctld.out.log" 2>&1 &
daemons+=($!)
slurmd -D -f "$SLURM_CONF" -N "$host" >"$tmp/slurmd.out.log" 2>&1 &
daemons+=($!)
for _ in $(seq 300); do
  state=$(sinfo -h -n "$host" -o %T 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.1
done
[ "$state" = idle ] || fail "the node did not become idle (state: '${state}')"
echo "daemons ready in $(seconds_since "$daemons_from") s"

# ---- the data: 40 CSV files of varied sizes ------------------------------------------------------
data=$tmp/data
mkdir -p "$data/in" "$data/big"
python3 - "$data/in" <<'EOF'
import random, sys
random.seed(7)
for i in range(40):
    rows = random.randint(1, 4000)
    with open(f"{sys.argv[1]}/run_{i:02d}.csv", "w") as f:
        f.write("t,voltage,current,label\n")
        for r in range(rows):
            f.write(f"{r * 0.001:.3f},{random.uniform(-5, 5):.6f},{random.randint(-1000, 1000)},{'abc'[r % 3]}\n")
EOF

# ---- 1. the array writes what one process writes -------------------------------------------------
"$tavelin" batch "$data/in" "$data/one" --to parquet >"$data/one.txt"
submit() {  # submit SOURCE DEST RESULTS: runs batch.sbatch as 4 tasks, waits for it, prints its job id
  sbatch --parsable --wait --array=0-3 --output="$tmp/task-%A_%a.log" \
    --export=ALL,SOURCE="$1",DEST="$2",FROM=csv,TO=parquet,RESULTS="$3",TAVELIN="$tavelin" "$scripts/batch.sbatch"
}
submit "$data/in" "$data/many" "$data/results" >/dev/null || fail "the array did not succeed"
[ "$(ls "$data/results" | wc -l)" = 4 ] || fail "expected one results file per task: $(ls "$data/results")"
for f in "$data/one"/*.parquet; do
  cmp -s "$f" "$data/many/$(basename "$f")" || fail "$(basename "$f") differs from the one-process output"
done
[ "$(ls "$data/many" | wc -l)" = 40 ] || fail "expected 40 outputs, found $(ls "$data/many" | wc -l)"
# The report names the destination: the one-process run's, to compare.
"$tavelin" batch-collect "$data/results"/*.jsonl | sed "s#$data/many#$data/one#" >"$data/collected.txt"
diff "$data/one.txt" "$data/collected.txt" || fail "batch-collect's report differs from the one-process report"
echo "array of 4 tasks: same outputs, same report"

# ---- 2. a task stopped mid-file, then the array resumed ------------------------------------------
# One big file takes a shard of its own and long enough to be caught while it is written.
cp "$data/in"/*.csv "$data/big/"
python3 - "$data/big/run_20_big.csv" <<'EOF'
import sys
line = b"0.125,-3.5,42,abc\n"
with open(sys.argv[1], "wb") as f:
    f.write(b"t,voltage,current,label\n")
    f.write(line * 6_000_000)
EOF
job=$(sbatch --parsable --array=0-3 --output="$tmp/stop-%A_%a.log" \
  --export=ALL,SOURCE="$data/big",DEST="$data/stopped",FROM=csv,TO=parquet,RESULTS="$data/results2",TAVELIN="$tavelin" \
  "$scripts/batch.sbatch")
# The big file's task: the one whose shard holds it (the largest file goes to shard 0). It is
# caught as soon as a process has the file mapped (it is being parsed), or at the latest when its
# temporary output appears: a fast machine writes the output too soon after that to catch it.
reading_big() { grep -qs "$data/big/run_20_big.csv" /proc/[0-9]*/maps; }
caught=0
for _ in $(seq 600); do
  if reading_big || compgen -G "$data/stopped/.run_20_big*" >/dev/null ||
    compgen -G "$data/stopped/*run_20_big*.tmp*" >/dev/null; then
    scancel "${job}_0"
    caught=1
    break
  fi
  sleep 0.02
done
[ "$caught" = 1 ] || fail "the big file's temporary output never appeared (ls: $(ls -a "$data/stopped" 2>&1 | tr '\n' ' '))"
for _ in $(seq 300); do
  [ -z "$(squeue -h -j "$job" 2>/dev/null)" ] && break
  sleep 0.1
done
[ -z "$(squeue -h -j "$job")" ] || fail "the array did not end after scancel"
[ ! -e "$data/stopped/run_20_big.parquet" ] || fail "the stopped task finished its file anyway (too fast to catch)"
leftover=$(ls -A "$data/stopped" | grep -v '\.parquet$' || true)
[ -z "$leftover" ] || fail "the stopped task left files behind: $leftover"
[ "$(ls "$data/stopped" | wc -l)" = 40 ] || fail "expected the other 40 outputs, found $(ls "$data/stopped" | wc -l)"
declare -A before
for f in "$data/stopped"/*.parquet; do before[$f]=$(stat -c %Y.%i "$f"); done

resumed=$(submit "$data/big" "$data/stopped" "$data/results2") || fail "the resumed array did not succeed"
resumed=${resumed%%;*}
[ -e "$data/stopped/run_20_big.parquet" ] || fail "the resumed array did not convert the big file"
for f in "${!before[@]}"; do
  [ "${before[$f]}" = "$(stat -c %Y.%i "$f")" ] || fail "$(basename "$f") was converted again"
done
latest=$(ls "$data/results2"/job-"$resumed"-*.jsonl)
done_lines=$(cat $latest | grep -c '"status":"done"' || true)
skipped_lines=$(cat $latest | grep -c '"status":"skipped"' || true)
[ "$done_lines" = 1 ] && [ "$skipped_lines" = 40 ] ||
  fail "the resumed run's results: $done_lines done, $skipped_lines skipped (expected 1 and 40)"
# Both runs' lines together: the report of one uninterrupted process.
"$tavelin" batch-collect "$data/results2"/*.jsonl | sed "s#$data/stopped#$data/big_one#" >"$data/resumed.txt" ||
  fail "batch-collect of the two runs"
"$tavelin" batch "$data/big" "$data/big_one" --to parquet >"$data/big_one.txt"
diff "$data/big_one.txt" "$data/resumed.txt" || fail "the two runs' report differs from one process's"
echo "stopped task: no partial output; resumed: only the unfinished file converted"

# ---- 3. a sharded Parquet merge --------------------------------------------------------------------
"$tavelin" merge "$data/one" "$data/whole.parquet" >/dev/null
sbatch --parsable --wait --array=0-3 --output="$tmp/merge-%A_%a.log" \
  --export=ALL,SOURCE="$data/one",DEST="$data/sharded.parquet",FROM=parquet,TAVELIN="$tavelin" \
  "$scripts/merge.sbatch" >/dev/null || fail "the merge array did not succeed"
sbatch --parsable --wait --array=0 --output="$tmp/collect-%A_%a.log" \
  --export=ALL,SOURCE="$data/one",DEST="$data/sharded.parquet",FROM=parquet,TAVELIN="$tavelin",COLLECT=1 \
  "$scripts/merge.sbatch" >/dev/null || fail "merge-collect did not succeed"
[ -f "$data/sharded.parquet" ] || fail "no collected merge"
if [ -n "$node_modules" ] && [ -d "$node_modules/@duckdb/node-api" ] && command -v node >/dev/null; then
  NODE_PATH=$node_modules node - "$data/whole.parquet" "$data/sharded.parquet" <<'EOF' || fail "DuckDB sees different merges"
const { DuckDBInstance } = require("@duckdb/node-api");
(async () => {
  const [a, b] = process.argv.slice(2);
  const db = await (await DuckDBInstance.create(":memory:")).connect();
  const rows = async (sql) => (await db.runAndReadAll(sql)).getRows();
  const cols = async (f) => JSON.stringify((await rows(`DESCRIBE SELECT * FROM '${f}'`)).map((r) => [r[0], r[1]]));
  if ((await cols(a)) !== (await cols(b))) throw new Error(`columns: ${await cols(a)} vs ${await cols(b)}`);
  const count = async (f) => Number((await rows(`SELECT count(*) FROM '${f}'`))[0][0]);
  const only = async (x, y) => Number((await rows(`SELECT count(*) FROM (SELECT * FROM '${x}' EXCEPT ALL SELECT * FROM '${y}')`))[0][0]);
  if ((await count(a)) !== (await count(b)) || (await only(a, b)) || (await only(b, a)))
    throw new Error("rows differ");
  // Row order too: the stacked sources keep the folder's order.
  const ordered = async (f) => JSON.stringify(await rows(`SELECT source_name, t FROM '${f}'`), (k, v) => typeof v === "bigint" ? v.toString() : v);
  if ((await ordered(a)) !== (await ordered(b))) throw new Error("row order differs");
})().catch((e) => { console.error(e.message); process.exit(1); });
EOF
  echo "sharded merge: DuckDB reads the same columns and rows in the same order"
else
  "$tavelin" read "$data/whole.parquet" >"$data/whole.txt"
  "$tavelin" read "$data/sharded.parquet" | sed "s#sharded.parquet#whole.parquet#" >"$data/sharded.txt"
  diff "$data/whole.txt" "$data/sharded.txt" >/dev/null || fail "the sharded merge reads differently"
  echo "sharded merge: the same summary (DuckDB not installed)"
fi

echo "slurm test passed in $(seconds_since "$started") s"
