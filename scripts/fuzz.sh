#!/usr/bin/env bash
# Builds the libFuzzer harness over decode_payload in build-fuzz/ (clang, -m32,
# ASan and UBSan), replays fuzz/regressions/, then fuzzes for a bounded time
# from small LZMA-alone seeds. A crash, a timeout or an out-of-memory fails.
#   FUZZ_SECONDS  fuzzing time (default 150)
#   FUZZ_JOBS     parallel fuzzing processes (default: the number of cores)
#   LZMA_VECTORS  directory of extra .lzma seeds (default: ../shared/lzma-vectors)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${FUZZ_SECONDS:-150}
jobs=${FUZZ_JOBS:-$(nproc)}
vectors=${LZMA_VECTORS:-$root/../shared/lzma-vectors}

bash scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DFUZZ=ON -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target decode_payload_fuzzer
fuzzer=$root/build-fuzz/decode_payload_fuzzer

# The example payload as the build makes it (the same build as scripts/test.sh).
if [ ! -f build/example_payload.lzma ]; then
  cmake -S . -B build -DWARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build build -j"$(nproc)" --target example_stream
fi

seeds=$root/build-fuzz/seeds
rm -rf "$seeds" build-fuzz/artifacts
mkdir -p "$seeds" build-fuzz/corpus build-fuzz/artifacts
cp build/example_payload.lzma "$seeds/"
if [ -d "$vectors" ]; then
  cp "$vectors"/*.lzma "$seeds/"
else
  echo "fuzz.sh: no $vectors, fuzzing without the xz-utils streams" >&2
fi

# put_le FILE OFFSET WIDTH VALUE: writes VALUE as WIDTH little-endian bytes at OFFSET.
put_le() {
  local file=$1 offset=$2 width=$3 value=$4 bytes='' i
  for ((i = 0; i < width; i++)); do
    bytes+=$(printf '\\%03o' $(((value >> (8 * i)) & 255)))
  done
  printf "$bytes" | dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
}

# seed NAME LZMA1-OPTIONS < data: a stream as xz makes it (size not given, end
# marker), and a copy of it with the size given as well.
seed() {
  local out=$seeds/$1.lzma data
  data=$(mktemp)
  cat > "$data"
  xz --format=lzma --lzma1="$2" -c < "$data" > "$out"
  cp "$out" "$seeds/$1-sized.lzma"
  put_le "$seeds/$1-sized.lzma" 5 8 "$(stat -c %s "$data")"
  rm -f "$data"
}

text() { seq 1 "$1" | tr '\n' ' '; }
seed empty preset=0 < /dev/null
seed hello preset=6 <<< "Hello, world"
seed text-preset0 preset=0 < <(text 3000)
seed text-lc0-lp0-pb0 preset=6,lc=0,lp=0,pb=0 < <(text 20000)
seed text-lc1-lp3-pb4 preset=6,lc=1,lp=3,pb=4 < <(text 20000)
seed text-lc4-dict4k preset=6,lc=4,dict=4KiB < <(text 20000)
seed one-chunk preset=6 < <(head -c 32768 < <(yes kve))
seed two-chunks preset=6,mode=fast < <(head -c 65536 < <(yes launcher))
# A dictionary of 0, read as one byte: only repeats of the last byte decode.
seed runs preset=6 < <(head -c 5000 /dev/zero)
put_le "$seeds/runs.lzma" 1 4 0

"$fuzzer" fuzz/regressions/* > build-fuzz/regressions.log 2>&1 || {
  cat build-fuzz/regressions.log >&2
  echo "fuzz.sh: a regression input fails" >&2
  exit 1
}
echo "fuzz.sh: $(ls fuzz/regressions | wc -l) regression inputs pass"

# Fork mode spreads the run over $jobs processes; timeouts and out-of-memory
# count as failures, which fork mode would otherwise ignore.
status=0
(cd build-fuzz && "$fuzzer" -fork="$jobs" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 \
  -ignore_timeouts=0 -ignore_ooms=0 -artifact_prefix="$root/build-fuzz/artifacts/" \
  corpus "$seeds" < /dev/null > fuzz.log 2>&1) || status=$?
grep -E '^#[0-9]+' build-fuzz/fuzz.log | tail -n 1
if [ "$status" -ne 0 ] || [ -n "$(ls build-fuzz/artifacts)" ]; then
  tail -n 40 build-fuzz/fuzz.log >&2
  echo "fuzz.sh: the fuzzer failed (status $status); inputs in build-fuzz/artifacts:" >&2
  for f in $(ls build-fuzz/artifacts/* | head -n 5); do
    echo "$f ($(stat -c %s "$f") bytes), base64:" >&2
    head -c 65536 "$f" | base64 -w 0 >&2
    echo >&2
  done
  echo "keep each as a regression case under fuzz/regressions/ once understood" >&2
  exit 1
fi
echo "fuzz.sh: ${seconds}s of fuzzing on $jobs processes found nothing"
