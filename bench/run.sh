#!/usr/bin/env bash
# Builds a launcher around a payload tree of about 100 MB made from this
# machine's files (in build-bench/, never committed) and prints the benchmark
# table: the launcher against a packager's pipeline, the decoding and
# extraction floors, its memory against its budget, its start-up, the cost
# of closing inherited descriptors, its removal of the tree against rm -rf,
# and the static launcher's size and start-up against a dynamically linked
# build of the same code.
#   bash bench/run.sh            (BENCH_REPS, BENCH_STARTUP_REPS: repetitions)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
tree=$build/bench-tree
log=$build/bench-build.log

bash "$root/scripts/install-deps.sh"
mkdir -p "$build"
: > "$log"
step() {
  echo "$1" >&2
  shift
  "$@" >>"$log" 2>&1 || { echo "failed; see $log" >&2; tail -n 30 "$log" >&2; exit 1; }
}

step "configuring $build (Release, PAYLOAD_TREE=$tree)..." \
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPAYLOAD_TREE="$tree"
step "building the example tree and the benchmark's programs..." \
  cmake --build "$build" -j"$(nproc)" --target example_tree bench_runner bench_startup_launcher \
    bench_startup_launcher_dynamic
step "laying out the payload tree..." bash "$root/bench/make_tree.sh" "$build/payload/example_tree" "$tree"
step "compressing it and linking the launcher..." cmake --build "$build" -j"$(nproc)" --target launcher

stream=$build/payload.lzma
archive=$build/payload.tar
step "decoding the stream into the plain archive..." sh -c 'xz --format=lzma -dc "$1" > "$2"' sh "$stream" "$archive"

"$build/bench/bench_runner" "$build/launcher" "$stream" "$archive" "$build/bench/bench_startup_launcher" \
  "$build/bench/startup_payload.lzma" "$build/bench/bench_startup_launcher_dynamic"
