#!/usr/bin/env bash
# The R tests under valgrind's memcheck: every invalid read or write, use of an uninitialised value
# and definite leak inside the package's library is reported; R's own allocations are not looked
# at (R's memory manager hides them from valgrind). Needs the installed package (make
# valgrind-rtest installs it into build/Rlib first). Takes several minutes.
#
#   R_LIBS=build/Rlib bash scripts/valgrind-rtest.sh      the report goes to build/valgrind/
set -uo pipefail
cd "$(dirname "$0")/.."
out=build/valgrind
mkdir -p "$out"
rm -f "$out"/memcheck.*.log
opts="--tool=memcheck --error-exitcode=0 --leak-check=full --show-leak-kinds=definite \
  --track-origins=yes --num-callers=30 --trace-children=no --log-file=$PWD/$out/memcheck.%p.log"
start=$(date +%s)
OMP_THREAD_LIMIT=2 R -d "valgrind $opts" --vanilla --slave -e \
  'res <- tinytest::run_test_dir("inst/tinytest", verbose = 0)
   ok <- as.logical(res); cat(sprintf("R tests under valgrind: %d passed, %d failed\n", sum(ok), sum(!ok)))
   if (!all(ok)) quit(status = 1)'
rc=$?
secs=$(($(date +%s) - start))
# Every report is a block of lines between two blank ones. Memory errors (invalid reads and
# writes, uninitialised values, bad frees) count wherever they are; leak records count when their
# stack passes through the package's library (R and the graphics libraries keep their own).
counts=$(cat "$out"/memcheck.*.log | sed 's/^==[0-9]*== \{0,1\}//' | awk '
  function flush() { if (head != "") { if (head ~ /lost in loss record/) { if (ours) leaks++ }
                     else if (head !~ /SUMMARY|Memcheck|Command|Parent PID|rerun|Reachable|Copyright|Using Valgrind|total heap usage|in use at exit|^Warning: set address range perms/) errors++ }
                     head = ""; ours = 0 }
  /^$/ { flush(); next }
  head == "" { head = $0 }
  /Quavlen\.so/ { ours = 1 }
  END { flush(); printf "%d %d", errors, leaks }')
errors=${counts% *}
leaks=${counts#* }
echo "valgrind: ${secs}s; memory errors: $errors; leak records through Quavlen.so: $leaks (logs: $out)"
((rc == 0 && errors == 0 && leaks == 0))
