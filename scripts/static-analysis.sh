#!/usr/bin/env bash
# clang-tidy (rules in .clang-tidy) and cppcheck over the tool's sources, with
# the compile commands of a configured build. Any finding fails.
#   scripts/static-analysis.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/dev}
mapfile -t sources < <(git ls-files -co --exclude-standard -- 'src/*.cpp')

echo "clang-tidy: ${#sources[@]} files"
clang-tidy --quiet -p "$build" "${sources[@]}"

echo "cppcheck"
cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ \
  --enable=warning,style,performance,portability --inline-suppr \
  --suppress=missingIncludeSystem --suppress=unusedFunction \
  -I src "${sources[@]}"
echo "static analysis: clean"
