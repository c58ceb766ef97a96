#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need. As root it installs
# what is missing with apt-get; otherwise it names the missing packages and stops.
set -euo pipefail

# clang with libomp (and its Archer tool) and the sanitizer runtimes for the reliability jobs;
# valgrind for scripts/valgrind-rtest.sh; the suggested R packages whose methods and input
# classes the tests cover (generics, zoo, xts), the progress and future packages that long work
# reports through and spreads over (progressr, future, future.apply, parallelly), ggplot2 for the
# autoplot methods, knitr, rmarkdown and pandoc for the vignette; numpy for the particle filters'
# peer benchmark; data.table (another OpenMP user, in the fork tests) and gdb (backtraces of a
# hung trial); future.batchtools, batchtools, slurm-wlm and munge for the many-series runs on a
# one-node Slurm cluster (scripts/slurm-local.sh).
packages=(make g++ cmake r-base-core r-base-dev r-cran-tinytest libgtest-dev libbenchmark-dev
  clang libomp-dev libclang-rt-dev valgrind gdb)
# Installed without their recommendations, which would bring in hundreds of R packages.
lean=(r-cran-generics r-cran-forecast r-cran-broom r-cran-zoo r-cran-xts r-cran-progressr
  r-cran-future r-cran-future.apply r-cran-parallelly r-cran-ggplot2 r-cran-knitr r-cran-rmarkdown
  pandoc python3-numpy r-cran-data.table r-cran-future.batchtools r-cran-batchtools slurm-wlm munge)
not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing < <(not_installed "${packages[@]}")
mapfile -t missing_lean < <(not_installed "${lean[@]}")

if ((${#missing[@]} + ${#missing_lean[@]} == 0)); then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]} ${missing_lean[*]}" >&2
  echo "Install them as root with: apt-get install ${missing[*]} ${missing_lean[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]} ${missing_lean[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if ((${#missing[@]})); then apt-get install -y -qq "${missing[@]}" >/dev/null; fi
if ((${#missing_lean[@]})); then
  apt-get install -y -qq --no-install-recommends "${missing_lean[@]}" >/dev/null
fi
