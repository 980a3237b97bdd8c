#!/usr/bin/env bash
# Lays out the benchmark's payload tree: the example tree, with the runtime's
# Resources folder filled with about 100 MB of this machine's shared libraries,
# headers and small documentation files.
#   make_tree.sh EXAMPLE_TREE OUT
# The choice is deterministic for a given machine: each source's files are
# listed in byte order of their names and sampled evenly.
set -euo pipefail

example=$1 out=$2
resources="build/opt/Morlo KVE/Versions/1.0/Resources"
[ -d "$example/$resources" ] || { echo "make_tree.sh: not an example tree: $example" >&2; exit 1; }

rm -rf "$out"
cp -a "$example" "$out"
runtime="$out/$resources/runtime"
mkdir -p "$runtime"

# pick SOURCE_DIR QUOTA_BYTES MAX_SIZE FIND_ARGS... : prints the relative paths
# of the chosen regular files below MAX_SIZE (a find -size value),
# NUL-separated: every n-th file, n such that the share is about QUOTA_BYTES,
# so that the chosen files have the sizes of the source's files at large.
pick() {
  local dir=$1 quota=$2 max=$3
  shift 3
  (cd "$dir" && find . "$@" -type f -size "-$max" -printf '%s\t%P\n') | grep -v $'\t.*[[:cntrl:]]' |
    LC_ALL=C sort -t $'\t' -k2 |
    awk -F '\t' -v quota="$quota" '
      { size[NR] = $1; name[NR] = $2; total += $1 }
      END {
        share = total > quota ? quota / total : 1
        for (i = 1; i <= NR && taken < quota; i++)
          if (int(i * share) > int((i - 1) * share)) { taken += size[i]; printf "%s%c", name[i], 0 }
      }'
}

# copy SOURCE_DIR DEST_DIR: copies the NUL-separated relative paths on stdin.
copy() {
  mkdir -p "$2"
  tar -C "$1" --null --no-recursion -T - -cf - | tar -C "$2" -xpf -
}

libdir=/usr/lib/x86_64-linux-gnu
pick "$libdir" 55000000 4M -maxdepth 1 -name '*.so*' | copy "$libdir" "$runtime/lib"
pick /usr/include 30000000 4M | copy /usr/include "$runtime/include"
pick /usr/share/doc 15000000 64k | copy /usr/share/doc "$runtime/doc"

# The libraries' versionless names, as links, wherever their target was taken.
(cd "$libdir" && find . -maxdepth 1 -name '*.so*' -type l -printf '%P\t%l\n') | LC_ALL=C sort |
  while IFS=$'\t' read -r name target; do
    if [ -f "$runtime/lib/$target" ]; then ln -s "$target" "$runtime/lib/$name"; fi
  done

# Fixed times, so that an unchanged tree gives an unchanged payload.
find "$out" -exec touch -h -d @1767225600 {} +
