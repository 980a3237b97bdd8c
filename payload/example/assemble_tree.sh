#!/usr/bin/env bash
# Lays out the example payload tree from the built programs and the files here.
#   assemble_tree.sh OUT SETUP CERTPROBE_LIB CERTTOOL
set -euo pipefail

out=$1 setup=$2 lib=$3 tool=$4
src=$(cd "$(dirname "$0")" && pwd)
resources="build/opt/Morlo KVE/Versions/1.0/Resources"

rm -rf "$out"
mkdir -p "$out/$resources/nss" "$out/build/var/opt/Morlo KVE/Shared" \
         "$out/Certs/usr/lib" "$out/Certs/usr/bin" "$out/Certs/etc"

install -m 0755 "$setup" "$out/setup"
ln -s "$resources/setup.vkz" "$out/setup.vkz"
install -m 0644 "$src/resources/setup.vkz" "$src/resources/Info.txt" "$out/$resources/"
ln -s Info.txt "$out/$resources/About.txt"
ln -s /usr/lib/libnssckbi.so "$out/$resources/nss/libnssckbi.so"
chmod 1777 "$out/build/var/opt/Morlo KVE/Shared"

install -m 0755 "$lib" "$out/Certs/usr/lib/"
install -m 0755 "$tool" "$out/Certs/usr/bin/"
install -m 0644 "$src"/etc/* "$out/Certs/etc/"

# Fixed times, so that an unchanged build gives an unchanged payload.
find "$out" -exec touch -h -d @1767225600 {} +
