#!/usr/bin/env bash
# Builds the launcher with the example payload and runs it: the example setup
# reports what it received, and the workspace is gone afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target launcher
before=$(ls -d /tmp/kve.* 2>/dev/null | wc -l)
status=0
./build/launcher "$@" || status=$?
after=$(ls -d /tmp/kve.* 2>/dev/null | wc -l)
echo "launcher exited with $status; workspaces under /tmp before: $before, after: $after"
exit "$status"
