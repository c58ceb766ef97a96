#!/usr/bin/env bash
# Sets up a fresh machine, installs the package and runs the tour of its models.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
make demo
