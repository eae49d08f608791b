#!/usr/bin/env bash
# power_grid() on a real Slurm scheduler: starts a one-node cluster on this
# machine (tools/slurm.sh), runs tests/slurm/run.R against the package
# installed in .lib (at most 15 minutes), and always stops the cluster
# again, whatever happens, so that no daemon is left running. Run it from
# the repository root, as root: `make slurm-test`.
set -euo pipefail
cd "$(dirname "$0")/../.."

stop_cluster() { bash tools/slurm.sh stop >/dev/null || true; }
trap stop_cluster EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bash tools/slurm.sh start
eval "$(bash tools/slurm.sh env)"
# batchtools lists a user's jobs with `squeue --user=$USER`; containers and
# some CI runners leave USER unset.
export USER="${USER:-$(id -un)}"
export R_LIBS="${R_LIBS:-$PWD/.lib}"
timeout --kill-after=30 "${VARNEL_SLURM_TIMEOUT:-900}" Rscript tests/slurm/run.R
