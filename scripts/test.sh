#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: the tree's lint (scripts/lint.sh), R CMD check of the package (with its R tests), the
# native GoogleTest suite, and the reliability jobs of scripts/reliability.sh (build without
# OpenMP, ThreadSanitizer, ASan+UBSan over the native and R tests, a bounded fuzz run), and the
# many-series runs on a one-node Slurm cluster (scripts/slurm-test.sh; skipped when not root).
# Every step runs even when an earlier one fails; the exit status is non-zero if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

status=0
results=()
step() {
  local name=$1 start=$(date +%s)
  shift
  echo "== $name"
  if "$@"; then
    results+=("$(printf '%-12s PASS %5ss' "$name" "$(($(date +%s) - start))")")
  else
    results+=("$(printf '%-12s FAIL %5ss' "$name" "$(($(date +%s) - start))")")
    status=1
  fi
}
step lint bash scripts/lint.sh
step check make check
step native-test make native-test
step reliability bash scripts/reliability.sh
step slurm bash scripts/slurm-test.sh

echo
echo "Steps:"
printf '%s\n' "${results[@]}"
echo
cat build/reliability-logs/summary.txt 2>/dev/null || true
pass=0 fail=0
for r in "${results[@]}"; do case $r in *PASS*) pass=$((pass + 1)) ;; *) fail=$((fail + 1)) ;; esac; done
echo "steps: $pass passed, $fail failed"
exit $status
