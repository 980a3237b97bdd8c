#!/usr/bin/env bash
# Runs the test command as the other users a newcomer may be: an ordinary
# user (uid 65534, in a copy of the tree that it owns, built afresh) and root
# without the right to mount (CAP_SYS_ADMIN dropped, reusing build/). Cases
# that need what these lack skip with the reason. Needs root; run after
# scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "test-as-others.sh: needs root to become the other users" >&2
  exit 1
fi

echo "--- as root without CAP_SYS_ADMIN"
setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin bash scripts/test.sh

# The ordinary user cannot write into a tree that root owns, nor perhaps
# reach it, so it gets a copy of the sources (no build directories) in a
# place it can enter.
echo "--- as an ordinary user (uid 65534)"
home=$(mktemp -d /var/tmp/kve-ordinary-user.XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir "$home/tree"
tar -C "$root" --exclude='./build*' -cf - . | tar -C "$home/tree" -xf -
chown -R 65534:65534 "$home"
(cd "$home/tree" && env HOME="$home" setpriv --reuid=65534 --regid=65534 --clear-groups bash scripts/test.sh)
