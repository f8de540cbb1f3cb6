#!/bin/bash
# A folder conversion as a Slurm job array: each task converts its shard of the files (shards
# balanced by file size), skipping outputs already written, so a requeued or re-submitted array
# resumes where it stopped. Set the variables below (or pass them with --export), then:
#   sbatch scripts/slurm/batch.sbatch
#   tavelin batch-collect "$RESULTS"/*.jsonl     # the report one process would have printed
# The array size is the --array line (or sbatch --array=0-N on the command line).
#SBATCH --job-name=tavelin-batch
#SBATCH --array=0-3
#SBATCH --cpus-per-task=1
#SBATCH --output=tavelin-batch-%A_%a.out
#SBATCH --requeue

SOURCE=${SOURCE:-/path/to/recordings}   # the folder of source files
DEST=${DEST:-/path/to/converted}        # the destination folder
FROM=${FROM:-csv}                       # csv, mat, hdf5, parquet or raw
TO=${TO:-parquet}                       # mat, hdf5 or parquet
RESULTS=${RESULTS:-${DEST%/}.results}   # one results file per task and run
EXTRA=${EXTRA:-}                        # more batch options, e.g. "--recursive --skip-invalid"
TAVELIN=${TAVELIN:-tavelin}

set -euo pipefail
mkdir -p "$RESULTS"
# A file per job and task: a resumed run adds its lines beside the first run's, and
# batch-collect keeps a file's first conversion over a later "already written".
# shellcheck disable=SC2086  # EXTRA holds several options
exec "$TAVELIN" batch "$SOURCE" "$DEST" --from "$FROM" --to "$TO" --shard slurm --skip-existing \
  --results "$RESULTS/job-${SLURM_ARRAY_JOB_ID}-task-$(printf %05d "$SLURM_ARRAY_TASK_ID").jsonl" $EXTRA
