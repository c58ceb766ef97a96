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
# Findings whose stack passes through the package's library.
errors=0
for f in "$out"/memcheck.*.log; do
  n=$(awk '/^==[0-9]+== [A-Z]/{block=$0; keep=0} /Quavlen\.so/{keep=1} /^==[0-9]+== $/{if (keep && block !~ /HEAP SUMMARY|LEAK SUMMARY|ERROR SUMMARY/) c++; keep=0} END{print c+0}' "$f")
  errors=$((errors + n))
done
summary=$(grep -h "ERROR SUMMARY" "$out"/memcheck.*.log | head -n 1)
echo "valgrind: ${secs}s, ${summary#==*== }; findings in Quavlen.so: $errors (logs: $out)"
((rc == 0 && errors == 0))
