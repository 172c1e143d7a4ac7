#!/usr/bin/env bash
# Static analysis: clang-tidy with .clang-tidy over the sources of the
# programs, the driver, the transports, the utility library, the emulator,
# the run-time bus, rc522-doctor, rc522-card, rc522d and its client;
# cppcheck with cmake/cppcheck-suppressions.txt over those and the tests.
# (clang-tidy's analyser takes minutes over the GoogleTest macros of the
# tests and finds nothing there that concerns the product.)  Fails on the
# first finding of either tool.
# Usage: scripts/ci-analysis.sh [build-dir]   (default build-analysis)
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${1:-build-analysis}
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DRFID_WERROR=ON >/dev/null
# Generated files (the build settings header) exist after configuring; the
# sources themselves need no build for the analysers.
src_re='^(driver|transport|tools|util|emulator|devbus|picc|doctor|card|rc522d|client|ndef)/.*\.(c|cc|cpp)$'
files=$(python3 -c 'import json,os,re,sys
root=os.path.realpath(".")
r=re.compile(sys.argv[2])
rel={os.path.relpath(os.path.realpath(e["file"]),root) for e in json.load(open(sys.argv[1]))}
print("\n".join(sorted(f for f in rel if r.search(f))))' \
  "$build/compile_commands.json" "$src_re")
count=$(wc -l <<<"$files")

tidy_log=$(mktemp)
trap 'rm -f "$tidy_log"' EXIT
# shellcheck disable=SC2086
# The compile commands are GCC's; clang need not know every GCC warning option.
if ! run-clang-tidy -quiet -p "$build" -j"$(nproc)" -extra-arg=-Wno-unknown-warning-option $files \
  >"$tidy_log" 2>&1; then
  grep -E 'warning:|error:' -A3 "$tidy_log" | head -80
  echo "clang-tidy: findings in $count files"
  exit 1
fi
echo "clang-tidy: $count files, no findings"

# cppcheck reads the same compilation database; system headers are not parsed.
cppcheck --project="$build/compile_commands.json" --quiet --error-exitcode=1 \
  --enable=warning,portability --inline-suppr --library=googletest \
  --suppressions-list=cmake/cppcheck-suppressions.txt \
  --file-filter='driver/*' --file-filter='transport/*' --file-filter='tools/*' \
  --file-filter='util/*' --file-filter='emulator/*' --file-filter='devbus/*' --file-filter='picc/*' \
  --file-filter='doctor/*' --file-filter='card/*' \
  --file-filter='rc522d/*' --file-filter='client/*' --file-filter='ndef/*' --file-filter='tests/*' \
  -j"$(nproc)" --template='{file}:{line}: {severity}: {message} [{id}]'
echo "cppcheck: the sources above and the tests, no findings"
