#!/usr/bin/env bash
# The particle filters with K other CPU-bound processes on the machine (default 5): starts them
# (`yes > /dev/null`), runs native/bench/busy_machine.R side by side on one thread and on the
# default threads, prints its Markdown table, and stops the processes it started.
#   R_LIBS=build/Rlib bash native/bench/busy_machine.sh [K] [busy_machine.R options]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
busy=${1:-5}
shift || true
pids=()
stop_busy() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_busy EXIT
for ((k = 0; k < busy; k++)); do
  yes > /dev/null &
  pids+=($!)
done
echo "$busy CPU-bound processes started (uptime: $(uptime))"
echo
Rscript "$here/busy_machine.R" "$@"
