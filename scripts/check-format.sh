#!/usr/bin/env bash
# Checks the formatting of the project's own C++ code against .clang-format
# (generated code lives in the build tree and is not checked).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format not installed"; exit 1; }
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror
