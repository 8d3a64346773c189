#!/usr/bin/env bash
# Installs what the server needs on Debian 12 (only what is missing), starts
# the port mapper when it does not answer, and builds into build/.
# Sourced by serve.sh and test.sh; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkg-config libtirpc-dev rpcsvc-proto rpcbind librocksdb-dev
          libgtest-dev libgmock-dev libbenchmark-dev clang-format git iproute2
          libcli11-dev libedit-dev nlohmann-json3-dev dpkg-dev file libcurl4-openssl-dev
          etcd-server nftables python3 python3-pytest python3-venv python3-setuptools
          python3-wheel libssl-dev openssl libraft-dev libuv1-dev mandoc)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! rpcinfo -p >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo mkdir -p /run/rpcbind
  $sudo rpcbind -w || $sudo rpcbind
  for _ in $(seq 50); do rpcinfo -p >/dev/null 2>&1 && break; sleep 0.1; done
  rpcinfo -p >/dev/null 2>&1 || { echo "rpcbind does not answer" >&2; exit 1; }
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
