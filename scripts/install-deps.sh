#!/usr/bin/env bash
# Installs the Debian packages Quolva needs to build, test and run its demo; with
# --armel, those of the armel cross-build instead (toolchain, emulator, debootstrap).
# Idempotent: packages already present are left alone, and apt is not touched at all
# when nothing is missing.
#   scripts/install-deps.sh [--armel]
set -euo pipefail

if [ "${1:-}" = --armel ]; then
  packages=(g++-arm-linux-gnueabi qemu-user debootstrap)
else
  packages=(
    g++ cmake ninja-build pkg-config make
    libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
    libcurl4-openssl-dev libssl-dev libarchive-dev zlib1g-dev
    libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
    openssl ca-certificates python3 python3-prometheus-client
    chromium bzip2
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm for the browser and connector tests: Debian's packages unless the
# machine already has both (from another source that ships npm with node).
if [ "${1:-}" != --armel ] && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
