#!/usr/bin/env bash
# Lays out a payload tree that holds no shared library: the launcher's layout
# with a statically linked setup and nothing else.
#   make_static_tree.sh OUT SETUP
set -euo pipefail

out=$1 setup=$2
resources="build/opt/Morlo KVE/Versions/1.0/Resources"

rm -rf "$out"
mkdir -p "$out/$resources" "$out/Certs/usr/lib" "$out/Certs/usr/bin" "$out/Certs/etc"
install -m 0755 "$setup" "$out/setup"
echo "static setup" > "$out/$resources/setup.vkz"
ln -s "$resources/setup.vkz" "$out/setup.vkz"

# Fixed times, so that an unchanged build gives an unchanged payload.
find "$out" -exec touch -h -d @1767225600 {} +
