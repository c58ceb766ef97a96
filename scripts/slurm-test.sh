#!/usr/bin/env bash
# The Slurm step of scripts/test.sh: the package installed (make install), a one-node cluster
# started (scripts/slurm-local.sh), scripts/slurm-test.R run against it, the cluster stopped.
# Where it cannot run as root it says so and passes without running.
set -uo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  echo "slurm: skipped, not root (the local Slurm daemons need root)"
  exit 0
fi
make -s JOBS="${JOBS:-4}" install >/dev/null || exit 1
bash scripts/slurm-local.sh start || { bash scripts/slurm-local.sh stop; exit 1; }
eval "$(bash scripts/slurm-local.sh env)"
status=0
jobs_dir=$PWD/build/slurm/jobs
mkdir -p "$jobs_dir"
(cd "$jobs_dir" && OMP_THREAD_LIMIT= R_LIBS="$OLDPWD/build/Rlib" Rscript "$OLDPWD/scripts/slurm-test.R") || status=1
bash scripts/slurm-local.sh stop
exit $status
