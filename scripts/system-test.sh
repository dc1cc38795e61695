#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The system tests of one build: builds the preset (default host), its
# short-watch twin PRESET-stall for the stall test, the signing test keys and
# the two signed-package builds, then runs pytest with xdist, every test in
# its own virtual recorder. A test whose build is missing fails instead of
# being skipped. Needs root or unprivileged user namespaces.
#   scripts/system-test.sh [PRESET [PYTEST ARGUMENT...]]    default: host tests/system
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-host}
shift || true
[ $# -gt 0 ] || set -- tests/system
jobs=$(nproc)
# The system tests mostly wait (on the recorder's pauses, servers and
# timeouts): on two cores two workers keep the cores a fifth busy, so they
# run three workers a core, at most 24.
workers=${UPDATE_TEST_WORKERS:-$((jobs * 3 > 24 ? 24 : jobs * 3))}
# The signed-package builds trust test keys made here by openssl
# (build/sig-keys, never committed); tests/system/test_signature.py runs them.
scripts/sig-keys.sh
for p in "$preset" "$preset-stall" sig-required sig-accept; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
done
# pytest prints the reason of every skip (-rs); exit status 5 (nothing
# collected) is no failure here.
rc=0
UPDATE_BUILD_DIR="$PWD/build/$preset" UPDATE_SYSTEM_TESTS_STRICT=1 \
  /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider -n "$workers" "$@" || rc=$?
[ "$rc" -eq 0 ] || [ "$rc" -eq 5 ] || exit "$rc"
