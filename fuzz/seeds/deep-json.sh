#!/usr/bin/env bash
# Writes seeds of texts nested far deeper than the JSON reader accepts into
# the folder given (shared by the targets that read JSON, through links named
# after them): arrays and objects 300,000 levels deep, bare and as a member.
set -euo pipefail
out="$1"
mkdir -p "$out"
[ -n "$(ls -A "$out" 2>/dev/null)" ] && exit 0
python3 - "$out" <<'PY'
import sys
out = sys.argv[1]
n = 300000
seeds = {
    "deep-array": "[" * n + "]" * n,
    "deep-object": '{"a":' * (n // 2) + "1" + "}" * (n // 2),
    "deep-member": '{"parts":' + "[" * n + "]" * n + "}",
    "deep-open": "[" * n,
}
for name, text in seeds.items():
    with open(f"{out}/{name}", "w") as f:
        f.write(text)
PY
