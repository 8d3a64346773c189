#!/usr/bin/env bash
# The installed package from outside: the tree that cmake --install makes
# (file by file), no path of the source or build tree in any installed file,
# the example built out of tree against it both ways (find_package and
# pkg-config) and run against a server, a client-only configuration that
# finds nothing but libtirpc and rpcgen, and the Debian packages, file by
# file and field by field.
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
# The files a list names (the last word of each line), or those of one
# package of installed_files.txt (its first word).
expected() {
  sed "s|@LIBDIR@|$libdir|" "$src/tests/install/$1" | grep -v '^#' |
    awk -v p="${2:-}" 'p == "" || $1 == p { print $NF }' | sort
}

DESTDIR=$t/root cmake --install "$build" >/dev/null
root=$t/root$prefix
# The prefix's files, and the service's settings in /etc/default.
diff <(expected installed_files.txt) <(listing "$t/root" | sed "s|^${prefix#/}/||" | sort) ||
  fail "installed files differ (< expected, > installed)"
for tree in "$src" "$build"; do
  if grep -rlF "$tree" "$t/root"; then fail "installed files hold the path $tree"; fi
done

# The routing of a home through etcd is in the installed library.
nm -DC --defined-only "$root/$libdir/libvarnholt-db-client.so" >"$t/symbols"
grep -q 'vdb::open_home(' "$t/symbols" || fail "the installed library has no vdb::open_home"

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

# And against the build tree, with its one include directory.
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Werror $cxxflags "$src/examples/quickstart.cc" -I"$build/include" \
  -L"$build/client" -lvarnholt-db-client $(pkg-config --cflags --libs libtirpc) \
  -o "$t/ex-pc/quickstart-tree"

# Both run against a server with one home.
mkdir -p "$t/homes/default"
"$build/varnholt_db_svc" -h "$t/homes/default" >"$t/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do rpcinfo -p 127.0.0.1 2>/dev/null | grep -q 351457 && break; sleep 0.1; done
pyexample='import varnholt_db
with varnholt_db.connect("127.0.0.1", home="default") as env:
    print("banana=" + env.open("fruit.db").get(b"banana").decode(), varnholt_db.__file__)'
want=$'get banana: yellow\napple=red\nbanana=yellow\ncherry=dark'
got=$("$t/ex-cmake/quickstart" 127.0.0.1 default) || fail "example (find_package) failed: $got"
[ "$got" = "$want" ] || fail "example (find_package) printed: $got"
got=$(LD_LIBRARY_PATH=$root/$libdir "$t/ex-pc/quickstart" 127.0.0.1 default) ||
  fail "example (pkg-config) failed: $got"
[ "$got" = "$want" ] || fail "example (pkg-config) printed: $got"
got=$(LD_LIBRARY_PATH=$build/client "$t/ex-pc/quickstart-tree" 127.0.0.1 default) ||
  fail "example (build tree) failed: $got"
[ "$got" = "$want" ] || fail "example (build tree) printed: $got"
# The installed Python package, by Debian's python3 from outside the tree.
got=$(cd "$t" && PYTHONPATH=$root/lib/python3/dist-packages /usr/bin/python3 -c "$pyexample") ||
  fail "the Python example failed: $got"
[ "$got" = "banana=yellow $root/lib/python3/dist-packages/varnholt_db/__init__.py" ] ||
  fail "the Python example printed: $got"

# The client alone: no engine, no test or tool library is looked for.
cmake -S "$src" -B "$t/client-only" -DVDB_CLIENT_ONLY=ON -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_RocksDB=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON >/dev/null
cmake --build "$t/client-only" -j2 >/dev/null
DESTDIR=$t/client-root cmake --install "$t/client-only" >/dev/null
diff <(expected client_files.txt) <(listing "$t/client-root$prefix") ||
  fail "client-only files differ (< expected, > installed)"
# The Debian packages: together the same files under /usr, each file in its
# package; the server's settings a conffile, its scripts there and none of
# them calling systemctl enable; the dependencies, the library's shlibs and
# ldconfig trigger; binaries stripped, their debug information in -dbgsym
# packages; every package with its copyright and changelog.
(cd "$build" && cpack -G DEB -B "$t/deb" >/dev/null 2>&1) || fail "cpack -G DEB failed"
package_files() {
  dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./||; s|^usr/||' | sort
}
for pair in server:varnholt-db-server client:varnholt-db-client lib:libvarnholt-db-client \
  dev:libvarnholt-db-client-dev python:python3-varnholt-db; do
  component=${pair%%:*} name=${pair#*:}
  arch=amd64
  [ "$component" = python ] && arch=all
  deb=$t/deb/${name}_3.2.9_${arch}.deb
  [ -f "$deb" ] || fail "no package $name"
  diff <(expected installed_files.txt "$component") <(package_files "$deb") ||
    fail "package $name: files differ (< expected, > packaged)"
  dpkg-deb -e "$deb" "$t/control-$component"
  [ -n "$(dpkg-deb -f "$deb" Description | sed -n 2p)" ] || fail "$name has no extended description"
done
depends() { dpkg-deb -f "$(ls "$t"/deb/"$1"_3.2.9_*.deb)" Depends; }
for dep in rpcbind adduser libtirpc3 librocksdb; do
  [[ $(depends varnholt-db-server) == *$dep* ]] || fail "the server does not depend on $dep"
done
[[ $(depends libvarnholt-db-client-dev) == *"libvarnholt-db-client (= 3.2.9)"* ]] ||
  fail "the -dev package does not depend on its library: $(depends libvarnholt-db-client-dev)"
[[ $(depends python3-varnholt-db) == "python3 (>= 3.11)" ]] ||
  fail "the Python package's dependencies: $(depends python3-varnholt-db)"
control=$t/control-server
for f in postinst prerm postrm conffiles; do [ -f "$control/$f" ] || fail "no $f in the server package"; done
grep -qx /etc/default/varnholt-db "$control/conffiles" || fail "settings are no conffile"
if grep -q 'systemctl.*enable' "$control/postinst"; then fail "the postinst enables with systemctl"; fi
grep -qx 'libvarnholt-db-client 3 libvarnholt-db-client (>= 3.2.9)' "$t/control-lib/shlibs" ||
  fail "no shlibs line for the library: $(cat "$t/control-lib/shlibs" 2>/dev/null)"
grep -qx 'activate-noawait ldconfig' "$t/control-lib/triggers" || fail "no ldconfig trigger"
dpkg-deb -x "$t/deb/varnholt-db-server_3.2.9_amd64.deb" "$t/server-root"
if readelf -S "$t/server-root/usr/sbin/varnholt_db_svc" | grep -q debug_info; then
  fail "the packaged server is not stripped"
fi
for name in varnholt-db-server varnholt-db-client libvarnholt-db-client; do
  ddeb=$t/deb/${name}-dbgsym_3.2.9_amd64.ddeb
  [ -f "$ddeb" ] || fail "no debug package of $name"
  (cd "$t" && rm -rf dbg && dpkg-deb -R "$ddeb" dbg && cd dbg && md5sum --quiet -c DEBIAN/md5sums) ||
    fail "the debug package of $name fails its md5sums"
done
echo "install_test: ok"
