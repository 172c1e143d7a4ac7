#!/usr/bin/env bash
# Static analysis: clang-tidy with .clang-tidy and cppcheck with
# cmake/cppcheck-suppressions.txt over every project source in the
# compilation database.  Fails on the first finding of either tool.
# Usage: scripts/ci-analysis.sh [build-dir]   (default build-analysis)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-analysis}
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DRFID_WERROR=ON >/dev/null
# Generated files (the build settings header) exist after configuring; the
# sources themselves need no build for the analysers.
src_re='/(driver|transport|tools|util|emulator|tests|fuzz)/[^/].*\.(c|cc|cpp)$'
files=$(python3 -c 'import json,sys,re
r=re.compile(sys.argv[2])
print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1])) if r.search(e["file"])})))' \
  "$build/compile_commands.json" "$src_re")
count=$(wc -l <<<"$files")

tidy_log=$(mktemp)
trap 'rm -f "$tidy_log"' EXIT
# shellcheck disable=SC2086
if ! run-clang-tidy -quiet -p "$build" -j"$(nproc)" $files >"$tidy_log" 2>&1; then
  grep -E 'warning:|error:' -A3 "$tidy_log" | head -80
  echo "clang-tidy: findings in $count files"
  exit 1
fi
echo "clang-tidy: $count files, no findings"

# cppcheck reads the same compilation database; system headers are not parsed.
cppcheck --project="$build/compile_commands.json" --quiet --error-exitcode=1 \
  --enable=warning,portability --inline-suppr --library=googletest \
  --suppressions-list=cmake/cppcheck-suppressions.txt \
  --file-filter='*/driver/*' --file-filter='*/transport/*' --file-filter='*/tools/*' \
  --file-filter='*/util/*' --file-filter='*/emulator/*' --file-filter='*/tests/*' \
  -j"$(nproc)" --template='{file}:{line}: {severity}: {message} [{id}]'
echo "cppcheck: $count files, no findings"
