#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitized/ and runs every test there, the server binary included.
# Slower than scripts/test.sh; run it after changes to decoding, the handle
# table or the library's memory handling.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
cmake -S . -B build-sanitized -DCMAKE_BUILD_TYPE=Debug -DVDB_VERIFY_ASAN=OFF -DVDB_FUZZ_SHORT=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-sanitized -j"$(nproc)"
cd build-sanitized
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$PWD/../tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --output-on-failure -j"$(nproc)" --timeout 600
