#!/usr/bin/env bash
# Writes BENCHMARKS.md, the benchmark report that the README links: every routine at the sizes
# users meet on one and on all threads with the memory a call adds, the particle filters against
# the same filter in vectorised R and numpy, the variance model against stats and the cost of the
# .Fortran call itself, interrupts and future workers, the grid filters, many series, the native
# Google Benchmark cases behind the claims and the component models against StructTS. All
# figures of one section come from one run, side by side, and the section says when and where it
# ran. The file is generated only: what is concluded from its numbers is written in DESIGN.md.
#
#   bash scripts/bench-report.sh              every section (about 15 minutes on 15 cores)
#   bash scripts/bench-report.sh ID...        only these sections; the others stay as they are
#   bash scripts/bench-report.sh --list       the sections' IDs and titles
#   bash scripts/bench-report.sh --none       no run: the sections in order, the kept ones as
#                                             they are and the missing ones as "not run yet"
#
# The particle routines are timed against another revision's build, in one run, only when
# QUAVLEN_BENCH_BASE names that revision (section before-after, native/bench/before_after.sh;
# about 5 minutes more); otherwise that section is kept as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
out=BENCHMARKS.md

ids=(routines peers pf-memory memory-estimates tvvar-stats interrupts grid nonlinear-grid
     many-series native threads speedup-curves busy-machine components before-after)

# The many-series benchmark, with a one-node Slurm cluster when run as root.
many_series() {
  local started=0
  if [ "$(id -u)" -eq 0 ] && bash scripts/slurm-local.sh start >/dev/null; then
    started=1
    eval "$(bash scripts/slurm-local.sh env)"
  fi
  mkdir -p build/slurm/jobs
  (cd build/slurm/jobs && Rscript "$OLDPWD/native/bench/many_series.R" | grep -v ': [0-9.]* s$')
  local status=$?
  [ $started -eq 1 ] && bash scripts/slurm-local.sh stop
  return $status
}

before_after() {
  local base_tree status=0
  base_tree=$(mktemp -d)
  git worktree add --detach "$base_tree" "$QUAVLEN_BENCH_BASE" >/dev/null 2>&1
  cmake -S "$base_tree/native" -B "$base_tree/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$base_tree/build" -j"$(nproc)" --target quavlen_bench >/dev/null
  bash native/bench/before_after.sh "$base_tree/build/quavlen_bench" build/native/quavlen_bench 5 ||
    status=$?
  git worktree remove --force "$base_tree"
  return $status
}

# Sets title, about and cmd (an array) of section $1.
describe() {
  about= cmd=()
  case $1 in
    routines)
      title="Every routine, one thread against all"
      about="Seconds per call through .Fortran, each case in a fresh R process with QUAVLEN_NUM_THREADS set; memory is the peak resident size after the first call less the resident size before it."
      cmd=(Rscript native/bench/routines.R) ;;
    peers)
      title="Particle filters against vectorised R and numpy"
      about="The nonlinear model's bootstrap filter (1e5 particles, 100 steps, lag 0) in the library, in vectorised R and in vectorised numpy."
      cmd=(Rscript native/bench/pf_peers.R) ;;
    pf-memory)
      title="Particle filter memory"
      about="What one pfiltomp call with 1e6 particles over 200 observations adds to the process, at lags 0 and 100; the last series never merges lineages (the worst case of the history)."
      cmd=(Rscript native/bench/pf_memory.R) ;;
    memory-estimates)
      title="Memory estimates of the argument checks"
      about="The peak resident size one call of each routine adds to a fresh R process at two threads, against the storage estimate that the R argument checks use (R/memory.R); the particle cases never merge lineages, the case the estimate describes."
      cmd=(Rscript native/bench/memory_estimates.R) ;;
    tvvar-stats)
      title="Variance model against stats and the .Fortran floor"
      about="tvvaromp against 19 stats::KalmanLike and one stats::KalmanSmooth on the same log series, and against a call with n = -1, which returns at once and measures what .Fortran spends copying the arguments."
      cmd=(Rscript native/bench/tvvar_vs_stats.R) ;;
    interrupts)
      title="Interrupts, progress checks and future workers"
      about="replicates = 8 of pf_trend (Nile, 1e5 particles, lag 20) in the session and on 2 and 4 local multisession workers, each given its share of the cores; the time from SIGINT to the end of a long call of each function, in a child process; and the same call through .Fortran without the poll hook and with it armed, alternating (median of 9)."
      cmd=(Rscript native/bench/interrupts.R) ;;
    grid)
      title="Grid filter: estimation, exact quantiles and coverage"
      about="The grid (point-mass) filter of the trend model in the library against the R lattice it replaced (R/grid_filter.R at 39b928b, direct sums and FFT in R), with the same Nelder-Mead search of pf_trend's Cauchy and mixture estimation, side by side in one run (the R lattice only up to n = 1000); the exact quantiles of n = 1e5 observations; and the coverage of the true level by the exact bands (method = \"exact\") and the particle bands over 40 simulated series."
      cmd=(Rscript native/bench/grid_estimation.R) ;;
    nonlinear-grid)
      title="Grid filter of the nonlinear model: estimation"
      about="pf_nonlinear's estimate of sysvar (obsvar 1 given) on 10 series of length 100 simulated from the benchmark model, one thread each on 4 processes, side by side in one run: the particle search it used before (1000 particles) against the exact grid likelihood's Brent search, with the time, the RMSE against the truth and the exact log-likelihood each estimate reaches."
      cmd=(Rscript native/bench/nonlinear_grid_estimation.R 10 4) ;;
    many-series)
      title="Many series"
      about="fit_many() on six CPUs: 1000 series x tv_variance (1000 values each) and 200 series x pf_trend (Cauchy noise, defaults, 100 values each), in the session on one thread, on 6 multisession workers and on a one-node Slurm cluster (scripts/slurm-local.sh, 6 CPUs, jobs of one CPU), one chunk per worker or job; of_ideal is the speed-up over the session divided by 6, the overhead per series is (6 x wall - session wall) / series, and max_cpu_per_wall is the largest CPU time over wall time of a worker's fits (above 1 means a CPU was oversubscribed). The Slurm rows need root."
      cmd=(many_series) ;;
    native)
      title="Native benchmarks"
      about="Google Benchmark: the particle filters against their random-number floor (the same draws made one by one with std::mt19937_64 and the textbook polar method), the cost of the lag, a small filter on the default thread count, and the time-varying models."
      cmd=(build/native/quavlen_bench --benchmark_min_time=0.3
        --benchmark_filter='BM_poll|BM_floor|BM_small_filter|BM_lag_cost|BM_pftnlomp/npart:100000/|BM_tvvaromp/n:1000000/|BM_tvaromp/n:100000/k:(2|16)/m:./nspan:20/igrid:0') ;;
    threads)
      title="Particle filters: threads and the words made ahead"
      about="Google Benchmark: pftnlomp over 100 steps on 1 to all threads at 1e5 and 1e6 particles (the speed-up curve), the calling thread's serial share of a step (the state words of a step twisted ahead, BM_twist_ahead, against a step's time: the call over 100), and 1e4 particles over 1e4 observations on one and on all threads (filter 0 pfiltomp, 1 pftnlomp)."
      cmd=(build/native/quavlen_bench --benchmark_min_time=0.3
        --benchmark_filter='BM_twist_ahead|BM_threads|BM_long_series') ;;
    components)
      title="Component models against StructTS"
      about="Normal laws, pf_components(y, trend = 2, period = 1 or frequency(y)) against StructTS(y, type = \"trend\" or \"BSM\") on four series: largest difference of the estimates relative to the largest, of the log-likelihoods and of the smoothed levels (tsSmooth), and the time of a whole fit over StructTS's (fastest of 5 each); then the Rao-Blackwellised filter in 13 dimensions (log(AirPassengers), Cauchy level, t observations): time on 1 and 4 threads and the spread of the log-likelihood over 8 seeds at 500, 2000 and 8000 particles."
      cmd=(Rscript native/bench/pf_components.R) ;;
    speedup-curves)
      title="Particle filters: speed-up curves and the memory bandwidth"
      about="Google Benchmark: both filters over 100 observations at 1e4, 1e5 and 1e6 particles, lag 0 and 20, on 1, 2, 4, 8 and all threads (the fastest time on one thread and the speed-up over it), with a STREAM triad of the machine in the same run."
      cmd=(bash native/bench/speedup_curves.sh build/native/quavlen_bench "1|2|4|8|$(nproc)") ;;
    busy-machine)
      title="Particle filters on a busy machine"
      about="Five other CPU-bound processes (yes > /dev/null) on the machine: each case on one thread, on the default threads (teams from the free CPUs) and on the default threads with the load not followed (QUAVLEN_FOLLOW_LOAD=0), median of 3 rounds."
      cmd=(bash native/bench/busy_machine.sh 5) ;;
    before-after)
      title="Particle engine against ${QUAVLEN_BENCH_BASE:-another revision}"
      [ -n "${QUAVLEN_BENCH_BASE:-}" ] &&
        title="Particle engine against $(git rev-parse --short "$QUAVLEN_BENCH_BASE")"
      about="Google Benchmark: both particle routines in the build of the revision named in the title (before) and of this one (after), alternating case by case in one run; the fastest of 5 runs each. Run only with QUAVLEN_BENCH_BASE set to the revision."
      cmd=(before_after) ;;
    *) return 1 ;;
  esac
}

# The section of id $1 as BENCHMARKS.md holds it now (heading, marker and body), if it does.
kept() {
  [ -f "$out" ] || return 0
  awk -v marker="<!-- bench-report: $1 -->" '
    /^## / { if (inside) exit; heading = $0; fresh = 1; next }
    fresh { fresh = 0; if ($0 == marker) { inside = 1; print heading } }
    inside { print }' "$out" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}

# Section $1 run now: a sentence on what it shows, when and where it ran, and the command's output
# (Markdown tables as they are, anything else as a code block).
run_section() {
  describe "$1"
  printf '## %s\n<!-- bench-report: %s -->\n\n%s\n\n' "$title" "$1" "$about"
  printf 'Run on %s at commit %s, on %s cores (%s); load average at the start: %s.\n\n' \
    "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(git rev-parse --short HEAD)" "$(nproc)" \
    "$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')" "$(cut -d' ' -f1-3 /proc/loadavg)"
  local text
  text=$("${cmd[@]}" 2>&1) || text="$text"$'\n(the command failed)'
  if printf '%s\n' "$text" | head -n 1 | grep -q '^|'; then
    printf '%s\n' "$text"
  else
    printf '```\n%s\n```\n' "$text"
  fi
}

selected=()
case ${1:-} in
  --list)
    for id in "${ids[@]}"; do describe "$id"; printf '%-17s %s\n' "$id" "$title"; done
    exit 0 ;;
  --none) ;;
  "")
    selected=("${ids[@]}")
    [ -n "${QUAVLEN_BENCH_BASE:-}" ] || selected=("${ids[@]/before-after/}") ;;
  *)
    for id in "$@"; do
      describe "$id" || { echo "bench-report: no section $id (see --list)" >&2; exit 2; }
      if [ "$id" = before-after ] && [ -z "${QUAVLEN_BENCH_BASE:-}" ]; then
        echo "bench-report: before-after needs QUAVLEN_BENCH_BASE" >&2
        exit 2
      fi
    done
    selected=("$@") ;;
esac
wanted() { local s; for s in "${selected[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }

if ((${#selected[@]})); then
  bash scripts/setup.sh
  if ! python3 -c 'import numpy' 2>/dev/null && [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-numpy >/dev/null || true
  fi
  make install >/dev/null
  cmake -S native -B build/native -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/native -j"$(nproc)" --target quavlen_bench >/dev/null
  export R_LIBS="$PWD/build/Rlib"
fi

tmp=$(mktemp)
{
  echo "# Benchmarks"
  echo
  echo "Written by \`bash scripts/bench-report.sh\` and by nothing else: \`bash scripts/bench-report.sh"
  echo "ID\` reruns the section with that ID (beside each heading) and keeps the others. Each section"
  echo "says when, at which commit and at what load it ran. Machines here are shared: compare the"
  echo "ratios within a section, not the seconds across sections. What the numbers decided is in"
  echo "DESIGN.md."
  for id in "${ids[@]}"; do
    echo
    if wanted "$id"; then
      run_section "$id"
    else
      block=$(kept "$id")
      if [ -n "$block" ]; then
        printf '%s\n' "$block"
      else
        describe "$id"
        printf '## %s\n<!-- bench-report: %s -->\n\n%s\n\nNot run yet: `bash scripts/bench-report.sh %s`.\n' \
          "$title" "$id" "$about" "$id"
      fi
    fi
  done
} > "$tmp"
mv "$tmp" "$out"
echo "wrote $out"
