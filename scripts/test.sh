#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: R CMD check of the package (with its R tests) and
# the native GoogleTest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
make test
