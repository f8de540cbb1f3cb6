#!/bin/bash
# A merge of Parquet files (or HDF5 table-layout files) as a Slurm job array: each task stacks
# its shard of the sorted files (contiguous runs, balanced by size) into a partial merge with the
# origin columns in place; a last step stacks the partials in shard order. Set the variables
# below (or pass them with --export), then:
#   job=$(sbatch --parsable scripts/slurm/merge.sbatch)
#   sbatch --dependency=afterok:$job --array=0 --export=ALL,COLLECT=1 scripts/slurm/merge.sbatch
# The array size is the --array line (or sbatch --array=0-N on the command line).
#SBATCH --job-name=tavelin-merge
#SBATCH --array=0-3
#SBATCH --cpus-per-task=1
#SBATCH --output=tavelin-merge-%A_%a.out

SOURCE=${SOURCE:-/path/to/recordings}     # the folder of source files
DEST=${DEST:-/path/to/merged.parquet}     # the merged file (.parquet, or .h5 for HDF5)
FROM=${FROM:-parquet}                     # parquet or hdf5
PARTS=${PARTS:-${DEST}.parts}             # the partial merges, one per task
EXTRA=${EXTRA:-}                          # more merge options, e.g. "--recursive --columns a,b"
TAVELIN=${TAVELIN:-tavelin}
COLLECT=${COLLECT:-0}                     # 1: the last step, stacking the partials

set -euo pipefail
ext=.parquet
[ "$FROM" = hdf5 ] && ext=.h5
if [ "$COLLECT" = 1 ]; then
  # Zero-padded task numbers: the shell's sorted glob is the shard order.
  exec "$TAVELIN" merge-collect "$PARTS"/part-*"$ext" "$DEST"
fi
mkdir -p "$PARTS"
# shellcheck disable=SC2086  # EXTRA holds several options
exec "$TAVELIN" merge "$SOURCE" "$PARTS/part-$(printf %05d "$SLURM_ARRAY_TASK_ID")$ext" --from "$FROM" --to "$FROM" \
  --shard slurm --partial $EXTRA
