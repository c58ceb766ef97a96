#!/usr/bin/env bash
# Reliability jobs over the library: a build without OpenMP under -Werror, ThreadSanitizer with
# Archer, AddressSanitizer + UndefinedBehaviorSanitizer over the native and the R tests, and a
# bounded libFuzzer run of every routine. Each job has its own build directory under build/.
#
#   bash scripts/reliability.sh                 every job below, then a summary
#   bash scripts/reliability.sh JOB...          only these: nomp tsan asan asan-r fuzz
#   bash scripts/reliability.sh fuzz-long       every fuzz target for FUZZ_LONG_SECONDS (3600) each
#   bash scripts/reliability.sh fuzz-merge      minimise the regression corpus (rewrites it)
#
# Settings: JOBS (parallel build and test jobs, default: all cores), FUZZ_SECONDS (20 per target),
# FUZZ_RUNS (an upper bound on executions per target, default 2000000), TSAN_THREADS ("2 4 7").
# A job fails when its build warns (nomp), a test fails, or a sanitizer or fuzz target reports
# anything; the script then exits non-zero after running the remaining jobs.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=$ROOT/build
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
FUZZ_RUNS=${FUZZ_RUNS:-2000000}
TSAN_THREADS=${TSAN_THREADS:-"2 4 7"}
LLVM_LIB=$(llvm-config-14 --libdir 2>/dev/null || echo /usr/lib/llvm-14/lib)
ARCHER=$LLVM_LIB/libarcher.so
LOGS=$BUILD/reliability-logs
mkdir -p "$LOGS"
SUMMARY=$LOGS/summary.txt

# Allocations that libomp makes for thread-private storage and keeps for the life of a thread.
LSAN_SUPP=$ROOT/scripts/lsan.supp
FUZZ_TARGETS=${FUZZ_TARGETS:-"pfiltomp pftnlomp tvaromp tvvaromp trend_call grid_trend components_call grid_nonlinear"}

note() { printf '%s\n' "$*" | tee -a "$SUMMARY"; }

# ctest with its summary line kept for the job's detail.
run_ctest() {
  local dir=$1 log=$2
  shift 2
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 600 "$@") >"$log" 2>&1
  local rc=$?
  grep -E "tests passed|tests failed" "$log" | tail -n 1
  if ((rc != 0)); then
    grep -E "^\s+[0-9]+ - |^SUMMARY: |runtime error" "$log" | sed 's/ (BuildId: [0-9a-f]*)//' |
      sort | uniq -c | head -n 20 >&2
  fi
  return $rc
}

configure() {  # configure DIR CC CXX CMAKE-OPTIONS...
  local dir=$1 cc=$2 cxx=$3
  shift 3
  CC=$cc CXX=$cxx cmake -S native -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BENCH=OFF "$@" \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
}

job_nomp() {
  local dir=$BUILD/nomp
  mkdir -p "$dir"
  configure "$dir" gcc g++ -DQV_OPENMP=OFF -DQV_WERROR=ON || return 1
  if ! cmake --build "$dir" -j"$JOBS" -- -k >"$LOGS/nomp-build.log" 2>&1; then
    echo "build without OpenMP failed; its warnings:" >&2
    grep -E "warning|error" "$LOGS/nomp-build.log" | sort -u | head -n 40 >&2
    return 1
  fi
  run_ctest "$dir" "$LOGS/nomp-ctest.log"
}

job_tsan() {
  local dir=$BUILD/tsan rc=0
  [ -f "$ARCHER" ] || { echo "Archer ($ARCHER) not found: install libomp-dev" >&2; return 1; }
  mkdir -p "$dir"
  configure "$dir" clang clang++ -DQV_SANITIZE=thread || return 1
  cmake --build "$dir" -j"$JOBS" >"$LOGS/tsan-build.log" 2>&1 || { tail -n 30 "$LOGS/tsan-build.log"; return 1; }
  for t in $TSAN_THREADS; do
    printf 'OMP_NUM_THREADS=%s: ' "$t"
    OMP_NUM_THREADS=$t OMP_TOOL_LIBRARIES=$ARCHER \
      TSAN_OPTIONS="ignore_noninstrumented_modules=1 allocator_may_return_null=1 max_allocation_size_mb=4096 history_size=4" \
      run_ctest "$dir" "$LOGS/tsan-$t.log" || rc=1
  done
  return $rc
}

job_asan() {
  local dir=$BUILD/asan
  mkdir -p "$dir"
  configure "$dir" clang clang++ -DQV_SANITIZE=address,undefined || return 1
  cmake --build "$dir" -j"$JOBS" >"$LOGS/asan-build.log" 2>&1 || { tail -n 30 "$LOGS/asan-build.log"; return 1; }
  OMP_NUM_THREADS=4 ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=4096:detect_leaks=1:strict_string_checks=1 \
    LSAN_OPTIONS=suppressions=$LSAN_SUPP UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest "$dir" "$LOGS/asan-ctest.log"
}

# The R package built with g++ -fsanitize=address,undefined into a library of its own, and the R
# tests run by an R that has the two runtimes preloaded. R itself is not instrumented: its own
# leaks are not looked for, and huge requests must come back as failed allocations.
job_asan_r() {
  local lib=$BUILD/asan-Rlib makevars=$BUILD/asan-Makevars
  local flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
  mkdir -p "$lib"
  cat >"$makevars" <<EOF
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
EOF
  make tarball >"$LOGS/asan-r-tarball.log" 2>&1 || { tail -n 20 "$LOGS/asan-r-tarball.log"; return 1; }
  local tarball
  tarball=$(ls -t "$BUILD"/Quavlen_*.tar.gz | head -n 1)
  R_MAKEVARS_USER=$makevars MAKEFLAGS=-j"$JOBS" R CMD INSTALL --no-multiarch --no-test-load \
    -l "$lib" "$tarball" >"$LOGS/asan-r-install.log" 2>&1 ||
    { tail -n 30 "$LOGS/asan-r-install.log"; return 1; }
  grep -q -- "-fsanitize=address" "$LOGS/asan-r-install.log" ||
    { echo "the package was not compiled with the sanitizers" >&2; return 1; }
  local preload
  preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
  LD_PRELOAD=$preload OMP_THREAD_LIMIT=2 R_LIBS=$lib \
    ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    Rscript -e 'res <- tinytest::run_test_dir("inst/tinytest", verbose = 0)
      ok <- as.logical(res); cat(sprintf("R tests under ASan+UBSan: %d passed, %d failed\n",
        sum(ok), sum(!ok))); if (!all(ok)) { print(res[!ok]); quit(status = 1) }' \
    >"$LOGS/asan-r-tests.log" 2>&1
  local rc=$?
  grep -E "R tests under|ERROR: AddressSanitizer|runtime error|SUMMARY" "$LOGS/asan-r-tests.log" | head -n 10
  ((rc == 0)) || tail -n 40 "$LOGS/asan-r-tests.log" >&2
  return $rc
}

build_fuzz() {
  local dir=$BUILD/fuzz
  mkdir -p "$dir"
  configure "$dir" clang clang++ -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_SANITIZE=address,undefined || return 1
  cmake --build "$dir" -j"$JOBS" >"$LOGS/fuzz-build.log" 2>&1 || { tail -n 30 "$LOGS/fuzz-build.log"; return 1; }
}

# Runs every target for $1 seconds (at most FUZZ_RUNS executions) over the regression corpus in
# native/fuzz/corpus/TARGET (read only) and a working corpus in build/fuzz-corpus/TARGET, which
# receives the new inputs. A crash leaves its input as build/fuzz/crash-*: copy it into the
# regression corpus (and fix the routine) so that every later run replays it.
run_fuzz() {
  local seconds=$1 rc=0 t
  build_fuzz || return 1
  export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=64:detect_leaks=1
  export LSAN_OPTIONS=suppressions=$LSAN_SUPP UBSAN_OPTIONS=print_stacktrace=1
  # Idle OpenMP threads sleep instead of spinning, which on two cores halves the executions.
  export OMP_WAIT_POLICY=passive
  for t in $FUZZ_TARGETS; do
    local work=$BUILD/fuzz-corpus/$t regress=$ROOT/native/fuzz/corpus/$t log=$LOGS/fuzz-$t.log
    mkdir -p "$work" "$regress"
    (cd "$BUILD/fuzz" && ./fuzz_$t -max_total_time="$seconds" -runs="$FUZZ_RUNS" -timeout=20 \
      -rss_limit_mb=4096 -malloc_limit_mb=2048 -print_final_stats=1 "$work" "$regress") >"$log" 2>&1
    local status=$?
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    printf '%s: %s executions, corpus %s inputs, exit %s\n' "$t" "${runs:-?}" \
      "$(ls "$work" | wc -l)" "$status"
    if ((status != 0)); then
      rc=1
      grep -E "property violated|ERROR:|runtime error|SUMMARY|Test unit written" "$log" | head -n 8 >&2
    fi
  done
  return $rc
}

# Minimises the regression corpus of every target in place: libFuzzer's merge keeps a set of its
# inputs that reaches every coverage feature they reach together (-set_cover_merge=1, the greedy
# set cover, which keeps about half what -merge=1 keeps; inputs named by the SHA-1 of their
# bytes, as the fuzzer names what it adds), and the inputs named by hand (crash-* and seed_*
# files that tests and notes refer to) stay whatever the merge keeps. Not among the default
# jobs: it rewrites native/fuzz/corpus (review and commit the result).
job_fuzz_merge() {
  local rc=0 t
  build_fuzz || return 1
  export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=64:detect_leaks=0
  export OMP_WAIT_POLICY=passive
  for t in $FUZZ_TARGETS; do
    local regress=$ROOT/native/fuzz/corpus/$t log=$LOGS/fuzz-merge-$t.log
    [ -d "$regress" ] && [ -n "$(ls -A "$regress")" ] || continue
    local kept=$BUILD/fuzz-merge/$t before
    before=$(ls "$regress" | wc -l)
    rm -rf "$kept" && mkdir -p "$kept"
    if ! (cd "$BUILD/fuzz" && ./fuzz_$t -set_cover_merge=1 -timeout=20 -rss_limit_mb=4096 \
      -malloc_limit_mb=2048 "$kept" "$regress") >"$log" 2>&1; then
      echo "$t: merge failed (log: ${log#"$ROOT"/})" >&2
      rc=1
      continue
    fi
    local f name
    for f in "$regress"/*; do
      name=$(basename "$f")
      [[ $name =~ ^[0-9a-f]{40}$ ]] && continue
      rm -f "$kept/$(sha1sum "$f" | cut -d' ' -f1)"
      cp "$f" "$kept/"
    done
    rm -f "$regress"/*
    cp "$kept"/* "$regress/"
    printf '%s: %s inputs kept of %s\n' "$t" "$(ls "$regress" | wc -l)" "$before"
  done
  return $rc
}

job_fuzz() { run_fuzz "$FUZZ_SECONDS"; }
job_fuzz_long() { FUZZ_RUNS=${FUZZ_LONG_RUNS:--1} run_fuzz "${FUZZ_LONG_SECONDS:-3600}"; }

# Runs one job, records its result and wall time.
passed=0
failed=0
run_job() {
  local name=$1 fn start rc
  fn=job_${name//-/_}
  echo "== $name"
  start=$(date +%s)
  "$fn" 2>&1 | tee "$LOGS/$name.out"
  rc=${PIPESTATUS[0]}
  local secs=$(($(date +%s) - start))
  if ((rc == 0)); then
    passed=$((passed + 1))
    note "$(printf '%-8s PASS %5ss  %s' "$name" "$secs" "$(tail -n 1 "$LOGS/$name.out")")"
  else
    failed=$((failed + 1))
    note "$(printf '%-8s FAIL %5ss  (logs: %s)' "$name" "$secs" "${LOGS#"$ROOT"/}")"
  fi
}

: >"$SUMMARY"
jobs=("$@")
((${#jobs[@]})) || jobs=(nomp tsan asan asan-r fuzz)
for j in "${jobs[@]}"; do
  case $j in
    nomp | tsan | asan | asan-r | fuzz | fuzz-long | fuzz-merge) run_job "$j" ;;
    *) echo "unknown job: $j" >&2; exit 2 ;;
  esac
done
echo
echo "Reliability jobs:"
cat "$SUMMARY"
echo "reliability: $passed passed, $failed failed"
((failed == 0))
