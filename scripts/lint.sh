#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The source checks of the whole tree, each timed:
#  1. clang-format (.clang-format; sim/ and the benchmarks' C helpers have the
#     C style of their own .clang-format) on every C and C++ file of src/,
#     tests/, tools/, sim/, fuzz/ and bench/;
#  2. clang-tidy (.clang-tidy) on the same files, with the compile commands
#     of the lint preset (clang-14, fuzzers and benchmarks included;
#     configured, not built);
#  3. the layering of src/ (tools/check_layers.py);
#  4. the manual pages of docs/man/ (mandoc -Tlint: any message fails);
#  5. the licence line at the top of every source file (scripts/spdx.sh).
#   scripts/lint.sh          check; exits 1 on any finding
#   scripts/lint.sh --fix    add missing licence lines, rewrite the files with clang-format and
#                            clang-tidy's fixes, then check
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; shift; fi
jobs=${UPDATE_LINT_JOBS:-$(nproc)}
[ "$fix" -eq 0 ] || scripts/spdx.sh --fix
# The test list: the lint preset configures the complete build (unit tests,
# fuzzers and benchmarks included), and the checks use its tools.
scripts/setup.sh --list test

mapfile -t files < <(git ls-files -- src tests tools sim fuzz bench | grep -E '\.(c|cc|cpp|h|hpp)$')
status=0
SECONDS=0

# Compile commands for every translation unit; a file no build of ours
# compiles (the benchmarks' helpers, built by their scripts) gets the
# language standard and the include folder of the project.
cmake --preset lint >build/lint.log 2>&1 || { cat build/lint.log >&2; exit 1; }
db=build/lint
mapfile -t units < <(/usr/bin/python3 - "$db/compile_commands.json" "${files[@]}" <<'PYTHON'
import json, os, sys
known = {os.path.relpath(e["file"]) for e in json.load(open(sys.argv[1]))}
for f in sys.argv[2:]:
    if f.endswith((".c", ".cc", ".cpp")):
        print(("db " if f in known else "c " if f.endswith(".c") else "cxx ") + f)
PYTHON
)

# Clang does not know the GCC-only warnings of the project's list, and the
# table size guard that matters on a 32-bit host is always true on this one.
tidy_one() {  # KIND FILE; LINT_FIX=1 applies the fixes
  local kind=$1 file=$2
  local args=(--quiet --extra-arg=-Wno-unknown-warning-option
              --extra-arg=-Wno-tautological-constant-out-of-range-compare)
  [ "${LINT_FIX:-0}" -eq 0 ] || args+=(-fix -fix-errors)
  case "$kind" in
    db) clang-tidy-14 -p build/lint "${args[@]}" "$file" ;;
    c) clang-tidy-14 "${args[@]}" "$file" -- -std=gnu11 ;;
    *) clang-tidy-14 "${args[@]}" "$file" -- -std=c++20 -Isrc -Ibuild/lint/generated ;;
  esac
}
export -f tidy_one
tidy_out=build/lint-tidy.log
# Fixes first, formatting last (clang-tidy's fixes are not formatted), one
# file at a time: the fixes of two runs to one header would collide.
tjobs=$jobs
[ "$fix" -eq 0 ] || tjobs=1
printf '%s\n' "${units[@]}" | LINT_FIX=$fix xargs -P "$tjobs" -L 1 bash -c 'tidy_one "$@"' _ >"$tidy_out" 2>&1 || true
tidy_seconds=$SECONDS
# Findings are lines "file:line:col: warning|error: ... [check]", a header's
# once however many units include it.
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$tidy_out" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "lint: clang-tidy: $(echo "$findings" | wc -l) findings (details: $tidy_out)" >&2
  status=1
fi
if grep -q -E 'error: (unable|no such file)|Error while processing' "$tidy_out"; then
  grep -E 'error: (unable|no such file)|Error while processing' "$tidy_out" | sort -u >&2
  status=1
fi

SECONDS=0
if [ "$fix" -eq 1 ]; then
  clang-format-14 -i "${files[@]}"
fi
unformatted=()
for f in "${files[@]}"; do
  clang-format-14 --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
format_seconds=$SECONDS
if [ ${#unformatted[@]} -gt 0 ]; then
  printf '%s\n' "${unformatted[@]}"
  echo "lint: clang-format: ${#unformatted[@]} files not formatted (scripts/lint.sh --fix formats them)" >&2
  status=1
fi

SECONDS=0
/usr/bin/python3 tools/check_layers.py || status=1
layers_seconds=$SECONDS

SECONDS=0
mapfile -t pages < <(git ls-files -- 'docs/man/*.[1-8]')
if [ ${#pages[@]} -eq 0 ]; then
  man_out="docs/man/: no manual pages under version control"
else
  man_out=$(mandoc -Tlint "${pages[@]}" 2>&1) || status=1
fi
if [ -n "$man_out" ]; then
  echo "$man_out"
  echo "lint: mandoc: the manual pages have findings" >&2
  status=1
fi
man_seconds=$SECONDS

scripts/spdx.sh || status=1

echo "lint: ${#files[@]} files; clang-tidy ${tidy_seconds} s on $tjobs jobs, clang-format ${format_seconds} s," \
  "layers ${layers_seconds} s, ${#pages[@]} manual pages ${man_seconds} s"
[ "$status" -eq 0 ] && echo "lint: no findings"
exit "$status"
