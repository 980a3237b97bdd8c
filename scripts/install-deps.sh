#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmark need, when missing.
set -euo pipefail

packages=(
  cmake make g++ gcc g++-multilib gcc-multilib   # 32-bit x86 toolchain
  lzma-dev                                       # the LZMA SDK's decoder sources
  googletest                                     # built in the tree for -m32
  xz-utils tar                                   # payload build step
  util-linux                                     # unshare, for the namespace tests
  busybox-static                                 # a static tar, for the test in a root without libraries
  clang libclang-rt-14-dev                       # fuzzing and sanitiser runtimes
  clang-tidy cppcheck                            # static checks
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
