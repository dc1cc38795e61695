#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for SECONDS seconds (default 20), as many at once as there are
# cores, starting from the seed corpora in fuzz/corpus/. Prints executions,
# time and findings per target and exits 1 when any target found something.
# The corpus grown in a run is kept in build/fuzz/corpus/ for the next one;
# findings (the inputs that failed) land in build/fuzz/findings/<target>/,
# emptied at the start of each run so that only this run's findings count.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 600
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true

scripts/setup.sh clang-14 libclang-rt-14-dev llvm-14
# Leak reports need function names: the suppressions in fuzz/lsan.supp match them.
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] || { echo "fuzz: $symbolizer is missing (package llvm-14)" >&2; exit 1; }

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

out=build/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do n=$(basename "$f" .cpp); targets+=("${n#fuzz_}"); done
fi
rm -rf "$out/logs" "$out/tmp" "$out/findings"
mkdir -p "$out/logs" "$out/tmp"

# One target: grown corpus first (new inputs go there), seeds second. Standard
# output is closed (the parsers echo their messages); reports go to stderr.
run_one() {
  local name=$1 seconds=$2 out=$3
  mkdir -p "$out/corpus/$name" "$out/findings/$name" "$out/tmp/$name"
  TMPDIR="$PWD/$out/tmp/$name" \
  ASAN_OPTIONS="abort_on_error=1:detect_leaks=1" ASAN_SYMBOLIZER_PATH="$symbolizer" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp" \
    "$out/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -close_fd_mask=1 -print_final_stats=1 \
      -artifact_prefix="$out/findings/$name/" "$out/corpus/$name" "fuzz/corpus/$name" \
      >"$out/logs/$name.log" 2>&1 || true
}
export -f run_one
export symbolizer
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$out"

status=0
printf '%-16s %12s %8s %8s  %s\n' target executions seconds findings "corpus"
for name in "${targets[@]}"; do
  log="$out/logs/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  findings=$(find "$out/findings/$name" -type f | wc -l)
  units=$(find "$out/corpus/$name" -type f | wc -l)
  if [ -z "$secs" ] || [ "$findings" -gt 0 ]; then status=1; fi
  printf '%-16s %12s %8s %8s  %s\n' "$name" "${execs:-?}" "${secs:-failed}" "$findings" "$units units"
done
rm -rf "$out/tmp"
if [ "$status" -ne 0 ]; then
  echo "fuzzing found faults: see $out/logs/ and $out/findings/" >&2
fi
exit "$status"
