#!/usr/bin/env bash
# The particle routines timed by two builds of the native benchmarks in one run, side by side:
#   bash native/bench/before_after.sh BEFORE_BENCH AFTER_BENCH [ROUNDS]
# Each case runs ROUNDS times (default 5) on each binary, the binaries alternating case by case so
# that a change in the machine's load touches both; the table gives the fastest run of each (the
# least disturbed by other processes) and their ratio. Prints a Markdown table.
set -euo pipefail
before=$1 after=$2 rounds=${3:-5}
all=$(nproc)
cases=(
  "BM_pfiltomp/npart:10000/lag:0/threads:1/"
  "BM_pfiltomp/npart:100000/lag:20/threads:1/"
  "BM_pfiltomp/npart:100000/lag:100/threads:4/"
  "BM_pfiltomp/npart:1000000/lag:20/threads:4/"
  "BM_pfiltomp/npart:1000000/lag:20/threads:${all}/"
  "BM_pfiltomp_noise/noise:1/npart:100000/threads:1/"
  "BM_pfiltomp_noise/noise:2/npart:100000/threads:1/"
  "BM_pfiltomp_noise/noise:1/npart:100000/threads:4/"
  "BM_pfiltomp_noise/noise:2/npart:100000/threads:4/"
  "BM_pfiltomp_noise/noise:1/npart:100000/threads:${all}/"
  "BM_pftnlomp/npart:10000/lag:0/threads:1/"
  "BM_pftnlomp/npart:100000/lag:20/threads:1/"
  "BM_pftnlomp/npart:100000/lag:100/threads:4/"
  "BM_pftnlomp/npart:1000000/lag:20/threads:4/"
  "BM_pftnlomp/npart:1000000/lag:20/threads:${all}/"
)
# Milliseconds of one run of a case by a binary (real time).
run_once() {
  "$1" --benchmark_filter="^$2" --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 && $1 ~ /BM_/ { t = $4; u = $6; gsub(/"/, "", u)
      f = (u == "ns") ? 1e-6 : (u == "us") ? 1e-3 : (u == "s") ? 1e3 : 1; printf "%.3f\n", t * f; exit }'
}
echo "| case | before (ms) | after (ms) | after / before |"
echo "|---|---:|---:|---:|"
for c in "${cases[@]}"; do
  best_b="" best_a=""
  for ((r = 0; r < rounds; r++)); do
    b=$(run_once "$before" "$c") a=$(run_once "$after" "$c")
    best_b=$(printf '%s\n%s\n' "$b" "${best_b:-$b}" | sort -g | head -n 1)
    best_a=$(printf '%s\n%s\n' "$a" "${best_a:-$a}" | sort -g | head -n 1)
  done
  if [ -z "$best_b" ] || [ -z "$best_a" ]; then
    echo "| \`${c%/}\` | ${best_b:-n/a} | ${best_a:-n/a} | n/a |"  # a case one build lacks
    continue
  fi
  awk -v c="${c%/}" -v b="$best_b" -v a="$best_a" \
    'BEGIN { printf "| `%s` | %.1f | %.1f | %.3f |\n", c, b, a, a / b }'
done
