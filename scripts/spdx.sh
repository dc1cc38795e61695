#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The licence line of every source file under version control: C, C++ and
# their headers (templates included), Python, shell and CMake files, scripts
# without an extension that start with a shebang, and the manual pages. The line is
# "SPDX-License-Identifier: Apache-2.0" in the file's comment syntax, on the
# first line, or on the second after a shebang.
#   scripts/spdx.sh          check; lists the files without it and exits 1
#   scripts/spdx.sh --fix    adds it where it is missing (running it again changes nothing)
# scripts/lint.sh runs the check (and --fix with its own --fix).
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; shift; fi
# The program is text here and the file list its standard input.
program=$(cat <<'PYTHON'
import os
import re
import sys

TAG = "SPDX-License-Identifier: Apache-2.0"
C_STYLE = (".c",)
CXX_STYLE = (".cc", ".cpp", ".hpp", ".h.in")
HASH_STYLE = (".py", ".sh", ".cmake")
SHEBANG = re.compile(rb"^#!\S*\b(sh|bash|dash|python3?)\b|^#!/usr/bin/env (sh|bash|python3?)\b")
fix = sys.argv[1] == "1"


def comment(path, first):
    """The licence line in the comment syntax of PATH, or None for a file
    that is no source file."""
    name = os.path.basename(path)
    if path.startswith("fuzz/corpus/"):
        return None  # fuzzer inputs, not source
    if name.endswith(C_STYLE):
        return "/* %s */" % TAG
    if name.endswith(".h"):
        # The C headers of the rig and the benchmarks keep their block comments.
        return "/* %s */" % TAG if first.startswith(b"/*") else "// " + TAG
    if name.endswith(CXX_STYLE):
        return "// " + TAG
    if name.endswith(HASH_STYLE) or name == "CMakeLists.txt":
        return "# " + TAG
    if "." not in name and SHEBANG.match(first):
        return "# " + TAG
    if path.startswith("docs/man/") and re.search(r"\.[1-8]$", name):
        return '.\\" ' + TAG
    return None


missing = []
for path in sys.stdin.buffer.read().decode().split("\0"):
    if not path or not os.path.isfile(path) or os.path.islink(path):
        continue
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    line = comment(path, lines[0])
    if line is None:
        continue
    at = 1 if lines[0].startswith(b"#!") else 0
    if at < len(lines) and TAG.encode() in lines[at]:
        continue
    if not fix:
        missing.append(path)
        continue
    lines.insert(at, line.encode())
    mode = os.stat(path).st_mode
    with open(path, "wb") as f:
        f.write(b"\n".join(lines))
    os.chmod(path, mode)
    print("spdx: added the licence line to %s" % path)

if missing:
    print("\n".join(missing))
    print("spdx: %d source files without the line \"%s\" at the top (scripts/spdx.sh --fix adds it)"
          % (len(missing), TAG), file=sys.stderr)
    sys.exit(1)
PYTHON
)
git ls-files -z | /usr/bin/python3 -I -c "$program" "$fix"
