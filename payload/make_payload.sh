#!/usr/bin/env bash
# Archives a payload tree as GNU tar and compresses it into one LZMA-alone stream.
#   make_payload.sh TREE OUTPUT
# Members are "./..." in byte order of their names, owned by root, hard links
# stored as files of their own, with a directory member only for empty
# directories and none for the top itself, so the same tree always gives the
# same bytes. OUTPUT is only replaced when the new stream differs, so an
# unchanged tree does not relink the launcher.
set -euo pipefail

tree=$1
out=$2
[ -d "$tree" ] || { echo "make_payload.sh: not a directory: $tree" >&2; exit 1; }

tmp=$(mktemp "${out}.XXXXXX")
trap 'rm -f "$tmp"' EXIT

(
  cd "$tree"
  find . -mindepth 1 \( -type f -o -type l -o \( -type d -empty \) \) -print0 |
    LC_ALL=C sort -z |
    tar --format=gnu --owner=root:0 --group=root:0 --blocking-factor=20 --hard-dereference \
        --no-recursion --null -T - -cf -
) | xz --format=lzma --lzma1=preset=6,dict=8MiB,lc=3,lp=0,pb=2 -c > "$tmp"

if cmp -s "$tmp" "$out"; then
  exit 0
fi
mv -f "$tmp" "$out"
trap - EXIT
