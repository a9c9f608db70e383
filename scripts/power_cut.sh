#!/bin/sh
# The long power-cut run: the launcher and the daemon recorded through order cycles
# (80 fills), a settings save, a pair-table save and two self-updates (one
# kept, one rolled back), then STATES crash states (default 2000) built from that
# trace, the launcher started afresh from each and the files checked.
#   scripts/power_cut.sh [STATES] [BUILD_DIR]
# BUILD_DIR (default build) is configured with the tests and built when it lacks
# the tool. QUOLVA_LAUNCHER names another launcher than the one built there;
# QUOLVA_POWER_CUT_WORKERS sets how many states are checked at once (default: half
# the cores, at least 2); QUOLVA_POWER_CUT_KEEP a folder that gets each failing state.
# The last line reads "power cut: N crash states explored, M failed".
set -eu

states=${1:-2000}
build_dir=${2:-build}
case $states in
'' | *[!0-9]*) echo "usage: $0 [STATES] [BUILD_DIR]" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
tool=$build_dir/tests/power_cut/power_cut
if [ ! -x "$tool" ]; then
  cmake -S "$here" -B "$build_dir" -G Ninja -DBUILD_TESTING=ON >/dev/null
fi
# Up to date with the sources either way.
cmake --build "$build_dir" --target power_cut >/dev/null
cores=$(nproc)
workers=${QUOLVA_POWER_CUT_WORKERS:-$((cores / 2 > 2 ? cores / 2 : 2))}
set -- --states "$states" --fills 80 --workers "$workers"
if [ -n "${QUOLVA_POWER_CUT_KEEP:-}" ]; then
  set -- "$@" --keep-failed "$QUOLVA_POWER_CUT_KEEP"
fi
exec "$tool" "$@"
