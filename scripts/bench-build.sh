# SPDX-License-Identifier: Apache-2.0
# Sourced by the benchmark scripts from the source tree's top, before their
# own arguments are read: takes a leading ROUNDS off the command line into
# $rounds (default 5), and defines build_preset PRESET TARGET..., which
# configures the preset once and builds the targets quietly with $jobs jobs
# (default: every core).
rounds=5
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  rounds="$1"
  shift
fi
build_preset() {
  local dir="$PWD/build/$1"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake --preset "$1" >/dev/null
  fi
  shift
  cmake --build "$dir" -j "${jobs:-$(nproc)}" --target "$@" >/dev/null
}
