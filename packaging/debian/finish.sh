#!/bin/sh
# Finishes the packages that cpack made, each unpacked and built again:
# - a -dbgsym package (.ddeb) gets md5sums relative to its root (cpack's
#   name the files by their place in its scratch tree) and
#   /usr/share/doc/PKG-dbgsym as a link to the documentation of PKG, which
#   it depends on, as debhelper's debug packages have;
# - a package with an ldconfig trigger loses the postinst and postrm that
#   cpack adds to call ldconfig, since the trigger runs it.
#
#   finish.sh PACKAGE...
set -e
for deb in "$@"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  tree=$(mktemp -d)
  dpkg-deb -R "$deb" "$tree"
  case $deb in
    *.ddeb)
      mkdir -p "$tree/usr/share/doc"
      ln -s "${pkg%-dbgsym}" "$tree/usr/share/doc/$pkg"
      (cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
      chmod 644 "$tree/DEBIAN/md5sums"
      ;;
    *)
      if ! grep -qx 'activate-noawait ldconfig' "$tree/DEBIAN/triggers" 2>/dev/null; then
        rm -rf "$tree"
        continue
      fi
      rm -f "$tree/DEBIAN/postinst" "$tree/DEBIAN/postrm"
      ;;
  esac
  dpkg-deb --root-owner-group -Zxz -b "$tree" "$deb" >/dev/null
  rm -rf "$tree"
done
