#!/usr/bin/env bash
# Checks the layout of the project's own C and C++ sources against
# .clang-format (clang-format --dry-run -Werror): emulator/, doctor/, rc522d/,
# devbus/ (the run-time bus, rtbus/ before), picc/, card/, ndef/, tests/,
# fuzz/ and bench/.  The specified programs' rooms (tools/, driver/rc522.*,
# transport/, util/) keep their own layout and are not checked.  Prints each
# file that would change and how many; exit status 1 if any would.
# Usage: scripts/format-check.sh [--list] [clang-format]   (default: clang-format)
#   --list  only name the files that would change, do not fail
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
list=0
if [ "${1:-}" = --list ]; then list=1; shift; fi
tool=${1:-clang-format}
command -v "$tool" >/dev/null || { echo "format-check: $tool not found (apt-get install clang-format)" >&2; exit 2; }
rooms=(emulator doctor rc522d devbus rtbus picc card ndef tests fuzz bench)
existing=()
for r in "${rooms[@]}"; do [ -d "$r" ] && existing+=("$r"); done
# driver/picc.* belonged to the card protocol before it had a room of its own.
mapfile -t files < <(git ls-files -- "${existing[@]/%//}" 'driver/picc.*' | grep -E '\.(c|cc|cpp|h|hpp)$' | sort)
changed=0
for f in "${files[@]}"; do
  if ! "$tool" --dry-run -Werror --style=file "$f" >/dev/null 2>&1; then
    echo "would change: $f"
    changed=$((changed + 1))
  fi
done
echo "format-check: $changed of ${#files[@]} files would change"
[ "$list" = 1 ] || [ "$changed" -eq 0 ]
