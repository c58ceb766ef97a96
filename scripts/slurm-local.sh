#!/usr/bin/env bash
# A one-node Slurm cluster on localhost, private to this checkout, for the many-series tests and
# benchmarks: bash scripts/slurm-local.sh start|stop|env.
#
# start installs slurm-wlm and munge from Debian when they are missing (as root), writes a
# configuration with its own ports, munge key and socket, and state and spool directories under
# $QUAVLEN_SLURM_DIR (default build/slurm), and starts munged, slurmctld and slurmd; it waits
# until the node is idle. stop ends the three daemons by the process ids in their pid files.
# env prints the line to export so that sbatch, squeue and batchtools find the cluster:
#   eval "$(bash scripts/slurm-local.sh env)"
# The node offers QUAVLEN_SLURM_CPUS CPUs (default: 6, or all when fewer); jobs are not bound
# to CPUs (TaskPlugin=task/none), so a job's threads follow SLURM_CPUS_PER_TASK alone.
# The daemons run as root (slurmd must); started by another user, start says so and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QUAVLEN_SLURM_DIR:-$PWD/build/slurm}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
conf=$dir/slurm.conf
ctld_port=${QUAVLEN_SLURM_PORT:-16817}
node=quavlen-node

pid_of() { [ -s "$1" ] && cat "$1" || true; }
alive() { local pid; pid=$(pid_of "$1"); [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; }

stop() {
  local f pid
  for f in "$dir/slurmd.pid" "$dir/slurmctld.pid" "$dir/munged.pid"; do
    pid=$(pid_of "$f")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid"
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
    fi
    rm -f "$f"
  done
}

start() {
  if [ "$(id -u)" != 0 ]; then
    echo "slurm-local: the daemons must run as root (slurmd); run as root" >&2
    return 1
  fi
  local missing=()
  for p in slurm-wlm munge; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
  stop
  local cpus=${QUAVLEN_SLURM_CPUS:-6} have
  have=$(nproc)
  [ "$cpus" -gt "$have" ] && cpus=$have
  mkdir -p "$dir/munge" "$dir/ctld" "$dir/spool" "$dir/jobs"
  chmod 700 "$dir/munge"
  if [ ! -s "$dir/munge/munge.key" ]; then
    dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
  fi
  chmod 600 "$dir/munge/munge.key"
  munged --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
    --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge/seed"
  cat > "$conf" <<CONF
ClusterName=quavlen
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$((ctld_port + 1))
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/ctld
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SlurmdParameters=config_overrides
SchedulerParameters=sched_interval=1
MessageTimeout=30
NodeName=$node NodeHostname=$(hostname) NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=local Nodes=$node Default=YES MaxTime=INFINITE State=UP OverSubscribe=NO
CONF
  SLURM_CONF=$conf slurmctld -f "$conf"
  SLURM_CONF=$conf slurmd -f "$conf" -N "$node"
  for _ in $(seq 100); do
    if SLURM_CONF=$conf sinfo -h -o %t 2>/dev/null | grep -q idle; then
      echo "slurm-local: node $node with $cpus CPUs is idle (SLURM_CONF=$conf)"
      return 0
    fi
    sleep 0.2
  done
  echo "slurm-local: the node did not become idle; logs in $dir" >&2
  SLURM_CONF=$conf sinfo >&2 || true
  return 1
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  env) echo "export SLURM_CONF=$conf" ;;
  *) echo "usage: bash scripts/slurm-local.sh start|stop|env" >&2; exit 2 ;;
esac
