#!/usr/bin/env bash
# Installs, builds and runs the server in the foreground with -v on the
# default home home/default of this checkout (made when missing). Further
# arguments go to the server, e.g. scripts/serve.sh -I 3600.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mkdir -p home/default
exec build/varnholt_db_svc -v -h "$PWD/home/default" "$@"
