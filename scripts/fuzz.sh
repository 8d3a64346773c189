#!/usr/bin/env bash
# The fuzz targets: built with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ (clang and its runtime are
# installed here when missing, not by setup.sh, so the normal set-up stays
# lean).
#
#   scripts/fuzz.sh build [--if-present]  build the targets; with
#                                          --if-present, only when clang and
#                                          its runtime are installed already
#   scripts/fuzz.sh install-clang          install clang and its runtime when
#                                          missing (the thread test build
#                                          needs them too)
#   scripts/fuzz.sh run SECONDS [TARGET..] run every target (or those named)
#                                          for SECONDS, all in parallel; new
#                                          inputs go to build-fuzz/corpus/,
#                                          findings to build-fuzz/artifacts/
#   scripts/fuzz.sh check SECONDS          run with the fixed seed 1 (FUZZ_SEED
#                                          sets another), or exit 77 (skipped)
#                                          when the targets are not built
#   scripts/fuzz.sh seeds                  rewrite the seeds in fuzz/corpus/
#                                          from the scripted sessions (those
#                                          of fuzz_access_rules are written
#                                          by hand)
#   scripts/fuzz.sh coverage               replay every corpus in a coverage
#                                          build (build-fuzz-cov/) and print
#                                          the line coverage of handlers/
#                                          and protocol/
#
# A run passes when no target reports a crash, leak, timeout or sanitizer
# finding. Set FUZZ_JOBS to run that many processes per target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
targets=(fuzz_calls fuzz_records fuzz_access_rules)
packages=(clang libclang-rt-14-dev)

have_clang() {
  command -v clang++ >/dev/null 2>&1 || return 1
  for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || return 1; done
}

install_clang() {
  have_clang && return 0
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${packages[@]}"
}

configure() {  # dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DVDB_FUZZ=ON -DVDB_VERIFY_ASAN=OFF "$@" >/dev/null
}

build() {
  if [ "${1:-}" = "--if-present" ]; then
    have_clang || { echo "fuzz.sh: clang or its runtime missing; fuzz targets not built"; return 0; }
  else
    install_clang
  fi
  configure build-fuzz
  cmake --build build-fuzz -j8 --target "${targets[@]}" fuzz_seeds
}

# Runs one target for the given seconds; prints its last status line. The
# target runs in a directory of its own, where libFuzzer writes its job logs.
run_one() {
  local target=$1 seconds=$2 jobs=${FUZZ_JOBS:-1}
  local out=$root/build-fuzz
  local corpus=$out/corpus/$target artifacts=$out/artifacts/$target
  local seeds=$root/fuzz/corpus/${target#fuzz_} log=$out/$target.log
  mkdir -p "$corpus" "$artifacts"
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096
              -artifact_prefix="$artifacts/" -print_final_stats=1)
  [ "$jobs" -gt 1 ] && args+=(-jobs="$jobs" -workers="$jobs")
  [ -n "${FUZZ_SEED:-}" ] && args+=(-seed="$FUZZ_SEED")
  local status=0
  local work=$out/run-$target
  rm -rf "$work" && mkdir -p "$work"
  # The homes of the target's processes, removed after the run: libFuzzer
  # ends its processes without their exit handlers.
  local homes
  homes=$(mktemp -d "${VDB_FUZZ_DIR:-/dev/shm}/vdb-fuzz-XXXXXX")
  (cd "$work" && LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp:print_suppressions=0" \
    VDB_FUZZ_DIR=$homes "$out/fuzz/$target" "${args[@]}" "$corpus" "$seeds") \
    >"$log" 2>&1 || status=$?
  rm -rf "$homes"
  # With jobs, each job's log is in the work directory (and echoed by the
  # main process into its own log, which would count them twice).
  local stats=("$log")
  [ "$jobs" -gt 1 ] && stats=("$work"/fuzz-*.log)
  local runs
  runs=$(cat "${stats[@]}" | grep 'stat::number_of_executed_units' | awk '{s += $2} END {print s + 0}')
  echo "$target: $runs executions in ${seconds}s, status $status" \
       "($(grep -h -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1))"
  if [ "$status" -ne 0 ]; then
    grep -h -m5 -E 'ERROR|SUMMARY|fuzz_[a-z]*:' "$log" || true
    echo "log: $log"
  fi
  return "$status"
}

run() {
  local seconds=$1
  shift
  local names=("$@")
  [ ${#names[@]} -gt 0 ] || names=("${targets[@]}")
  local pids=() failed=0
  for t in "${names[@]}"; do
    run_one "$t" "$seconds" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  return $failed
}

coverage() {
  install_clang
  configure build-fuzz-cov -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_C_FLAGS="-fprofile-instr-generate -fcoverage-mapping"
  cmake --build build-fuzz-cov -j8 --target "${targets[@]}"
  local objects=()
  rm -f build-fuzz-cov/*.profraw
  for t in "${targets[@]}"; do
    local dirs=("fuzz/corpus/${t#fuzz_}")
    [ -d "build-fuzz/corpus/$t" ] && dirs+=("build-fuzz/corpus/$t")
    LLVM_PROFILE_FILE="build-fuzz-cov/$t.profraw" VDB_FUZZ_DIR=/dev/shm \
      build-fuzz-cov/fuzz/$t -runs=0 "${dirs[@]}" >/dev/null 2>&1
    objects+=(-object "build-fuzz-cov/fuzz/$t")
  done
  llvm-profdata merge -sparse build-fuzz-cov/*.profraw -o build-fuzz-cov/all.profdata
  llvm-cov report -instr-profile=build-fuzz-cov/all.profdata "${objects[@]:1}" \
    "$root/handlers" "$root/protocol" | grep -E '^(Filename|TOTAL|.*\.(cc|h))' || true
}

case "${1:-}" in
  build) build "${2:-}" ;;
  install-clang) install_clang ;;
  run) run "${@:2}" ;;
  check)
    for t in "${targets[@]}"; do
      [ -x "build-fuzz/fuzz/$t" ] || { echo "skipped: build-fuzz/fuzz/$t is not built (clang missing?)"; exit 77; }
    done
    # The test command's short run is a check that what was explored before
    # still holds: a fixed seed makes it take the same path from the same
    # seeds on every machine (a slower one goes less far along it). run
    # explores with a seed of its own each time.
    FUZZ_SEED=${FUZZ_SEED:-1} run "$2"
    ;;
  seeds)
    mkdir -p fuzz/corpus/calls fuzz/corpus/records
    VDB_FUZZ_DIR=/dev/shm build-fuzz/fuzz/fuzz_seeds fuzz/corpus/calls fuzz/corpus/records
    ;;
  coverage) coverage ;;
  *) sed -n '2,26p' "$0"; exit 2 ;;
esac
