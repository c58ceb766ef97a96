#!/usr/bin/env bash
# Checks of the tree that no compiler makes: every source of the library is in the one object
# list (src/objects.mk, included by Makevars.in and Makevars.win) and every listed object has its
# source. Prints each fault; the exit status is non-zero if there was one.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0
fault() { echo "lint: $*"; status=1; }

listed=$(sed -n 's/^[[:space:]]*\([A-Za-z0-9_/]*\)\.o[[:space:]\\]*$/\1/p' src/objects.mk | sort)
sources=$(cd src && find . -name '*.cpp' | sed 's|^\./||; s|\.cpp$||' | sort)
while read -r s; do
  [ -n "$s" ] && fault "src/$s.cpp is not in src/objects.mk"
done < <(comm -13 <(echo "$listed") <(echo "$sources"))
while read -r o; do
  [ -n "$o" ] && fault "src/objects.mk lists $o.o, which has no src/$o.cpp"
done < <(comm -23 <(echo "$listed") <(echo "$sources"))
for f in src/Makevars.in src/Makevars.win; do
  grep -q "^include objects\.mk$" "$f" && grep -q "^OBJECTS = \$(LIBRARY_OBJECTS)$" "$f" ||
    fault "$f does not take OBJECTS from objects.mk"
done

exit $status
