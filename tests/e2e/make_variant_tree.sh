#!/usr/bin/env bash
# Copies a payload tree and alters its setup program for a test launcher.
#   make_variant_tree.sh IN OUT no-setup     setup left out
#   make_variant_tree.sh IN OUT setup-0644   setup not executable
#   make_variant_tree.sh IN OUT setup-from PROGRAM   setup replaced by PROGRAM
set -euo pipefail

in=$1 out=$2 op=$3
rm -rf "$out"
cp -a "$in" "$out"
case $op in
  no-setup)   rm -f "$out/setup" ;;
  setup-0644) chmod 0644 "$out/setup" ;;
  setup-from) install -m 0755 "$4" "$out/setup" ;;
  *) echo "make_variant_tree.sh: unknown operation: $op" >&2; exit 1 ;;
esac
