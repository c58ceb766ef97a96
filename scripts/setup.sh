#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need. As root it installs
# what is missing with apt-get; otherwise it names the missing packages and stops.
set -euo pipefail

# clang with libomp (and its Archer tool) and the sanitizer runtimes for the reliability jobs;
# valgrind for scripts/valgrind-rtest.sh; the suggested R packages whose methods and input
# classes the tests cover (generics, zoo, xts); numpy for the particle filters' peer benchmark.
packages=(make g++ cmake r-base-core r-base-dev r-cran-tinytest libgtest-dev libbenchmark-dev
  clang libomp-dev libclang-rt-dev valgrind r-cran-generics r-cran-zoo r-cran-xts python3-numpy)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them as root with: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
