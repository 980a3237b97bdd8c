#!/usr/bin/env bash
# Makes a damaged or altered copy of a payload stream for a test launcher.
#   make_variant_stream.sh IN OUT cut N            keep the first N bytes
#   make_variant_stream.sh IN OUT drop N           drop the last N bytes
#   make_variant_stream.sh IN OUT flip OFFSET N    invert N bytes from OFFSET
#   make_variant_stream.sh IN OUT set OFFSET HH..  overwrite bytes from OFFSET
#   make_variant_stream.sh IN OUT size DELTA       give the decoded size + DELTA
#                                                  in the size field
# OUT is only replaced when it changes, so an unchanged input relinks nothing.
set -euo pipefail

in=$1 out=$2 op=$3
shift 3
tmp=$(mktemp "${out}.XXXXXX")
trap 'rm -f "$tmp"' EXIT

# put_bytes OFFSET HH...: writes the hex bytes into $tmp at OFFSET.
put_bytes() {
  local offset=$1 bytes=""
  shift
  for hh in "$@"; do bytes+="\\x$hh"; done
  printf "$bytes" | dd of="$tmp" bs=1 seek="$offset" conv=notrunc status=none
}

case $op in
  cut)  head -c "$1" "$in" > "$tmp" ;;
  drop) head -c -"$1" "$in" > "$tmp" ;;
  flip)
    cp "$in" "$tmp"
    for ((i = 0; i < $2; i++)); do
      byte=$(od -An -tu1 -j $(($1 + i)) -N1 "$in")
      put_bytes $(($1 + i)) "$(printf '%02x' $((byte ^ 0xff)))"
    done ;;
  set)
    cp "$in" "$tmp"
    offset=$1
    shift
    put_bytes "$offset" "$@" ;;
  size)
    cp "$in" "$tmp"
    size=$(( $(xz --format=lzma -dc "$in" | wc -c) + $1 ))
    le=()
    for ((i = 0; i < 8; i++)); do le+=("$(printf '%02x' $(( (size >> (8 * i)) & 0xff )))"); done
    put_bytes 5 "${le[@]}" ;;
  *) echo "make_variant_stream.sh: unknown operation: $op" >&2; exit 1 ;;
esac

if cmp -s "$tmp" "$out"; then
  exit 0
fi
mv -f "$tmp" "$out"
trap - EXIT
