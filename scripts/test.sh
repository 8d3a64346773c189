#!/usr/bin/env bash
# Installs, builds and runs every test, in parallel. Tests that start a
# server run in network namespaces of their own with their own port mapper
# where the machine allows it (root), else one at a time on the machine's.
# The fuzz targets run for a minute each when clang is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The fuzz targets for the short fuzz run, when clang is installed.
scripts/fuzz.sh build --if-present
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
