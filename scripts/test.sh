#!/usr/bin/env bash
# Installs, builds (with gcc, and with clang as well when it is installed)
# and runs every test, in parallel. Tests that start a
# server run in network namespaces of their own with their own port mapper
# where the machine allows it (root), else one at a time on the machine's.
# The fuzz targets run for a minute each, and the tests of the server's
# helper threads once more under ThreadSanitizer; clang and its runtime are
# installed for them when missing (when that cannot be, their runs are
# skipped).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The fuzz targets for the short fuzz run.
scripts/fuzz.sh build || echo "test.sh: fuzz targets not built; their run is skipped"
# The server and the tests of its helper threads under ThreadSanitizer.
scripts/test-threads.sh build || echo "test.sh: thread sanitizer build failed; its run is skipped"
# The whole tree once more with clang where it is installed (the fuzz set-up
# installs it), so that what only clang finds fails here. Unoptimised and
# without debug information, since only its warnings matter; the second
# builds of test sources under AddressSanitizer add nothing to them. The
# clang build checks the helper threads' locks (-Wthread-safety).
if command -v clang++ >/dev/null 2>&1; then
  cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 \
    -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVDB_VERIFY_ASAN=OFF >/dev/null
  cmake --build build-clang -j"$(nproc)"
fi
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
