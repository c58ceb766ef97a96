#!/usr/bin/env bash
# Checks of the tree that no compiler makes: every source of the library is in the one object
# list (src/objects.mk, included by Makevars.in and Makevars.win) and every listed object has its
# source; every citation of a section of BENCHMARKS.md or DESIGN.md names a section that exists.
# Prints each fault; the exit status is non-zero if there was one.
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

# Every citation of a section of BENCHMARKS.md or DESIGN.md (FILE.md, "Heading", in code comments
# and documents, possibly across a line break) names a heading that the file has.
while IFS=$'\t' read -r where file heading; do
  grep -qxF "$heading" <(sed -n 's/^##* //p' "$file") ||
    fault "$where cites $file, \"$heading\", which has no such section"
done < <(perl -ne '
  BEGIN { $/ = undef }
  my $name = $ARGV;
  s{^[ \t]*(//+|#+\x27?|\*)[ \t]?}{}mg;       # comment leaders, so a citation may wrap
  my $text = $_;
  while ($text =~ /\b(BENCHMARKS|DESIGN)\.md(?:\]\([^)]*\))?,?\s+\(?"([^"]+)"/g) {
    my ($file, $heading, $at) = ("$1.md", $2, $-[0]);
    my $line = 1 + (substr($text, 0, $at) =~ tr/\n//);
    $heading =~ s/\s+/ /g;
    print "$name:$line\t$file\t$heading\n";
  }' $(git ls-files --cached --others --exclude-standard src native R inst man vignettes scripts \
         README.md ARCHITECTURE.md DESIGN.md BENCHMARKS.md |
       grep -v '^native/fuzz/corpus/' | while read -r f; do [ -f "$f" ] && echo "$f"; done))

exit $status
