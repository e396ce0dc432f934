#!/usr/bin/env bash
# The Linux library exports GetFilterTable and nothing else.
set -euo pipefail
exports=$(nm -D --defined-only "$1" | awk '{print $3}')
if [ "$exports" = "GetFilterTable" ]; then
  echo "ok $1 exports GetFilterTable only"
else
  echo "FAIL $1 exports: $exports"
  exit 1
fi
