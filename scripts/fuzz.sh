#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS]
# New inputs go to a scratch folder; the checked-in corpus is only read.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build/fuzz/tests/fuzz/line_join_fuzz -max_total_time="$seconds" -max_len=4096 \
  -print_final_stats=1 "$scratch" tests/fuzz/corpus/line_join 2>&1 | tail -n 12
