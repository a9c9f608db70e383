#!/usr/bin/env bash
# Makes, once, a Debian bookworm armel sysroot holding the libraries the cross-build
# links against, and prints its path. armel's -dev packages cannot be installed
# beside amd64's here (their libssl3 differs), so debootstrap only downloads them
# and each package is unpacked into the sysroot with dpkg -x.
#
# The sysroot is cached outside the build directory, under a name made from its
# package list: it is made again only when that list changes.
#   QUOLVA_CACHE_DIR  where to keep it (default: ~/.cache/quolva)
set -euo pipefail

packages=(
  libstdc++-12-dev libc6-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libarchive-dev
  libgtest-dev libgmock-dev
)

cache=${QUOLVA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quolva}
key=$(printf '%s\n' "${packages[@]}" | sha256sum | cut -c1-12)
sysroot=$cache/armel-sysroot-$key
if [ -f "$sysroot/.complete" ]; then
  echo "$sysroot"
  exit 0
fi

# The mirror apt already uses (deb822 or one-line sources), else Debian's own.
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}

mkdir -p "$cache"
work=$(mktemp -d "$cache/armel-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "armel-sysroot: downloading ${#packages[@]} packages and their dependencies from $mirror" >&2
include=$(IFS=,; echo "${packages[*]}")
if ! debootstrap --arch=armel --variant=minbase --foreign --include="$include" \
    bookworm "$work/root" "$mirror" > "$work/debootstrap.log" 2>&1; then
  tail -20 "$work/debootstrap.log" >&2
  echo "armel-sysroot: debootstrap failed (log above)" >&2
  exit 1
fi

rm -rf "$sysroot.partial"
mkdir -p "$sysroot.partial"
count=0
for deb in "$work"/root/var/cache/apt/archives/*.deb; do
  dpkg -x "$deb" "$sysroot.partial"
  count=$((count + 1))
done
# Symbolic links that point at absolute paths would lead out of the sysroot: make
# them relative to it.
find "$sysroot.partial" -type l -lname '/*' | while read -r link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot.partial$target")" "$link"
done
touch "$sysroot.partial/.complete"
rm -rf "$sysroot"
mv "$sysroot.partial" "$sysroot"
echo "armel-sysroot: $count packages unpacked into $sysroot" >&2
echo "$sysroot"
