#!/usr/bin/env bash
# Builds the plug-in a second time in another folder; the bytes must match.
set -euo pipefail
src="$1" toolchain="$2" built="$3" dir="$4"
cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DMORVANE_TESTS=OFF >/dev/null
cmake --build "$dir" --target morvane >/dev/null
again="$dir/bin/$(basename "$built")"
if cmp "$built" "$again"; then
  echo "ok: two builds of $(basename "$built") are identical ($(stat -c %s "$built") bytes)"
else
  echo "FAIL: $built and $again differ"
  exit 1
fi
