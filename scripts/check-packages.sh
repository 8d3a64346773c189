#!/usr/bin/env bash
# The Debian packages and the service unit as an administrator checks them:
# builds the packages from build/ (cpack, into build/packages/), runs
# lintian on every one, systemd-analyze security on the unit (offline, so
# that it works where systemd does not run) and mandoc -Tlint on the man
# pages. Installs lintian, systemd and mandoc when missing. Fails on any
# lintian error, an exposure above 2.0 or a mandoc finding.
#
#   scripts/check-packages.sh        (after scripts/setup.sh has built build/)
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for p in lintian systemd mandoc; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

rm -rf build/packages
(cd build && cpack -G DEB -B "$PWD/packages" >packages.log 2>&1) || { cat build/packages.log; exit 1; }
failed=0

echo "== lintian"
# Root is warned against only because lintian unpacks what it is given.
lintian --display-level ">=info" build/packages/*.deb build/packages/*.ddeb 2>&1 |
  grep -v '^running with root privileges' | tee build/packages/lintian.txt || true
if grep -q '^E:' build/packages/lintian.txt; then failed=1; fi

echo "== systemd-analyze security varnholt-db.service"
systemd-analyze security --offline=true --no-pager build/packaging/varnholt-db.service |
  tee build/packages/security.txt | grep -E '✗|Overall'
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' build/packages/security.txt)
if ! awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }'; then
  echo "exposure $exposure is above 2.0" >&2
  failed=1
fi

echo "== mandoc -Tlint"
mandoc -Tlint server/varnholt_db_svc.8 tools/vdb/vdb.1 || failed=1

[ "$failed" -eq 0 ] && echo "check-packages: ok"
exit "$failed"
