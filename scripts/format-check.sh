#!/usr/bin/env bash
# Checks the layout of the C and C++ files of the rooms listed in `rooms`
# below against .clang-format (clang-format --dry-run -Werror).  Prints each
# file that would change and how many; exit status 1 if any would.  The
# specified programs' rooms (tools/, driver/rc522.*, transport/, util/) keep
# their own layout and are never listed.
#
# The check uses clang-format 14 (Debian 12's clang-format-14), one version,
# since other versions lay some constructs out differently.  Without it the
# check says so and is skipped (exit status 0); a CLANG_FORMAT given that is
# not found is an error (exit status 2).
# Usage: scripts/format-check.sh [--list] [--fix] [CLANG_FORMAT]
#   --list        only name the files that would change, do not fail
#   --fix         reformat the files that would change, in place
#   CLANG_FORMAT  the clang-format program (default: clang-format-14)
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."

# The rooms whose layout is checked: folders (or files) of the repository.
rooms=(card ndef doctor devbus picc fuzz emulator rc522d client bench tests)

list=0 fix=0
while [ $# -gt 0 ]; do
  case "$1" in
    --list) list=1 ;;
    --fix) fix=1 ;;
    -*) echo "format-check: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
tool=${1:-clang-format-14}
if ! command -v "$tool" >/dev/null; then
  [ $# -eq 0 ] || { echo "format-check: $tool not found" >&2; exit 2; }
  echo "format-check: skipped: clang-format-14 not found (apt-get install clang-format-14; scripts/deps.sh analysis)"
  exit 0
fi
mapfile -t files < <(git ls-files -- "${rooms[@]}" | grep -E '\.(c|cc|cpp|h|hpp)$' | sort)
changed=0
for f in "${files[@]}"; do
  if ! "$tool" --dry-run -Werror --style=file "$f" >/dev/null 2>&1; then
    changed=$((changed + 1))
    if [ "$fix" = 1 ]; then
      "$tool" -i --style=file "$f"
      echo "reformatted: $f"
    else
      echo "would change: $f"
    fi
  fi
done
echo "format-check: $changed of ${#files[@]} files in ${rooms[*]} would change ($("$tool" --version | head -1))"
[ "$list" = 1 ] || [ "$fix" = 1 ] || [ "$changed" -eq 0 ]
