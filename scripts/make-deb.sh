#!/usr/bin/env bash
# Makes the Debian package of Quolva for one architecture from a release build.
#   scripts/make-deb.sh amd64|armel BUILD_DIR OUT_DIR
# The package holds the daemon and its update helper (/usr/lib/quolva/quolva and
# quolva-update, copied into the working directory by the launcher, since self-update
# replaces them there), the launcher (/usr/bin/quolva-launcher), the systemd unit, the sandbox exchange and example configuration files. Installing it
# makes the user quolva and /var/lib/quolva, and starts nothing.
set -euo pipefail
arch=$1
build=$2
out=$3
top=$(cd "$(dirname "$0")/.." && pwd)

case $arch in
  amd64) strip=strip ;;
  armel) strip=arm-linux-gnueabi-strip ;;
  *) echo "make-deb: unknown architecture $arch (amd64 or armel)" >&2; exit 2 ;;
esac
for program in quolva quolva-update quolva-launcher tools/sandbox/quolva-sandbox; do
  if [ ! -x "$build/$program" ]; then
    echo "make-deb: $build/$program not found; build it first" >&2
    exit 2
  fi
done

# Debian's version: the program's own version number.
version=$(sed -n 's/.*kVersion = "\([0-9.]*\).*/\1/p' "$top/src/base/version.h")
stage=$(mktemp -d "${TMPDIR:-/tmp}/quolva-deb.XXXXXX")
trap 'rm -rf "$stage"' EXIT
root=$stage/quolva

install -d "$root/DEBIAN" "$root/usr/lib/quolva" "$root/usr/bin" "$root/lib/systemd/system" \
  "$root/usr/share/doc/quolva/examples/config" "$root/usr/share/man/man1"
$strip -o "$root/usr/lib/quolva/quolva" "$build/quolva"
$strip -o "$root/usr/lib/quolva/quolva-update" "$build/quolva-update"
$strip -o "$root/usr/bin/quolva-launcher" "$build/quolva-launcher"
$strip -o "$root/usr/bin/quolva-sandbox" "$build/tools/sandbox/quolva-sandbox"
chmod 0755 "$root/usr/lib/quolva/quolva" "$root/usr/lib/quolva/quolva-update" "$root/usr/bin/quolva-launcher" \
  "$root/usr/bin/quolva-sandbox"
install -m 0644 "$top/packaging/quolva.service" "$root/lib/systemd/system/quolva.service"
install -m 0644 "$top/packaging/debian/examples/config.cfg" "$top/packaging/debian/examples/exchange.cfg" \
  "$root/usr/share/doc/quolva/examples/config/"
install -m 0644 "$top/README.md" "$root/usr/share/doc/quolva/README.md"
install -m 0644 "$top/tools/sandbox/README.md" "$root/usr/share/doc/quolva/README.sandbox.md"
for page in quolva-launcher.1 quolva-sandbox.1; do
  gzip -9n < "$top/packaging/man/$page" > "$root/usr/share/man/man1/$page.gz"
  chmod 0644 "$root/usr/share/man/man1/$page.gz"
done
for script in postinst prerm postrm; do
  install -m 0755 "$top/packaging/debian/$script" "$root/DEBIAN/$script"
done
# The package's date: the last commit's when built from the repository, else now.
stamp=$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)
year=$(date -u -d "@$stamp" +%Y)
cat > "$root/usr/share/doc/quolva/changelog" <<TEXT
quolva ($version) stable; urgency=medium

  * Quolva $version. What changed is in the release notes shown by the
    web console's update page.

 -- Quolva developers <quolva@localhost>  $(date -u -R -d "@$stamp")
TEXT
gzip -9n "$root/usr/share/doc/quolva/changelog"
cat > "$root/usr/share/doc/quolva/copyright" <<TEXT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: quolva

Files: *
Copyright: $year The Quolva developers
License: proprietary
 All rights reserved.
TEXT

installed_kb=$(du -sk "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<TEXT
Package: quolva
Version: $version
Architecture: $arch
Maintainer: Quolva developers <quolva@localhost>
Installed-Size: $installed_kb
Depends: libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, libcurl4 (>= 7.88), libssl3 (>= 3.0), libboost-json1.81.0, libboost-url1.81.0, libarchive13, zlib1g, adduser, coreutils (>= 8.31), init-system-helpers (>= 1.54)
Recommends: tzdata
Section: net
Priority: optional
Homepage: https://localhost/quolva
Description: unattended spot-trading daemon for Binance
 Quolva follows each configured pair's order book, trails the best price and
 places market orders when the profit against the last trade falls back past
 a noise band while still above the least profit. It is steered from a
 password-protected web console and updates itself through its launcher.
 .
 The package also holds quolva-sandbox, a local stand-in for the exchange.
TEXT

mkdir -p "$out"
deb="$out/quolva_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" > /dev/null
echo "make-deb: $deb ($(stat -c %s "$deb") bytes)"
