#!/usr/bin/env bash
# Copies a payload tree and alters it for a test launcher.
#   make_variant_tree.sh IN OUT no-setup       setup left out
#   make_variant_tree.sh IN OUT setup-0644     setup not executable
#   make_variant_tree.sh IN OUT setup-empty    setup an empty file, still 0755
#   make_variant_tree.sh IN OUT setup-cut N    setup cut to its first N bytes
#   make_variant_tree.sh IN OUT setup-text     setup a shell command without "#!"
#   make_variant_tree.sh IN OUT setup-from P   setup replaced by the program P
#   make_variant_tree.sh IN OUT filler SIZE    build/filler: SIZE (as truncate
#                                              takes it) of zero bytes, a hole
#                                              in OUT, archived before setup
# An altered file keeps the time of the one it replaces, so an unchanged input
# gives an unchanged stream.
set -euo pipefail

in=$1 out=$2 op=$3
rm -rf "$out"
cp -a "$in" "$out"
case $op in
  no-setup)    rm -f "$out/setup" ;;
  setup-0644)  chmod 0644 "$out/setup" ;;
  setup-empty) : > "$out/setup" ;;
  setup-cut)   truncate -s "$4" "$out/setup" ;;
  setup-text)  printf 'exit 0\n' > "$out/setup" ;;
  filler)      truncate -s "$4" "$out/build/filler" ;;
  setup-from)  install -m 0755 "$4" "$out/setup" ;;
  *) echo "make_variant_tree.sh: unknown operation: $op" >&2; exit 1 ;;
esac
for f in "$out/setup" "$out/build/filler"; do
  if [ -e "$f" ]; then touch -r "$in/setup" "$f"; fi
done
