#!/usr/bin/env bash
# Builds the launcher with the example payload and runs it with the given
# arguments: the example setup prints its report, then this script says how
# the launcher exited and whether it left a workspace under /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target launcher

# The workspaces under /tmp, one a line (none when the glob matches nothing).
workspaces() {
  local names=(/tmp/kve.??????)
  [ -e "${names[0]}" ] || [ -L "${names[0]}" ] || return 0
  printf '%s\n' "${names[@]}"
}

before=$(workspaces)
status=0
env -u SETUP_REPORT ./build/launcher "$@" || status=$?
left=$(comm -13 <(printf '%s\n' "$before" | sort) <(workspaces | sort) | grep . || true)
echo "launcher exited with $status; workspace left: ${left:-none}"
exit "$status"
