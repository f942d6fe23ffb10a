#!/usr/bin/env bash
# Fails when a C or C++ source differs from what .clang-format makes of it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' '*.c')
clang-format --dry-run -Werror "${files[@]}"
echo "formatted: ${#files[@]} files"
