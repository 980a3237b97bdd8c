#!/usr/bin/env bash
# Static checks of the product code (launcher/ and decoder/): clang-tidy with
# the checks chosen in .clang-tidy, and cppcheck with .cppcheck-suppressions.
# Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

sources=(launcher/*.cpp decoder/*.cpp)

# clang-tidy reads the compile commands of a clang build; configuring is enough.
CC=clang CXX=clang++ cmake -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
status=0
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy -p build-tidy --quiet > build-tidy/clang-tidy.log 2>&1 || status=1
if [ "$status" -ne 0 ]; then
  grep -E 'error:|warning:' -A3 build-tidy/clang-tidy.log >&2 || cat build-tidy/clang-tidy.log >&2
  echo "static-checks.sh: clang-tidy found faults" >&2
  exit 1
fi
echo "static-checks.sh: clang-tidy clean over ${#sources[@]} files"

cppcheck --enable=warning,style,performance,portability --std=c++17 --language=c++ --platform=unix32 \
  -D_FILE_OFFSET_BITS=64 -I . -I /usr/include/lzma --suppress=missingIncludeSystem \
  --suppressions-list=.cppcheck-suppressions --inline-suppr --error-exitcode=1 --quiet \
  --template='{file}:{line}: {severity} [{id}] {message}' launcher decoder
echo "static-checks.sh: cppcheck clean over launcher/ and decoder/"
