#!/usr/bin/env bash
# The installed package from outside: the tree that cmake --install makes
# (file by file), no path of the source or build tree in any installed file,
# the example built out of tree against it both ways (find_package and
# pkg-config) and run against a server, and a client-only configuration
# that finds nothing but libtirpc and rpcgen.
#
#   install_test.sh SOURCE_DIR BUILD_DIR PREFIX LIBDIR [CXXFLAGS]
#
# CXXFLAGS are the build's own (a sanitized build's -fsanitize=...), which
# the example needs to link against its library.
set -euo pipefail
src=$1 build=$2 prefix=$3 libdir=$4 cxxflags=${5:-}
t=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$t"
}
trap cleanup EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

# The files of an installed tree under its prefix, one per line, sorted.
listing() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }
expected() { sed "s|@LIBDIR@|$libdir|" "$src/tests/install/$1" | grep -v '^#' | sort; }

DESTDIR=$t/root cmake --install "$build" >/dev/null
root=$t/root$prefix
# The prefix's files, and the service's settings in /etc/default.
diff <(expected installed_files.txt) <(listing "$t/root" | sed "s|^${prefix#/}/||" | sort) ||
  fail "installed files differ (< expected, > installed)"
for tree in "$src" "$build"; do
  if grep -rlF "$tree" "$t/root"; then fail "installed files hold the path $tree"; fi
done

# The example, out of tree, both ways.
cmake -S "$src/examples" -B "$t/ex-cmake" -DCMAKE_PREFIX_PATH="$root" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$cxxflags" >/dev/null
cmake --build "$t/ex-cmake" >/dev/null
export PKG_CONFIG_PATH=$root/$libdir/pkgconfig
flags=$(pkg-config --cflags --libs varnholt-db-client)
mkdir -p "$t/ex-pc"
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Werror $cxxflags "$src/examples/quickstart.cc" $flags \
  -o "$t/ex-pc/quickstart"

# Both run against a server with one home.
mkdir -p "$t/homes/default"
"$build/varnholt_db_svc" -h "$t/homes/default" >"$t/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do rpcinfo -p 127.0.0.1 2>/dev/null | grep -q 351457 && break; sleep 0.1; done
want=$'get banana: yellow\napple=red\nbanana=yellow\ncherry=dark'
got=$("$t/ex-cmake/quickstart" 127.0.0.1 default) || fail "example (find_package) failed: $got"
[ "$got" = "$want" ] || fail "example (find_package) printed: $got"
got=$(LD_LIBRARY_PATH=$root/$libdir "$t/ex-pc/quickstart" 127.0.0.1 default) ||
  fail "example (pkg-config) failed: $got"
[ "$got" = "$want" ] || fail "example (pkg-config) printed: $got"

# The client alone: no engine, no test or tool library is looked for.
cmake -S "$src" -B "$t/client-only" -DVDB_CLIENT_ONLY=ON -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_RocksDB=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON >/dev/null
cmake --build "$t/client-only" -j2 >/dev/null
DESTDIR=$t/client-root cmake --install "$t/client-only" >/dev/null
diff <(expected client_files.txt) <(listing "$t/client-root$prefix") ||
  fail "client-only files differ (< expected, > installed)"
# The Debian package: the same files under /usr, the settings as a conffile,
# rpcbind and the shared libraries as dependencies, the service's scripts.
(cd "$build" && cpack -G DEB -B "$t/deb" >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$t"/deb/varnholt-db_*.deb)
diff <(expected installed_files.txt) \
  <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||; s|^usr/||' | sort) ||
  fail "Debian package files differ (< expected, > packaged)"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in rpcbind libtirpc3 librocksdb; do
  [[ $depends == *$dep* ]] || fail "Debian package does not depend on $dep: $depends"
done
dpkg-deb -e "$deb" "$t/control"
for f in postinst prerm postrm conffiles; do [ -f "$t/control/$f" ] || fail "no $f in the package"; done
grep -qx /etc/default/varnholt-db "$t/control/conffiles" || fail "settings are no conffile"
echo "install_test: ok"
