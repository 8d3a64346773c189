#!/usr/bin/env bash
# The tests whose server runs helper threads beside the serving thread (the
# log syncs of group commit, a backup, etcd placement, the metrics'
# descriptor counter), and the client library's threads with a connection
# each, built with clang's ThreadSanitizer into build-tsan/: the server
# binary and those test binaries only.
#
#   scripts/test-threads.sh build   build them (clang and its runtime are
#                                   installed when missing, as for fuzzing)
#   scripts/test-threads.sh check   run them, or exit 77 (skipped) when they
#                                   are not built
#
# A run passes when every test passes and no process of it (the servers
# included) reported a data race: each report goes to a file of its own
# under build-tsan/races/, and any such file fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-tsan
targets=(varnholt_db_svc group_commit_test ops_test cluster_test client_lifetime_test)
suites='^(GroupCommit|MetricsTest|AdminTest|EventLog|ClusterTest|ClientLifetime)\.'

case "${1:-}" in
  build)
    scripts/fuzz.sh install-clang
    flags="-fsanitize=thread -fno-omit-frame-pointer -g1"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DVDB_VERIFY_ASAN=OFF -DVDB_FUZZ_SHORT=OFF \
      -DCMAKE_C_FLAGS_RELEASE="-O1" -DCMAKE_CXX_FLAGS_RELEASE="-O1" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
    cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
    ;;
  check)
    [ -x "$dir/varnholt_db_svc" ] && [ -x "$dir/tests/reliability/group_commit_test" ] || {
      echo "test-threads.sh: $dir is not built; skipped"
      exit 77
    }
    races=$PWD/$dir/races
    rm -rf "$races" && mkdir -p "$races"
    # What the libraries that are not instrumented (RocksDB, libstdc++, snappy)
    # do inside themselves is not judged: the order their threads keep is
    # made by code the sanitizer does not see.
    export TSAN_OPTIONS="log_path=$races/race ignore_noninstrumented_modules=1 suppressions=$PWD/tests/tsan.supp"
    status=0
    # A sanitized server runs several times slower; a test that misses one
    # of its deadlines for that runs once more (a race report stays).
    (cd "$dir" && ctest -R "$suites" -j"$(nproc)" --timeout 600 --output-on-failure \
      --repeat until-pass:2) || status=1
    if compgen -G "$races/race*" >/dev/null; then
      echo "test-threads.sh: ThreadSanitizer reports:"
      cat "$races"/race*
      status=1
    fi
    exit $status
    ;;
  *)
    echo "usage: scripts/test-threads.sh build|check" >&2
    exit 2
    ;;
esac
