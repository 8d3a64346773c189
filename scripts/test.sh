#!/usr/bin/env bash
# Installs, builds and runs every test. Tests that start a server hold the
# port-mapper lock, so they run one at a time; the rest run in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
