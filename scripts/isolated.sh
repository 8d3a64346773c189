#!/usr/bin/env bash
# Runs a command that starts servers in a network namespace of its own, with
# a port mapper of its own, so that it neither meets a server already running
# on this machine nor the servers of tests running beside it.
#
#   scripts/isolated.sh --check      exit 0 when isolation works here
#   scripts/isolated.sh CMD ARGS...  run CMD isolated when it works, else as is
#
# Isolation needs root (or the rights to make namespaces), unshare and ip
# (util-linux, iproute2) and rpcbind. The namespace also has private /run
# (rpcbind's socket and state live there) and a private /proc, so that the
# command's children show their own process IDs; when the command ends, the
# namespace's port mapper and every leftover server end with it.
set -uo pipefail

can_isolate() {
  command -v unshare >/dev/null && command -v ip >/dev/null &&
    command -v rpcbind >/dev/null &&
    unshare --net --mount --pid --fork --kill-child --mount-proc true 2>/dev/null
}

if [ "${1:-}" = "--check" ]; then
  can_isolate
  exit
fi

if [ "${1:-}" = "--inside" ]; then
  shift
  mount -t tmpfs tmpfs /run || exit 125
  # Tests that build namespaces of their own (tests/support/cluster.h) do so
  # only in here, never in the machine's network namespace.
  export VDB_ISOLATED=1
  mkdir -p /run/rpcbind
  ip link set lo up || exit 125
  rpcbind -f -w &
  for _ in $(seq 200); do
    rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break
    sleep 0.01
  done
  "$@"
  exit
fi

# Listing a test binary's tests needs no server.
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac

if can_isolate; then
  exec unshare --net --mount --pid --fork --kill-child --mount-proc "$0" --inside "$@"
fi
exec "$@"
