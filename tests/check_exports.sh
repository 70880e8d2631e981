#!/usr/bin/env bash
# Compares the dynamic symbols a shared object defines with the expected
# lists (one demangled symbol per line, one file per module).
set -euo pipefail
library=$1
lists=$2
soname=$(objdump -p "$library" | awk '$1 == "SONAME" {print $2}')
if [ "$soname" != "libostrel_player.so" ]; then
  echo "SONAME is '$soname', expected libostrel_player.so"
  exit 1
fi
expected=$(cat "$lists"/*.txt | grep -v '^#' | grep -v '^$' | LC_ALL=C sort)
actual=$(nm -DC --defined-only "$library" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' | LC_ALL=C sort)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ (< expected, > actual):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) exported symbols as expected"
